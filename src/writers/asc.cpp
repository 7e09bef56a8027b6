#include "writers/writers.h"

#include "spe/spefile.h"

#include "sys/paths.h"
#include "writers/axis.h"
#include "writers/lines.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// NAME_0001.asc, NAME_0002.asc, ...
QString frameName(const RegionView &view, const OutputSession &session, quint64 frame)
{
    return session.frameNameFor(QStringLiteral(".asc"), frame, view.region(), view.regionCount());
}

// What a worker keeps of its chunk. Left unset: each worker fills what it
// reads, and clearing it would cost more than a small conversion.
struct AscScratch {
    std::unique_ptr<quint64[]> values;
    std::unique_ptr<unsigned char[]> bytes;
};

// Sends the chunks, which never straddle two frames, each to its frame's
// file: a frame's first chunk finishes the file before it and opens its own.
class FrameFiles {
public:
    FrameFiles(const RegionView &view, OutputSession &session, quint64 chunksPerFrame)
        : view(view), session(session), chunksPerFrame(chunksPerFrame)
    {
    }

    // Takes the texts of chunks [first, first + count), which may begin
    // the next frame's file.
    bool consume(quint64 first, const iovec *texts, std::size_t count)
    {
        while (count > 0) {
            const quint64 inFrame = first % chunksPerFrame;
            if (inFrame == 0 && !openNext())
                return false;
            const std::size_t mine = std::size_t(std::min<quint64>(count, chunksPerFrame - inFrame));
            status = session.write(texts, mine);
            if (!status.ok())
                return false;
            texts += mine;
            first += mine;
            count -= mine;
        }
        return true;
    }

    Status finish() { return opened > 0 ? session.finish() : Status(); }
    const Status &failure() const { return status; }

private:
    bool openNext()
    {
        if (opened > 0) {
            status = session.finish();
            if (!status.ok())
                return false;
        }
        status = session.open(frameName(view, session, view.frameNumber(opened)), view.region());
        ++opened;
        return status.ok();
    }

    const RegionView &view;
    OutputSession &session;
    const quint64 chunksPerFrame;
    quint64 opened = 0;
    Status status;
};

// An older conversion of more frames left its files past this one's last
// frame. They are no output of this input, so they stay, but whoever reads
// the directory would take them for its frames. Older conversions wrote
// their frames from the first on, so the files left follow the last frame
// written, one after the other.
void warnOfOlderFrames(const RegionView &view, OutputSession &session)
{
    const quint64 first = view.valueCount() == 0 ? 1 : view.frameNumber(view.frames() - 1) + 1;
    quint64 next = first;
    struct stat st;
    while (lstatPath(frameName(view, session, next), &st))
        ++next;
    if (next == first)
        return;
    const QString from = frameName(view, session, first);
    if (next - first == 1) {
        session.warnOnceCommitted(QStringLiteral("Warning: %1, a file that this conversion of %2 did "
                                                 "not write, is left from an earlier one")
                                      .arg(from, view.label()));
        return;
    }
    session.warnOnceCommitted(QStringLiteral("Warning: %1 to %2, %3 files that this conversion of %4 "
                                             "did not write, are left from an earlier one")
                                  .arg(from, frameName(view, session, next - 1))
                                  .arg(next - first)
                                  .arg(view.label()));
}

}  // namespace

quint64 ascMemoryBound()
{
    const std::size_t slot = std::size_t(kChunkValues) * (kMaxValueText + 2 + AxisText::kSlot + 1) + 64;
    return ChunkPipeline::memoryBound(slot, std::size_t(kChunkValues) * (8 + 8), ChunkPipeline::costlyWorkers());
}

// One file per frame, one value per line, after the axis' value for its
// column when there is an axis. The frame files appear together once all
// are written, so a failure leaves none of them behind.
Status writeAsc(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const quint64 total = view.valueCount();
    if (total == 0) {
        warnOfOlderFrames(view, session);
        return {};
    }
    const quint32 size = view.size();
    const quint32 frames = view.frames();
    const AxisText axis(view.axis());
    // A digit and a line end for every value (and a digit and a blank for
    // its axis value), and a file for every frame, of whole blocks.
    if (Status s = session.checkRoomForFiles(frameName(view, session, view.frameNumber(0)),
                                             (axis.empty() ? 2 : 4) * quint64(size), frames);
        !s.ok())
        return s;

    const ValueType type = view.type();
    const bool shorts = usesShortTexts(type, total);
    const QByteArray nl = style.newline;
    const quint64 chunksPerFrame = (quint64(size) + kChunkValues - 1) / kChunkValues;
    const std::size_t chunkValues = std::min<quint64>(kChunkValues, size);
    const std::size_t axisBytes = axis.empty() ? 0 : AxisText::kSlot + 1;
    const std::size_t slotBytes = chunkValues * (kMaxValueText + nl.size() + axisBytes) + 64;
    const quint32 columns = view.width();
    // The shortest text of doubles costs several times the write of it;
    // for singles and integers, eight workers keep ahead of the write.
    ScratchPipeline<AscScratch> pipeline(
        slotBytes, frames * chunksPerFrame,
        isDouble(type) ? ChunkPipeline::costlyWorkers() : ChunkPipeline::kWorkers, [&] {
            return AscScratch{std::make_unique_for_overwrite<quint64[]>(chunkValues),
                              std::make_unique_for_overwrite<unsigned char[]>(8 * chunkValues)};
        });
    FirstFailure readError;

    const auto format = [&](quint64 chunk, char *p, unsigned worker) -> char * {
        const quint64 frame = chunk / chunksPerFrame;
        const quint64 start = (chunk % chunksPerFrame) * kChunkValues;
        const std::size_t n = std::size_t(std::min<quint64>(kChunkValues, size - start));
        AscScratch &scratch = pipeline.scratch(worker);
        quint64 *const values = scratch.values.get();
        if (!readError.keep(view.readValues(frame * size + start, values, n, scratch.bytes.get())))
            return nullptr;
        return forType(type, shorts, [&](auto kind) {
            // A local, so that it stays in a register while text is
            // written, which may alias anything reached by reference.
            const LineEnd lineEnd(nl);
            if (axis.empty())
                return kind.writeSixDigitLines(p, values, n, lineEnd, [](char *q) { return q; });
            quint32 column = quint32(start % columns);
            return kind.writeSixDigitLines(p, values, n, lineEnd, [&](char *q) {
                q = axis.write(q, column);
                *q++ = ' ';
                column = column + 1 == columns ? 0 : column + 1;
                return q;
            });
        });
    };
    FrameFiles files(view, session, chunksPerFrame);
    const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
        return files.consume(first, texts, count);
    };
    if (!pipeline.run(frames * chunksPerFrame, format, consume))
        return readError.failed() ? readError.status() : files.failure();
    if (Status s = files.finish(); !s.ok())
        return s;
    warnOfOlderFrames(view, session);
    return {};
}

Status SpeFile::writeAsc()
{
    return convert({&::writeAsc});
}
