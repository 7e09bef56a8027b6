#include "spe/interrupts.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace Interrupts {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only the owning thread changes the names, and only while it holds the
// signals off, so the handler, which runs on that thread alone, never sees
// them half changed. What the handler reads is published through atomics.
struct Registry {
    std::vector<QByteArray> owned;
    std::vector<const char *> entries;  // nullptr where a slot is free
    std::vector<std::size_t> freeSlots;
};

Registry &registry()
{
    static Registry r;
    return r;
}

std::atomic<const char *const *> liveNames{nullptr};
std::atomic<std::size_t> liveCount{0};
std::atomic<pid_t> ownerId{0};
pthread_t ownerThread;
static_assert(std::atomic<const char *const *>::is_always_lock_free
                  && std::atomic<std::size_t>::is_always_lock_free
                  && std::atomic<pid_t>::is_always_lock_free,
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

void onSignal(int sig)
{
    const int savedErrno = errno;
    if (::gettid() != ownerId.load()) {
        // The owner may be changing the names right now; it takes the
        // signal once it can.
        ::pthread_kill(ownerThread, sig);
        errno = savedErrno;
        return;
    }
    const char *const *names = liveNames.load();
    const std::size_t count = liveCount.load();
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i])
            ::unlink(names[i]);
    }
    // The signal is blocked while its handler runs, so the process dies of
    // it as soon as the handler returns.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    errno = savedErrno;
}

}  // namespace

void install()
{
    if (ownerId.load() != 0)
        return;
    ownerThread = ::pthread_self();
    ownerId.store(::gettid());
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
}

HoldSignals::~HoldSignals()
{
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace Interrupts
