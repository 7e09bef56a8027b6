/*
 * Turns reads by a view's own frame numbers into reads of the file's frames, and decodes the
 * stored bytes into 64-bit values. A RegionView looks its frames up in sorted runs, cuts a request
 * where a run ends and hands each piece to its RegionSource, whose default methods here go frame
 * by frame. FrameMetaCursor keeps one batch of metadata on top of that path. The decoders choose
 * their loop once a call, by the value type.
 */
#include "spe/view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

Status shrankFailure(const QString &path)
{
    return Status::cannot("read", path, QStringLiteral("the file became shorter while it was read"));
}

Status RegionSource::readAcross(quint64 frame, quint64 p, std::size_t n, quint64 frameValues, std::size_t width,
                                unsigned char *out, const QString &path) const
{
    while (n > 0) {
        // Only the first piece can start inside a frame: with 4 values a frame, p = 3 and n = 6,
        // the pieces are 1, 4 and 1. frameValues must not be 0, or n would never shrink;
        // RegionView::readRaw returns before that.
        const std::size_t run = std::size_t(std::min<quint64>(n, frameValues - p));
        if (Status s = readRaw(frame, p, run, out, path); !s.ok())
            return s;
        out += run * width;
        n -= run;
        ++frame;
        p = 0;
    }
    return {};
}

Status RegionSource::readFrameMeta(quint64, QByteArray *bytes, const QString &) const
{
    bytes->clear();
    return {};
}

Status RegionSource::readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes,
                                       quint64 *whole, const QString &path) const
{
    *whole = 0;
    bytes->resize(0);
    QByteArray one;
    for (std::size_t r = 0; r < n; ++r) {
        for (quint64 f = runs[r].first; f < quint64(runs[r].first) + runs[r].count; ++f) {
            if (Status s = readFrameMeta(f, &one, path); !s.ok())
                return s;
            // A frame with too few bytes ends the read without a failure, and later frames are not
            // tried, so *whole counts an unbroken stretch from the first frame. FrameMetaCursor
            // relies on that to find a frame by its offset.
            if (quint64(one.size()) < size)
                return {};
            bytes->append(one.constData(), qsizetype(size));
            ++*whole;
        }
    }
    return {};
}

Status RegionSource::readSpan(quint64, quint64, unsigned char *, const QString &path) const
{
    // A source that leaves spanStride() at 0 has no spans to read, so a call that comes here is a
    // misuse and fails with EINVAL.
    return Status::cannot("read", path, errnoText(EINVAL), EINVAL);
}

RegionView::RegionView(const RegionSource *source, ValueType type, quint32 width, quint32 height,
                       quint32 frames)
    : source(source), valueType(type), columns(width), rows(height), frameCount(frames)
{
}

void RegionView::setPlace(QString inputPath, std::size_t region, std::size_t regionCount)
{
    path = std::move(inputPath);
    index = region;
    regions = regionCount;
}

QString RegionView::label() const
{
    if (regions < 2)
        return path;
    return QStringLiteral("%1 (region %2 of %3)").arg(path).arg(index + 1).arg(regions);
}

quint64 RegionView::fileFrame(quint64 k) const
{
    if (!chosenFrames)
        return k;
    const std::vector<quint64> &starts = chosenFrames->starts;
    // The run that holds k is the one before the first start past k. With file runs {10, 3} and
    // {20, 2}, starts is {0, 3}, and k = 4 gives run 1 and file frame 20 + (4 - 3) = 21. k must be
    // below frames(): a view narrowed to nothing has no run to find.
    const std::size_t run = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
    return chosenFrames->inFile[run].first + (k - starts[run]);
}

quint64 RegionView::adjacentFrames(quint64 k, quint64 count) const
{
    if (!chosenFrames)
        return count;
    const std::vector<quint64> &starts = chosenFrames->starts;
    const std::size_t run = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
    // What is left of k's run limits the count: in a run of 3 frames that starts at 0, k = 1
    // leaves 2. Without chosen frames count comes back as it is, so the caller caps it at the
    // view's end.
    return std::min<quint64>(count, chosenFrames->inFile[run].count - (k - starts[run]));
}

RegionView RegionView::withFrames(const std::vector<FrameRun> &runs) const
{
    auto chosen = std::make_shared<Runs>();
    quint64 total = 0;
    const auto take = [&](quint64 first, quint64 count) {
        chosen->inFile.push_back({quint32(first), quint32(count)});
        chosen->starts.push_back(total);
        total += count;
    };
    for (const FrameRun &run : runs) {
        if (!chosenFrames) {
            if (run.count > 0)
                take(run.first, run.count);
            continue;
        }
        // This view is narrowed already: the run is taken piece by piece
        // from the runs of the file's frames that it covers.
        const quint64 end = quint64(run.first) + run.count;
        // The new runs name the file's frames directly, so a view narrowed twice still needs one
        // lookup. Over file runs {10, 3} and {20, 2}, the run {2, 2} becomes {12, 1} and {20, 1}.
        for (quint64 k = run.first; k < end;) {
            const std::vector<quint64> &starts = chosenFrames->starts;
            const std::size_t i = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
            const quint64 offset = k - starts[i];
            const quint64 n = std::min<quint64>(end - k, chosenFrames->inFile[i].count - offset);
            take(chosenFrames->inFile[i].first + offset, n);
            k += n;
        }
    }
    RegionView narrowed = *this;
    narrowed.frameCount = quint32(total);
    // Set even when no frame was taken, since null stands for every frame of the file.
    narrowed.chosenFrames = std::move(chosen);
    return narrowed;
}

RegionView RegionView::withFrameList(const std::vector<quint32> &chosen) const
{
    std::vector<FrameRun> runs;
    for (const quint32 k : chosen) {
        // Numbers that follow on lengthen the last run: 2, 3, 4, 7 become {2, 3} and {7, 1}.
        if (!runs.empty() && runs.back().first + runs.back().count == k)
            ++runs.back().count;
        else
            runs.push_back({k, 1});
    }
    return withFrames(runs);
}

Status RegionView::readRaw(quint64 first, std::size_t n, unsigned char *out) const
{
    const quint64 values = size();
    // A region without values has no index to read.
    if (values == 0)
        return {};
    const std::size_t width = std::size_t(bytesPerValue());
    // The frames of one run of the file's frames are read together.
    while (n > 0) {
        const quint64 k = first / values;
        const quint64 p = first % values;
        // Capped first at the frames that n reaches, so that no product
        // of two counts overflows.
        const quint64 frames = adjacentFrames(k, std::min<quint64>(frameCount - k, (p + n) / values + 1));
        // The cap may let in one frame more than n reaches, which the minimum with n makes
        // harmless. With 4 values a frame, first = 6 and n = 7, k is 1, p is 2, the cap is 9 / 4 +
        // 1 = 3 frames, and run is min(7, 12 - 2) = 7 if they are adjacent. first + n must stay
        // within valueCount(): at the view's end run would be 0 and the loop would not finish.
        const std::size_t run = std::size_t(std::min<quint64>(n, frames * values - p));
        if (Status s = source->readAcross(fileFrame(k), p, run, values, width, out, path); !s.ok())
            return s;
        out += run * width;
        first += run;
        n -= run;
    }
    return {};
}

Status RegionView::readFrameMetaRun(quint64 k, quint64 count, quint64 size, QByteArray *bytes, quint64 *whole) const
{
    // The runs of the file's frames that the frames cover, which the
    // source reads as it can: together where they lie close.
    std::vector<FrameRun> runs;
    for (const quint64 end = k + count; k < end;) {
        const quint64 n = adjacentFrames(k, end - k);
        runs.push_back({quint32(fileFrame(k)), quint32(n)});
        k += n;
    }
    return source->readFrameMetaRuns(runs.data(), runs.size(), size, bytes, whole, path);
}

Status RegionView::readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const
{
    if (Status s = readRaw(first, n, scratch); !s.ok())
        return s;
    decodeValues(valueType, scratch, n, out, 1);
    return {};
}

namespace {

// The metadata of a batch of frames, at most; the reads under it take
// about a mebibyte of the file each.
constexpr quint64 kMetaBatchBytes = quint64(256) << 10;

}  // namespace

// A batch has at least one frame, however large its metadata, and a size of 0 divides as 1. At 16
// bytes a frame it is 262144 / 16 = 16384 frames.
FrameMetaCursor::FrameMetaCursor(const RegionView &view, quint64 size)
    : view(&view), size(size), batch(std::max<quint64>(1, kMetaBatchBytes / std::max<quint64>(size, 1)))
{
}

Status FrameMetaCursor::at(quint64 k, const unsigned char **meta)
{
    *meta = nullptr;
    // The batch serves k up to and including first + whole, the frame known to lack metadata, so
    // asking for that one again costs no read. Frames after it were not tried, so they start a new
    // batch. count is 0 at first, which makes the first call read.
    if (k < first || k >= first + count || k > first + whole) {
        first = k;
        count = std::min<quint64>(batch, view->frames() - k);
        if (Status s = view->readFrameMetaRun(k, count, size, &bytes, &whole); !s.ok()) {
            // Empties the batch, so that the next call reads again instead of trusting bytes that
            // a failed read may have changed.
            count = 0;
            whole = 0;
            return s;
        }
    }
    if (k < first + whole)
        *meta = reinterpret_cast<const unsigned char *>(bytes.constData()) + (k - first) * size;
    return {};
}

namespace {

// One value as ValueKind says it travels: integers of fewer than 32 bits
// widened by their sign, the rest as their bits.
template <typename Type>
quint64 decodeOne(const unsigned char *b)
{
    constexpr int bytes = Type::traits.bytes;
    // Signed values of 4 bytes already fill the low 32 bits, so they share word32 with the
    // unsigned ones and the floats.
    constexpr bool widened = Type::traits.kind == ValueKind::Signed && bytes < 4;
    if constexpr (bytes == 1 && widened)
        return quint32(qint32(qint8(*b)));
    else if constexpr (bytes == 1)
        return *b;
    else if constexpr (bytes == 2 && widened)
        return quint32(qint32(qint16(word16(b))));
    else if constexpr (bytes == 2)
        return word16(b);
    else if constexpr (bytes == 4)
        return word32(b);
    else
        return word64(b);
}

template <typename Type>
constexpr std::size_t kWidth = std::size_t(Type::traits.bytes);

// A loop of its own for each type, so that nothing is chosen per value.
template <typename Type>
void decodeAs(const unsigned char *b, std::size_t n, quint64 *out, std::size_t step)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i * step] = decodeOne<Type>(b + kWidth<Type> * i);
}

template <typename Type>
void decodeAcrossAs(const unsigned char *b, std::size_t stride, std::size_t rows, std::size_t count,
                    quint64 *out)
{
    // Four slices a step, which halves the instructions of the loop.
    const std::size_t twice = 2 * stride;
    const std::size_t thrice = 3 * stride;
    // b moves on by one value a pass, while slice goes down the rows from there and out simply
    // advances. Two rows a b c and d e f come out as a d b e c f.
    for (std::size_t i = 0; i < count; ++i, b += kWidth<Type>) {
        const unsigned char *slice = b;
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4, slice += 4 * stride, out += 4) {
            out[0] = decodeOne<Type>(slice);
            out[1] = decodeOne<Type>(slice + stride);
            out[2] = decodeOne<Type>(slice + twice);
            out[3] = decodeOne<Type>(slice + thrice);
        }
        // Takes the rows that the steps of four leave: the last 2 of 6, or all of them below 4.
        for (; r < rows; ++r, slice += stride)
            *out++ = decodeOne<Type>(slice);
    }
}

}  // namespace

void decodeValues(ValueType type, const unsigned char *bytes, std::size_t n, quint64 *out,
                  std::size_t step)
{
    // t carries no data; its type alone selects the loop, so the switch runs once a call.
    withValueType(type, [&](auto t) { decodeAs<decltype(t)>(bytes, n, out, step); });
}

// Reads only `count` values of the last slice, so the bytes need not reach a full stride past its
// start.
void decodeAcross(ValueType type, const unsigned char *bytes, std::size_t stride, std::size_t rows,
                  std::size_t count, quint64 *out)
{
    withValueType(type, [&](auto t) { decodeAcrossAs<decltype(t)>(bytes, stride, rows, count, out); });
}
