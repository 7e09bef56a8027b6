#include "app/cli.h"
#include "sys/descriptors.h"

#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>

int main(int argc, char **argv)
{
    // Buffers of a few hundred kilobytes come from the heap and go back to
    // it, rather than being mapped and unmapped one by one: unmapping in a
    // process of several threads interrupts every core they ran on, which
    // cost a conversion's end about a millisecond. The heap keeps what it
    // is given back, for the next conversion of a batch.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Deep trees and conversions in flight each take descriptors.
    raiseDescriptorLimit();
    // Each conversion reports its own failures; this is the walk of a
    // batch, or the command line, left without memory. The conversions in
    // flight have ended by now.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // The tree walked: the last argument that names what exists, as
        // -o's directory comes before it. Nothing here may take memory.
        const char *what = "";
        for (int i = 1; i < argc; ++i) {
            if (argv[i][0] != '-' && ::access(argv[i], F_OK) == 0)
                what = argv[i];
        }
        const iovec line[] = {{const_cast<char *>("Cannot convert "), 15},
                              {const_cast<char *>(what), std::strlen(what)},
                              {const_cast<char *>(": not enough memory\n"), 20}};
        (void)::writev(STDERR_FILENO, line, 3);
        return kExitConversionFailed;
    }
}
