#include "sys/paths.h"
#include "spe/spefile.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A raster line ends once it holds this many characters or more.
constexpr int kRasterLineLength = 65;

// A gray level's text and its blank: "-2147483648 " at the longest.
constexpr std::size_t kMaxGrayText = 12;

// Values that one chunk of the raster holds. Larger than the other
// formats' chunks: each one waits on the chunk before it once.
constexpr quint64 kPgmChunkValues = 2 * SpeFile::kChunkValues;

// The gray levels of n values, a blank after each; a loop of its own for
// each kind, since choosing per value would cost as much as the digits.
// float64 values have a loop of their own too, and so do the types of 16
// bits or fewer, whose gray levels are their values, with texts from a
// table.
template <ValueKind kind, bool doubles = false, bool shorts = false>
char *formatGrayLevelsOf(const quint64 *values, std::size_t n, char *p)
{
    const ShortTexts *const texts = shorts ? &shortTexts() : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (shorts)
            p = writeShortValue(p, *texts, std::int32_t(quint32(values[i])));
        else if constexpr (doubles)
            p = writeSigned(p, grayLevelOfDouble(doubleOf(values[i])));
        else if constexpr (kind == ValueKind::Signed)
            p = writeSigned32(p, qint32(quint32(values[i])));
        else if constexpr (kind == ValueKind::Unsigned)
            p = writeUnsigned32(p, quint32(values[i]));
        else
            p = writeSigned(p, grayLevel(kind, quint32(values[i])));
        *p++ = ' ';
    }
    return p;
}

char *formatGrayLevels(ValueKind kind, bool doubles, bool shorts, const quint64 *values, std::size_t n,
                       char *p)
{
    if (doubles)
        return formatGrayLevelsOf<ValueKind::Float, true>(values, n, p);
    if (shorts)
        return formatGrayLevelsOf<ValueKind::Signed, false, true>(values, n, p);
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

// Words of a map of blanks over this much text.
constexpr std::size_t blankWords(std::size_t textSize)
{
    return textSize / 64 + 1;
}

// Sets bit i % 64 of blanks[i / 64] for every blank text[i]. Reads up to
// 63 bytes past the text, which it clears first.
void mapBlanks(char *text, std::size_t size, quint64 *blanks)
{
    std::memset(text + size, 0, 64);
    for (std::size_t word = 0; word < blankWords(size); ++word) {
        const char *const block = text + 64 * word;
        quint64 bits = 0;
#if defined(__SSE2__)
        const __m128i blank = _mm_set1_epi8(' ');
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
            bits |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)))) << (16 * i);
        }
#else
        for (int i = 0; i < 64; ++i)
            bits |= quint64(block[i] == ' ') << i;
#endif
        blanks[word] = bits;
    }
}

// Where the raster lines end in a chunk's text, a blank after every
// value, when the line it begins in already holds `carried` characters.
// A line ends at the first blank where it holds kRasterLineLength
// characters or more, so finding it is one lookup in the map of blanks.
// Returns how long the line is at the end of the text.
int findLineEnds(const quint64 *blanks, std::size_t textSize, int carried, quint32 *ends,
                 std::size_t *count)
{
    std::size_t found = 0;
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t full = lineStart + std::size_t(kRasterLineLength - carried);
        if (full >= textSize)
            break;
        std::size_t word = full / 64;
        quint64 bits = blanks[word] & (~quint64(0) << (full % 64));
        while (bits == 0)
            bits = blanks[++word];
        const std::size_t blank = word * 64 + std::size_t(std::countr_zero(bits));
        ends[found++] = quint32(blank);
        lineStart = blank + 1;
        carried = 0;
    }
    *count = found;
    return carried + int(textSize - lineStart);
}

// The least and the largest gray level of some values.
struct GrayRange {
    qint64 least = std::numeric_limits<qint64>::max();
    qint64 largest = std::numeric_limits<qint64>::min();

    void add(const GrayRange &other)
    {
        least = std::min(least, other.least);
        largest = std::max(largest, other.largest);
    }
};

template <typename T, typename Level>
GrayRange rangeOf(const quint64 *values, std::size_t n, Level level)
{
    T least = std::numeric_limits<T>::max();
    T largest = std::numeric_limits<T>::min();
    for (std::size_t i = 0; i < n; ++i) {
        const T v = level(values[i]);
        least = std::min(least, v);
        largest = std::max(largest, v);
    }
    return n == 0 ? GrayRange() : GrayRange{qint64(least), qint64(largest)};
}

// The range of the gray levels of n values; loops of their own for the
// integer kinds, which the compiler turns into vector code.
GrayRange grayLevelRange(ValueKind kind, bool doubles, const quint64 *values, std::size_t n)
{
    if (doubles)
        return rangeOf<qint64>(values, n, [](quint64 v) { return grayLevelOfDouble(doubleOf(v)); });
    switch (kind) {
    case ValueKind::Signed:
        return rangeOf<qint32>(values, n, [](quint64 v) { return qint32(quint32(v)); });
    case ValueKind::Unsigned:
        return rangeOf<quint32>(values, n, [](quint64 v) { return quint32(v); });
    case ValueKind::Float:
        break;
    }
    return rangeOf<qint64>(values, n, [kind](quint64 v) { return grayLevel(kind, quint32(v)); });
}

// What image readers take: gray levels from 0 to 65535, and a maxval
// (the largest of them) above 0.
bool readersTake(const GrayRange &range)
{
    return range.least >= 0 && range.largest <= 65535 && range.largest > 0;
}

}  // namespace

// All frames stacked top to bottom in one plain ("P2") graymap. The header
// needs the largest value, so the values are read twice, and the raster is
// never held in memory: the workers find the maximum together before they
// format the rest of the raster, and the header waits for the maximum.
//
// Where a raster line ends depends on every value before it, but where
// each value's text goes does not, as long as the line end is one
// character: a blank and a line end take the same room. So each chunk's
// worker formats its values with a blank after each, then waits for the
// chunk before to say how long the raster line is where this chunk
// begins, and only then finds which blanks become line ends. That takes a
// lookup a line, not work a value, so the chain that this forms from chunk
// to chunk keeps well ahead of the write.
bool SpeFile::writePgm()
{
    // Of each region, to tell of a graymap that image readers refuse once
    // it has been written.
    std::vector<GrayRange> ranges(layout.regions.size());
    const bool ok = forEachRegion([this, &ranges] {
        setOutputName(QStringLiteral(".pgm"));
        const quint64 total = valueCount();
        // A digit and a blank or line end for every value at the least.
        if (!checkRoom(2 * total, 1))
            return false;
        if (!startOutput())
            return false;

        const ValueKind kind = valueKind();
        const bool doubles = holdsDoubles();
        const bool shorts = usesShortTexts();
        const QByteArray nl = newline;
        const quint64 chunks = (total + kPgmChunkValues - 1) / kPgmChunkValues;
        const std::size_t chunkValues = std::min<quint64>(kPgmChunkValues, total);
        const std::size_t textBytes = chunkValues * kMaxGrayText;
        const std::size_t slotBytes = textBytes + chunkValues * (nl.size() - 1) + 64;
        // What each worker keeps of its chunk. Left unset: each worker fills
        // what it uses. Made before the pipeline, so that it is given back
        // once the workers have ended: unmapping memory while they run
        // stops every one of them.
        struct Scratch {
            std::unique_ptr<quint64[]> values;
            std::unique_ptr<unsigned char[]> bytes;
            std::unique_ptr<char[]> text;        // for two-character line ends
            std::unique_ptr<quint64[]> blanks;   // a bit for each blank in the text
            std::unique_ptr<quint32[]> lineEnds; // where in the text lines end
            GrayRange range;                     // of what it has searched
        };
        std::vector<Scratch> scratch;
        ChunkPipeline pipeline(slotBytes, chunks);
        scratch.resize(pipeline.workers() + 1);  // and the writing thread's
        for (Scratch &s : scratch) {
            s.values = std::make_unique_for_overwrite<quint64[]>(chunkValues);
            s.bytes = std::make_unique_for_overwrite<unsigned char[]>(8 * chunkValues);
            if (nl.size() > 1)
                s.text = std::make_unique_for_overwrite<char[]>(textBytes + 64);
            s.blanks = std::make_unique_for_overwrite<quint64[]>(blankWords(textBytes));
            s.lineEnds = std::make_unique_for_overwrite<quint32[]>(chunkValues);
        }
        std::atomic<int> readError{0};
        const auto valuesIn = [&](quint64 chunk) {
            return std::size_t(std::min<quint64>(kPgmChunkValues, total - chunk * kPgmChunkValues));
        };
        // Reads chunk's values; n is how many it holds.
        const auto readChunk = [&](quint64 chunk, Scratch &s, std::size_t *n) {
            *n = valuesIn(chunk);
            if (const int errnum = readValues(chunk * kPgmChunkValues, s.values.get(), *n, s.bytes.get())) {
                readError.store(errnum);
                return false;
            }
            return true;
        };

        // The maximum: a worker that gets a chunk first searches chunks for it
        // until none is left; `searched` counts those done.
        std::atomic<quint64> toSearch{0};
        std::atomic<quint64> searched{0};
        const auto searchMaximum = [&](Scratch &s) {
            for (quint64 chunk = toSearch.fetch_add(1); chunk < chunks; chunk = toSearch.fetch_add(1)) {
                if (dataType == kTypeUInt16) {
                    // The commonest data, taken straight from its bytes.
                    const std::size_t n = valuesIn(chunk);
                    if (const int errnum = readRaw(chunk * kPgmChunkValues, n, s.bytes.get()))
                        readError.store(errnum);
                    quint16 least = 0xFFFF;
                    quint16 largest = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        const quint16 word = word16(s.bytes.get() + 2 * i);
                        least = std::min(least, word);
                        largest = std::max(largest, word);
                    }
                    s.range.add({least, largest});
                } else {
                    std::size_t n = 0;
                    if (readChunk(chunk, s, &n))
                        s.range.add(grayLevelRange(kind, doubles, s.values.get(), n));
                }
                // Counted even when the read failed, so that the header's
                // wait ends; the failure is found there.
                if (searched.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks)
                    searched.notify_all();
            }
        };

        // lineLength[k] is the length of the raster line that chunk k begins
        // in, valid once `known` is above k; a failure sets `known` past every
        // chunk, so that no worker waits for ever.
        std::vector<quint8> lineLength(chunks + 1, 0);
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
            // The first chunk is formatted at once, while the others search:
            // its write needs both, and they take about as long.
            if (chunk > 0)
                searchMaximum(s);
            std::size_t n = 0;
            if (!readChunk(chunk, s, &n)) {
                abandon();
                return nullptr;
            }
            // A two-character line end needs room that the blank does not
            // leave: the text is put together in the scratch space first.
            char *const text = shortNewline ? out : s.text.get();
            const std::size_t textSize =
                std::size_t(formatGrayLevels(kind, doubles, shorts, s.values.get(), n, text) - text);
            mapBlanks(text, textSize, s.blanks.get());

            for (quint64 seen = known.load(std::memory_order_acquire); seen <= chunk;
                 seen = known.load(std::memory_order_acquire))
                known.wait(seen, std::memory_order_acquire);
            if (abandoned.load())
                return nullptr;
            std::size_t lineEnds = 0;
            lineLength[chunk + 1] = quint8(findLineEnds(s.blanks.get(), textSize, lineLength[chunk],
                                                        s.lineEnds.get(), &lineEnds));
            known.store(chunk + 2, std::memory_order_release);
            known.notify_all();

            if (shortNewline) {
                for (std::size_t i = 0; i < lineEnds; ++i)
                    text[s.lineEnds[i]] = nl[0];
                return text + textSize;
            }
            char *p = out;
            const char *from = text;
            for (std::size_t i = 0; i < lineEnds; ++i) {
                const char *const blank = text + s.lineEnds[i];
                p = std::copy(from, blank, p);
                p = writeNewline(p, nl);
                from = blank + 1;
            }
            return std::copy(from, static_cast<const char *>(text + textSize), p);
        };

        // Called with the first chunk's text: the writing thread searches
        // what is left, and there is nobody else when there is one chunk.
        const auto writeHeader = [&] {
            searchMaximum(scratch.back());
            for (quint64 seen = searched.load(std::memory_order_acquire); seen < chunks;
                 seen = searched.load(std::memory_order_acquire))
                searched.wait(seen, std::memory_order_acquire);
            if (readError.load())
                return false;
            // The workers' ranges are read only now that every search is done.
            GrayRange &range = ranges[region];
            for (const Scratch &s : scratch)
                range.add(s.range);
            // maxval is never below 0, even when every value is.
            const qint64 maximum = std::max<qint64>(range.largest, 0);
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
            return write(header, std::size_t(h - header));
        };
        const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
            if ((first > 0 || writeHeader()) && write(texts, count))
                return true;
            abandon();
            return false;
        };
        if (chunks == 0) {
            if (!writeHeader())
                return false;
        } else if (!pipeline.run(chunks, format, consume)) {
            return readError.load() ? failRead(readError.load()) : false;
        }
        return finishOutput();
    });
    if (!ok)
        return false;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        selectRegion(r);
        // An image without values has no range to tell of.
        if (valueCount() == 0 || readersTake(ranges[r]))
            continue;
        setOutputName(QStringLiteral(".pgm"));
        console.printLine(Console::Err, encodePath(QStringLiteral("Warning: %1 holds gray values from %2 to %3, but image "
                                             "readers take only 0 to 65535, with a maximum above 0")
                                  .arg(outName)
                                  .arg(ranges[r].least)
                                  .arg(ranges[r].largest)));
    }
    return true;
}
