#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "sys/mutex.h"

// Threads that, once started, stay for the life of the process and wait
// between tasks, so that a conversion borrows them rather than starting
// and joining its own. Starting a thread costs a clone, and one that ends
// gives its stack back, for which the kernel makes every core the process
// runs on flush its TLB: a conversion that joined eight of them paid
// milliseconds for it, more than its last writes. The process ends with
// them waiting.
//
// The places they take come from the caller's ThreadGrant, not from here:
// this only keeps the threads.
class WorkerThreads {
    struct Worker;
    struct CrewState;

public:
    // The tasks of one start(); the destructor waits until each has
    // returned.
    class Crew {
    public:
        Crew() = default;
        ~Crew() { join(); }
        Crew(Crew &&other) noexcept;
        Crew &operator=(Crew &&other) noexcept;
        Crew(const Crew &) = delete;
        Crew &operator=(const Crew &) = delete;

        // Tasks that run: some may not have, when threads could not start.
        unsigned size() const { return count; }
        // Waits until every task has returned.
        void join();

    private:
        friend class WorkerThreads;
        std::shared_ptr<CrewState> state;
        unsigned count = 0;
    };

    static WorkerThreads &process();

    // Runs task(0) to task(count - 1), each on a thread of its own, on as
    // many threads as are waiting or the system lets start; the crew tells
    // how many did. What task refers to must outlive the crew's join.
    Crew start(unsigned count, std::function<void(unsigned)> task);

    // For tests: each start() from now on runs at most `count` tasks, as
    // though the system let no more threads start; a negative count lifts
    // the limit.
    static void limitStarts(int count);

private:
    WorkerThreads() = default;
    Worker *idleWorker() EXCLUDES(idleMutex);
    void park(Worker *worker) EXCLUDES(idleMutex);
    static void serve(Worker *worker);

    std::atomic<int> startLimit{-1};
    Mutex idleMutex;
    std::vector<Worker *> idle GUARDED_BY(idleMutex);  // never freed: a detached thread holds each
    std::size_t created GUARDED_BY(idleMutex) = 0;     // threads started, whose room idle keeps
};
