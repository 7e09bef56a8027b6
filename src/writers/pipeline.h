#pragma once

#include <QtGlobal>

#include "spe/spefile.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Formats an output in chunks on worker threads and hands the finished
// chunks back, in order, to the thread that runs it, which writes them.
// Formatting numbers costs more than writing the text, so spreading it
// over the cores brings a conversion close to the cost of the write.
//
// A chunk's text must fit slotBytes. Formatting functions run on several
// threads at once: they may only read shared state, and each worker has
// its own index for scratch space of its own.
class ChunkPipeline {
public:
    // Formats chunk into out; returns the end of its text, or nullptr.
    using Format = std::function<char *(quint64 chunk, char *out, unsigned worker)>;
    // Takes chunk's text, in chunk order; false stops the run.
    using Consume = std::function<bool(quint64 chunk, const char *text, std::size_t size)>;

    // Starts as many workers as are useful for about `chunks` chunks.
    ChunkPipeline(std::size_t slotBytes, quint64 chunks);
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline &) = delete;
    ChunkPipeline &operator=(const ChunkPipeline &) = delete;

    unsigned workers() const { return unsigned(threads.size()); }

    // Formats chunks [0, count) and consumes them in order. Returns false
    // as soon as a format or a consume fails; no chunk after it is consumed.
    bool run(quint64 count, const Format &format, const Consume &consume);

private:
    enum class State { Free, Busy, Ready, Failed };
    struct Slot {
        char *text = nullptr;
        std::size_t size = 0;
        quint64 chunk = 0;
        State state = State::Free;
    };

    void work(unsigned worker);

    std::mutex mutex;
    std::condition_variable workAvailable;  // the workers wait on it
    std::condition_variable chunkDone;      // the running thread waits on it
    std::vector<Slot> ring;
    TableMemory slotMemory;  // every slot's text, in one block
    std::vector<std::thread> threads;
    const Format *format = nullptr;  // set while a run hands out chunks
    quint64 count = 0;
    quint64 next = 0;
    bool stopping = false;
};
