#pragma once

#include <atomic>

// The threads that may run at once: every thread the program starts to
// read or format takes its place from here, and so does each conversion
// of a batch that runs beside others. Conversions in flight together then
// never ask for more cores than the process has; each gets what the
// others left, or none, and then does its work on its own thread.
class ThreadBudget {
public:
    explicit ThreadBudget(unsigned threads) : free(threads) {}
    ThreadBudget(const ThreadBudget &) = delete;
    ThreadBudget &operator=(const ThreadBudget &) = delete;

    // The process's budget: the cores it may run on.
    static ThreadBudget &process();

    // Takes up to `wanted` places and returns how many it took, perhaps 0.
    unsigned take(unsigned wanted);
    void giveBack(unsigned count);
    unsigned available() const { return free.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned> free;
};

// Places taken from a budget for as long as the object lives.
class ThreadGrant {
public:
    ThreadGrant(ThreadBudget &budget, unsigned wanted) : budget(budget), taken(budget.take(wanted)) {}
    ~ThreadGrant() { budget.giveBack(taken); }
    ThreadGrant(const ThreadGrant &) = delete;
    ThreadGrant &operator=(const ThreadGrant &) = delete;

    unsigned count() const { return taken; }
    // Gives back the places beyond `used`, when fewer threads started.
    void keep(unsigned used);

private:
    ThreadBudget &budget;
    unsigned taken;
};

// Cores this process may run on, which can be fewer than the machine has;
// taken when first asked.
unsigned usableCores();
