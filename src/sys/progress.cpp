/*
 * Keeps two process-wide byte totals that threads may add to and read without a lock.
 */
#include "sys/progress.h"

#include <atomic>

namespace {

std::atomic<quint64> writtenBytes{0};
std::atomic<quint64> readBytes{0};

}  // namespace

namespace Progress {

void countWritten(quint64 bytes)
{
    // Relaxed order loses no addition, but orders no other memory between threads.
    writtenBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void countRead(quint64 bytes)
{
    readBytes.fetch_add(bytes, std::memory_order_relaxed);
}

quint64 written()
{
    return writtenBytes.load(std::memory_order_relaxed);
}

quint64 read()
{
    return readBytes.load(std::memory_order_relaxed);
}

}  // namespace Progress
