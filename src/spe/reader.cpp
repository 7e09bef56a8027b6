/*
 * Gathers values and frame metadata with positioned reads, asking the layout how much the file
 * holds and where it lies. readAt reports a short read through *got, and its two callers turn that
 * into kFileShrank, since they ask only for bytes the layout counts as held.
 */
#include "spe/reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "sys/progress.h"

int readAt(int fd, quint64 offset, std::size_t n, unsigned char *out, std::size_t *got)
{
    *got = 0;
    // pread may return less than asked, so the loop goes on from what has come; an interrupted
    // call is simply repeated.
    while (*got < n) {
        const ssize_t r = ::pread(fd, out + *got, n - *got, off_t(offset + *got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        // The end of the file is no error here: the caller compares *got with n.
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
    // Values past the held part become zeros: of 4 two-byte values with 3 held, 6 bytes are read
    // and 2 cleared.
    std::memset(out + got, 0, n * width - got);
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
