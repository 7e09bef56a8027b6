#pragma once

#include <QtGlobal>

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "sys/memory.h"
#include "sys/mutex.h"
#include "sys/threadbudget.h"
#include "sys/workers.h"

// Formats an output in chunks on worker threads and hands the finished
// chunks back, in order, to the thread that runs it, which writes them.
// Chunks that are ready together are handed back together, so that one
// write takes them: a write call costs the file system about as much as
// copying a hundred kilobytes.
// Formatting numbers costs more than writing the text, so spreading it
// over the cores brings a conversion close to the cost of the write.
//
// A chunk's text must fit slotBytes. Formatting functions run on several
// threads at once: they may only read shared state, and each worker has
// its own index for scratch space of its own.
//
// The threads meet only on atomics, never on a lock: a chunk passes from
// a worker to the writing thread hundreds of times a second, and a
// contended lock would cost more than the copy. A thread with nothing to
// do sleeps until it is woken, never looking again and again: waking a
// thread that sleeps is a call into the kernel, which on a virtual machine
// can cost more than writing a chunk, so nobody wakes a thread that is not
// asleep, and the writing thread wakes the workers that wait for slots
// once for all the slots that one write frees.
//
// Output of a single chunk, or of little text in all, is formatted on the
// calling thread: starting a thread and handing the chunks back would cost
// a small file more than its formatting. So is everything when the system
// lets no thread start.
class ChunkPipeline {
public:
    // Formats chunk into out; returns the end of its text, or nullptr.
    using Format = std::function<char *(quint64 chunk, char *out, unsigned worker)>;
    // Takes the texts of chunks [first, first + count), in chunk order;
    // false stops the run. The texts stay valid only during the call.
    using Consume = std::function<bool(quint64 first, const iovec *texts, std::size_t count)>;

    // More workers than this, for the cheaper formats, only wait for the
    // write and take memory bandwidth from it.
    static constexpr unsigned kWorkers = 8;
    // For work that costs several times the write of its output, deflate
    // and asc's doubles: every core but the writing thread's, and never
    // fewer than the cheaper formats get.
    static unsigned costlyWorkers();

    // What the slots may take together, when their chunks are large.
    static constexpr std::size_t kSlotBudget = 64u << 20;
    static constexpr std::size_t kSlotsPerWorker = 4;
    // The most memory that a pipeline of chunks of at most slotBytes holds,
    // with scratchBytes of scratch space for each of its workers.
    static quint64 memoryBound(std::size_t slotBytes, std::size_t scratchBytes, unsigned maxWorkers);

    // Starts as many workers as are useful for about `chunks` chunks of at
    // most slotBytes each, or as many of them as the system lets start.
    ChunkPipeline(std::size_t slotBytes, quint64 chunks, unsigned maxWorkers = kWorkers);
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline &) = delete;
    ChunkPipeline &operator=(const ChunkPipeline &) = delete;

    // The worker indices that formatting functions get: one for each
    // thread, and the last for the calling thread, which formats the first
    // chunk of each run, and every chunk when no thread runs.
    unsigned workers() const { return workerCount; }
    // Threads started for formatting; 0 when the calling thread formats.
    unsigned threadCount() const { return crew.size(); }

    // For tests: pipelines made from now on get at most `count` threads
    // each, as though the system refused the rest; a negative count lifts
    // the limit.
    static void limitThreadStarts(int count) { WorkerThreads::limitStarts(count); }
    // For tests, from within a consume: whether the text of the run's
    // chunk is ready to be handed back, for a chunk the ring holds now.
    bool chunkReady(quint64 chunk) const;

    // Formats chunks [0, count) and consumes them in order. Returns false
    // as soon as a format or a consume fails; no chunk after it is consumed.
    bool run(quint64 count, const Format &format, const Consume &consume);

    // Ends every worker's task, whatever it waits for, and joins them;
    // nothing runs after it.
    void stop();

private:
    // Chunks are numbered on across runs, and chunk g uses slot g % size.
    // A slot's sequence is g while it waits for chunk g to be formatted,
    // g + 1 once that text is ready, and then g + size for the next.
    struct Slot {
        char *text = nullptr;
        std::size_t size = 0;
        bool failed = false;
        std::atomic<quint64> sequence{0};
    };

    void work(unsigned worker);
    void format(quint64 chunk, unsigned worker);
    bool runHere(quint64 count, const Format &format, const Consume &consume);

    TableMemory slotMemory;  // every slot's text, in one block
    std::vector<Slot> ring;
    std::unique_ptr<ThreadGrant> threadGrant;  // the places its threads take
    WorkerThreads::Crew crew;
    unsigned workerCount = 0;

    const Format *formatChunk = nullptr;  // of the current run
    quint64 base = 0;                     // its first chunk's number
    std::atomic<quint64> next{0};         // the next chunk to hand out
    std::atomic<quint64> end{0};          // one past the run's last chunk
    std::atomic<quint64> generation{0};   // changes with every run, and to stop
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stopped{false};     // the workers' tasks end
    // Chunks made ready by the workers and slots made free by the writing
    // thread, counted for those who wait on them; see awaitSequence.
    std::atomic<std::uint32_t> formatted{0};
    std::atomic<unsigned> writerSleeps{0};
    std::atomic<std::uint32_t> freed{0};
    std::atomic<unsigned> slotSleepers{0};
    bool yieldToWriter = false;  // workers give their core to a writing thread that waits
    // What a format threw, first; taken only on that rare path.
    Mutex thrownLock;
    std::exception_ptr thrown GUARDED_BY(thrownLock);
};

// A pipeline and the scratch space of each of its workers, and one more
// for the calling thread. The workers stop before the scratch space goes,
// since a worker may still be formatting when a run fails, and since
// memory unmapped while they run would stop every one of them.
template <typename Scratch>
class ScratchPipeline {
public:
    // make() gives each worker's scratch space.
    template <typename Make>
    ScratchPipeline(std::size_t slotBytes, quint64 chunks, unsigned maxWorkers, Make make)
        : pipeline(slotBytes, chunks, maxWorkers)
    {
        spaces.reserve(pipeline.workers() + 1);
        for (unsigned w = 0; w <= pipeline.workers(); ++w)
            spaces.push_back(make());
    }
    ~ScratchPipeline() { pipeline.stop(); }
    ScratchPipeline(const ScratchPipeline &) = delete;
    ScratchPipeline &operator=(const ScratchPipeline &) = delete;

    unsigned workers() const { return pipeline.workers(); }
    // Worker w's space, or with w == workers() the space of whoever
    // consumes the chunks.
    Scratch &scratch(unsigned w) { return spaces[w]; }
    const std::vector<Scratch> &all() const { return spaces; }

    bool run(quint64 count, const ChunkPipeline::Format &format, const ChunkPipeline::Consume &consume)
    {
        return pipeline.run(count, format, consume);
    }

private:
    ChunkPipeline pipeline;
    std::vector<Scratch> spaces;
};
