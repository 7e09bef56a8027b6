/*
 * Shares out thread places from one atomic count, lowered by takes and raised by returns, without
 * a lock.
 */
#include "sys/threadbudget.h"

#include <algorithm>
#include <sched.h>
#include <thread>

ThreadBudget &ThreadBudget::process()
{
    static ThreadBudget budget(usableCores());
    return budget;
}

unsigned ThreadBudget::take(unsigned wanted)
{
    unsigned seen = free.load(std::memory_order_relaxed);
    unsigned got = 0;
    // A failed exchange reloads seen, so got is worked out again: 3 free and 7 wanted takes 3,
    // leaving 0.
    do {
        got = std::min(seen, wanted);
    } while (got > 0 && !free.compare_exchange_weak(seen, seen - got, std::memory_order_relaxed));
    return got;
}

void ThreadBudget::giveBack(unsigned count)
{
    if (count > 0)
        free.fetch_add(count, std::memory_order_relaxed);
}

void ThreadGrant::keep(unsigned used)
{
    if (used < taken) {
        budget.giveBack(taken - used);
        // Lowered too, or the destructor would give these places back twice.
        taken = used;
    }
}

unsigned usableCores()
{
    // Asked once: a batch of small files would otherwise ask for each.
    static const unsigned cores = [] {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            return unsigned(std::max(1, CPU_COUNT(&set)));
        // hardware_concurrency may return 0 when it cannot tell.
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return cores;
}
