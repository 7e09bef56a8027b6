#pragma once

// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis can follow: fields say which mutex guards them
// (GUARDED_BY) and functions which they must be called with (REQUIRES),
// and a clang build (-Werror=thread-safety) refuses an access without it.
// libstdc++'s std::mutex carries no such attributes, hence these wrappers;
// under other compilers the attributes are empty and the wrappers are
// std::mutex and std::condition_variable by another name.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define RAVELCAM_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define RAVELCAM_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) RAVELCAM_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY RAVELCAM_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) RAVELCAM_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) RAVELCAM_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) RAVELCAM_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RAVELCAM_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RAVELCAM_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RAVELCAM_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RAVELCAM_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex;
};

// Holds a mutex for as long as it lives.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~MutexLock() RELEASE() { mutex.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex;
};

// Waits are written as loops over the condition at the caller, where the
// analysis sees the fields read under the mutex.
class CondVar {
public:
    // Lets the mutex go until woken (or woken spuriously), then takes it
    // again.
    void wait(Mutex &mutex) REQUIRES(mutex)
    {
        std::unique_lock<std::mutex> held(mutex.mutex, std::adopt_lock);
        cond.wait(held);
        held.release();
    }
    void notifyOne() { cond.notify_one(); }
    void notifyAll() { cond.notify_all(); }

private:
    std::condition_variable cond;
};
