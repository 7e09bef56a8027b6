#pragma once

// The conversions of a batch, several at a time. The walk hands the pool
// one file after the other; at most `jobs` of them convert at once, each
// on a thread of the pool, taking what it formats with from the process's
// thread budget, and each printing into a console of its own. The oldest
// file in flight streams its console straight through; the others are
// held and passed on in walk order as the files before them finish, so
// stdout and stderr read exactly as a run of one file at a time.

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sys/console.h"
#include "sys/mutex.h"

// The memory that the conversions in flight together may hold, their
// bounds added up.
constexpr quint64 kMemoryCap = quint64(1) << 30;

// The bound of one conversion: the bound of its format, or less for a file
// so small that all its values as read, as decoded and as text take less.
quint64 conversionBound(quint64 formatBound, quint64 values, quint64 bytesPerValue);

// Whether a conversion of this bound may start while others hold inUse.
// One always may when no other runs, so that a conversion whose bound
// alone passes the cap runs all the same, by itself.
bool memoryAdmits(quint64 inUse, quint64 bound, quint64 cap);

// Files in flight for -j unset: as many as there are cores to convert
// them, up to a point where more only wait on the disk.
unsigned defaultJobs();

// The memory that conversions in flight hold, by their bounds.
class MemoryGate {
public:
    explicit MemoryGate(quint64 cap = kMemoryCap) : cap(cap) {}

    // Waits until the bound is admitted, then holds it.
    void acquire(quint64 bound) EXCLUDES(lock);
    void release(quint64 bound) EXCLUDES(lock);

private:
    Mutex lock;
    CondVar freed;
    quint64 inUse GUARDED_BY(lock) = 0;
    const quint64 cap;
};

// A bound held at a gate, if there is one, for as long as the object lives.
class MemoryHold {
public:
    MemoryHold(MemoryGate *gate, quint64 bound);
    ~MemoryHold();
    MemoryHold(const MemoryHold &) = delete;
    MemoryHold &operator=(const MemoryHold &) = delete;

private:
    MemoryGate *gate;
    quint64 bound;
};

class ConversionPool {
public:
    // Files in flight while they are quick; and what a quick one takes.
    static constexpr unsigned kQuickJobs = 4;
    static constexpr std::chrono::microseconds kQuick{500};

    // Converts one file, printing into console; the gate is the one its
    // memory must pass, or nullptr when it runs alone. False: it failed.
    using Task = std::function<bool(Console &console, MemoryGate *memory)>;
    // What files are timed by; a test gives its own, for files that are
    // quick or slow whatever else the machine does.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // With one job, each task runs at once on the calling thread and
    // prints on target itself: the order of work of a run without a pool.
    // A file that converts in less than `quick` is a quick one.
    explicit ConversionPool(unsigned jobs, Console &target = Console::standard(),
                            quint64 memoryCap = kMemoryCap, std::chrono::microseconds quick = kQuick,
                            Clock clock = std::chrono::steady_clock::now);
    ~ConversionPool();
    ConversionPool(const ConversionPool &) = delete;
    ConversionPool &operator=(const ConversionPool &) = delete;

    // Hands the pool the next file in walk order; waits while `jobs` files
    // are converting. Files of equal keys are converted one after the
    // other, in walk order: their outputs could take the same names, and
    // the last in walk order must be the one that stays.
    // A file that must convert alone (its outputs may be other files'
    // under other names) waits for every file before it and holds back
    // every file after it.
    void submit(Task task, const QString &key = {}, bool alone = false) EXCLUDES(lock);
    // Waits for every file and passes on the last consoles. False when any
    // conversion failed.
    bool finish() EXCLUDES(lock);

private:
    struct Job {
        Job(Task task, const QString &key, bool alone, Console &target)
            : task(std::move(task)), key(key), alone(alone), console(target)
        {
        }
        Task task;
        QString key;
        bool alone;
        Console console;
        bool streaming = false;  // its console writes through
        bool done = false;
        bool ok = false;
    };

    void work() EXCLUDES(lock);
    // Runs a job that has left `waiting`, and marks it done; lets the lock
    // go while it runs.
    void run(Job *job) REQUIRES(lock);
    // The first waiting job that no earlier job of its key holds back.
    std::deque<Job *>::iterator nextToStart() REQUIRES(lock);
    // Passes on the consoles of finished files at the head of the walk and
    // lets the new head stream. Called with the lock held; whichever
    // thread finds the head done does it, the releasing lock keeping the
    // consoles in walk order between such threads.
    void passOn() REQUIRES(lock);
    bool startWorker();

    // How many files convert at once: `jobs`, or fewer while the files
    // are quick, which spend their time creating their outputs in a
    // directory they share; see run().
    unsigned limit() const REQUIRES(lock) { return quickInARow >= jobs ? std::min(jobs, kQuickJobs) : jobs; }

    const unsigned jobs;
    const std::chrono::microseconds quick;
    const Clock clock;
    Console &target;
    MemoryGate memory;

    Mutex lock;
    Mutex releasing ACQUIRED_AFTER(lock);  // taken with lock held, then lock is let go
    CondVar workReady;
    CondVar roomMade;
    bool allOk GUARDED_BY(lock) = true;
    // A job's streaming, done and ok are guarded by lock too; its task and
    // console belong to the thread that runs it.
    std::deque<std::unique_ptr<Job>> inWalkOrder GUARDED_BY(lock);  // not yet passed on
    std::deque<Job *> waiting GUARDED_BY(lock);                     // not yet started
    std::vector<QString> runningKeys GUARDED_BY(lock);
    unsigned running GUARDED_BY(lock) = 0;
    bool aloneRunning GUARDED_BY(lock) = false;
    unsigned unfinished GUARDED_BY(lock) = 0;
    unsigned idle GUARDED_BY(lock) = 0;
    unsigned quickInARow GUARDED_BY(lock) = 0;  // files that converted quickly, the last ones
    bool stopping GUARDED_BY(lock) = false;
    // Started under lock, joined by the walk's thread alone once stopping.
    std::vector<std::thread> threads;
};
