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

// A loop of its own for each type, so that nothing is chosen per value.
template <quint16 dataType>
void decodeAs(const unsigned char *b, std::size_t n, quint64 *out, std::size_t step)
{
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (dataType == kTypeUInt8)
            out[i * step] = b[i];
        else if constexpr (dataType == kTypeUInt16)
            out[i * step] = word16(b + 2 * i);
        else if constexpr (dataType == kTypeInt16)
            out[i * step] = quint32(qint32(qint16(word16(b + 2 * i))));
        else if constexpr (dataType == kTypeFloat64)
            out[i * step] = word64(b + 8 * i);
        else
            out[i * step] = word32(b + 4 * i);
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

int RegionReader::readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const
{
    if (const int error = readRaw(first, n, scratch))
        return error;
    decodeValues(layout->dataType, scratch, n, out, 1);
    return 0;
}
