#include "spe/spefile.h"
#include "writers/numbers.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace {

// A raster line ends once it holds this many characters or more.
constexpr int kRasterLineLength = 65;

// The gray levels of n values, a blank after each; a loop of its own for
// each kind, since choosing per value would cost as much as the digits.
template <ValueKind kind>
char *formatGrayLevelsOf(const quint32 *values, std::size_t n, char *p)
{
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (kind == ValueKind::Signed)
            p = writeSigned32(p, qint32(values[i]));
        else if constexpr (kind == ValueKind::Unsigned)
            p = writeUnsigned32(p, values[i]);
        else
            p = writeSigned(p, grayLevel(kind, values[i]));
        *p++ = ' ';
    }
    return p;
}

char *formatGrayLevels(ValueKind kind, const quint32 *values, std::size_t n, char *p)
{
    switch (kind) {
    case ValueKind::Signed:
        return formatGrayLevelsOf<ValueKind::Signed>(values, n, p);
    case ValueKind::Unsigned:
        return formatGrayLevelsOf<ValueKind::Unsigned>(values, n, p);
    case ValueKind::Float:
        break;
    }
    return formatGrayLevelsOf<ValueKind::Float>(values, n, p);
}

// The largest gray level of n values; loops of their own for the integer
// kinds, which the compiler turns into vector code.
qint64 largestGrayLevel(ValueKind kind, const quint32 *values, std::size_t n)
{
    switch (kind) {
    case ValueKind::Signed: {
        qint32 largest = std::numeric_limits<qint32>::min();
        for (std::size_t i = 0; i < n; ++i)
            largest = std::max(largest, qint32(values[i]));
        return largest;
    }
    case ValueKind::Unsigned: {
        quint32 largest = 0;
        for (std::size_t i = 0; i < n; ++i)
            largest = std::max(largest, values[i]);
        return largest;
    }
    case ValueKind::Float:
        break;
    }
    qint64 largest = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < n; ++i)
        largest = std::max(largest, grayLevel(kind, values[i]));
    return largest;
}

}  // namespace

// All frames stacked top to bottom in one plain ("P2") graymap. The header
// needs the largest value, so the values are read twice, and the raster is
// never held in memory: a first pass finds the maximum, the second writes.
//
// Where a raster line ends depends on every value before it, but where
// each value's text goes does not, as long as the line end is one
// character: a blank and a line end take the same room. So in the second
// pass each chunk's worker formats its values with a blank after each,
// then waits for the chunk before to say how long the raster line is
// where this chunk begins, and only then turns the right blanks into line
// ends. Finding them takes a short scan a line, not work a value, so the
// chain that this forms from chunk to chunk keeps well ahead of the write.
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
    // Larger chunks than the other formats': each one waits on the chunk
    // before it once, and fewer waits cost less.
    constexpr quint64 kPgmChunkValues = 2 * kChunkValues;
    const quint64 chunks = (total + kPgmChunkValues - 1) / kPgmChunkValues;
    const std::size_t chunkValues = std::min<quint64>(kPgmChunkValues, total);
    const std::size_t slotBytes = chunkValues * (kMaxValueText + nl.size()) + 64;
    // Finding the line breaks costs as much again as formatting: more hands.
    ChunkPipeline pipeline(slotBytes, chunks, 3 * ChunkPipeline::kWorkers / 2);

    // What each worker keeps of its chunk.
    // Left unset: each worker fills what it uses.
    struct Scratch {
        std::unique_ptr<quint32[]> values;
        std::unique_ptr<unsigned char[]> bytes;
        std::unique_ptr<char[]> text;       // for two-character line ends
        std::unique_ptr<quint32[]> breaks;  // where the lines end in the text
    };
    std::vector<Scratch> scratch(pipeline.workers());
    for (Scratch &s : scratch) {
        s.values = std::make_unique_for_overwrite<quint32[]>(chunkValues);
        s.bytes = std::make_unique_for_overwrite<unsigned char[]>(4 * chunkValues);
        if (nl.size() > 1)
            s.text = std::make_unique_for_overwrite<char[]>(chunkValues * (kMaxValueText + 1));
        s.breaks = std::make_unique_for_overwrite<quint32[]>(chunkValues);
    }
    std::atomic<int> readError{0};
    // Reads chunk's values; n is how many it holds.
    const auto readChunk = [&](quint64 chunk, Scratch &s, std::size_t *n) {
        const quint64 start = chunk * kPgmChunkValues;
        *n = std::size_t(std::min<quint64>(kPgmChunkValues, total - start));
        if (const int errnum = readValues(start, s.values.get(), *n, s.bytes.get())) {
            readError.store(errnum);
            return false;
        }
        return true;
    };

    // First pass: the maximum.
    qint64 maximum = 0;
    const auto measure = [&](quint64 chunk, char *p, unsigned worker) -> char * {
        Scratch &s = scratch[worker];
        qint64 chunkMaximum = 0;
        if (dataType == kTypeUInt16) {
            // The commonest data, taken straight from its bytes.
            const quint64 start = chunk * kPgmChunkValues;
            const std::size_t n = std::size_t(std::min<quint64>(kPgmChunkValues, total - start));
            if (const int errnum = readRaw(start, n, s.bytes.get())) {
                readError.store(errnum);
                return nullptr;
            }
            quint16 largest = 0;
            for (std::size_t i = 0; i < n; ++i)
                largest = std::max(largest, word16(s.bytes.get() + 2 * i));
            chunkMaximum = largest;
        } else {
            std::size_t n = 0;
            if (!readChunk(chunk, s, &n))
                return nullptr;
            chunkMaximum = std::max<qint64>(0, largestGrayLevel(kind, s.values.get(), n));
        }
        std::memcpy(p, &chunkMaximum, sizeof chunkMaximum);
        return p + sizeof chunkMaximum;
    };
    const auto track = [&](quint64, const char *text, std::size_t) {
        qint64 chunkMaximum;
        std::memcpy(&chunkMaximum, text, sizeof chunkMaximum);
        maximum = std::max(maximum, chunkMaximum);
        return true;
    };
    if (!pipeline.run(chunks, measure, track))
        return failRead(readError.load());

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

    // Second pass. startLength[k] is the length of the raster line that
    // chunk k begins in, valid once `known` is above k; a failure sets
    // `known` past every chunk, so that no worker waits for ever.
    std::vector<quint8> startLength(chunks + 1, 0);
    std::atomic<quint64> known{1};
    std::atomic<bool> abandoned{false};
    const auto abandon = [&] {
        abandoned.store(true);
        known.store(~quint64(0), std::memory_order_release);
        known.notify_all();
    };
    const bool shortNewline = nl.size() == 1;
    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        Scratch &s = scratch[worker];
        std::size_t n = 0;
        if (!readChunk(chunk, s, &n)) {
            abandon();
            return nullptr;
        }
        // A two-character line end needs room that the blank does not
        // leave: the text is put together in the scratch space first.
        char *const text = shortNewline ? out : s.text.get();
        char *const textEnd = formatGrayLevels(kind, s.values.get(), n, text);

        for (quint64 seen = known.load(std::memory_order_acquire); seen <= chunk;
             seen = known.load(std::memory_order_acquire))
            known.wait(seen, std::memory_order_acquire);
        if (abandoned.load())
            return nullptr;
        // A line ends at the first blank where it holds kRasterLineLength
        // characters or more; every value is followed by a blank, so that
        // blank is at most a value's length past where the line would be
        // full.
        std::size_t breaks = 0;
        const char *lineStart = text;
        int carried = startLength[chunk];
        for (;;) {
            const char *blank = lineStart + (kRasterLineLength - carried);
            if (blank >= textEnd)
                break;
            while (*blank != ' ')
                ++blank;
            s.breaks[breaks++] = quint32(blank - text);
            lineStart = blank + 1;
            carried = 0;
        }
        startLength[chunk + 1] = quint8(carried + (textEnd - lineStart));
        known.store(chunk + 2, std::memory_order_release);
        known.notify_all();

        if (shortNewline) {
            for (std::size_t i = 0; i < breaks; ++i)
                text[s.breaks[i]] = nl[0];
            return textEnd;
        }
        char *p = out;
        const char *from = text;
        for (std::size_t i = 0; i < breaks; ++i) {
            const char *blank = text + s.breaks[i];
            p = std::copy(from, blank, p);
            p = writeNewline(p, nl);
            from = blank + 1;
        }
        return std::copy(from, static_cast<const char *>(textEnd), p);
    };
    const auto consume = [&](quint64, const char *text, std::size_t bytes) {
        if (write(text, bytes))
            return true;
        abandon();
        return false;
    };
    if (!pipeline.run(chunks, format, consume))
        return readError.load() ? failRead(readError.load()) : false;
    return closeFiles();
}
