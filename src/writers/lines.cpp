#include "spe/spefile.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Reads shorter than this cost more in calls than in copying.
constexpr quint64 kMinSliceBytes = 1024;

}  // namespace

bool SpeFile::writeLines(std::size_t lineBytes, const FormatLines &formatLines)
{
    const quint32 linesPerChunk =
        std::min(size, std::max<quint32>(1, kChunkValues / std::max<quint32>(frames, 1)));
    const quint64 chunkCount = (quint64(size) + linesPerChunk - 1) / linesPerChunk;
    // With few frames, each chunk reads its own band of lines, so reading
    // overlaps with writing. With many, those slices would be too short
    // to read one by one, and a band shared by all chunks is read first.
    const quint64 width = quint64(bytesPerValue());
    const bool ownBands = quint64(linesPerChunk) * width >= kMinSliceBytes;
    FrameTable shared;
    if (!ownBands && !allocFrames(shared))
        return false;

    // Shortest float text, through to_chars, costs several times what
    // integers' does.
    const bool costly = holdsDoubles() || valueKind() == ValueKind::Float;
    // Before the pipeline, so that they are given back once its workers
    // have ended: unmapping memory while they run stops every one of them.
    std::vector<FrameTable> own;
    std::vector<std::unique_ptr<quint64[]>> tiles;
    ChunkPipeline pipeline(linesPerChunk * lineBytes + 64, chunkCount,
                           costly ? ChunkPipeline::costlyWorkers() : ChunkPipeline::kWorkers);
    own.resize(ownBands ? pipeline.workers() : 0);
    for (FrameTable &band : own) {
        if (!allocBand(band, linesPerChunk))
            return false;
    }
    // Sized here, since allocations on the workers could not be reported;
    // left unset, since each chunk fills what it uses.
    tiles.resize(pipeline.workers());
    for (std::unique_ptr<quint64[]> &tile : tiles)
        tile = std::make_unique_for_overwrite<quint64[]>(std::size_t(linesPerChunk) * frames);
    std::atomic<int> readError{0};

    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        const FrameTable *band = &shared;
        quint32 from = quint32(chunk * linesPerChunk);
        if (ownBands) {
            FrameTable &mine = own[worker];
            mine.first = chunk * linesPerChunk;
            mine.width = quint32(std::min<quint64>(linesPerChunk, size - mine.first));
            if (const int errnum = fillBand(mine, mine.first, 0, 1)) {
                readError.store(errnum);
                return nullptr;
            }
            band = &mine;
            from = 0;
        }
        const quint32 count = std::min(linesPerChunk, band->width - from);
        quint64 *const tile = tiles[worker].get();
        band->transpose(from, count, tile);
        return formatLines(band->first + from, count, tile, out);
    };
    const auto consume = [&](quint64, const iovec *texts, std::size_t count) {
        return write(texts, count);
    };

    if (ownBands) {
        if (!pipeline.run(chunkCount, format, consume))
            return readError.load() ? failRead(readError.load()) : false;
    } else {
        for (quint64 first = 0; first < size; first += shared.width) {
            if (!readFrames(shared, first))
                return false;
            const quint64 chunks = (quint64(shared.width) + linesPerChunk - 1) / linesPerChunk;
            if (!pipeline.run(chunks, format, consume))
                return false;
        }
    }
    return true;
}
