#include "writers/writers.h"

#include "spe/spefile.h"

#include "writers/lines.h"
#include "writers/numbers64.h"
#include "writers/pipeline.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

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
constexpr quint64 kPgmChunkValues = 2 * quint64(kChunkValues);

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
        if constexpr (shorts && kind == ValueKind::Float) {
            // Floats' gray levels are mostly in the table's range, as the
            // counts of a camera are.
            const qint64 level =
                doubles ? grayLevelOfDouble(doubleOf(values[i])) : grayLevel(kind, quint32(values[i]));
            if (level >= ShortTexts::kLeast && level <= ShortTexts::kMost)
                p = writeShortValue(p, *texts, std::int32_t(level));
            else
                p = writeSigned(p, level);
        } else if constexpr (shorts) {
            p = writeShortValue(p, *texts, std::int32_t(quint32(values[i])));
        } else if constexpr (doubles) {
            p = writeSigned(p, grayLevelOfDouble(doubleOf(values[i])));
        } else if constexpr (kind == ValueKind::Signed) {
            p = writeSigned32(p, qint32(quint32(values[i])));
        } else if constexpr (kind == ValueKind::Unsigned) {
            p = writeUnsigned32(p, quint32(values[i]));
        } else {
            p = writeSigned(p, grayLevel(kind, quint32(values[i])));
        }
        *p++ = ' ';
    }
    return p;
}

char *formatGrayLevels(ValueKind kind, bool doubles, bool shorts, const quint64 *values, std::size_t n,
                       char *p)
{
    if (doubles)
        return shorts ? formatGrayLevelsOf<ValueKind::Float, true, true>(values, n, p)
                      : formatGrayLevelsOf<ValueKind::Float, true>(values, n, p);
    if (shorts && kind == ValueKind::Float)
        return formatGrayLevelsOf<ValueKind::Float, false, true>(values, n, p);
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

// The range of n stored integers of type T, from the bytes the file holds
// them in. The loads are memcpys, which the compiler turns into vector
// code with the comparisons.
template <typename T>
GrayRange integerRangeOf(const unsigned char *bytes, std::size_t n)
{
    T least = std::numeric_limits<T>::max();
    T largest = std::numeric_limits<T>::lowest();
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, bytes + sizeof(T) * i, sizeof(T));
        least = std::min(least, v);
        largest = std::max(largest, v);
    }
    return GrayRange{qint64(least), qint64(largest)};
}

// Rounding to a gray level never puts two values out of order, so the
// range of the gray levels is the gray levels of the least and the largest
// value, and the values need not be rounded to find it. NaN, whose gray
// level is 0, is compared with nothing: it is counted on its own.
template <typename F, typename Level>
GrayRange floatRangeOf(const unsigned char *bytes, std::size_t n, Level level)
{
    F least = std::numeric_limits<F>::infinity();
    F largest = -std::numeric_limits<F>::infinity();
    bool nan = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The compiler keeps the loop below to one value at a time. minps(v,
    // least) is `v < least ? v : least` exactly, NaN and zeros alike, so
    // the lanes find what the loop would; -0 and 0, which they may take in
    // another order, have the same gray level.
    if constexpr (std::is_same_v<F, float>) {
        __m128 lo = _mm_set1_ps(least), hi = _mm_set1_ps(largest), unordered = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_loadu_ps(reinterpret_cast<const float *>(bytes + sizeof(F) * i));
            unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
            lo = _mm_min_ps(v, lo);
            hi = _mm_max_ps(v, hi);
        }
        alignas(16) float l[4], h[4];
        _mm_store_ps(l, lo);
        _mm_store_ps(h, hi);
        for (int k = 0; k < 4; ++k) {
            least = l[k] < least ? l[k] : least;
            largest = h[k] > largest ? h[k] : largest;
        }
        nan = _mm_movemask_ps(unordered) != 0;
    } else if constexpr (std::is_same_v<F, double>) {
        __m128d lo = _mm_set1_pd(least), hi = _mm_set1_pd(largest), unordered = _mm_setzero_pd();
        for (; i + 2 <= n; i += 2) {
            const __m128d v = _mm_loadu_pd(reinterpret_cast<const double *>(bytes + sizeof(F) * i));
            unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(v, v));
            lo = _mm_min_pd(v, lo);
            hi = _mm_max_pd(v, hi);
        }
        alignas(16) double l[2], h[2];
        _mm_store_pd(l, lo);
        _mm_store_pd(h, hi);
        for (int k = 0; k < 2; ++k) {
            least = l[k] < least ? l[k] : least;
            largest = h[k] > largest ? h[k] : largest;
        }
        nan = _mm_movemask_pd(unordered) != 0;
    }
#endif
    for (; i < n; ++i) {
        F v;
        std::memcpy(&v, bytes + sizeof(F) * i, sizeof(F));
        nan |= v != v;
        // Written so that a NaN leaves both where they are.
        least = v < least ? v : least;
        largest = v > largest ? v : largest;
    }
    GrayRange range;
    if (least <= largest)
        range = GrayRange{level(least), level(largest)};
    if (nan)
        range.add(GrayRange{0, 0});
    return range;
}

// The range of the gray levels of n values of a type, from their bytes.
GrayRange grayLevelRange(ValueType type, const unsigned char *bytes, std::size_t n)
{
    if (n == 0)
        return GrayRange();
    static_assert(std::endian::native == std::endian::little, "SPE values are little-endian");
    return withValueType(type, [&](auto t) {
        using T = typename decltype(t)::Stored;
        if constexpr (std::is_same_v<T, double>)
            return floatRangeOf<T>(bytes, n, [](double d) { return grayLevelOfDouble(d); });
        else if constexpr (std::is_floating_point_v<T>)
            return floatRangeOf<T>(bytes, n, [](T f) { return grayLevel(ValueKind::Float, std::bit_cast<quint32>(f)); });
        else
            return integerRangeOf<T>(bytes, n);
    });
}

// What image readers take: gray levels from 0 to 65535, and a maxval
// (the largest of them) above 0.
bool readersTake(const GrayRange &range)
{
    return range.least >= 0 && range.largest <= 65535 && range.largest > 0;
}

// The least and the largest finite value, for --scale.
struct ValueRange {
    double least = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();

    void add(const ValueRange &other)
    {
        least = std::min(least, other.least);
        largest = std::max(largest, other.largest);
    }
    bool empty() const { return least > largest; }
};

ValueRange finiteRangeOf(ValueType type, const unsigned char *bytes, std::size_t n)
{
    return withValueType(type, [&](auto t) {
        using T = typename decltype(t)::Stored;
        ValueRange range;
        for (std::size_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, bytes + sizeof(T) * i, sizeof(T));
            const double d = double(v);
            if (std::isfinite(d)) {
                range.least = std::min(range.least, d);
                range.largest = std::max(range.largest, d);
            }
        }
        return range;
    });
}

// The linear map of --scale: the least finite value to gray 0, the largest
// to the maxval, which is 65535, or the largest value rounded when that is
// below (but at least 1, the least maxval readers take). NaN and -inf are
// 0, +inf the maxval; a constant image is all 0.
struct ScaleMap {
    ValueRange range;
    qint64 maxval = 1;

    explicit ScaleMap(const ValueRange &values) : range(values)
    {
        if (!range.empty())
            maxval = range.largest >= 65535 ? 65535 : std::max<qint64>(1, qint64(std::floor(range.largest + 0.5)));
    }
    qint64 level(double x) const
    {
        if (x == std::numeric_limits<double>::infinity())
            return maxval;
        if (!(x > range.least))
            return 0;
        if (x >= range.largest)
            return range.largest > range.least ? maxval : 0;
        // Halves first, so that neither difference overflows a double.
        const double t = (x / 2 - range.least / 2) / (range.largest / 2 - range.least / 2);
        return std::min<qint64>(maxval, qint64(std::floor(t * double(maxval) + 0.5)));
    }
};

// The shortest text that reads back as d.
QByteArray doubleText(double d)
{
    char text[32];
    return QByteArray(text, qsizetype(std::to_chars(text, text + sizeof text, d).ptr - text));
}

// What each worker keeps of its chunk. Left unset: each worker fills what
// it uses.
struct PgmScratch {
    std::unique_ptr<quint64[]> values;
    std::unique_ptr<unsigned char[]> bytes;
    std::unique_ptr<char[]> text;        // for two-character line ends
    std::unique_ptr<quint64[]> blanks;   // a bit for each blank in the text
    std::unique_ptr<quint32[]> lineEnds; // where in the text lines end
    GrayRange range;                     // of what it has searched
    ValueRange valueRange;               // of what it has searched, for --scale
};

// The chunks of the raster, and how their values are read.
class RasterChunks {
public:
    explicit RasterChunks(const RegionView &view)
        : view(view), total(view.valueCount()), count((total + kPgmChunkValues - 1) / kPgmChunkValues)
    {
    }

    quint64 chunks() const { return count; }
    std::size_t valuesIn(quint64 chunk) const
    {
        return std::size_t(std::min<quint64>(kPgmChunkValues, total - chunk * kPgmChunkValues));
    }
    // Reads the chunk's values into s; a failure is kept for error().
    bool read(quint64 chunk, PgmScratch &s, std::size_t *n) const
    {
        *n = valuesIn(chunk);
        return keep(view.readValues(chunk * kPgmChunkValues, s.values.get(), *n, s.bytes.get()));
    }
    // The chunk's bytes alone.
    bool readRaw(quint64 chunk, PgmScratch &s) const
    {
        return keep(view.readRaw(chunk * kPgmChunkValues, valuesIn(chunk), s.bytes.get()));
    }
    bool failed() const { return readError.failed(); }
    Status error() const { return readError.status(); }

private:
    bool keep(Status s) const { return readError.keep(std::move(s)); }

    const RegionView &view;
    const quint64 total;
    const quint64 count;
    mutable FirstFailure readError;
};

// The largest gray level, which the header needs before the raster: a
// worker that gets a chunk first searches chunks for it until none is left.
class MaximumSearch {
public:
    MaximumSearch(const RasterChunks &raster, ValueType type, bool scaled)
        : raster(raster), type(type), scaled(scaled)
    {
    }

    void search(PgmScratch &s)
    {
        for (quint64 chunk = toSearch.fetch_add(1); chunk < raster.chunks(); chunk = toSearch.fetch_add(1)) {
            if (raster.readRaw(chunk, s)) {
                if (scaled)
                    s.valueRange.add(finiteRangeOf(type, s.bytes.get(), raster.valuesIn(chunk)));
                else
                    s.range.add(grayLevelRange(type, s.bytes.get(), raster.valuesIn(chunk)));
            }
            // Counted even when the read failed, so that the wait ends;
            // the failure is found there.
            if (searched.fetch_add(1, std::memory_order_acq_rel) + 1 == raster.chunks())
                searched.notify_all();
        }
    }

    // Waits until every chunk is searched.
    void await() const
    {
        for (quint64 seen = searched.load(std::memory_order_acquire); seen < raster.chunks();
             seen = searched.load(std::memory_order_acquire))
            searched.wait(seen, std::memory_order_acquire);
    }

private:
    const RasterChunks &raster;
    const ValueType type;
    const bool scaled;
    std::atomic<quint64> toSearch{0};
    std::atomic<quint64> searched{0};
};

// Where a raster line ends depends on every value before it: each chunk
// waits for the chunk before to say how long the raster line is where it
// begins, and passes on how long it is where it ends. A failure ends the
// chain for every chunk, so that no worker waits for ever.
class LineEndChain {
public:
    explicit LineEndChain(quint64 chunks) : lineLength(chunks + 1, 0) {}

    // The length of the line that chunk begins in, once known; false when
    // the chain was abandoned.
    bool await(quint64 chunk, int *length) const
    {
        for (quint64 seen = known.load(std::memory_order_acquire); seen <= chunk;
             seen = known.load(std::memory_order_acquire))
            known.wait(seen, std::memory_order_acquire);
        *length = lineLength[chunk];
        return !abandoned.load();
    }
    void pass(quint64 chunk, int lengthAtEnd)
    {
        lineLength[chunk + 1] = quint8(lengthAtEnd);
        // Never lowered: a chunk that passes on after the chain was
        // abandoned would otherwise take back the end of every wait, and
        // the workers behind it would wait for a chunk that never comes.
        quint64 seen = known.load(std::memory_order_relaxed);
        while (seen < chunk + 2
               && !known.compare_exchange_weak(seen, chunk + 2, std::memory_order_release, std::memory_order_relaxed)) {
        }
        known.notify_all();
    }
    void abandon()
    {
        abandoned.store(true);
        known.store(~quint64(0), std::memory_order_release);
        known.notify_all();
    }

private:
    // lineLength[k] is valid once `known` is above k.
    std::vector<quint8> lineLength;
    std::atomic<quint64> known{1};
    std::atomic<bool> abandoned{false};
};

// Formats a chunk's gray levels with a blank after each, then, once the
// chunk before has told where its last line stands, turns the blanks where
// lines end into line ends. Returns the end of its text, or nullptr.
char *formatChunk(quint64 chunk, char *out, PgmScratch &s, const RasterChunks &raster, ValueType type,
                  bool shorts, const QByteArray &nl, LineEndChain &chain, const ScaleMap *scale)
{
    std::size_t n = 0;
    if (!raster.read(chunk, s, &n)) {
        chain.abandon();
        return nullptr;
    }
    // A two-character line end needs room that the blank does not leave:
    // the text is put together in the scratch space first.
    const bool shortNewline = nl.size() == 1;
    char *const text = shortNewline ? out : s.text.get();
    char *end = text;
    if (scale) {
        const ValueKind kind = kindOf(type);
        for (std::size_t i = 0; i < n; ++i) {
            const quint64 v = s.values[i];
            const double x = isDouble(type)                ? doubleOf(v)
                             : kind == ValueKind::Float    ? double(floatOf(quint32(v)))
                             : kind == ValueKind::Signed   ? double(qint32(quint32(v)))
                                                           : double(quint32(v));
            end = writeSigned(end, scale->level(x));
            *end++ = ' ';
        }
    } else {
        end = formatGrayLevels(kindOf(type), isDouble(type), shorts, s.values.get(), n, text);
    }
    const std::size_t textSize = std::size_t(end - text);
    mapBlanks(text, textSize, s.blanks.get());

    int carried = 0;
    if (!chain.await(chunk, &carried))
        return nullptr;
    std::size_t lineEnds = 0;
    chain.pass(chunk, findLineEnds(s.blanks.get(), textSize, carried, s.lineEnds.get(), &lineEnds));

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
}

// "P2", the width and the height of all frames stacked, and the maxval,
// which is never below 0, even when every value is. Scaled, a comment
// after "P2" gives the map.
Status writeHeader(const RegionView &view, const GrayRange &range, const QByteArray &nl, OutputSession &session,
                   const ScaleMap *scale)
{
    const qint64 maximum = scale ? scale->maxval : std::max<qint64>(range.largest, 0);
    QByteArray comment;
    if (scale && scale->range.empty()) {
        comment = "# scaled: no finite value; NaN and -inf are 0, inf is " + QByteArray::number(scale->maxval);
    } else if (scale && scale->range.largest == scale->range.least) {
        comment = "# scaled: every finite value is " + doubleText(scale->range.least) + ", gray 0";
    } else if (scale) {
        comment = "# scaled: gray = round((value - " + doubleText(scale->range.least) + ") * "
                  + QByteArray::number(scale->maxval) + " / (" + doubleText(scale->range.largest) + " - "
                  + doubleText(scale->range.least) + ")), NaN as 0";
    }
    if (!comment.isEmpty())
        comment += nl;
    char header[3 * kMaxNumberText + 16];
    char *h = header;
    *h++ = 'P';
    *h++ = '2';
    h = std::copy(nl.begin(), nl.end(), h);
    if (!comment.isEmpty()) {
        if (Status s = session.write(header, std::size_t(h - header)); !s.ok())
            return s;
        if (Status s = session.write(comment.constData(), std::size_t(comment.size())); !s.ok())
            return s;
        h = header;
    }
    h = writeUnsigned(h, view.width());
    *h++ = ' ';
    h = writeUnsigned(h, quint64(view.frames()) * view.height());
    h = std::copy(nl.begin(), nl.end(), h);
    h = writeSigned(h, maximum);
    h = std::copy(nl.begin(), nl.end(), h);
    return session.write(header, std::size_t(h - header));
}

// The characters of a gray level's text, its sign too.
quint64 grayTextLength(qint64 level)
{
    quint64 magnitude = level < 0 ? 0 - quint64(level) : quint64(level);
    quint64 length = level < 0 ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10)
        ++length;
    return length;
}

// At least the size of the graymap, for the file system to give at once:
// every value as long as the longest gray level, with its blank, a line
// end more for each line of 65 characters, and the header.
quint64 pgmSizeBound(quint64 values, const GrayRange &range, const QByteArray &nl, const ScaleMap *scale)
{
    const quint64 longest = scale ? grayTextLength(scale->maxval)
                                  : std::max(grayTextLength(range.largest), grayTextLength(range.least));
    const quint64 text = values * (longest + 1);
    return text + (text / kRasterLineLength + 1) * quint64(nl.size() - 1) + 1024;
}

}  // namespace

quint64 pgmMemoryBound()
{
    const std::size_t values = std::size_t(kPgmChunkValues);
    const std::size_t text = values * kMaxGrayText;
    const std::size_t slot = text + values + 64;
    const std::size_t scratch = values * (8 + 8 + 4) + text + 64 + 8 * blankWords(text);
    return ChunkPipeline::memoryBound(slot, scratch, ChunkPipeline::kWorkers);
}

// All frames stacked top to bottom in one plain ("P2") graymap. The header
// needs the largest value, so the values are read twice, and the raster is
// never held in memory: the workers find the maximum together before they
// format the rest of the raster, and the header waits for the maximum.
//
// Where a raster line ends depends on every value before it, but where
// each value's text goes does not, as long as the line end is one
// character: a blank and a line end take the same room. So each chunk's
// worker formats its values with a blank after each, and the chain from
// chunk to chunk (LineEndChain) takes a lookup a line, not work a value,
// so it keeps well ahead of the write.
Status writePgm(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".pgm"));
    const quint64 total = view.valueCount();
    // A digit and a blank or line end for every value at the least.
    if (Status s = session.checkRoom(name, 2 * total, 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;

    const ValueType type = view.type();
    // The table of short texts serves the gray levels of floats too.
    const bool shorts = usesShortTexts(kindOf(type) == ValueKind::Float ? ValueType::Int16 : type, total);
    const QByteArray nl = style.newline;
    const RasterChunks raster(view);
    const quint64 chunks = raster.chunks();
    const std::size_t chunkValues = std::min<quint64>(kPgmChunkValues, total);
    const std::size_t textBytes = chunkValues * kMaxGrayText;
    const std::size_t slotBytes = textBytes + chunkValues * (nl.size() - 1) + 64;
    ScratchPipeline<PgmScratch> pipeline(slotBytes, chunks, ChunkPipeline::kWorkers, [&] {
        PgmScratch s;
        s.values = std::make_unique_for_overwrite<quint64[]>(chunkValues);
        s.bytes = std::make_unique_for_overwrite<unsigned char[]>(8 * chunkValues);
        if (nl.size() > 1)
            s.text = std::make_unique_for_overwrite<char[]>(textBytes + 64);
        s.blanks = std::make_unique_for_overwrite<quint64[]>(blankWords(textBytes));
        s.lineEnds = std::make_unique_for_overwrite<quint32[]>(chunkValues);
        return s;
    });
    MaximumSearch maximum(raster, type, style.scale);
    // Once every chunk is searched, the same for every worker.
    const auto scaleMap = [&] {
        ValueRange values;
        for (const PgmScratch &s : pipeline.all())
            values.add(s.valueRange);
        return ScaleMap(values);
    };
    LineEndChain chain(chunks);
    GrayRange range;
    Status written;

    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        PgmScratch &s = pipeline.scratch(worker);
        // The first chunk is formatted at once, while the others search:
        // its write needs both, and they take about as long.
        // Scaled, every gray level needs the range, the first chunk's too.
        if (chunk > 0 || style.scale)
            maximum.search(s);
        if (!style.scale)
            return formatChunk(chunk, out, s, raster, type, shorts, nl, chain, nullptr);
        maximum.await();
        const ScaleMap scale = scaleMap();
        return formatChunk(chunk, out, s, raster, type, shorts, nl, chain, &scale);
    };
    // With the first chunk's text: the writing thread searches what is
    // left, and there is nobody else when there is one chunk.
    const auto header = [&] {
        maximum.search(pipeline.scratch(pipeline.workers()));
        maximum.await();
        if (raster.failed())
            return false;
        // The workers' ranges are read only now that every search is done.
        for (const PgmScratch &s : pipeline.all())
            range.add(s.range);
        const ScaleMap scale = scaleMap();
        session.current().reserve(pgmSizeBound(total, range, nl, style.scale ? &scale : nullptr));
        written = writeHeader(view, range, nl, session, style.scale ? &scale : nullptr);
        return written.ok();
    };
    const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
        if (first == 0 && !header()) {
            chain.abandon();
            return false;
        }
        written = session.write(texts, count);
        if (written.ok())
            return true;
        chain.abandon();
        return false;
    };
    if (chunks == 0) {
        if (!header())
            return raster.failed() ? raster.error() : written;
    } else if (!pipeline.run(chunks, format, consume)) {
        return raster.failed() ? raster.error() : written;
    }
    // An image without values has no range to tell of.
    if (total > 0 && !style.scale && !readersTake(range)) {
        session.warnOnceCommitted(QStringLiteral("Warning: %1 holds gray values from %2 to %3, but image "
                                                 "readers take only 0 to 65535, with a maximum above 0")
                                      .arg(name)
                                      .arg(range.least)
                                      .arg(range.largest));
    }
    return session.finish();
}

Status SpeFile::writePgm()
{
    return convert({&::writePgm});
}
