/*
 * Hands out threads from a shared atomic count without waiting: a caller gets what is free, up to
 * its wish, possibly none.
 */
#include "spe/threadbudget.h"

#include <algorithm>

#include "spe/spefile.h"

ThreadBudget &ThreadBudget::process()
{
    static ThreadBudget budget(usableCores());
    return budget;
}

unsigned ThreadBudget::take(unsigned wanted)
{
    unsigned seen = free.load(std::memory_order_relaxed);
    unsigned got = 0;
    do {
        // A failed exchange reloads seen, so the share is worked out anew: with 3 free and 8
        // wanted, 3 are taken.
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
        taken = used;
    }
}
