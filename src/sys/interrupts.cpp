#include "sys/interrupts.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace Interrupts {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The names change only inside a hold, and a signal takes effect only
// while no thread is inside one, so it never sees them half changed. The
// threads that change them take turns by the lock; the handler never takes
// it, and reads what the holds published through the atomics.
struct Registry {
    std::mutex lock;
    std::vector<QByteArray> owned;
    std::vector<const char *> entries;  // nullptr where a slot is free
    std::vector<std::size_t> freeSlots;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Holds in force on all threads; kDying once a signal takes effect, after
// which no hold starts.
constexpr unsigned kDying = 1u << 31;
std::atomic<unsigned> holds{0};
// The signal that came during a hold, or 0.
std::atomic<int> pendingSignal{0};
std::atomic<const char *const *> liveNames{nullptr};
std::atomic<std::size_t> liveCount{0};
std::atomic<bool> installed{false};
static_assert(std::atomic<const char *const *>::is_always_lock_free
                  && std::atomic<std::size_t>::is_always_lock_free
                  && std::atomic<unsigned>::is_always_lock_free
                  && std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

void publish(const Registry &r)
{
    liveNames.store(r.entries.data());
    liveCount.store(r.entries.size());
}

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

// Removes the watched names and ends the process by sig; called by the
// one thread that turned `holds` from 0 into kDying.
[[noreturn]] void dieOf(int sig)
{
    const char *const *names = liveNames.load();
    const std::size_t count = liveCount.load();
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i])
            ::unlink(names[i]);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // Another thread may take the signal first; the process ends all the
    // same.
    for (;;)
        ::pause();
}

// Takes effect now unless a hold is in force somewhere; then the hold that
// ends last does it.
void takeEffect(int sig)
{
    unsigned none = 0;
    if (holds.compare_exchange_strong(none, kDying))
        dieOf(sig);
}

void onSignal(int sig)
{
    const int savedErrno = errno;
    int none = 0;
    pendingSignal.compare_exchange_strong(none, sig);
    takeEffect(pendingSignal.load());
    errno = savedErrno;
}

}  // namespace

void install()
{
    if (installed.exchange(true))
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    action.sa_mask = handledSignals();
    action.sa_flags = SA_RESTART;
    for (const int sig : kSignals) {
        struct sigaction old;
        // nohup and a shell's background jobs ignore some of them on purpose,
        // and a program that links the library may handle them itself.
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0
            || old.sa_handler != SIG_DFL)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

std::size_t watch(const QByteArray &path)
{
    install();
    const HoldSignals hold;
    Registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    std::size_t slot;
    if (r.freeSlots.empty()) {
        slot = r.entries.size();
        r.owned.push_back(path);
        r.entries.push_back(nullptr);
    } else {
        slot = r.freeSlots.back();
        r.freeSlots.pop_back();
        r.owned[slot] = path;
    }
    r.entries[slot] = r.owned[slot].constData();
    publish(r);
    return slot;
}

void forget(std::size_t slot)
{
    const HoldSignals hold;
    Registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    r.entries[slot] = nullptr;
    r.owned[slot] = QByteArray();
    r.freeSlots.push_back(slot);
    publish(r);
}

HoldSignals::HoldSignals()
{
    install();
    const sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved);
    if (holds.fetch_add(1) & kDying) {
        // A signal is ending the process: nothing may change any more.
        for (;;)
            ::pause();
    }
}

HoldSignals::~HoldSignals()
{
    if (holds.fetch_sub(1) == 1 && pendingSignal.load() != 0)
        takeEffect(pendingSignal.load());
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace Interrupts
