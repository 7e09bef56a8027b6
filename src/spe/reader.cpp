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

// The bytes of the file that one read of frames' metadata takes at most.
constexpr quint64 kMetaWindowBytes = quint64(1) << 20;

// Out of the way of the reads, which run once a frame.
[[gnu::cold, gnu::noinline]] Status failedRead(const QString &path, int errnum)
{
    return Status::cannot("read", path, errnoText(errnum), errnum);
}

// readAt, inlined into the reads of each frame, where a call of its own
// with a Status to return cost more than the loop.
[[gnu::always_inline]] inline Status readAtInline(int fd, const QString &path, quint64 offset, std::size_t n,
                                                  unsigned char *out, std::size_t *got)
{
    *got = 0;
    while (*got < n) {
        const ssize_t r = ::pread(fd, out + *got, n - *got, off_t(offset + *got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return failedRead(path, errno);
        if (r == 0)
            break;
        *got += std::size_t(r);
    }
    return {};
}

}  // namespace

Status readAt(int fd, const QString &path, quint64 offset, std::size_t n, unsigned char *out,
              std::size_t *got)
{
    return readAtInline(fd, path, offset, n, out, got);
}

RegionReader::RegionReader(int fd, const Layout *layout, std::size_t region,
                           std::optional<FrameMetaPlace> meta)
    : fd(fd), layout(layout), region(region), meta(meta)
{
}

Status RegionReader::readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out,
                             const QString &path) const
{
    const std::size_t width = std::size_t(layout->bytesPerValue());
    const std::size_t bytes = std::size_t(layout->heldRun(frame, region, p, n)) * width;
    // Held values lie within the file, so their offset cannot overflow.
    std::size_t got = 0;
    if (Status s = readAtInline(fd, path, layout->offsetOf(frame, region, p), bytes, out, &got); !s.ok())
        return s;
    Progress::countRead(got);
    if (got < bytes)
        return shrankFailure(path);
    std::memset(out + got, 0, n * width - got);
    return {};
}

quint64 RegionReader::spanStride() const
{
    // Between the values of two frames of a file of one region lie only
    // the first frame's metadata and padding, which cost less to read than
    // a call. With several regions they would be the others' values, which
    // a conversion of this one does not read.
    if (!layout || layout->regions.size() != 1)
        return 0;
    const quint64 bytes = layout->regions[region].values() * quint64(layout->bytesPerValue());
    const quint64 stride = layout->frameStride;
    return bytes > 0 && stride >= bytes && stride - bytes <= std::max<quint64>(bytes, 512) ? stride : 0;
}

Status RegionReader::readSpan(quint64 frame, quint64 count, unsigned char *out,
                              const QString &path) const
{
    const quint64 values = layout->regions[region].values();
    const quint64 stride = spanStride();
    if (stride == 0)
        return failedRead(path, EINVAL);
    if (count == 0)
        return {};
    // Frames that the file holds in part read as readRaw reads them: their
    // values that it lacks as zeros.
    if (layout->heldRun(frame + count - 1, region, 0, values) < values) {
        for (quint64 j = 0; j < count; ++j) {
            if (Status s = readRaw(frame + j, 0, std::size_t(values), out + j * stride, path); !s.ok())
                return s;
        }
        return {};
    }
    const std::size_t width = std::size_t(layout->bytesPerValue());
    const std::size_t bytes = std::size_t((count - 1) * stride + values * width);
    std::size_t got = 0;
    if (Status s = readAtInline(fd, path, layout->offsetOf(frame, region, 0), bytes, out, &got); !s.ok())
        return s;
    Progress::countRead(std::min<quint64>(got, count * values * width));
    if (got < bytes)
        return shrankFailure(path);
    return {};
}

Status RegionReader::readAcross(quint64 frame, quint64 p, std::size_t n, quint64 frameValues, std::size_t width,
                                unsigned char *out, const QString &path) const
{
    const quint64 stride = layout->frameStride;
    const quint64 regionBytes = frameValues * width;
    if (stride < regionBytes || stride - regionBytes > kReadThroughBytes)
        return RegionSource::readAcross(frame, p, n, frameValues, width, out, path);
    // Frames with nothing between them that the file holds to the last of
    // the n values are one piece of it, read without a look at each frame.
    const quint64 begin = layout->offsetOf(frame, region, p);
    if (stride == regionBytes && layout->dataEnd >= begin && (layout->dataEnd - begin) / width >= n) {
        const std::size_t bytes = n * width;
        std::size_t got = 0;
        if (Status s = readAtInline(fd, path, begin, bytes, out, &got); !s.ok())
            return s;
        if (got < bytes)
            return shrankFailure(path);
        Progress::countRead(bytes);
        return {};
    }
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
                if (Status s = readRaw(frame, p, k, out + at * width, path); !s.ok())
                    return s;
                at += k;
            }
            return {};
        }
        unsigned char *const into = out + at * width;
        std::size_t got = 0;
        if (Status s = readAtInline(fd, path, start, std::size_t(span), into, &got); !s.ok())
            return s;
        if (got < span)
            return shrankFailure(path);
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
    return {};
}

Status RegionReader::readFrameMeta(quint64 frame, QByteArray *bytes, const QString &path) const
{
    bytes->clear();
    // A frame whose metadata the file holds only in part has none.
    if (!meta || layout->heldBytes(frame, meta->offset, meta->size) < meta->size)
        return {};
    bytes->resize(qsizetype(meta->size));
    std::size_t got = 0;
    Status read = readAt(fd, path, layout->frameByteOffset(frame, meta->offset), std::size_t(meta->size),
                         reinterpret_cast<unsigned char *>(bytes->data()), &got);
    if (read.ok() && got < meta->size) {
        bytes->clear();
        return shrankFailure(path);
    }
    bytes->truncate(qsizetype(got));
    return read;
}

Status RegionReader::readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes,
                                       quint64 *whole, const QString &path) const
{
    *whole = 0;
    bytes->resize(0);
    if (!meta)
        return {};
    // The frames whose metadata the file holds, from the first on: each
    // frame lies further on than the one before, so once one is not held,
    // none after it is.
    quint64 held = 0;
    quint64 last = 0;
    for (std::size_t r = 0; r < n; ++r) {
        quint64 f = runs[r].first;
        const quint64 end = f + runs[r].count;
        for (; f < end && layout->heldBytes(f, meta->offset, size) >= size; ++f)
            ++held;
        if (f > runs[r].first)
            last = f - 1;
        if (f < end) {
            n = r + 1;
            break;
        }
    }
    if (size == 0 || held == 0) {
        *whole = held;
        return {};
    }
    bytes->resize(qsizetype(held * size));
    unsigned char *const out = reinterpret_cast<unsigned char *>(bytes->data());
    // Frames whose metadata lies as close together as what readAcross
    // reads through are read together, a window of the file at a time; a
    // gap between the frames asked for no wider than that is read through
    // as well, and a wider one is not read.
    const quint64 stride = layout->frameStride;
    std::unique_ptr<unsigned char[]> window;
    quint64 windowBytes = 0;
    // The frames in order: run r, frame f of it, and the place in out.
    std::size_t r = 0;
    quint64 f = runs[0].first;
    quint64 done = 0;
    const auto next = [&] {
        if (++f == quint64(runs[r].first) + runs[r].count && ++r < n)
            f = runs[r].first;
    };
    while (done < held) {
        // The window's frames: from f, while each lies close to the one
        // before and the window's bytes stay within kMetaWindowBytes.
        const quint64 start = f;
        const std::size_t startRun = r;
        quint64 k = 1;
        quint64 end = f;
        for (std::size_t rr = r; done + k < held;) {
            quint64 g = end + 1;
            if (g == quint64(runs[rr].first) + runs[rr].count)
                g = runs[++rr].first;
            if ((g - end) * stride - size > kReadThroughBytes || (g - start) * stride + size > kMetaWindowBytes)
                break;
            end = g;
            ++k;
        }
        const quint64 span = (end - start) * stride + size;
        unsigned char *into = out + done * size;
        if (k > 1) {
            if (windowBytes < span) {
                windowBytes = std::min<quint64>(kMetaWindowBytes, (last - start) * stride + size);
                window = std::make_unique_for_overwrite<unsigned char[]>(std::size_t(windowBytes));
            }
            into = window.get();
        }
        std::size_t got = 0;
        if (Status s = readAt(fd, path, layout->frameByteOffset(start, meta->offset), std::size_t(span), into, &got);
            !s.ok())
            return s;
        if (got < span)
            return shrankFailure(path);
        r = startRun;
        f = start;
        for (quint64 j = 0; j < k; ++j, next()) {
            if (k > 1)
                std::memcpy(out + (done + j) * size, into + (f - start) * stride, std::size_t(size));
        }
        done += k;
    }
    *whole = held;
    return {};
}
