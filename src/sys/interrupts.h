#pragma once

#include <QByteArray>

#include <csignal>
#include <cstddef>

// What a signal that would end the process does to a conversion (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ and every other whose default action
// is to end it): the temporary files that have a name are removed, and
// then the process dies of the signal, so that a shell sees what stopped
// it. Signals of a fault (SIGSEGV and the like, and SIGABRT) cannot wait
// for a hold and end the process at once. Outputs that are nameless until
// complete need nothing removed; the handler still matters for them,
// because it holds a signal off while outputs are being put in place.
//
// Names are added, removed and put in place on any thread, each time
// while that thread holds the signals off. A signal that comes while any
// thread holds them is kept until the last hold ends, and then takes
// effect there; a thread that would start a hold once a signal is taking
// effect waits for the process to end instead.
namespace Interrupts {

// Installs the handler, once, for each of the signals that is still at its
// default action: one the process ignores stays ignored.
void install();

// Registers a temporary file's path, to be removed when a signal ends
// the process; returns the slot that forget() takes.
std::size_t watch(const QByteArray &path);
void forget(std::size_t slot);

// Holds the signals off on this thread for its lifetime; one that arrives
// meanwhile takes effect when the last HoldSignals ends.
class HoldSignals {
public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals &) = delete;
    HoldSignals &operator=(const HoldSignals &) = delete;

private:
    sigset_t saved;
};

}  // namespace Interrupts
