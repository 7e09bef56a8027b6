#include "writers/pipeline.h"

#include <algorithm>
#include <new>

namespace {

// More workers than this only wait for the write.
constexpr unsigned kMaxWorkers = 8;
// What the ring may take together, when their chunks are large.
constexpr std::size_t kSlotBudget = 64u << 20;

}  // namespace

ChunkPipeline::ChunkPipeline(std::size_t slotBytes, quint64 chunks)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workerCount =
        unsigned(std::max<quint64>(1, std::min<quint64>({cores, kMaxWorkers, chunks})));
    // Two ring a worker let the workers run ahead while a chunk is written.
    const std::size_t ringSize =
        std::max<std::size_t>(2, std::min<std::size_t>(2 * workerCount, kSlotBudget / std::max<std::size_t>(slotBytes, 1)));
    ring.resize(ringSize);
    // Rounded to cache lines, so that no two slots share one.
    const std::size_t stride = (slotBytes + 63) / 64 * 64;
    if (!slotMemory.allocate(stride * ring.size()))
        throw std::bad_alloc();
    for (std::size_t i = 0; i < ring.size(); ++i)
        ring[i].text = reinterpret_cast<char *>(slotMemory.data()) + i * stride;
    for (unsigned w = 0; w < workerCount; ++w)
        threads.emplace_back(&ChunkPipeline::work, this, w);
}

ChunkPipeline::~ChunkPipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    workAvailable.notify_all();
    for (std::thread &t : threads)
        t.join();
}

void ChunkPipeline::work(unsigned worker)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workAvailable.wait(lock, [&] {
            return stopping
                   || (format && next < count && ring[next % ring.size()].state == State::Free);
        });
        if (stopping)
            return;
        const quint64 chunk = next++;
        Slot &slot = ring[chunk % ring.size()];
        slot.state = State::Busy;
        slot.chunk = chunk;
        const Format &f = *format;
        lock.unlock();
        char *const end = f(chunk, slot.text, worker);
        lock.lock();
        slot.size = end ? std::size_t(end - slot.text) : 0;
        slot.state = end ? State::Ready : State::Failed;
        chunkDone.notify_one();
    }
}

bool ChunkPipeline::run(quint64 chunkCount, const Format &formatChunk, const Consume &consume)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (Slot &slot : ring)
        slot.state = State::Free;
    format = &formatChunk;
    count = chunkCount;
    next = 0;
    workAvailable.notify_all();

    bool ok = true;
    for (quint64 chunk = 0; ok && chunk < chunkCount; ++chunk) {
        Slot &slot = ring[chunk % ring.size()];
        chunkDone.wait(lock, [&] {
            return slot.chunk == chunk && (slot.state == State::Ready || slot.state == State::Failed);
        });
        ok = slot.state == State::Ready;
        if (ok) {
            lock.unlock();
            ok = consume(chunk, slot.text, slot.size);
            lock.lock();
        }
        slot.state = State::Free;
        workAvailable.notify_one();
    }

    // Hand out nothing more, and let the chunks being formatted finish.
    count = next;
    chunkDone.wait(lock, [&] {
        return std::none_of(ring.begin(), ring.end(),
                            [](const Slot &s) { return s.state == State::Busy; });
    });
    format = nullptr;
    return ok;
}
