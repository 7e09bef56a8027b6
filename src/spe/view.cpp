/*
 * Turns requests in a view's own frame numbering into reads of a RegionSource, and the raw bytes
 * into 64-bit words. A value index is split into frame and position, fileFrame maps that frame to
 * the file's, and the source fills the bytes, which readValues then decodes. Narrowing a view
 * builds a new one whose runs name the file's frames directly, so narrowing again adds no further
 * lookup. Read errors pass up as plain numbers until readFailure makes a Status of them.
 */
#include "spe/view.h"

#include <algorithm>
#include <cstring>

QString readErrorText(int error)
{
    if (error == kFileShrank)
        return QStringLiteral("the file became shorter while it was read");
    return QString::fromLocal8Bit(std::strerror(error));
}

int RegionSource::readFrameMeta(quint64, QByteArray *bytes) const
{
    // Cleared so that an array reused from frame to frame does not keep the last one's metadata.
    bytes->clear();
    return 0;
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
    // The run holding k is the last one that starts at or before it. With file runs {10, 3} and
    // {20, 2}, starts is {0, 3}: k = 2 gives frame 12 and k = 3 gives frame 20. k must be below
    // frames(), and a view of no frames has no run to find.
    const std::size_t run = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
    return chosenFrames->inFile[run].first + (k - starts[run]);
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
        // Each turn takes what is left of one file run, then moves to the next. With file runs
        // {10, 3} and {20, 2}, the request {2, 2} becomes {12, 1} and {20, 1}.
        for (quint64 k = run.first; k < end;) {
            const std::vector<quint64> &starts = chosenFrames->starts;
            const std::size_t i = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
            const quint64 offset = k - starts[i];
            const quint64 n = std::min<quint64>(end - k, chosenFrames->inFile[i].count - offset);
            take(chosenFrames->inFile[i].first + offset, n);
            k += n;
        }
    }
    // The copy keeps the source, place, axis and facts; only the frames differ. Its runs are
    // shared by later copies and no longer change.
    RegionView narrowed = *this;
    narrowed.frameCount = quint32(total);
    narrowed.chosenFrames = std::move(chosen);
    return narrowed;
}

RegionView RegionView::withFrameList(const std::vector<quint32> &chosen) const
{
    std::vector<FrameRun> runs;
    for (const quint32 k : chosen) {
        // Neighbouring frames join into one run, so 3, 4, 7 becomes {3, 2} and {7, 1}.
        if (!runs.empty() && runs.back().first + runs.back().count == k)
            ++runs.back().count;
        else
            runs.push_back({k, 1});
    }
    return withFrames(runs);
}

int RegionView::readRaw(quint64 first, std::size_t n, unsigned char *out) const
{
    const quint64 values = size();
    // A region without values has no index to read.
    if (values == 0)
        return 0;
    const std::size_t width = std::size_t(bytesPerValue());
    while (n > 0) {
        const quint64 k = first / values;
        const quint64 p = first % values;
        // A read stops at the end of its frame, because the view's next frame need not follow in
        // the file. With 100 values a frame, first = 250 and n = 100 read 50 values of frame 2
        // from position 50, then 50 of frame 3.
        const std::size_t run = std::size_t(std::min<quint64>(n, values - p));
        if (const int error = source->readRaw(fileFrame(k), p, run, out))
            return error;
        out += run * width;
        first += run;
        n -= run;
    }
    return 0;
}

int RegionView::readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const
{
    if (const int error = readRaw(first, n, scratch))
        return error;
    decodeValues(valueType, scratch, n, out, 1);
    return 0;
}

Status RegionView::readFailure(int error) const
{
    // kFileShrank is negative and no errno, so the Status gets 0 as its error number and the text
    // alone tells the reason.
    return Status::cannot("read", path, readErrorText(error), error > 0 ? error : 0);
}

namespace {

// Gives the value's bits in the low end of the word, not a converted number. Int16 is
// sign-extended to 32 bits with the upper half left zero, so the bytes of -2 give 0xFFFFFFFE.
template <ValueType type>
quint64 decodeOne(const unsigned char *b)
{
    if constexpr (type == ValueType::UInt8)
        return *b;
    else if constexpr (type == ValueType::UInt16)
        return word16(b);
    else if constexpr (type == ValueType::Int16)
        return quint32(qint32(qint16(word16(b))));
    else if constexpr (type == ValueType::Float64)
        return word64(b);
    else
        return word32(b);
}

template <ValueType type>
constexpr std::size_t kWidth = std::size_t(bytesOf(type));

// A loop of its own for each type, so that nothing is chosen per value.
template <ValueType type>
void decodeAs(const unsigned char *b, std::size_t n, quint64 *out, std::size_t step)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i * step] = decodeOne<type>(b + kWidth<type> * i);
}

// Walks the slices for one position before moving b on to the next, so out is filled in order.
// With 6 rows, each position takes one step of four and two single ones.
template <ValueType type>
void decodeAcrossAs(const unsigned char *b, std::size_t stride, std::size_t rows, std::size_t count,
                    quint64 *out)
{
    // Four slices a step, which halves the instructions of the loop.
    const std::size_t twice = 2 * stride;
    const std::size_t thrice = 3 * stride;
    for (std::size_t i = 0; i < count; ++i, b += kWidth<type>) {
        const unsigned char *slice = b;
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4, slice += 4 * stride, out += 4) {
            out[0] = decodeOne<type>(slice);
            out[1] = decodeOne<type>(slice + stride);
            out[2] = decodeOne<type>(slice + twice);
            out[3] = decodeOne<type>(slice + thrice);
        }
        for (; r < rows; ++r, slice += stride)
            *out++ = decodeOne<type>(slice);
    }
}

}  // namespace

void decodeValues(ValueType type, const unsigned char *bytes, std::size_t n, quint64 *out,
                  std::size_t step)
{
    switch (type) {
    case ValueType::UInt8:
        return decodeAs<ValueType::UInt8>(bytes, n, out, step);
    case ValueType::UInt16:
        return decodeAs<ValueType::UInt16>(bytes, n, out, step);
    case ValueType::Int16:
        return decodeAs<ValueType::Int16>(bytes, n, out, step);
    case ValueType::Float64:
        return decodeAs<ValueType::Float64>(bytes, n, out, step);
    // The remaining types share the Int32 loop, which keeps their bits as they are; this holds
    // only for types four bytes wide.
    default:
        return decodeAs<ValueType::Int32>(bytes, n, out, step);
    }
}

void decodeAcross(ValueType type, const unsigned char *bytes, std::size_t stride, std::size_t rows,
                  std::size_t count, quint64 *out)
{
    // The cases must match those of decodeValues, so that a type decodes to the same words either
    // way.
    switch (type) {
    case ValueType::UInt8:
        return decodeAcrossAs<ValueType::UInt8>(bytes, stride, rows, count, out);
    case ValueType::UInt16:
        return decodeAcrossAs<ValueType::UInt16>(bytes, stride, rows, count, out);
    case ValueType::Int16:
        return decodeAcrossAs<ValueType::Int16>(bytes, stride, rows, count, out);
    case ValueType::Float64:
        return decodeAcrossAs<ValueType::Float64>(bytes, stride, rows, count, out);
    default:
        return decodeAcrossAs<ValueType::Int32>(bytes, stride, rows, count, out);
    }
}
