// ravelcam as it runs where the file system cannot make nameless files:
// every temporary output has a hidden name until it is complete.
//
// Given --stop-at-temporary=N before its own arguments, it stops itself
// with SIGSTOP once its N-th temporary is open, before it writes there:
// a test then acts on the files at that moment, however fast or slow the
// conversion runs, and lets it go on with SIGCONT.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "app/cli.h"
#include "sys/descriptors.h"
#include "sys/outputfile.h"

namespace {

std::atomic<long> stopAt{0};

void countTemporary()
{
    if (stopAt.fetch_sub(1) == 1)
        std::raise(SIGSTOP);
}

}  // namespace

int main(int argc, char **argv)
{
    constexpr char kStop[] = "--stop-at-temporary=";
    if (argc > 1 && std::strncmp(argv[1], kStop, sizeof kStop - 1) == 0) {
        stopAt = std::strtol(argv[1] + sizeof kStop - 1, nullptr, 10);
        OutputFile::setTemporaryOpened(countTemporary);
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    OutputFile::setNamedTemporaries(true);
    raiseDescriptorLimit();
    return run(argc, argv);
}
