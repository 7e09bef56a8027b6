/*
 * Keeps the soft descriptor limit in an atomic shared by all threads, filled on first use and
 * refreshed after the single attempt to raise it.
 */
#include "sys/descriptors.h"

#include <atomic>
#include <sys/resource.h>

namespace {

// The soft limit, once read; 0 until then.
std::atomic<unsigned long long> knownLimit{0};

unsigned long long softLimitNow()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY ? ~0ull : (unsigned long long)(limit.rlim_cur);
}

}  // namespace

bool raiseDescriptorLimit()
{
    static std::atomic<bool> tried{false};
    if (tried.exchange(true))
        return false;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return false;
    limit.rlim_cur = limit.rlim_max;
    const bool raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    // Read back even when the raise failed, replacing a value cached before it.
    knownLimit.store(softLimitNow());
    return raised;
}

unsigned long long descriptorLimit()
{
    unsigned long long limit = knownLimit.load();
    // A failed read stores 0 again, so the next call asks the kernel anew.
    if (limit == 0) {
        limit = softLimitNow();
        knownLimit.store(limit);
    }
    return limit;
}
