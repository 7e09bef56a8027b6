#include "app/cli.h"
#include "sys/descriptors.h"

#include <malloc.h>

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
    return run(argc, argv);
}
