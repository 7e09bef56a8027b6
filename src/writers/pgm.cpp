#include "spe/spefile.h"
#include "writers/numbers.h"
#include "writers/pipeline.h"

#include <QAtomicInt>

#include <algorithm>

namespace {

// A raster line ends once it holds this many characters or more.
constexpr int kRasterLineLength = 65;
// The most values a raster line holds: 33 of one digit each.
constexpr std::size_t kMaxLineValues = 33;

// How long the current raster line is after one more value of this
// length, with the blank or line end that follows it.
inline int nextLineLength(int lineLength, int valueLength)
{
    lineLength += valueLength;
    return lineLength < kRasterLineLength ? lineLength + 1 : 0;
}

}  // namespace

// All frames stacked top to bottom in one plain ("P2") graymap. The header
// needs the largest value, so the values are read twice, and the raster is
// never held in memory: a first pass finds the maximum, and where each
// chunk's first value falls in its raster line; the second writes.
bool SpeFile::writePgm()
{
    setOutputName(QStringLiteral(".pgm"));
    const quint64 total = valueCount();
    // A digit and a blank or line end for every value at the least.
    if (!checkRoom(2 * total, 1))
        return false;
    if (!openOutput())
        return false;

    const ValueKind kind = valueKind();
    const QByteArray nl = newline;
    const quint64 chunks = (total + kChunkValues - 1) / kChunkValues;
    const std::size_t chunkValues = std::min<quint64>(kChunkValues, total);
    const std::size_t slotBytes = chunkValues * (kMaxValueText + nl.size()) + kMaxLineValues + 64;
    ChunkPipeline pipeline(slotBytes, chunks);
    std::vector<std::vector<quint32>> blocks(pipeline.workers(),
                                             std::vector<quint32>(chunkValues + kMaxLineValues));
    std::vector<std::vector<unsigned char>> scratch(pipeline.workers(),
                                                    std::vector<unsigned char>(4 * blocks[0].size()));
    std::vector<std::vector<quint8>> scratchLines(pipeline.workers(), std::vector<quint8>(chunkValues));
    QAtomicInt readError;
    // Reads chunk's values and, when asked, up to `ahead` values after it.
    const auto readChunk = [&](quint64 chunk, unsigned worker, std::size_t ahead, std::size_t *n,
                               std::size_t *available) -> const quint32 * {
        const quint64 start = chunk * kChunkValues;
        *n = std::size_t(std::min<quint64>(kChunkValues, total - start));
        *available = std::size_t(std::min<quint64>(*n + ahead, total - start));
        quint32 *const values = blocks[worker].data();
        if (const int errnum = readValues(start, values, *available, scratch[worker])) {
            readError.storeRelaxed(errnum);
            return nullptr;
        }
        return values;
    };

    // First pass, on the workers: each chunk's maximum, the length of each
    // value's text and, for each value, the length of the chunk's last line
    // should a raster line begin with that value. Then, in order, where
    // each chunk begins in its raster line: that takes finishing the line
    // that the chunk before left open, a step per value, and one look-up.
    qint64 maximum = 0;
    std::vector<quint8> startLength(chunks);
    int lineLength = 0;
    const auto measure = [&](quint64 chunk, char *p, unsigned worker) -> char * {
        std::size_t n = 0;
        std::size_t available = 0;
        const quint32 *const values = readChunk(chunk, worker, kMaxLineValues, &n, &available);
        if (!values)
            return nullptr;
        qint64 chunkMaximum = 0;
        quint8 *const lengths = reinterpret_cast<quint8 *>(p + sizeof chunkMaximum);
        quint8 *const lastLine = lengths + available;
        for (std::size_t i = 0; i < available; ++i) {
            const qint64 v = grayLevel(kind, values[i]);
            if (i < n)
                chunkMaximum = std::max(chunkMaximum, v);
            lengths[i] = quint8(textLength(v));
        }
        // The line that begins with value i ends with the first value at
        // which its text and blanks reach the line length; it holds
        // lineValues[i] values, or runs to the end of the raster (0).
        std::vector<quint8> &lineValues = scratchLines[worker];
        std::size_t end = 0;
        int width = 0;  // of values [i, end), each with its blank
        for (std::size_t i = 0; i < n; ++i) {
            while (end < available && width <= kRasterLineLength) {
                width += lengths[end] + 1;
                ++end;
            }
            lineValues[i] = width > kRasterLineLength ? quint8(end - i) : 0;
            width -= lengths[i] + 1;
        }
        // Backwards, so each line reuses what the next line found.
        int tail = 0;  // of values [i, n), each with its blank
        for (std::size_t i = n; i-- > 0;) {
            tail += lengths[i] + 1;
            const std::size_t line = lineValues[i];
            if (line == 0 || i + line > n)
                lastLine[i] = quint8(tail);  // this line runs past the chunk
            else
                lastLine[i] = i + line == n ? 0 : lastLine[i + line];
        }
        std::memcpy(p, &chunkMaximum, sizeof chunkMaximum);
        return reinterpret_cast<char *>(lastLine + n);
    };
    const auto track = [&](quint64 chunk, const char *text, std::size_t bytes) {
        qint64 chunkMaximum;
        std::memcpy(&chunkMaximum, text, sizeof chunkMaximum);
        maximum = std::max(maximum, chunkMaximum);
        startLength[chunk] = quint8(lineLength);

        const std::size_t n = std::size_t(std::min<quint64>(kChunkValues, total - chunk * kChunkValues));
        const quint8 *const lengths = reinterpret_cast<const quint8 *>(text + sizeof chunkMaximum);
        const quint8 *const lastLine = lengths + (bytes - sizeof chunkMaximum - n);
        std::size_t i = 0;
        // Finish the line that the chunk before left open.
        while (lineLength > 0 && i < n)
            lineLength = nextLineLength(lineLength, lengths[i++]);
        if (lineLength == 0 && i < n)
            lineLength = lastLine[i];
        return true;
    };
    if (!pipeline.run(chunks, measure, track))
        return failRead(readError.loadRelaxed());

    char header[3 * kMaxNumberText + 16];
    char *h = header;
    *h++ = 'P';
    *h++ = '2';
    h = std::copy(nl.begin(), nl.end(), h);
    h = writeUnsigned(h, xdim);
    *h++ = ' ';
    h = writeUnsigned(h, quint64(frames) * ydim);
    h = std::copy(nl.begin(), nl.end(), h);
    h = writeSigned(h, maximum);
    h = std::copy(nl.begin(), nl.end(), h);
    if (!write(header, std::size_t(h - header)))
        return false;

    // Second pass: the raster, every value followed by a blank or, when
    // its line has grown long enough, by the line end.
    const auto format = [&](quint64 chunk, char *p, unsigned worker) -> char * {
        std::size_t n = 0;
        std::size_t available = 0;
        const quint32 *const values = readChunk(chunk, worker, 0, &n, &available);
        if (!values)
            return nullptr;
        int length = startLength[chunk];
        for (std::size_t i = 0; i < n; ++i) {
            char *const start = p;
            p = writeSigned(p, grayLevel(kind, values[i]));
            length = nextLineLength(length, int(p - start));
            if (length > 0) {
                *p++ = ' ';
            } else {
                p = writeNewline(p, nl);
            }
        }
        return p;
    };
    const auto consume = [&](quint64, const char *text, std::size_t bytes) {
        return write(text, bytes);
    };
    if (!pipeline.run(chunks, format, consume))
        return readError.loadRelaxed() ? failRead(readError.loadRelaxed()) : false;
    return closeFiles();
}
