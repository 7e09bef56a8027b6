#include "spe/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

QString readErrorText(int error)
{
    if (error == kFileShrank)
        return QStringLiteral("the file became shorter while it was read");
    return QString::fromLocal8Bit(std::strerror(error));
}

int readAt(int fd, quint64 offset, std::size_t n, unsigned char *out, std::size_t *got)
{
    *got = 0;
    while (*got < n) {
        const ssize_t r = ::pread(fd, out + *got, n - *got, off_t(offset + *got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        *got += std::size_t(r);
    }
    return 0;
}

RegionReader::RegionReader(int fd, const Layout *layout, std::size_t region)
    : fd(fd), layout(layout), region(region), values(layout->regions[region].values())
{
}

int RegionReader::readRaw(quint64 first, std::size_t n, unsigned char *out) const
{
    const std::size_t width = std::size_t(layout->bytesPerValue());
    // A region without values has no index to read.
    if (values == 0)
        return 0;
    while (n > 0) {
        const quint64 frame = first / values;
        const quint64 p = first % values;
        const std::size_t run = std::size_t(std::min<quint64>(n, values - p));
        const std::size_t bytes = std::size_t(layout->heldRun(frame, region, p, run)) * width;
        // Held values lie within the file, so their offset cannot overflow.
        std::size_t got = 0;
        if (const int error = readAt(fd, layout->offsetOf(frame, region, p), bytes, out, &got))
            return error;
        if (got < bytes)
            return kFileShrank;
        std::memset(out + got, 0, run * width - got);
        out += run * width;
        first += run;
        n -= run;
    }
    return 0;
}

namespace {

template <quint16 dataType>
quint64 decodeOne(const unsigned char *b)
{
    if constexpr (dataType == kTypeUInt8)
        return *b;
    else if constexpr (dataType == kTypeUInt16)
        return word16(b);
    else if constexpr (dataType == kTypeInt16)
        return quint32(qint32(qint16(word16(b))));
    else if constexpr (dataType == kTypeFloat64)
        return word64(b);
    else
        return word32(b);
}

template <quint16 dataType>
constexpr std::size_t kWidth = dataType == kTypeUInt8                                 ? 1
                               : dataType == kTypeUInt16 || dataType == kTypeInt16 ? 2
                               : dataType == kTypeFloat64                          ? 8
                                                                                   : 4;

// A loop of its own for each type, so that nothing is chosen per value.
template <quint16 dataType>
void decodeAs(const unsigned char *b, std::size_t n, quint64 *out, std::size_t step)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i * step] = decodeOne<dataType>(b + kWidth<dataType> * i);
}

template <quint16 dataType>
void decodeAcrossAs(const unsigned char *b, std::size_t stride, std::size_t rows, std::size_t count,
                    quint64 *out)
{
    // Four slices a step, which halves the instructions of the loop.
    const std::size_t twice = 2 * stride;
    const std::size_t thrice = 3 * stride;
    for (std::size_t i = 0; i < count; ++i, b += kWidth<dataType>) {
        const unsigned char *slice = b;
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4, slice += 4 * stride, out += 4) {
            out[0] = decodeOne<dataType>(slice);
            out[1] = decodeOne<dataType>(slice + stride);
            out[2] = decodeOne<dataType>(slice + twice);
            out[3] = decodeOne<dataType>(slice + thrice);
        }
        for (; r < rows; ++r, slice += stride)
            *out++ = decodeOne<dataType>(slice);
    }
}

}  // namespace

void decodeValues(quint16 dataType, const unsigned char *bytes, std::size_t n, quint64 *out,
                  std::size_t step)
{
    switch (dataType) {
    case kTypeUInt8:
        return decodeAs<kTypeUInt8>(bytes, n, out, step);
    case kTypeUInt16:
        return decodeAs<kTypeUInt16>(bytes, n, out, step);
    case kTypeInt16:
        return decodeAs<kTypeInt16>(bytes, n, out, step);
    case kTypeFloat64:
        return decodeAs<kTypeFloat64>(bytes, n, out, step);
    default:
        return decodeAs<kTypeInt32>(bytes, n, out, step);
    }
}

void decodeAcross(quint16 dataType, const unsigned char *bytes, std::size_t stride, std::size_t rows,
                  std::size_t count, quint64 *out)
{
    switch (dataType) {
    case kTypeUInt8:
        return decodeAcrossAs<kTypeUInt8>(bytes, stride, rows, count, out);
    case kTypeUInt16:
        return decodeAcrossAs<kTypeUInt16>(bytes, stride, rows, count, out);
    case kTypeInt16:
        return decodeAcrossAs<kTypeInt16>(bytes, stride, rows, count, out);
    case kTypeFloat64:
        return decodeAcrossAs<kTypeFloat64>(bytes, stride, rows, count, out);
    default:
        return decodeAcrossAs<kTypeInt32>(bytes, stride, rows, count, out);
    }
}

int RegionReader::readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const
{
    if (const int error = readRaw(first, n, scratch))
        return error;
    decodeValues(layout->dataType, scratch, n, out, 1);
    return 0;
}
