#include "spe/spefile.h"
#include "writers/numbers.h"
#include "writers/pipeline.h"

#include <algorithm>

// One line per pixel position, the values of all frames on it, blank
// separated.
bool SpeFile::writeTxt()
{
    setOutputName(QStringLiteral(".txt"));
    // A digit and a blank or line end for every value at the least.
    if (!checkRoom(2 * valueCount(), 1))
        return false;
    FrameTable table;
    if (valueCount() > 0 && !allocFrames(table))
        return false;
    if (!openOutput())
        return false;
    if (valueCount() == 0)
        return closeFiles();

    // A chunk is a run of whole lines, formatted from a copy of its part
    // of the table laid out line by line.
    const ValueKind kind = valueKind();
    const QByteArray nl = newline;
    const quint32 linesPerChunk = std::max<quint32>(1, kChunkValues / frames);
    const std::size_t slotBytes =
        std::size_t(linesPerChunk) * (std::size_t(frames) * (kMaxValueText + 1) + nl.size()) + 64;
    ChunkPipeline pipeline(slotBytes, (quint64(size) + linesPerChunk - 1) / linesPerChunk);
    std::vector<std::vector<quint32>> tiles(pipeline.workers());

    const auto format = [&](quint64 chunk, char *p, unsigned worker) {
        const quint32 from = quint32(chunk * linesPerChunk);
        const quint32 lines = std::min(linesPerChunk, table.width - from);
        std::vector<quint32> &tile = tiles[worker];
        tile.resize(std::size_t(lines) * frames);
        table.transpose(from, lines, tile.data());
        const quint32 *value = tile.data();
        for (quint32 line = 0; line < lines; ++line) {
            for (quint32 f = 0; f < frames; ++f) {
                p = writeExact(p, kind, *value++);
                *p++ = ' ';
            }
            --p;  // no blank after the last value
            std::memcpy(p, nl.constData(), std::size_t(nl.size()));
            p += nl.size();
        }
        return p;
    };
    const auto consume = [&](quint64, const char *text, std::size_t bytes) {
        return write(text, bytes);
    };
    for (quint64 first = 0; first < size; first += table.width) {
        if (!readFrames(table, first))
            return false;
        if (!pipeline.run((quint64(table.width) + linesPerChunk - 1) / linesPerChunk, format, consume))
            return false;
    }
    freeFrames(table);
    return closeFiles();
}
