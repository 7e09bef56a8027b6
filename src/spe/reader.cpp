#include "spe/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "sys/progress.h"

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

RegionReader::RegionReader(int fd, const Layout *layout, std::size_t region,
                           std::optional<FrameMetaPlace> meta)
    : fd(fd), layout(layout), region(region), meta(meta)
{
}

int RegionReader::readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out) const
{
    const std::size_t width = std::size_t(layout->bytesPerValue());
    const std::size_t bytes = std::size_t(layout->heldRun(frame, region, p, n)) * width;
    // Held values lie within the file, so their offset cannot overflow.
    std::size_t got = 0;
    if (const int error = readAt(fd, layout->offsetOf(frame, region, p), bytes, out, &got))
        return error;
    Progress::countRead(got);
    if (got < bytes)
        return kFileShrank;
    std::memset(out + got, 0, n * width - got);
    return 0;
}

int RegionReader::readFrames(quint64 frame, quint64 count, std::size_t values, std::size_t width,
                             unsigned char *out) const
{
    const quint64 bytes = quint64(values) * width;
    const quint64 stride = layout->frameStride;
    // As for the frames' metadata: a read of a few pages costs less than a
    // call for each frame in them. Frames that lie back to back are read
    // straight into out.
    constexpr quint64 kCloseFrames = 8192;
    constexpr quint64 kWindowBytes = quint64(1) << 20;
    if (bytes == 0 || stride < bytes || stride - bytes > kCloseFrames)
        return RegionSource::readFrames(frame, count, values, width, out);
    const quint64 perWindow = std::max<quint64>(kWindowBytes / stride, 1);
    std::unique_ptr<unsigned char[]> window;
    quint64 i = 0;
    // Frames the file holds in full, up to the last it holds; those after
    // it, read one by one, are zeros or in part.
    while (i < count) {
        const quint64 k = std::min(perWindow, count - i);
        if (k < 2 || layout->heldRun(frame + i + k - 1, region, 0, values) < values)
            break;
        const quint64 span = (k - 1) * stride + bytes;
        unsigned char *const into = stride == bytes ? out + i * bytes : nullptr;
        if (!into && !window)
            window = std::make_unique_for_overwrite<unsigned char[]>(std::size_t(std::min(perWindow, count) * stride));
        std::size_t got = 0;
        if (const int error = readAt(fd, layout->offsetOf(frame + i, region, 0), std::size_t(span),
                                     into ? into : window.get(), &got))
            return error;
        if (got < span)
            return kFileShrank;
        Progress::countRead(k * bytes);
        for (quint64 j = 0; !into && j < k; ++j)
            std::memcpy(out + (i + j) * bytes, window.get() + j * stride, std::size_t(bytes));
        i += k;
    }
    return RegionSource::readFrames(frame + i, count - i, values, width, out + i * bytes);
}

int RegionReader::readFrameMeta(quint64 frame, QByteArray *bytes) const
{
    bytes->clear();
    // A frame whose metadata the file holds only in part has none.
    if (!meta || layout->heldBytes(frame, meta->offset, meta->size) < meta->size)
        return 0;
    bytes->resize(qsizetype(meta->size));
    std::size_t got = 0;
    const int error = readAt(fd, layout->frameByteOffset(frame, meta->offset), std::size_t(meta->size),
                             reinterpret_cast<unsigned char *>(bytes->data()), &got);
    if (error == 0 && got < meta->size) {
        bytes->clear();
        return kFileShrank;
    }
    bytes->truncate(qsizetype(got));
    return error;
}

int RegionReader::readFrameMetaRun(quint64 first, quint64 count, QByteArray *bytes, quint64 *whole) const
{
    *whole = 0;
    bytes->resize(0);
    if (!meta)
        return 0;
    const quint64 size = meta->size;
    quint64 held = 0;
    while (held < count && layout->heldBytes(first + held, meta->offset, size) >= size)
        ++held;
    // A read of a few pages costs less than a call for each frame in them;
    // frames further apart than this are read one by one.
    constexpr quint64 kCloseFrames = 8192;
    constexpr quint64 kWindowBytes = quint64(1) << 20;
    const quint64 stride = layout->frameStride;
    const quint64 perWindow = stride > 0 && stride <= kCloseFrames ? kWindowBytes / stride : 1;
    if (size == 0 || held == 0) {
        *whole = held;
        return 0;
    }
    // Bytes the file holds, one after the other.
    bytes->resize(qsizetype(held * size));
    unsigned char *const out = reinterpret_cast<unsigned char *>(bytes->data());
    std::unique_ptr<unsigned char[]> window;
    if (perWindow > 1)
        window = std::make_unique_for_overwrite<unsigned char[]>(std::min(perWindow, held) * stride);
    for (quint64 i = 0; i < held;) {
        const quint64 k = std::min(perWindow, held - i);
        // From the first frame's metadata to the end of the last one's.
        const quint64 span = (k - 1) * stride + size;
        unsigned char *const into = k > 1 ? window.get() : out + i * size;
        std::size_t got = 0;
        if (const int error = readAt(fd, layout->frameByteOffset(first + i, meta->offset), std::size_t(span), into, &got))
            return error;
        if (got < span)
            return kFileShrank;
        for (quint64 j = 0; k > 1 && j < k; ++j)
            std::memcpy(out + (i + j) * size, into + j * stride, std::size_t(size));
        i += k;
    }
    *whole = held;
    return 0;
}
