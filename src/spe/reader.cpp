#include "spe/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "sys/progress.h"

namespace {

// A frame's bytes beyond a region's values, up to this many, are read
// through rather than skipped by a read call of its own.
constexpr quint64 kReadThroughBytes = 8192;

}  // namespace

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

int RegionReader::readAcross(quint64 frame, quint64 p, std::size_t n, quint64 frameValues, std::size_t width,
                             unsigned char *out) const
{
    const quint64 stride = layout->frameStride;
    const quint64 regionBytes = frameValues * width;
    if (stride < regionBytes || stride - regionBytes > kReadThroughBytes)
        return RegionSource::readAcross(frame, p, n, frameValues, width, out);
    // Frame after frame: the values of each from its first (from p in the
    // first frame) up to the end of the n, and where they go in out.
    std::size_t at = 0;
    const auto valuesOf = [&](quint64 from, std::size_t done) {
        return std::size_t(std::min<quint64>(n - done, frameValues - from));
    };
    while (at < n) {
        // The frames that the file holds in whole, from this one on, are
        // read in one call into out from this one's place. Each frame's
        // values lie at least as far on in the file as they go in out, so
        // the read stays within out as long as the last frame's values do,
        // and moving each frame's values back to their place, first to
        // last, never overwrites values still to be moved.
        const quint64 start = layout->offsetOf(frame, region, p);
        const quint64 room = quint64(n - at) * width;
        quint64 frames = 0;
        std::size_t values = 0;
        quint64 span = 0;
        // heldRun tells of the first frame whatever its number; each frame
        // after a held one lies within a stride of the file's end, so that
        // its offset, compared with the end, cannot overflow.
        const std::size_t first = valuesOf(p, at);
        for (quint64 from = p; frames > 0 || layout->heldRun(frame, region, p, first) == first; from = 0) {
            const std::size_t k = valuesOf(from, at + values);
            const quint64 end = layout->offsetOf(frame + frames, region, from) + k * width - start;
            if (start + end > layout->dataEnd || end > room)
                break;
            ++frames;
            values += k;
            span = end;
            if (at + values == n)
                break;
        }
        if (frames == 0) {
            // A frame that the file holds in part, or not at all: it and
            // every frame after it one at a time, zeros for what it lacks.
            for (; at < n; ++frame, p = 0) {
                const std::size_t k = valuesOf(p, at);
                if (const int error = readRaw(frame, p, k, out + at * width))
                    return error;
                at += k;
            }
            return 0;
        }
        unsigned char *const into = out + at * width;
        std::size_t got = 0;
        if (const int error = readAt(fd, start, std::size_t(span), into, &got))
            return error;
        if (got < span)
            return kFileShrank;
        Progress::countRead(values * width);
        std::size_t moved = 0;
        for (quint64 f = 0; f < frames; ++f, p = 0) {
            const std::size_t k = valuesOf(p, at + moved);
            const quint64 from = layout->offsetOf(frame + f, region, p) - start;
            if (from != moved * width)
                std::memmove(into + moved * width, into + from, k * width);
            moved += k;
        }
        frame += frames;
        p = 0;
        at += values;
    }
    return 0;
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
