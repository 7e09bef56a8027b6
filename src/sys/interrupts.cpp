#include "sys/interrupts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace Interrupts {

namespace {

// Every signal whose default action ends the process: those that come
// from outside, or from a write (SIGPIPE, SIGXFSZ) or a timer, can wait
// for a hold to end; those of a fault in the thread that takes them
// cannot, and end it at once. SIGKILL cannot be handled at all.
constexpr int kHeldSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGXFSZ, SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,
#ifdef SIGSTKFLT
                                SIGSTKFLT,
#endif
};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

template <typename Each>
void forEachHeld(Each each)
{
    for (const int sig : kHeldSignals)
        each(sig);
    // Those the C library keeps for itself lie below SIGRTMIN.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        each(sig);
}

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
// Changes of the names under way: a fault, which cannot wait for them,
// leaves the names alone rather than read them half changed.
std::atomic<unsigned> editing{0};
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
    forEachHeld([&](int sig) { sigaddset(&set, sig); });
    return set;
}

// Removes the watched names and ends the process by sig; called by the
// one thread that turned `holds` from 0 into kDying, or by one whose fault
// ends the process.
[[noreturn]] void dieOf(int sig, bool removeNames = true)
{
    const char *const *names = liveNames.load();
    const std::size_t count = liveCount.load();
    for (std::size_t i = 0; removeNames && i < count; ++i) {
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

void onFault(int sig)
{
    // No hold starts from now on; one under way may be changing the names.
    holds.fetch_or(kDying);
    dieOf(sig, editing.load() == 0);
}

void installFor(int sig, void (*handler)(int), const sigset_t &mask)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_mask = mask;
    action.sa_flags = SA_RESTART;
    struct sigaction old;
    // nohup and a shell's background jobs ignore some of them on purpose,
    // and a program that links the library may handle them itself.
    if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0
        || old.sa_handler != SIG_DFL)
        return;
    ::sigaction(sig, &action, nullptr);
}

// Counts a change of the names for onFault's sake while it lives.
struct Editing {
    Editing() { editing.fetch_add(1); }
    ~Editing() { editing.fetch_sub(1); }
};

}  // namespace

void install()
{
    // Conversions of a batch come here at once: each returns only once the
    // handlers are in place, or a temporary it then named would be left
    // by a signal's default action.
    static const bool installed = [] {
        const sigset_t held = handledSignals();
        forEachHeld([&](int sig) { installFor(sig, onSignal, held); });
        for (const int sig : kFaultSignals)
            installFor(sig, onFault, held);
        return true;
    }();
    (void)installed;
}

std::size_t watch(const QByteArray &path)
{
    install();
    const HoldSignals hold;
    Registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    const Editing edit;
    std::size_t slot;
    if (r.freeSlots.empty()) {
        slot = r.entries.size();
        // Room for every slot to be free, so that forget(), which runs in
        // destructors, never takes memory. Doubled rather than grown by
        // one: a file of tens of thousands of frames watches as many names
        // at once, and each growth copies all three.
        const auto roomFor = [slot](auto &v) {
            if (v.capacity() <= slot)
                v.reserve(std::max<std::size_t>(2 * slot, 16));
        };
        roomFor(r.freeSlots);
        roomFor(r.owned);
        roomFor(r.entries);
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
    const Editing edit;
    r.entries[slot] = nullptr;
    r.owned[slot] = QByteArray();
    r.freeSlots.push_back(slot);
    publish(r);
}

namespace {
// Holds this thread is inside: one within another changes nothing, and
// need not ask the kernel twice (a file of many frames takes several for
// each of them).
thread_local unsigned threadHolds = 0;
}  // namespace

HoldSignals::HoldSignals()
{
    if (threadHolds++ > 0)
        return;
    install();
    // Made once: a file of many frames takes a hold for each of them.
    static const sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved);
    if (holds.fetch_add(1) & kDying) {
        // A signal is ending the process: nothing may change any more.
        for (;;)
            ::pause();
    }
}

HoldSignals::~HoldSignals()
{
    if (--threadHolds > 0)
        return;
    if (holds.fetch_sub(1) == 1 && pendingSignal.load() != 0)
        takeEffect(pendingSignal.load());
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace Interrupts
