#include "writers/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "sys/threadbudget.h"

namespace {

// Formatting less text than this takes less time than starting a thread
// and handing the text back: a worker for each this much, at most.
constexpr quint64 kTextPerWorker = 256u << 10;

// Chunks handed back together stop gathering at this much text: past it,
// a larger write saves nothing more.
constexpr std::size_t kGatherBytes = 4u << 20;

// Waits until `sequence` holds `wanted`, or until `stop` is set. The
// thread that changes either counts each change in `changes` and wakes
// the sleepers counted in `sleepers`, so that a change that nobody waits
// for costs no call into the kernel. False when it stopped.
bool awaitSequence(const std::atomic<quint64> &sequence, quint64 wanted, std::atomic<std::uint32_t> &changes,
                   std::atomic<unsigned> &sleepers, const std::atomic<bool> &stop)
{
    while (sequence.load(std::memory_order_acquire) != wanted) {
        const std::uint32_t seen = changes.load();
        if (stop.load())
            return false;
        sleepers.fetch_add(1);
        // Read again once counted, so that a change made before the count
        // was seen is not slept through: its maker may not have seen us.
        if (sequence.load() != wanted && !stop.load())
            changes.wait(seen);
        sleepers.fetch_sub(1);
    }
    return true;
}

// Counts the changes made, and wakes whoever sleeps on them; true when
// someone did.
bool announce(std::atomic<std::uint32_t> &changes, const std::atomic<unsigned> &sleepers)
{
    changes.fetch_add(1);
    if (sleepers.load() == 0)
        return false;
    changes.notify_all();
    return true;
}

}  // namespace

ChunkPipeline::ChunkPipeline(std::size_t slotBytes, quint64 chunks, unsigned maxWorkers)
    : ring(2)
{
    const unsigned cores = usableCores();
    const quint64 wanted = std::max<quint64>(1, std::min<quint64>({cores, maxWorkers, chunks}));
    // Four slots a worker let it run ahead while the writing thread writes
    // half the ring at once, and while it waits to be scheduled where
    // threads share cores (two slots a worker left the cores idle half the
    // time on two cores); large chunks get fewer workers, each still with
    // four.
    const quint64 inBudget =
        std::max<quint64>(1, kSlotBudget / kSlotsPerWorker / std::max<std::size_t>(slotBytes, 1));
    const quint64 byText = chunks * quint64(slotBytes) / kTextPerWorker;
    // Conversions that run beside each other share the cores.
    threadGrant = std::make_unique<ThreadGrant>(
        ThreadBudget::process(), chunks > 1 ? unsigned(std::min({wanted, inBudget, byText})) : 0);
    const unsigned toStart = threadGrant->count();
    ring = std::vector<Slot>(std::max<std::size_t>(1, kSlotsPerWorker * std::size_t(toStart)));
    // Rounded to cache lines, so that no two slots share one.
    const std::size_t stride = (slotBytes + 63) / 64 * 64;
    // Slots are filled only as far as their text goes.
    if (!slotMemory.allocate(stride * ring.size(), false))
        throw std::bad_alloc();
    for (std::size_t i = 0; i < ring.size(); ++i) {
        ring[i].text = reinterpret_cast<char *>(slotMemory.data()) + i * stride;
        ring[i].sequence.store(i, std::memory_order_relaxed);
    }
    crew = WorkerThreads::process().start(toStart, [this](unsigned worker) { work(worker); });
    // Out of threads for this process or of memory for a stack, the
    // workers that started take every chunk between them, and without any
    // the calling thread formats. Slower, but the output is whole.
    threadGrant->keep(crew.size());
    // The last index is the calling thread's, for the first chunk of a run.
    workerCount = crew.size() + 1;
    // Workers have cores of their own when the threads that run, the
    // writing thread among them, leave some over.
    const bool coresToSpare = ThreadBudget::process().available() > 1;
    // Where the writing thread shares its core with a worker, it would
    // wait for the end of that worker's turn, while the workers on other
    // cores ran out of free slots: on two cores, one of them stood idle a
    // quarter of the time. A worker that finishes the chunk it waits for
    // gives it the turn. With one worker there is no other to keep busy,
    // and the turns it would give cost more than they bring.
    yieldToWriter = !coresToSpare && crew.size() > 1;
}

quint64 ChunkPipeline::memoryBound(std::size_t slotBytes, std::size_t scratchBytes, unsigned maxWorkers)
{
    const quint64 slots = std::min<quint64>(kSlotBudget, quint64(maxWorkers) * kSlotsPerWorker * (slotBytes + 63));
    return slots + quint64(maxWorkers + 1) * scratchBytes;
}

unsigned ChunkPipeline::costlyWorkers()
{
    return std::max(kWorkers, usableCores() - 1);
}

ChunkPipeline::~ChunkPipeline()
{
    stop();
}

void ChunkPipeline::stop()
{
    // The writing thread may leave in the middle of a run, by an
    // exception: workers that wait for slots it will never free, or that
    // would go on to the run's next chunks, stop as well.
    stopped.store(true);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
    freed.fetch_add(1);
    freed.notify_all();
    crew.join();
}

void ChunkPipeline::work(unsigned worker)
{
    for (;;) {
        const quint64 seen = generation.load(std::memory_order_acquire);
        if (stopped.load())
            return;
        quint64 chunk = next.load();
        while (chunk < end.load(std::memory_order_acquire) && !stopped.load()) {
            if (next.compare_exchange_weak(chunk, chunk + 1)) {
                format(chunk, worker);
                chunk = next.load();
            }
        }
        generation.wait(seen, std::memory_order_acquire);
    }
}

void ChunkPipeline::format(quint64 chunk, unsigned worker)
{
    Slot &slot = ring[chunk % ring.size()];
    if (!awaitSequence(slot.sequence, chunk, freed, slotSleepers, stopped))
        return;
    char *text = nullptr;
    if (!cancelled.load()) {
        // Out of memory, say: the chunk fails, and the writing thread
        // throws it once no worker uses the run any more. Thrown here, it
        // would end the process, or leave the writing thread waiting.
        try {
            text = (*formatChunk)(chunk - base, slot.text, worker);
        } catch (...) {
            const MutexLock guard(thrownLock);
            if (!thrown)
                thrown = std::current_exception();
        }
    }
    slot.size = text ? std::size_t(text - slot.text) : 0;
    slot.failed = !text;
    slot.sequence.store(chunk + 1, std::memory_order_release);
    if (announce(formatted, writerSleeps) && yieldToWriter)
        sched_yield();
}

bool ChunkPipeline::chunkReady(quint64 chunk) const
{
    const quint64 g = base + chunk;
    return ring[g % ring.size()].sequence.load(std::memory_order_acquire) == g + 1;
}

bool ChunkPipeline::runHere(quint64 count, const Format &formatter, const Consume &consume)
{
    char *const text = ring.front().text;
    for (quint64 chunk = 0; chunk < count; ++chunk) {
        char *const textEnd = formatter(chunk, text, 0);
        if (!textEnd)
            return false;
        const iovec piece{text, std::size_t(textEnd - text)};
        if (!consume(chunk, &piece, 1))
            return false;
    }
    return true;
}

bool ChunkPipeline::run(quint64 count, const Format &formatter, const Consume &consume)
{
    if (crew.size() == 0)
        return runHere(count, formatter, consume);
    // Taken before the workers are given the run: this may throw.
    const std::size_t gatherMost = std::max<std::size_t>(1, ring.size() / 2);
    std::vector<iovec> texts(gatherMost);
    formatChunk = &formatter;
    base = end.load();
    cancelled.store(false);
    // The first chunk is formatted here, while the workers wake: they
    // would take longer to start on it than it takes to format.
    if (count > 0)
        next.store(base + 1);
    end.store(base + count, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
    if (count > 0)
        format(base, workerCount - 1);

    // Every chunk of the run is waited for, even after a failure, so that
    // no worker still uses the run's functions when it returns. The writing
    // thread waits for the next chunk only, then takes those after it that
    // are ready too, up to half the ring, so that the workers have the
    // other half to go on with.
    bool ok = true;
    const quint64 last = base + count;
    try {
        for (quint64 chunk = base; chunk < last;) {
            awaitSequence(ring[chunk % ring.size()].sequence, chunk + 1, formatted, writerSleeps, stopped);
            std::size_t taken = 0;
            std::size_t bytes = 0;
            for (quint64 c = chunk; c < last && taken < gatherMost && bytes < kGatherBytes; ++c) {
                Slot &slot = ring[c % ring.size()];
                if (taken > 0 && slot.sequence.load(std::memory_order_acquire) != c + 1)
                    break;
                // A failed chunk is handed back alone, after those before it.
                if (slot.failed) {
                    ok = ok && taken > 0;
                    break;
                }
                texts[taken++] = iovec{slot.text, slot.size};
                bytes += slot.size;
            }
            if (ok && taken > 0)
                ok = consume(chunk - base, texts.data(), taken);
            if (!ok) {
                cancelled.store(true);
                // The failed chunk, too, is taken out of the ring.
                taken = std::max<std::size_t>(taken, 1);
            }
            for (std::size_t i = 0; i < taken; ++i, ++chunk)
                ring[chunk % ring.size()].sequence.store(chunk + ring.size(), std::memory_order_release);
            announce(freed, slotSleepers);
        }
    } catch (...) {
        // A consume that threw: the run's functions go with the exception,
        // so no worker may still be using them when it leaves.
        cancelled.store(true);
        stop();
        throw;
    }
    if (!ok) {
        const MutexLock guard(thrownLock);
        if (thrown)
            std::rethrow_exception(std::exchange(thrown, nullptr));
    }
    return ok;
}
