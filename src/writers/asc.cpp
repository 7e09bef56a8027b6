#include "sys/paths.h"
#include "spe/spefile.h"
#include "writers/axis.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>

namespace {

// _0001.asc, _0002.asc, ...: at least four digits, so names sort.
QString frameSuffix(quint64 frame)
{
    return QStringLiteral("_%1.asc").arg(frame, 4, 10, QLatin1Char('0'));
}

}  // namespace

// One file per frame, one value per line, after the axis' value for its
// column when there is an axis. The frame files appear together once all
// are written, so a failure leaves none of them behind.
bool SpeFile::writeAsc()
{
    const bool ok = forEachRegion([this] {
        const quint64 total = valueCount();
        if (total == 0)
            return true;
        setOutputName(frameSuffix(1));
        const AxisText axis(lineAxis());
        // A digit and a line end for every value (and a digit and a blank
        // for its axis value), and a file for every frame.
        if (!checkRoom((axis.empty() ? 2 : 4) * total, frames))
            return false;

        // Chunks never straddle two frames, so each goes to one file.
        const ValueKind kind = valueKind();
        const bool doubles = holdsDoubles();
        const bool shorts = usesShortTexts();
        const QByteArray nl = newline;
        const quint64 chunksPerFrame = (quint64(size) + kChunkValues - 1) / kChunkValues;
        const std::size_t chunkValues = std::min<quint64>(kChunkValues, size);
        const std::size_t axisBytes = axis.empty() ? 0 : AxisText::kSlot + 1;
        const std::size_t slotBytes = chunkValues * (kMaxValueText + nl.size() + axisBytes) + 64;
        const quint32 columns = xdim;
        // Before the pipeline, so that they are given back once its workers
        // have ended: unmapping memory while they run stops every one of
        // them. Left unset: each worker fills what it reads, and clearing
        // them here would cost more than a small conversion.
        std::vector<std::unique_ptr<quint64[]>> blocks;
        std::vector<std::unique_ptr<unsigned char[]>> scratch;
        // Doubles take to_chars; singles and integers have exact shortcuts,
        // whose eight workers keep ahead of the write.
        ChunkPipeline pipeline(slotBytes, frames * chunksPerFrame,
                               doubles ? ChunkPipeline::costlyWorkers() : ChunkPipeline::kWorkers);
        blocks.resize(pipeline.workers());
        scratch.resize(pipeline.workers());
        for (unsigned w = 0; w < pipeline.workers(); ++w) {
            blocks[w] = std::make_unique_for_overwrite<quint64[]>(chunkValues);
            scratch[w] = std::make_unique_for_overwrite<unsigned char[]>(8 * chunkValues);
        }
        std::atomic<int> readError{0};

        const auto format = [&](quint64 chunk, char *p, unsigned worker) -> char * {
            const quint64 frame = chunk / chunksPerFrame;
            const quint64 start = (chunk % chunksPerFrame) * kChunkValues;
            const std::size_t n = std::size_t(std::min<quint64>(kChunkValues, size - start));
            quint64 *const values = blocks[worker].get();
            if (const int error = readValues(frame * size + start, values, n, scratch[worker].get())) {
                readError.store(error);
                return nullptr;
            }
            return forKind(kind, doubles, shorts, [&](auto type) {
                // A local, so that it stays in a register while text is
                // written, which may alias anything reached by reference.
                const LineEnd lineEnd(nl);
                if (axis.empty()) {
                    for (std::size_t i = 0; i < n; ++i)
                        p = lineEnd.write(type.writeSixDigits(p, values[i]));
                    return p;
                }
                quint32 column = quint32(start % columns);
                for (std::size_t i = 0; i < n; ++i) {
                    p = axis.write(p, column);
                    *p++ = ' ';
                    column = column + 1 == columns ? 0 : column + 1;
                    p = lineEnd.write(type.writeSixDigits(p, values[i]));
                }
                return p;
            });
        };
        quint64 opened = 0;
        const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
            while (count > 0) {
                const quint64 inFrame = first % chunksPerFrame;
                if (inFrame == 0) {
                    if (opened > 0 && !finishOutput())
                        return false;
                    setOutputName(frameSuffix(opened + 1));
                    if (!startOutput())
                        return false;
                    ++opened;
                }
                // The chunks handed back may begin the next frame's file.
                const std::size_t mine = std::size_t(std::min<quint64>(count, chunksPerFrame - inFrame));
                if (!write(texts, mine))
                    return false;
                texts += mine;
                first += mine;
                count -= mine;
            }
            return true;
        };
        if (!pipeline.run(frames * chunksPerFrame, format, consume)) {
            if (readError.load())
                failRead(readError.load());
            return false;
        }
        return finishOutput();
    });
    if (ok)
        warnOfOlderFrames();
    return ok;
}

// An older conversion of more frames left its files past this one's last
// frame. They are no output of this input, so they stay, but whoever reads
// the directory would take them for its frames. Older conversions wrote
// their frames from the first on, so the files left follow the last frame
// written, one after the other.
void SpeFile::warnOfOlderFrames()
{
    for (std::size_t r = 0; r < layout.regions.size(); ++r) {
        selectRegion(r);
        const quint64 first = valueCount() == 0 ? 1 : quint64(frames) + 1;
        quint64 next = first;
        struct stat st;
        for (setOutputName(frameSuffix(next)); lstatPath(outName, &st); setOutputName(frameSuffix(next)))
            ++next;
        if (next == first)
            continue;
        setOutputName(frameSuffix(first));
        const QString from = outName;
        if (next - first == 1) {
            console.printLine(Console::Err, encodePath(QStringLiteral("Warning: %1, a file that this conversion of %2 did "
                                                 "not write, is left from an earlier one")
                                      .arg(from, regionName())));
            continue;
        }
        setOutputName(frameSuffix(next - 1));
        console.printLine(Console::Err, encodePath(QStringLiteral("Warning: %1 to %2, %3 files that this conversion of %4 "
                                             "did not write, are left from an earlier one")
                                  .arg(from, outName)
                                  .arg(next - first)
                                  .arg(regionName())));
    }
}
