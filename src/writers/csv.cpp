#include "spe/spefile.h"
#include "writers/numbers.h"
#include "writers/pipeline.h"

#include <algorithm>

// One line per pixel position: its 1-based index, the separator, then the
// values of all frames, comma separated. Without frames a line holds the
// index and the separator alone.
bool SpeFile::writeCsv()
{
    setOutputName(QStringLiteral(".csv"));
    // A digit and a comma or line end for every value, and an index
    // digit and the separator for every line, at the least.
    if (!checkRoom(2 * valueCount() + 2 * quint64(size), 1))
        return false;
    FrameTable table;
    if (size > 0 && !allocFrames(table))
        return false;
    if (!openOutput())
        return false;
    if (size == 0)
        return closeFiles();

    // A chunk is a run of whole lines, formatted from a copy of its part
    // of the table laid out line by line.
    const ValueKind kind = valueKind();
    const QByteArray nl = newline;
    const quint32 linesPerChunk = std::max<quint32>(1, kChunkValues / std::max<quint32>(frames, 1));
    const std::size_t slotBytes =
        std::size_t(linesPerChunk) * (std::size_t(frames) * (kMaxValueText + 1) + kMaxNumberText + nl.size())
        + 64;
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
            p = writeUnsigned(p, table.first + from + line + 1);
            *p++ = separator;
            for (quint32 f = 0; f < frames; ++f) {
                p = writeExact(p, kind, *value++);
                *p++ = ',';
            }
            if (frames > 0)
                --p;  // no comma after the last value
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
