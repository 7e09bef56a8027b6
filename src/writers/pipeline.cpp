#include "writers/pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "spe/threadbudget.h"

namespace {

// What the slots may take together, when their chunks are large.
constexpr std::size_t kSlotBudget = 64u << 20;
// Formatting less text than this takes less time than starting a thread
// and handing the text back: a worker for each this much, at most.
constexpr quint64 kTextPerWorker = 256u << 10;

std::atomic<int> threadStartLimit{-1};

// Waits until the atomic holds the value.
void awaitValue(const std::atomic<quint64> &a, quint64 wanted)
{
    for (quint64 seen = a.load(std::memory_order_acquire); seen != wanted;
         seen = a.load(std::memory_order_acquire))
        a.wait(seen, std::memory_order_acquire);
}

}  // namespace

ChunkPipeline::ChunkPipeline(std::size_t slotBytes, quint64 chunks, unsigned maxWorkers)
    : ring(2)
{
    const unsigned cores = usableCores();
    const quint64 wanted = std::max<quint64>(1, std::min<quint64>({cores, maxWorkers, chunks}));
    // Two slots a worker let it run ahead while a chunk is written; large
    // chunks get fewer workers, each still with two.
    const quint64 inBudget = std::max<quint64>(1, kSlotBudget / 2 / std::max<std::size_t>(slotBytes, 1));
    const quint64 byText = chunks * quint64(slotBytes) / kTextPerWorker;
    // Conversions that run beside each other share the cores.
    threadGrant = std::make_unique<ThreadGrant>(
        ThreadBudget::process(), chunks > 1 ? unsigned(std::min({wanted, inBudget, byText})) : 0);
    const unsigned toStart = threadGrant->count();
    ring = std::vector<Slot>(std::max<std::size_t>(1, 2 * std::size_t(toStart)));
    // Rounded to cache lines, so that no two slots share one.
    const std::size_t stride = (slotBytes + 63) / 64 * 64;
    // Slots are filled only as far as their text goes.
    if (!slotMemory.allocate(stride * ring.size(), false))
        throw std::bad_alloc();
    for (std::size_t i = 0; i < ring.size(); ++i) {
        ring[i].text = reinterpret_cast<char *>(slotMemory.data()) + i * stride;
        ring[i].sequence.store(i, std::memory_order_relaxed);
    }
    const int limit = threadStartLimit.load();
    try {
        for (unsigned w = 0; w < toStart; ++w) {
            if (limit >= 0 && w >= unsigned(limit))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back(&ChunkPipeline::work, this, w);
        }
    } catch (const std::system_error &) {
        // Out of threads for this process or of memory for a stack: the
        // workers that started take every chunk between them, and without
        // any the calling thread formats. Slower, but the output is whole.
    }
    threadGrant->keep(unsigned(threads.size()));
    workerCount = std::max(1u, unsigned(threads.size()));
}

unsigned ChunkPipeline::costlyWorkers()
{
    return std::max(kWorkers, usableCores() - 1);
}

void ChunkPipeline::limitThreadStarts(int count)
{
    threadStartLimit.store(count);
}

ChunkPipeline::~ChunkPipeline()
{
    // One at a time: glibc gives back the stack of a thread that ends, and
    // when several do at once, the kernel makes each of them flush the TLB
    // of every core the process runs on, which cost more than the last
    // chunks' writes.
    for (std::size_t w = 0; w < threads.size(); ++w) {
        stopped.store(unsigned(w + 1));
        generation.fetch_add(1, std::memory_order_release);
        generation.notify_all();
        threads[w].join();
    }
}

void ChunkPipeline::work(unsigned worker)
{
    for (;;) {
        const quint64 seen = generation.load(std::memory_order_acquire);
        if (worker < stopped.load())
            return;
        quint64 chunk = next.load();
        while (chunk < end.load(std::memory_order_acquire)) {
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
    awaitValue(slot.sequence, chunk);
    char *const text = cancelled.load() ? nullptr : (*formatChunk)(chunk - base, slot.text, worker);
    slot.size = text ? std::size_t(text - slot.text) : 0;
    slot.failed = !text;
    slot.sequence.store(chunk + 1, std::memory_order_release);
    slot.sequence.notify_all();
}

bool ChunkPipeline::runHere(quint64 count, const Format &formatter, const Consume &consume)
{
    char *const text = ring.front().text;
    for (quint64 chunk = 0; chunk < count; ++chunk) {
        const char *const textEnd = formatter(chunk, text, 0);
        if (!textEnd || !consume(chunk, text, std::size_t(textEnd - text)))
            return false;
    }
    return true;
}

bool ChunkPipeline::run(quint64 count, const Format &formatter, const Consume &consume)
{
    if (threads.empty())
        return runHere(count, formatter, consume);
    formatChunk = &formatter;
    base = end.load();
    cancelled.store(false);
    end.store(base + count, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();

    // Every chunk of the run is waited for, even after a failure, so that
    // no worker still uses the run's functions when it returns.
    bool ok = true;
    for (quint64 chunk = base; chunk < base + count; ++chunk) {
        Slot &slot = ring[chunk % ring.size()];
        awaitValue(slot.sequence, chunk + 1);
        if (ok) {
            ok = !slot.failed && consume(chunk - base, slot.text, slot.size);
            if (!ok)
                cancelled.store(true);
        }
        slot.sequence.store(chunk + ring.size(), std::memory_order_release);
        slot.sequence.notify_all();
    }
    return ok;
}
