#include "sys/descriptors.h"

#include <atomic>
#include <sys/resource.h>

bool raiseDescriptorLimit()
{
    static std::atomic<bool> tried{false};
    if (tried.exchange(true))
        return false;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
