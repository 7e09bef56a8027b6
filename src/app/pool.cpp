#include "app/pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "spe/spefile.h"
#include "sys/threadbudget.h"

namespace {

// Stacks, the decoded values of one chunk a worker and the like, which
// even the smallest conversion has.
constexpr quint64 kConversionBase = 4u << 20;
// The longest text of a value with what follows it.
constexpr quint64 kTextPerValue = 32;
// Each decoded value takes a 64-bit word.
constexpr quint64 kDecodedBytes = 8;

// Finished files whose consoles wait for a slow file before them are kept
// up to this many; their records are a few lines each.
constexpr std::size_t kMaxWaitingFiles = 4096;

// Beyond this many files in flight, the cores are busy and the disk sets
// the pace.
constexpr unsigned kMaxDefaultJobs = 16;

}  // namespace

quint64 conversionBound(quint64 formatBound, quint64 values, quint64 bytesPerValue)
{
    const quint64 perValue = bytesPerValue + kDecodedBytes + kTextPerValue;
    if (values > (formatBound - std::min(formatBound, kConversionBase)) / perValue)
        return formatBound;
    return std::min(formatBound, kConversionBase + values * perValue);
}

bool memoryAdmits(quint64 inUse, quint64 bound, quint64 cap)
{
    return inUse == 0 || (inUse <= cap && bound <= cap - inUse);
}

unsigned defaultJobs()
{
    return std::clamp(usableCores(), 1u, kMaxDefaultJobs);
}

void MemoryGate::acquire(quint64 bound)
{
    const MutexLock guard(lock);
    while (!memoryAdmits(inUse, bound, cap))
        freed.wait(lock);
    inUse += bound;
}

void MemoryGate::release(quint64 bound)
{
    {
        const MutexLock guard(lock);
        inUse -= bound;
    }
    freed.notifyAll();
}

MemoryHold::MemoryHold(MemoryGate *gate, quint64 bound)
    : gate(gate), bound(bound)
{
    if (gate)
        gate->acquire(bound);
}

MemoryHold::~MemoryHold()
{
    if (gate)
        gate->release(bound);
}

ConversionPool::ConversionPool(unsigned jobs, Console &target, quint64 memoryCap, std::chrono::microseconds quick,
                               Clock clock)
    : jobs(std::max(1u, jobs)), quick(quick), clock(std::move(clock)), target(target), memory(memoryCap)
{
    // A conversion that starts never takes memory for its key: at the end
    // of a run short of it, the threads have nowhere to report from.
    runningKeys.reserve(this->jobs);
}

ConversionPool::~ConversionPool()
{
    finish();
}

void ConversionPool::submit(Task task, const QString &key, bool alone)
{
    if (jobs == 1) {
        const bool ok = task(target, nullptr);
        const MutexLock guard(lock);
        allOk = ok && allOk;
        return;
    }
    const MutexLock guard(lock);
    inWalkOrder.push_back(std::make_unique<Job>(std::move(task), key, alone, target));
    waiting.push_back(inWalkOrder.back().get());
    ++unfinished;
    if (idle > 0) {
        if (running < limit())
            workReady.notifyOne();
    } else if (threads.size() < jobs && !startWorker() && threads.empty()) {
        // The system lets no thread start: the walk's own thread converts.
        Job *job = waiting.front();
        waiting.pop_front();
        run(job);
    }
    passOn();
    // As many again wait to start as are converting, so that the walk is
    // woken once for every `jobs` files, not for each.
    if (unfinished >= 2 * jobs || inWalkOrder.size() >= kMaxWaitingFiles) {
        while (!(unfinished <= jobs && inWalkOrder.size() < kMaxWaitingFiles / 2))
            roomMade.wait(lock);
    }
}

bool ConversionPool::startWorker()
{
    try {
        threads.emplace_back(&ConversionPool::work, this);
        return true;
    } catch (const std::system_error &) {
        // The workers there are take every file.
        return false;
    }
}

std::deque<ConversionPool::Job *>::iterator ConversionPool::nextToStart()
{
    const auto heldBack = [&](std::deque<Job *>::iterator it) REQUIRES(lock) {
        const QString &key = (*it)->key;
        if (key.isEmpty())
            return false;
        if (std::find(runningKeys.begin(), runningKeys.end(), key) != runningKeys.end())
            return true;
        return std::any_of(waiting.begin(), it, [&](const Job *earlier) { return earlier->key == key; });
    };
    if (aloneRunning || waiting.empty() || running >= limit())
        return waiting.end();
    if (waiting.front()->alone)
        return running == 0 ? waiting.begin() : waiting.end();
    auto it = waiting.begin();
    while (it != waiting.end() && !(*it)->alone && heldBack(it))
        ++it;
    return it != waiting.end() && (*it)->alone ? waiting.end() : it;
}

void ConversionPool::passOn()
{
    std::vector<std::unique_ptr<Job>> finished;
    while (!inWalkOrder.empty() && inWalkOrder.front()->done) {
        allOk = inWalkOrder.front()->ok && allOk;
        finished.push_back(std::move(inWalkOrder.front()));
        inWalkOrder.pop_front();
    }
    Job *head = nullptr;
    if (!inWalkOrder.empty() && !inWalkOrder.front()->streaming) {
        head = inWalkOrder.front().get();
        head->streaming = true;
    }
    if (finished.empty() && !head)
        return;
    if (inWalkOrder.size() < kMaxWaitingFiles / 2)
        roomMade.notifyAll();
    releasing.lock();
    lock.unlock();
    for (const std::unique_ptr<Job> &job : finished)
        job->console.release();
    // The head's console then writes through as its file goes.
    if (head)
        head->console.release();
    releasing.unlock();
    finished.clear();
    lock.lock();
}

void ConversionPool::run(Job *job)
{
    if (!job->key.isEmpty())
        runningKeys.push_back(job->key);
    ++running;
    aloneRunning = job->alone;
    lock.unlock();
    bool ok = false;
    const auto start = clock();
    {
        // The conversion's own thread writes, and formats when no worker
        // is left for it.
        const ThreadGrant own(ThreadBudget::process(), 1);
        ok = job->task(job->console, &memory);
    }
    const bool wasQuick = clock() - start < quick;
    lock.lock();
    // Files that convert in under half a millisecond spend it creating
    // their outputs, where the file system queues the threads of one
    // directory on its locks: after `jobs` of them in a row, fewer convert
    // at once, and 1000 spectra of 512 values took 0.85 of the time. A
    // file that takes longer brings the others back.
    const unsigned before = limit();
    quickInARow = wasQuick ? quickInARow + 1 : 0;
    if (limit() > before)
        workReady.notifyAll();
    job->ok = ok;
    job->done = true;
    --unfinished;
    --running;
    if (job->alone || (running == 0 && !waiting.empty() && waiting.front()->alone)) {
        aloneRunning = false;
        workReady.notifyAll();
    }
    if (unfinished <= jobs)
        roomMade.notifyAll();
    if (!job->key.isEmpty()) {
        runningKeys.erase(std::find(runningKeys.begin(), runningKeys.end(), job->key));
        // A job of the same key may start now.
        if (std::any_of(waiting.begin(), waiting.end(), [&](const Job *j) { return j->key == job->key; }))
            workReady.notifyAll();
    }
}

void ConversionPool::work()
{
    const MutexLock guard(lock);
    for (;;) {
        ++idle;
        while (!(stopping || nextToStart() != waiting.end()))
            workReady.wait(lock);
        --idle;
        const auto next = nextToStart();
        if (next == waiting.end())
            return;
        Job *job = *next;
        waiting.erase(next);
        run(job);
        passOn();
    }
}

bool ConversionPool::finish()
{
    if (jobs > 1) {
        {
            const MutexLock guard(lock);
            passOn();
            while (!inWalkOrder.empty())
                roomMade.wait(lock);
            stopping = true;
            workReady.notifyAll();
        }
        for (std::thread &t : threads)
            t.join();
        threads.clear();
    }
    const MutexLock guard(lock);
    return allOk;
}
