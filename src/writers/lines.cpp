#include "writers/lines.h"

#include "writers/axis.h"
#include "writers/band.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// Reads shorter than this cost more in calls than in copying.
constexpr quint64 kMinSliceBytes = 1024;

// What a worker keeps: a band of its own when chunks read their own, and
// the chunk's values in line order.
struct LineScratch {
    FrameTable band;
    std::unique_ptr<quint64[]> tile;
};

}  // namespace

quint64 tableMemoryBound()
{
    // One value a line is the most text a chunk's values make: a float64,
    // its separator, csv's index, the axis' value and the longest line end.
    const std::size_t slot = std::size_t(kChunkValues) * (kMaxDoubleText + 1 + kMaxNumberText + AxisText::kSlot + 1 + 2);
    // A worker's band of its own and its values in line order.
    const std::size_t scratch = std::size_t(kChunkValues) * (8 + 8) + 2 * 4096;
    return kTableBudget + ChunkPipeline::memoryBound(slot, scratch, ChunkPipeline::kWorkers);
}

QByteArray headerLine(const RegionView &view, const TextStyle &style, bool index, char separator)
{
    QByteArray line;
    const auto add = [&](const QByteArray &name) {
        if (!line.isEmpty())
            line += separator;
        line += name;
    };
    if (index)
        add("pixel");
    if (view.axis())
        add(style.axis == Axis::Raman ? "raman_shift_cm-1" : "wavelength_nm");
    // The file's numbers, as asc's names and the sidecar give them: with
    // --frames a column holds the frame that its name says.
    for (quint32 k = 0; k < view.frames(); ++k)
        add("frame_" + QByteArray::number(view.frameNumber(k)));
    if (!line.isEmpty())
        line += style.newline;
    return line;
}

Status writeLines(const RegionView &view, OutputSession &session, std::size_t lineBytes,
                  const FormatLines &formatLines)
{
    const quint32 size = view.size();
    const quint32 frames = view.frames();
    const quint32 linesPerChunk = std::min(size, std::max<quint32>(1, kChunkValues / std::max<quint32>(frames, 1)));
    const quint64 chunkCount = (quint64(size) + linesPerChunk - 1) / linesPerChunk;
    // With few frames, each chunk reads its own band of lines, so reading
    // overlaps with writing. With many, those slices would be too short
    // to read one by one, and a band shared by all chunks is read first.
    const quint64 width = quint64(view.bytesPerValue());
    const bool ownBands = quint64(linesPerChunk) * width >= kMinSliceBytes;
    FrameTable band;
    if (!ownBands) {
        if (Status s = allocFrames(view, band); !s.ok())
            return s;
    }

    // Eight workers keep ahead of the write for every type, the shortest
    // text of floats and doubles too, which costs about twice what
    // integers' does: with one for every other core, 128 MiB of singles
    // took 1.08 to 1.27 times as long on fifteen cores, and of doubles
    // 1.16, the workers taking memory bandwidth and cores from the
    // writing thread. Sized here, since allocations on the workers could
    // not be reported; left unset, since each chunk fills what it uses.
    ScratchPipeline<LineScratch> pipeline(
        linesPerChunk * lineBytes + 64, chunkCount, ChunkPipeline::kWorkers, [&] {
            LineScratch s;
            s.tile = std::make_unique_for_overwrite<quint64[]>(std::size_t(linesPerChunk) * frames);
            return s;
        });
    // The band that all chunks share is the writing thread's, so that it
    // goes with the workers' scratch space, after them.
    FrameTable &shared = pipeline.scratch(pipeline.workers()).band;
    shared = std::move(band);
    if (ownBands) {
        for (unsigned w = 0; w < pipeline.workers(); ++w) {
            if (Status s = allocBand(view, pipeline.scratch(w).band, linesPerChunk); !s.ok())
                return s;
        }
    }
    FirstFailure readError;

    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        LineScratch &mine = pipeline.scratch(worker);
        const FrameTable *band = &shared;
        quint32 from = quint32(chunk * linesPerChunk);
        if (ownBands) {
            mine.band.first = chunk * linesPerChunk;
            mine.band.width = quint32(std::min<quint64>(linesPerChunk, size - mine.band.first));
            if (!readError.keep(fillBand(view, mine.band, mine.band.first, 0, 1)))
                return nullptr;
            band = &mine.band;
            from = 0;
        }
        const quint32 count = std::min(linesPerChunk, band->width - from);
        band->transpose(from, count, mine.tile.get());
        return formatLines(band->first + from, count, mine.tile.get(), out);
    };
    Status written;
    const auto consume = [&](quint64, const iovec *texts, std::size_t count) {
        written = session.write(texts, count);
        return written.ok();
    };

    if (ownBands) {
        if (!pipeline.run(chunkCount, format, consume))
            return readError.failed() ? readError.status() : written;
        return {};
    }
    for (quint64 first = 0; first < size; first += shared.width) {
        if (Status s = readFrames(view, shared, first); !s.ok())
            return s;
        const quint64 chunks = (quint64(shared.width) + linesPerChunk - 1) / linesPerChunk;
        if (!pipeline.run(chunks, format, consume))
            return written;
    }
    return {};
}
