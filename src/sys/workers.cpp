#include "sys/workers.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

struct WorkerThreads::CrewState {
    explicit CrewState(std::function<void(unsigned)> task) : task(std::move(task)) {}
    std::function<void(unsigned)> task;
    std::atomic<unsigned> running{0};
};

struct WorkerThreads::Worker {
    // 0 while it waits; 1 once it has a task.
    std::atomic<unsigned> state{0};
    std::shared_ptr<CrewState> crew;
    unsigned index = 0;
};

WorkerThreads &WorkerThreads::process()
{
    // Never destroyed, since its threads outlive every destructor.
    static WorkerThreads *const threads = new WorkerThreads;
    return *threads;
}

void WorkerThreads::limitStarts(int count)
{
    process().startLimit.store(count);
}

WorkerThreads::Worker *WorkerThreads::idleWorker()
{
    {
        const MutexLock lock(idleMutex);
        if (!idle.empty()) {
            Worker *const worker = idle.back();
            idle.pop_back();
            return worker;
        }
    }
    std::unique_ptr<Worker> worker;
    try {
        worker = std::make_unique<Worker>();
        {
            // Room for it among the idle, so that parking it never
            // allocates: a task that has ended cannot fail.
            const MutexLock lock(idleMutex);
            idle.reserve(created + 1);
            ++created;
        }
        std::thread(&WorkerThreads::serve, worker.get()).detach();
    } catch (const std::system_error &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        // As when threads run out: those that started are the crew.
        return nullptr;
    }
    return worker.release();
}

void WorkerThreads::park(Worker *worker)
{
    const MutexLock lock(idleMutex);
    idle.push_back(worker);
}

void WorkerThreads::serve(Worker *worker)
{
    for (;;) {
        while (worker->state.load(std::memory_order_acquire) == 0)
            worker->state.wait(0, std::memory_order_acquire);
        const std::shared_ptr<CrewState> crew = std::move(worker->crew);
        const unsigned index = worker->index;
        worker->state.store(0, std::memory_order_relaxed);
        crew->task(index);
        // Waiting again before the crew hears of the end, so that it may
        // hand this worker its next task at once.
        process().park(worker);
        if (crew->running.fetch_sub(1, std::memory_order_acq_rel) == 1)
            crew->running.notify_all();
    }
}

WorkerThreads::Crew WorkerThreads::start(unsigned count, std::function<void(unsigned)> task)
{
    Crew crew;
    const int limit = startLimit.load();
    if (limit >= 0 && count > unsigned(limit))
        count = unsigned(limit);
    if (count == 0)
        return crew;
    crew.state = std::make_shared<CrewState>(std::move(task));
    for (; crew.count < count; ++crew.count) {
        Worker *const worker = idleWorker();
        if (!worker)
            break;  // out of threads: the tasks that run are the crew
        crew.state->running.fetch_add(1, std::memory_order_relaxed);
        worker->crew = crew.state;
        worker->index = crew.count;
        worker->state.store(1, std::memory_order_release);
        worker->state.notify_one();
    }
    return crew;
}

void WorkerThreads::Crew::join()
{
    if (!state)
        return;
    for (unsigned left = state->running.load(std::memory_order_acquire); left != 0;
         left = state->running.load(std::memory_order_acquire))
        state->running.wait(left, std::memory_order_acquire);
    state.reset();
    count = 0;
}

WorkerThreads::Crew::Crew(Crew &&other) noexcept
    : state(std::move(other.state)), count(std::exchange(other.count, 0))
{
}

WorkerThreads::Crew &WorkerThreads::Crew::operator=(Crew &&other) noexcept
{
    if (this != &other) {
        join();
        state = std::move(other.state);
        count = std::exchange(other.count, 0);
    }
    return *this;
}
