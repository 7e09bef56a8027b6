#include "writers/lines.h"

#include "writers/axis.h"
#include "writers/band.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

namespace {

// Reads shorter than this cost more in calls than in copying.
constexpr quint64 kMinSliceBytes = 1024;

// Values decoded at a time for the lines to take: a chunk's values decoded
// whole, a mebibyte of them, were out of the cache again by the time they
// were formatted, where this many are still in its first level.
constexpr quint64 kDecodedValues = 4096;

// Decodes whole lines of `frames` slices `stride` bytes apart, from
// `slices` on, a block at a time, and formats each block as it is decoded:
// `lines` lines from value `first` on. `decoded` is called once the last
// block is decoded, before it is formatted: the slices may go then.
template <typename Decoded>
char *formatAcross(const FormatLines &formatLines, ValueType type, const unsigned char *slices, std::size_t stride,
                   quint64 frames, quint64 first, quint64 lines, quint64 *tile, char *out, Decoded decoded)
{
    const std::size_t width = std::size_t(bytesOf(type));
    const quint64 block = std::max<quint64>(1, kDecodedValues / frames);
    if (lines == 0)
        decoded();
    for (quint64 line = 0; line < lines; line += block) {
        const quint64 n = std::min(block, lines - line);
        decodeAcross(type, slices + line * width, stride, std::size_t(frames), std::size_t(n), tile);
        if (line + n == lines)
            decoded();
        if (out)
            out = formatLines(first + line * frames, n * frames, tile, out);
    }
    return out;
}

// What a worker keeps: its chunk's values in line order, and the slices of
// them that it reads itself when no thread reads the bands.
struct LineScratch {
    std::unique_ptr<quint64[]> tile;
    TableMemory slices;
};

}  // namespace

quint64 tableMemoryBound()
{
    // The most text a chunk's values make: a float64 and its separator
    // each, and for the lines they touch csv's index, the axis' value and
    // the longest line end.
    const std::size_t slot = std::size_t(kChunkValues) * (kMaxDoubleText + 1 + kMaxNumberText + AxisText::kSlot + 1 + 2)
                             + 2 * (kMaxNumberText + AxisText::kSlot + 4) + 64;
    // A worker's values in line order, and the slices it reads itself,
    // for chunks of twice the values: on fewer cores, chunks of more
    // values go to fewer workers (see writeLines).
    const std::size_t scratch = std::size_t(kChunkValues) * (8 + 8) * 2;
    // Two bands, and the tile that the reading turns.
    return kTableBudget + (1u << 20) + 2 * 4096 + ChunkPipeline::memoryBound(slot, scratch, ChunkPipeline::kWorkers);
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

Status writeLines(const RegionView &view, OutputSession &session, std::size_t valueBytes, std::size_t lineBytes,
                  const FormatLines &formatLines)
{
    const quint64 size = view.size();
    const quint64 frames = view.frames();
    // Values of one position, or a line of none: what a chunk counts.
    const quint64 perLine = std::max<quint64>(frames, 1);
    BandReader bands;
    // A chunk that takes a few cache lines of every frame's slice of a band
    // gathers them at little cost; past that, with many frames, each line
    // of a chunk would fetch a cache line of every frame for a value or
    // two, and the band is turned position by position as it is read.
    constexpr quint64 kGatherBytes = 256;
    // Fewer workers take larger chunks, in as much memory as eight take:
    // on two cores, where the formatting competes with the write, slices
    // four times as long cost the workers a quarter of the calls that
    // reading took.
    // The shortest text of a float takes up to three times an integer's:
    // chunks of half the values keep the slots of a line of 65,536 frames,
    // all filled, within the memory of the integers'.
    const quint64 chunkValues = quint64(kChunkValues) / (isDouble(view.type()) ? 2 : 1)
                                * std::max(1u, ChunkPipeline::kWorkers / std::min(usableCores(), ChunkPipeline::kWorkers));
    const quint64 linesPerChunk = std::max<quint64>(1, chunkValues / perLine);
    if (Status s = bands.open(view, linesPerChunk * quint64(view.bytesPerValue()) < kGatherBytes); !s.ok())
        return s;
    // Lines of a band; a file without frames has no values to read, and
    // one band of all its lines.
    const quint64 bandLines = frames > 0 ? bands.positions() : size;
    const quint64 bandCount = frames > 0 ? bands.bands() : 1;
    // Whole lines a chunk when they fit it, else a part of a line: a line
    // of a hundred thousand frames would otherwise be one chunk, and eight
    // workers' slots of them far more memory than the values.
    const quint64 chunkUnits =
        perLine <= chunkValues ? std::min<quint64>(bandLines, chunkValues / perLine) * perLine : chunkValues;
    const auto chunksOf = [&](quint64 lines) { return (lines * perLine + chunkUnits - 1) / chunkUnits; };
    const quint64 perBand = chunksOf(bandLines);
    const quint64 lastLines = size - (bandCount - 1) * bandLines;
    const quint64 chunkCount = (bandCount - 1) * perBand + chunksOf(lastLines);
    const std::size_t slotBytes =
        std::size_t(chunkUnits / perLine + 2) * lineBytes + std::size_t(chunkUnits) * valueBytes + 64;

    // Eight workers keep ahead of the write for every type, the shortest
    // text of floats and doubles too, which costs about twice what
    // integers' does: with one for every other core, 128 MiB of singles
    // took 1.08 to 1.27 times as long on fifteen cores, and of doubles
    // 1.16, the workers taking memory bandwidth and cores from the
    // writing thread. Sized here, since allocations on the workers could
    // not be reported; left unset, since each chunk fills what it uses.
    ScratchPipeline<LineScratch> pipeline(slotBytes, chunkCount, ChunkPipeline::kWorkers, [&] {
        LineScratch s;
        s.tile = std::make_unique_for_overwrite<quint64[]>(std::size_t(frames > 0 ? chunkUnits : 0));
        return s;
    });
    // Whatever ends the conversion, no worker waits on a band any more
    // once it has, before the pipeline stops its workers.
    struct StopReading {
        BandReader &bands;
        ~StopReading() { bands.stop(); }
    } stopReading{bands};
    // A frame alone is read by its chunks, each its own lines as it is
    // formatted, on every worker at once: the thread that reads ahead
    // would copy a band alone before the first line could go out. So are
    // few frames where the workers took every core and no thread is left
    // to read the bands, for slices long enough to read one by one, rather
    // than wait between bands for the writing thread to read them.
    const std::size_t width = std::size_t(view.bytesPerValue());
    const bool longSlices = linesPerChunk * width >= kMinSliceBytes;
    const bool ahead = frames > 0 && !(frames == 1 && longSlices) && !(bands.sideBySide() && longSlices)
                       && bands.start(perBand, chunksOf(lastLines));
    const bool ownReads = !ahead && (frames == 1 || bands.sideBySide()) && longSlices;
    const quint64 ownStride = ownReads ? quint64(FrameTable::sliceStrideOf(linesPerChunk * width)) : 0;
    if (ownReads) {
        for (unsigned w = 0; w <= pipeline.workers(); ++w) {
            if (!pipeline.scratch(w).slices.allocate(std::size_t(ownStride * frames))) {
                const int errnum = errno;
                return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
            }
        }
    }

    FirstFailure readError;
    // Chunks numbered from this one on in the current run.
    quint64 base = 0;
    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        chunk += base;
        const quint64 band = chunk / perBand;
        const quint64 units = (frames > 0 ? quint64(bands.positionsOf(band)) : lastLines) * perLine;
        const quint64 from = (chunk % perBand) * chunkUnits;
        const quint64 count = std::min(chunkUnits, units - from);
        const quint64 first = band * bandLines * perLine + from;
        if (frames == 0)
            return formatLines(first, count, nullptr, out);
        quint64 *const tile = pipeline.scratch(worker).tile.get();
        if (ownReads) {
            const quint64 line = first / frames;
            const quint64 lines = count / frames;
            unsigned char *const slices = pipeline.scratch(worker).slices.data();
            for (quint64 f = 0; f < frames; ++f) {
                if (!readError.keep(view.readRaw(f * size + line, std::size_t(lines), slices + f * ownStride)))
                    return nullptr;
            }
            return formatAcross(formatLines, view.type(), slices, std::size_t(ownStride), frames, first, lines, tile, out,
                                [] {});
        }
        Status error;
        const unsigned char *values = bands.acquire(band, &error);
        if (!values) {
            readError.keep(std::move(error));
            bands.stop();
            return nullptr;
        }
        try {
            if (bands.sideBySide())
                return formatAcross(formatLines, view.type(), values + from / frames * width,
                                    std::size_t(bands.sliceStride()), frames, first, count / frames, tile, out,
                                    [&] { bands.release(band); });
            decodeValues(view.type(), values + from * width, std::size_t(count), tile, 1);
            bands.release(band);
            return formatLines(first, count, tile, out);
        } catch (...) {
            bands.stop();
            throw;
        }
    };
    Status written;
    const auto consume = [&](quint64, const iovec *texts, std::size_t count) {
        written = session.write(texts, count);
        if (!written.ok())
            bands.stop();
        return written.ok();
    };
    const auto failure = [&]() -> Status {
        if (!written.ok())
            return written;
        return readError.status();
    };

    if (ahead || ownReads || frames == 0) {
        if (!pipeline.run(chunkCount, format, consume))
            return failure();
        return {};
    }
    for (quint64 band = 0; band < bandCount; ++band) {
        if (Status s = bands.load(band); !s.ok())
            return s;
        base = band * perBand;
        const quint64 chunks = band + 1 == bandCount ? chunkCount - base : perBand;
        if (!pipeline.run(chunks, format, consume))
            return failure();
    }
    return {};
}
