#include "writers/writers.h"

#include "spe/spefile.h"

#include "writers/binary.h"
#include "sys/memory.h"
#include "writers/libraries.h"
#include "writers/pipeline.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// libtiff writes every strip and every page directory where the file ends.
// Left to itself it would put each page's directory between its pixels and
// the next page's; but ImageJ, told by the description that a file holds
// N images, reads them as one block from the first page's pixels on. So
// the file is laid out as ImageJ writes its own stacks: the header, the
// pixels of every page one after the other, then the directories. The I/O
// functions that libtiff is given do that: while a page's pixels are
// written, "the end of the file" is where that page's pixels belong, and
// otherwise it is past all the pixels.
//
//   [header 8 or 16][zeros][page 0 pixels]...[page N-1 pixels][IFD 0]
//   [description][IFD 1]...[IFD N-1]
//
// The pixels start at byte 64: the kernel copies into the page cache at
// half the speed, or worse, when the place in the file is not on a cache
// line.
//
// libtiff starts each directory at an even offset, and the description,
// too long to sit in its entry, right after the first directory.

namespace {

constexpr quint64 kPixelsStart = 64;
// Tags of every page: width, length, bits per sample, compression,
// photometric, strip offsets, samples per pixel, rows per strip, strip
// byte counts, planar configuration, sample format. The first page has the
// description too.
constexpr quint64 kPageTags = 11;
constexpr quint64 kClassicLimit = 0xFFFFFFFFu;

quint64 directoryBytes(quint64 tags, bool bigTiff)
{
    return bigTiff ? 8 + 20 * tags + 8 : 2 + 12 * tags + 4;
}

quint64 even(quint64 offset)
{
    return (offset + 1) & ~quint64(1);
}

// libtiff moves about the file a few bytes at a time: for each page it
// seeks eight times, writes three pieces (the strip, the link to the new
// directory in the one before, the directory) and reads back two of the
// directory before. As system calls, those cost a small page many times
// its pixels. So the file as libtiff sees it is held in a few extents of
// memory, each a run of bytes written one after the other, which go out
// to the file as one write each: when one is full, when libtiff writes
// elsewhere and every extent is taken (the least recently used goes), and
// at the end. Large writes, a big page's pixels, go straight to the file.
class WriteBack {
public:
    explicit WriteBack(OutputFile *out) : out(out) {}

    // Writes size bytes at `at`; false when the file could not be written.
    bool write(quint64 at, const char *data, std::size_t size);
    // Reads up to size bytes at `at`, fewer past what was written; the
    // count, or -1.
    tmsize_t read(quint64 at, char *data, std::size_t size);
    // Everything held goes to the file.
    bool flush();
    // Until release(), the large writes of data within these pieces, the
    // slots of a store, may wait: one after the other in the file, they go
    // out in one call, since a write call costs about what copying a
    // hundred kilobytes does. What libtiff writes of its own goes at once.
    void lend(const iovec *pieces, std::size_t count) { lent.assign(pieces, pieces + count); }
    bool release();
    // Where the file ends, as written so far.
    quint64 end() const { return fileEnd; }
    // Why a write failed, naming the file.
    const Status &failure() const { return failed; }

    // What an extent holds at the most, and the least a write that goes
    // straight to the file holds.
    static constexpr std::size_t kExtentBytes = 1u << 20;
    static constexpr std::size_t kDirectBytes = 256u << 10;
    static constexpr std::size_t kExtents = 4;
    // Bytes past the end of the file that an extent at the end takes up
    // to a write beyond them, as zeros.
    static constexpr std::size_t kGapBytes = 64;

private:
    struct Extent {
        std::unique_ptr<char[]> bytes;
        quint64 start = 0;
        std::size_t used = 0;
        quint64 lastUse = 0;
        bool live = false;

        bool overlaps(quint64 at, std::size_t size) const
        {
            return live && at < start + used && start < at + size;
        }
    };

    // Writes an extent out and frees it.
    bool flush(Extent &e);
    // Writes out every extent but `keep` that holds bytes of [at, at + size).
    bool flushOverlapping(quint64 at, std::size_t size, const Extent *keep);
    bool writeOut(quint64 at, const char *data, std::size_t size);
    // The lent writes go out, when they overlap [at, at + size).
    bool releaseOverlapping(quint64 at, std::size_t size);

    OutputFile *out;
    std::array<Extent, kExtents> extents;
    quint64 uses = 0;
    quint64 fileEnd = 0;
    quint64 position = 0;  // the descriptor's
    Status failed;
    bool lentHolds(const char *data, std::size_t size) const;

    std::vector<iovec> lent;
    std::vector<iovec> borrowed;  // lent writes, from borrowedAt on
    quint64 borrowedAt = 0;
    quint64 borrowedEnd = 0;
};

static_assert(WriteBack::kExtents * WriteBack::kExtentBytes == kTiffClientBytes, "the memory bound counts the extents");

bool WriteBack::write(quint64 at, const char *data, std::size_t size)
{
    const quint64 endBefore = fileEnd;
    fileEnd = std::max(fileEnd, at + size);
    if (size >= kDirectBytes) {
        if (!flushOverlapping(at, size, nullptr))
            return false;
        if (!lentHolds(data, size))
            return releaseOverlapping(at, size) && writeOut(at, data, size);
        if (!borrowed.empty() && at != borrowedEnd && !release())
            return false;
        if (borrowed.empty())
            borrowedAt = borrowedEnd = at;
        borrowed.push_back({const_cast<char *>(data), size});
        borrowedEnd += size;
        return true;
    }
    if (!releaseOverlapping(at, size))
        return false;
    // libtiff starts a directory on an even byte, past a strip of any
    // length: the byte between, past the end of the file, stays a zero,
    // as it would in the file.
    Extent *into = nullptr;
    for (Extent &e : extents) {
        const quint64 eEnd = e.start + e.used;
        if (e.live && e.start <= at && (at <= eEnd || (eEnd == endBefore && at - eEnd <= kGapBytes))) {
            into = &e;
            break;
        }
    }
    if (into && at + size > into->start + kExtentBytes) {
        if (!flush(*into))
            return false;
    }
    if (!flushOverlapping(at, size, into && into->live ? into : nullptr))
        return false;
    if (!into || !into->live) {
        into = &extents[0];
        for (Extent &e : extents) {
            if (!e.live) {
                into = &e;
                break;
            }
            if (e.lastUse < into->lastUse)
                into = &e;
        }
        if (into->live && !flush(*into))
            return false;
        // Not thrown: libtiff, which called, is C.
        if (!into->bytes && !(into->bytes = std::unique_ptr<char[]>(new (std::nothrow) char[kExtentBytes]))) {
            failed = Status::cannot("write", out->name(), errnoText(ENOMEM), ENOMEM);
            return false;
        }
        into->live = true;
        into->start = at;
        into->used = 0;
    }
    const std::size_t from = std::size_t(at - into->start);
    if (from > into->used)
        std::memset(into->bytes.get() + into->used, 0, from - into->used);
    std::memcpy(into->bytes.get() + from, data, size);
    into->used = std::max(into->used, from + size);
    into->lastUse = ++uses;
    return true;
}

tmsize_t WriteBack::read(quint64 at, char *data, std::size_t size)
{
    for (Extent &e : extents) {
        if (e.live && e.start <= at && at + size <= e.start + e.used) {
            std::memcpy(data, e.bytes.get() + (at - e.start), size);
            e.lastUse = ++uses;
            return tmsize_t(size);
        }
    }
    if (!flushOverlapping(at, size, nullptr) || !releaseOverlapping(at, size))
        return -1;
    for (;;) {
        const ssize_t n = ::pread(out->handle(), data, size, off_t(at));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool WriteBack::lentHolds(const char *data, std::size_t size) const
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
    for (const iovec &piece : lent) {
        const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(piece.iov_base);
        if (at >= from && size <= piece.iov_len && at - from <= piece.iov_len - size)
            return true;
    }
    return false;
}

bool WriteBack::release()
{
    lent.clear();
    if (borrowed.empty())
        return true;
    if (borrowedAt != position && ::lseek(out->handle(), off_t(borrowedAt), SEEK_SET) < 0) {
        const int errnum = errno;
        failed = Status::cannot("write", out->name(), errnoText(errnum), errnum);
        return false;
    }
    position = borrowedAt;
    Status s = out->write(borrowed.data(), borrowed.size());
    borrowed.clear();
    if (!s.ok()) {
        failed = std::move(s);
        return false;
    }
    position = borrowedEnd;
    return true;
}

bool WriteBack::releaseOverlapping(quint64 at, std::size_t size)
{
    if (borrowed.empty() || at >= borrowedEnd || borrowedAt >= at + size)
        return true;
    std::vector<iovec> keep = std::move(lent);
    const bool released = release();
    lent = std::move(keep);
    return released;
}

bool WriteBack::flush()
{
    if (!release())
        return false;
    // In the order of the file, for the file system.
    std::array<Extent *, kExtents> order;
    for (std::size_t k = 0; k < kExtents; ++k)
        order[k] = &extents[k];
    std::sort(order.begin(), order.end(), [](const Extent *a, const Extent *b) { return a->start < b->start; });
    for (Extent *e : order) {
        if (e->live && !flush(*e))
            return false;
    }
    return true;
}

bool WriteBack::flush(Extent &e)
{
    e.live = false;
    return writeOut(e.start, e.bytes.get(), e.used);
}

bool WriteBack::flushOverlapping(quint64 at, std::size_t size, const Extent *keep)
{
    for (Extent &e : extents) {
        if (&e != keep && e.overlaps(at, size) && !flush(e))
            return false;
    }
    return true;
}

bool WriteBack::writeOut(quint64 at, const char *data, std::size_t size)
{
    if (at != position && ::lseek(out->handle(), off_t(at), SEEK_SET) < 0) {
        const int errnum = errno;
        failed = Status::cannot("write", out->name(), errnoText(errnum), errnum);
        return false;
    }
    position = at;
    if (Status s = out->write(data, size); !s.ok()) {
        failed = std::move(s);
        return false;
    }
    position += size;
    return true;
}

// libtiff spends tens of thousands of instructions on each page's
// directory: it sorts and looks up its table of tags anew every time. The
// pages after the first are alike, one strip each at its place in the
// block of pixels, so their directories differ only in that strip's
// offset and in the link to the next directory (deflated, in the strip's
// size too). Once libtiff has written the second page's, that directory
// is read back and, where it is of that kind (every value within its
// entry, nothing after it in the file), the later pages' are written as
// copies of it, each where libtiff would have put it: on the even byte at
// the end of the file, which, the size of a directory being even, is
// right after the one before, or after the page's deflated strip.
class DirectoryCopies {
public:
    // Takes the second directory of the file, its last, as the template,
    // its page's strip at stripAt; lastStripAt, where the last page's
    // strip goes, must fit the type of the template's offset. False, with
    // nothing taken, where the copies would not be what libtiff writes,
    // or a read failed.
    bool take(WriteBack &file, bool bigTiff, quint64 stripAt, quint64 lastStripAt);
    // The same for compressed pages, whose strips libtiff writes where the
    // file ends, each before its page's directory: the second page's strip
    // at stripAt. A copy then moves the strip's size too. Classic TIFF
    // stops at 4 GiB, where libtiff would fail a page: the rest, `pages`
    // of at most pageBytes deflated, must fit.
    bool takeFollowing(WriteBack &file, bool bigTiff, quint64 stripAt, quint64 pages, quint64 pageBytes);
    bool taken() const { return !bytes.empty(); }
    // The directory of the next page, whose strip is at stripAt; the last
    // page's links to none, and with it every copy goes to the file.
    // False when a write failed.
    bool write(WriteBack &file, quint64 stripAt, bool last);
    // The next compressed page: its strip of `size` bytes where the file
    // ends, then its directory.
    bool writeFollowing(WriteBack &file, const char *strip, std::size_t size, bool last);

private:
    // The second directory of the file, its last, into `bytes`, with the
    // places of its strip's offset and size; false where it is not one
    // that copies can be made of.
    bool parse(WriteBack &file, bool bigTiff);
    // Reads `size` bytes, little-endian, at `at`.
    static bool readWord(WriteBack &file, quint64 at, std::size_t size, quint64 *word);
    // Puts a word of 4 or 8 bytes, little-endian.
    static void putWord(char *at, std::size_t size, quint64 word);
    // The copies held go to the file.
    bool flush(WriteBack &file);

    std::vector<char> bytes;  // the template
    quint64 templateAt = 0;
    quint64 next = 0;  // where the next copy goes
    std::size_t offsetAt = 0;  // of the strip's offset, in a directory
    std::size_t offsetBytes = 0;
    std::size_t countAt = 0;  // of its size
    std::size_t countBytes = 0;
    quint64 offset = 0;  // the template's
    quint64 count = 0;
    std::size_t linkBytes = 0;
    quint64 linkAt = 0;  // of the last copy, which the next one's place is put in
    // The copies not yet written, from heldAt on: when full, a write large
    // enough to go straight to the file.
    std::vector<char> held;
    std::size_t heldBytes = 0;
    quint64 heldAt = 0;
};

bool DirectoryCopies::readWord(WriteBack &file, quint64 at, std::size_t size, quint64 *word)
{
    unsigned char b[8] = {};
    if (file.read(at, reinterpret_cast<char *>(b), size) != tmsize_t(size))
        return false;
    *word = 0;
    for (std::size_t k = size; k-- > 0;)
        *word = *word << 8 | b[k];
    return true;
}

void DirectoryCopies::putWord(char *at, std::size_t size, quint64 word)
{
    if (size == 8)
        qToLittleEndian<quint64>(word, at);
    else
        qToLittleEndian<quint32>(quint32(word), at);
}

bool DirectoryCopies::parse(WriteBack &file, bool bigTiff)
{
    // The header's link, the count of a directory's entries, an entry, and
    // the size of the value an entry holds.
    const quint64 headerLinkAt = bigTiff ? 8 : 4;
    const std::size_t entriesBytes = bigTiff ? 8 : 2;
    const std::size_t entryBytes = bigTiff ? 20 : 12;
    const std::size_t valueBytes = bigTiff ? 8 : 4;
    const std::size_t links = bigTiff ? 8 : 4;
    // From the header to the first directory, and from it to the second.
    quint64 at = 0;
    quint64 link = 0;
    quint64 entries = 0;
    if (!readWord(file, headerLinkAt, links, &link) || link == 0)
        return false;
    for (int k = 0; k < 2 && link != 0; ++k) {
        at = link;
        if (!readWord(file, at, entriesBytes, &entries) || entries == 0 || entries > 0xFFFF
            || !readWord(file, at + entriesBytes + entries * entryBytes, links, &link))
            return false;
    }
    const std::size_t size = entriesBytes + std::size_t(entries) * entryBytes + links;
    if (link != 0 || at % 2 != 0 || size % 2 != 0 || at + size != file.end())
        return false;
    std::vector<char> ifd(size);
    if (file.read(at, ifd.data(), size) != tmsize_t(size))
        return false;
    const auto word = [&](std::size_t from, std::size_t n) {
        quint64 w = 0;
        for (std::size_t k = n; k-- > 0;)
            w = w << 8 | static_cast<unsigned char>(ifd[from + k]);
        return w;
    };
    std::size_t found = 0;
    std::size_t foundBytes = 0;
    std::size_t sized = 0;
    std::size_t sizedBytes = 0;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t entry = entriesBytes + e * entryBytes;
        const quint64 tag = word(entry, 2);
        const quint64 type = word(entry + 2, 2);
        const quint64 values = word(entry + 4, bigTiff ? 8 : 4);
        const std::size_t valueAt = entry + 4 + (bigTiff ? 8 : 4);
        // The size of a value of each of TIFF's types; 0 for the links to
        // other directories (IFD, IFD8), which a copy would have to move.
        static constexpr std::size_t kTypeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0, 0, 0, 8, 8, 0};
        const std::size_t typeBytes = type < 19 ? kTypeBytes[type] : 0;
        if (typeBytes == 0 || tag == TIFFTAG_SUBIFD || values > valueBytes / typeBytes)
            return false;
        if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_STRIPBYTECOUNTS)
            continue;
        std::size_t &place = tag == TIFFTAG_STRIPOFFSETS ? found : sized;
        if (place != 0 || values != 1 || (type != TIFF_LONG && type != TIFF_LONG8))
            return false;
        place = valueAt;
        (tag == TIFFTAG_STRIPOFFSETS ? foundBytes : sizedBytes) = typeBytes;
    }
    if (found == 0 || sized == 0)
        return false;
    offset = word(found, foundBytes);
    count = word(sized, sizedBytes);
    bytes = std::move(ifd);
    templateAt = at;
    next = at + size;
    offsetAt = found;
    offsetBytes = foundBytes;
    countAt = sized;
    countBytes = sizedBytes;
    linkBytes = links;
    return true;
}

bool DirectoryCopies::take(WriteBack &file, bool bigTiff, quint64 stripAt, quint64 lastStripAt)
{
    if (parse(file, bigTiff) && offset == stripAt && (offsetBytes == 8 || lastStripAt <= 0xFFFFFFFFu))
        return true;
    bytes.clear();
    return false;
}

bool DirectoryCopies::takeFollowing(WriteBack &file, bool bigTiff, quint64 stripAt, quint64 pages, quint64 pageBytes)
{
    // Every offset and size in its widest type, where no other is chosen.
    const std::size_t widest = bigTiff ? 8 : 4;
    if (parse(file, bigTiff) && offset == stripAt && templateAt == even(stripAt + count) && offsetBytes == widest
        && countBytes == widest && (bigTiff || next + pages * (pageBytes + 1 + bytes.size()) <= 0xFFFFFFFFu)) {
        linkAt = templateAt + bytes.size() - linkBytes;
        return true;
    }
    bytes.clear();
    return false;
}

bool DirectoryCopies::write(WriteBack &file, quint64 stripAt, bool last)
{
    const std::size_t size = bytes.size();
    if (next == templateAt + size) {
        char link[8];
        putWord(link, linkBytes, next);
        if (!file.write(templateAt + size - linkBytes, link, linkBytes))
            return false;
        // The copies are laid out once: each later page's only moves
        // their offsets.
        const std::size_t copies = (WriteBack::kDirectBytes + size - 1) / size;
        held.resize(copies * size);
        for (std::size_t k = 0; k < copies; ++k)
            std::memcpy(held.data() + k * size, bytes.data(), size);
        heldAt = next;
    }
    if (heldBytes + size > held.size() && !flush(file))
        return false;
    char *const copy = held.data() + heldBytes;
    putWord(copy + offsetAt, offsetBytes, stripAt);
    putWord(copy + size - linkBytes, linkBytes, last ? 0 : next + size);
    heldBytes += size;
    next += size;
    return !last || flush(file);
}

bool DirectoryCopies::writeFollowing(WriteBack &file, const char *strip, std::size_t size, bool last)
{
    const std::size_t directory = bytes.size();
    const quint64 at = even(next + size);
    const std::size_t page = std::size_t(at + directory - next);
    if (heldBytes + page > held.size() && heldBytes > 0 && !flush(file))
        return false;
    if (heldBytes == 0) {
        heldAt = next;
        held.resize(std::max(held.size(), std::max(WriteBack::kDirectBytes, page)));
    }
    // The link of the directory before, to this one: held still, or
    // written.
    if (linkAt >= heldAt) {
        putWord(held.data() + (linkAt - heldAt), linkBytes, at);
    } else {
        char link[8];
        putWord(link, linkBytes, at);
        if (!file.write(linkAt, link, linkBytes))
            return false;
    }
    char *const into = held.data() + heldBytes;
    std::memcpy(into, strip, size);
    std::memset(into + size, 0, std::size_t(at - next) - size);
    char *const copy = into + (at - next);
    std::memcpy(copy, bytes.data(), directory);
    putWord(copy + offsetAt, offsetBytes, next);
    putWord(copy + countAt, countBytes, size);
    putWord(copy + directory - linkBytes, linkBytes, 0);
    linkAt = at + directory - linkBytes;
    heldBytes += page;
    next = at + directory;
    return !last || flush(file);
}

bool DirectoryCopies::flush(WriteBack &file)
{
    const bool written = file.write(heldAt, held.data(), heldBytes);
    heldAt += heldBytes;
    heldBytes = 0;
    return written;
}

// The state behind the I/O functions that libtiff calls.
struct TiffTarget {
    explicit TiffTarget(OutputFile *out) : out(out), file(out) {}

    OutputFile *out;
    WriteBack file;
    quint64 position = 0;    // where libtiff is in the file
    quint64 pixelsEnd = 0;   // where the pixels of the last page end
    quint64 stripAt = 0;     // where the current page's pixels go
    bool placingStrip = false;
    bool writeFailed = false;
    QString message;         // the first thing libtiff complained of
};

TiffTarget *targetOf(thandle_t handle)
{
    return static_cast<TiffTarget *>(handle);
}

tmsize_t readTarget(thandle_t handle, void *data, tmsize_t size)
{
    TiffTarget *const target = targetOf(handle);
    const tmsize_t n = target->file.read(target->position, static_cast<char *>(data), std::size_t(size));
    if (n > 0)
        target->position += quint64(n);
    // What it held may have had to go out first, and failed to.
    if (!target->file.failure().ok())
        target->writeFailed = true;
    return n;
}

tmsize_t writeTarget(thandle_t handle, void *data, tmsize_t size)
{
    TiffTarget *const target = targetOf(handle);
    if (!target->file.write(target->position, static_cast<const char *>(data), std::size_t(size))) {
        target->writeFailed = true;
        return -1;
    }
    target->position += quint64(size);
    return size;
}

toff_t seekTarget(thandle_t handle, toff_t offset, int whence)
{
    TiffTarget *const target = targetOf(handle);
    quint64 from = 0;
    if (whence == SEEK_CUR)
        from = target->position;
    else if (whence == SEEK_END)
        from = target->placingStrip ? target->stripAt : std::max(target->file.end(), target->pixelsEnd);
    target->position = from + quint64(offset);
    return toff_t(target->position);
}

int closeTarget(thandle_t)
{
    return 0;  // the OutputFile owns the descriptor
}

toff_t sizeOfTarget(thandle_t handle)
{
    return toff_t(targetOf(handle)->file.end());
}

int mapTarget(thandle_t, void **, toff_t *)
{
    return 0;
}

void unmapTarget(thandle_t, void *, toff_t)
{
}

int onTiffError(TIFF *, void *handle, const char *module, const char *format, va_list args)
{
    TiffTarget *const target = targetOf(handle);
    if (target->message.isEmpty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        target->message = QString::fromLocal8Bit(module) + QLatin1String(": ") + QString::fromLocal8Bit(text);
    }
    return 1;
}

int onTiffWarning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;  // nothing that libtiff warns of while writing concerns the user
}

struct TiffCloser {
    const TiffLibrary *tiff;
    void operator()(TIFF *tif) const { tiff->close(tif); }
};

// The table of value types gives TIFF's sample formats as numbers.
static_assert(SAMPLEFORMAT_UINT == 1 && SAMPLEFORMAT_INT == 2 && SAMPLEFORMAT_IEEEFP == 3,
              "libtiff numbers the sample formats as TIFF does");

}  // namespace

// The frames of a camera follow one another in time: ImageJ and Fiji show
// them on the t axis, as frames, not as slices in depth.
QByteArray imageJDescription(quint64 images)
{
    QByteArray text = "ImageJ=1.11a\n";
    if (images > 1) {
        const QByteArray n = QByteArray::number(images);
        text += "images=" + n + "\nframes=" + n + "\nloop=false\n";
    }
    return text;
}

bool tiffPossible(const ImageStack &stack)
{
    return stack.width > 0 && stack.height > 0 && stack.images > 0;
}

quint64 tiffSize(const ImageStack &stack, const QByteArray &description, bool bigTiff)
{
    const quint64 descriptionBytes = quint64(description.size()) + 1;
    const quint64 firstEnd = even(kPixelsStart + stack.images * stack.imageBytes())
                             + directoryBytes(kPageTags + 1, bigTiff) + descriptionBytes;
    if (stack.images <= 1)
        return firstEnd;
    return even(firstEnd) + (stack.images - 1) * directoryBytes(kPageTags, bigTiff);
}

bool tiffNeedsBigTiff(const ImageStack &stack, const QByteArray &description)
{
    return tiffSize(stack, description, false) > kClassicLimit;
}

namespace {

// What a compressed TIFF takes at the least: its directories, as many
// and as large as those of the same pages uncompressed, whatever the
// samples deflate to.
quint64 compressedTiffLeast(const ImageStack &stack, const QByteArray &description)
{
    return tiffSize(stack, description, false) - stack.images * stack.imageBytes();
}

// libtiff on the output, through the I/O functions above.
std::unique_ptr<TIFF, TiffCloser> openTiff(const TiffLibrary *tiff, TiffTarget &target, bool bigTiff)
{
    TIFFOpenOptions *options = tiff->optionsAlloc();
    tiff->optionsSetErrorHandler(options, onTiffError, &target);
    tiff->optionsSetWarningHandler(options, onTiffWarning, &target);
    std::unique_ptr<TIFF, TiffCloser> tif(tiff->clientOpen("output", bigTiff ? "w8l" : "wl", &target, readTarget,
                                                           writeTarget, seekTarget, closeTarget, sizeOfTarget,
                                                           mapTarget, unmapTarget, options),
                                          TiffCloser{tiff});
    tiff->optionsFree(options);
    return tif;
}

// Closes the output's TIFF: libtiff writes, as it closes, whatever it
// still holds of a directory, and then what the client holds goes to the
// file. False when that failed, or libtiff said so.
bool closeTiff(std::unique_ptr<TIFF, TiffCloser> &tif, TiffTarget &target)
{
    const bool quiet = target.message.isEmpty();
    tif.reset();
    if (!target.writeFailed && !target.file.flush())
        target.writeFailed = true;
    return !target.writeFailed && (!quiet || target.message.isEmpty());
}

// Why an encoding stopped: a failed write, which may have come to light
// only when the client wrote out what it held, names the output itself.
Status tiffFailure(const Status &read, const TiffTarget &target, const QString &why)
{
    if (read.ok() && target.writeFailed && !target.file.failure().ok())
        return target.file.failure();
    return encodingFailure(read, target.writeFailed, *target.out, why.isEmpty() ? target.message : why);
}

// How a page's samples are stored; a predictor of 0 writes no tag.
struct PageCoding {
    quint16 compression;
    quint16 predictor;
    quint32 rowsPerStrip;
};

// The fields of one page, and on the first the description.
void setPageFields(const TiffLibrary *tiff, TIFF *t, const ImageStack &stack, const PageCoding &coding,
                   const QByteArray *description)
{
    tiff->setField(t, TIFFTAG_IMAGEWIDTH, quint32(stack.width));
    tiff->setField(t, TIFFTAG_IMAGELENGTH, quint32(stack.height));
    tiff->setField(t, TIFFTAG_BITSPERSAMPLE, quint16(8 * stack.sample.bytes));
    tiff->setField(t, TIFFTAG_SAMPLESPERPIXEL, quint16(1));
    tiff->setField(t, TIFFTAG_SAMPLEFORMAT, stack.sample.tiffSampleFormat);
    tiff->setField(t, TIFFTAG_COMPRESSION, coding.compression);
    if (coding.predictor)
        tiff->setField(t, TIFFTAG_PREDICTOR, coding.predictor);
    tiff->setField(t, TIFFTAG_PHOTOMETRIC, quint16(PHOTOMETRIC_MINISBLACK));
    tiff->setField(t, TIFFTAG_PLANARCONFIG, quint16(PLANARCONFIG_CONTIG));
    tiff->setField(t, TIFFTAG_ROWSPERSTRIP, coding.rowsPerStrip);
    if (description)
        tiff->setField(t, TIFFTAG_IMAGEDESCRIPTION, description->constData());
}

}  // namespace

Status encodeTiff(const ImageStack &stack, const QByteArray &description, bool bigTiff, OutputFile &out)
{
    TiffTarget target(&out);
    const quint64 imageBytes = stack.imageBytes();
    target.pixelsEnd = kPixelsStart + stack.images * imageBytes;

    const TiffLibrary *tiff = nullptr;
    if (Status s = tiffLibrary(out.name(), &tiff); !s.ok())
        return s;
    std::unique_ptr<TIFF, TiffCloser> tif = openTiff(tiff, target, bigTiff);
    if (!tif)
        return tiffFailure(Status(), target, QString());

    // A chunk is as many whole pages as it holds, so that small pages are
    // read many at a time, or a piece of a page that it cannot hold, which
    // is appended to the page's one strip, as libtiff stores it. The
    // chunks are read ahead on a worker thread, straight into the slots
    // they are stored from, while the chunks before them are written.
    const std::size_t width = std::size_t(stack.sample.bytes);
    const std::size_t chunkSamples = kEncodeChunkBytes / width;
    const quint64 samples = stack.samplesPerImage();
    const quint64 pagesPerChunk = std::max<quint64>(chunkSamples / samples, 1);
    const quint64 chunksPerImage = pagesPerChunk > 1 ? 1 : (samples + chunkSamples - 1) / chunkSamples;
    const quint64 chunks = pagesPerChunk > 1 ? (stack.images + pagesPerChunk - 1) / pagesPerChunk
                                             : stack.images * chunksPerImage;
    const std::size_t slotBytes = pagesPerChunk > 1
                                      ? std::size_t(std::min(pagesPerChunk, stack.images) * samples) * width
                                      : std::size_t(std::min<quint64>(chunkSamples, samples)) * width;
    // The pages of a chunk, or the page it is a piece of, and its samples
    // from that page's `first` on.
    struct ChunkPlace {
        quint64 image, pages, first, samples;
    };
    const auto placeOf = [&](quint64 chunk) -> ChunkPlace {
        if (pagesPerChunk > 1) {
            const quint64 image = chunk * pagesPerChunk;
            const quint64 pages = std::min(pagesPerChunk, stack.images - image);
            return {image, pages, 0, pages * samples};
        }
        const quint64 first = (chunk % chunksPerImage) * chunkSamples;
        return {chunk / chunksPerImage, 1, first, std::min<quint64>(chunkSamples, samples - first)};
    };
    FirstFailure readError;
    const auto read = [&](quint64 chunk, char *text, unsigned) -> char * {
        const ChunkPlace at = placeOf(chunk);
        const std::size_t n = std::size_t(at.samples);
        if (!readError.keep(stack.read(at.image, at.first, n, reinterpret_cast<unsigned char *>(text))))
            return nullptr;
        return text + n * width;
    };
    TIFF *const t = tif.get();
    const auto startPage = [&](quint64 image) {
        setPageFields(tiff, t, stack, {COMPRESSION_NONE, 0, stack.height}, image == 0 ? &description : nullptr);
        target.stripAt = kPixelsStart + image * imageBytes;
        target.placingStrip = true;
    };
    DirectoryCopies copies;
    const quint64 lastStripAt = kPixelsStart + (stack.images - 1) * imageBytes;
    const auto endPage = [&](quint64 image) {
        target.placingStrip = false;
        if (!tiff->writeDirectory(t))
            return false;
        // A template is of use where a page follows.
        // Reading it back may have had to write out what the client held,
        // and failed to.
        if (image == 1 && stack.images > 2)
            copies.take(target.file, bigTiff, kPixelsStart + imageBytes, lastStripAt);
        if (!target.file.failure().ok())
            target.writeFailed = true;
        return !target.writeFailed;
    };
    // The pixels of pages whose directories are copies go to the file as
    // they are, without libtiff.
    const auto writePixels = [&](quint64 at, const char *bytes, quint64 size) {
        if (target.file.write(at, bytes, std::size_t(size)))
            return true;
        target.writeFailed = true;
        return false;
    };
    const auto writeCopy = [&](quint64 image) {
        if (copies.write(target.file, kPixelsStart + image * imageBytes, image + 1 == stack.images))
            return true;
        target.writeFailed = true;
        return false;
    };
    const auto storeLent = [&](quint64 firstChunk, const iovec *pieces, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const quint64 chunk = firstChunk + k;
            const ChunkPlace at = placeOf(chunk);
            char *const bytes = static_cast<char *>(pieces[k].iov_base);
            if (at.pages > 1 || chunksPerImage == 1) {
                quint64 p = 0;
                for (; p < at.pages && !copies.taken(); ++p) {
                    startPage(at.image + p);
                    if (tiff->writeRawStrip(t, 0, bytes + p * imageBytes, tmsize_t(imageBytes)) < 0
                        || !endPage(at.image + p))
                        return false;
                }
                if (p == at.pages)
                    continue;
                if (!writePixels(kPixelsStart + (at.image + p) * imageBytes, bytes + p * imageBytes,
                                 (at.pages - p) * imageBytes))
                    return false;
                for (; p < at.pages; ++p) {
                    if (!writeCopy(at.image + p))
                        return false;
                }
                continue;
            }
            const bool lastPiece = (chunk + 1) % chunksPerImage == 0;
            if (copies.taken()) {
                if (!writePixels(kPixelsStart + at.image * imageBytes + at.first * width, bytes, pieces[k].iov_len)
                    || (lastPiece && !writeCopy(at.image)))
                    return false;
                continue;
            }
            if (at.first == 0)
                startPage(at.image);
            if (tiff->writeRawStrip(t, 0, bytes, tmsize_t(pieces[k].iov_len)) < 0)
                return false;
            if (lastPiece && !endPage(at.image))
                return false;
        }
        return true;
    };
    // The pixels of a page that fills a large write go out from the slot
    // they were read into, together with the pages after them in it.
    const auto store = [&](quint64 firstChunk, const iovec *pieces, std::size_t count) {
        target.file.lend(pieces, count);
        const bool stored = storeLent(firstChunk, pieces, count);
        if (!target.file.release()) {
            target.writeFailed = true;
            return false;
        }
        return stored;
    };
    // One worker reads ahead: its four slots stay in the cache from the
    // read to the write, as a single buffer does, which the ring of eight
    // workers' slots did not, and which made the write slower.
    ChunkPipeline pipeline(std::max<std::size_t>(slotBytes, 1), chunks, 1);
    if (!pipeline.run(chunks, read, store)) {
        pipeline.stop();
        return tiffFailure(readError.status(), target, QString());
    }
    if (!closeTiff(tif, target))
        return tiffFailure(Status(), target, QString());
    return {};
}

namespace {

// Rows of a compressed page that one strip holds.
quint32 rowsPerStrip(const ImageStack &stack)
{
    const quint64 rowBytes = quint64(stack.width) * quint64(stack.sample.bytes);
    return quint32(std::clamp<quint64>(kCompressedStripBytes / std::max<quint64>(rowBytes, 1), 1, stack.height));
}

// The horizontal predictor of TIFF: each sample of a row, from the last to
// the second, becomes its difference from the one before it, in the
// sample's own width, wrapping around as unsigned integers do.
template <typename Word>
void differenceRows(unsigned char *bytes, quint32 rows, quint32 width)
{
    for (quint32 r = 0; r < rows; ++r) {
        unsigned char *const row = bytes + std::size_t(r) * width * sizeof(Word);
        for (quint32 i = width; i-- > 1;) {
            const Word v = qFromLittleEndian<Word>(row + i * sizeof(Word));
            const Word before = qFromLittleEndian<Word>(row + (i - 1) * sizeof(Word));
            qToLittleEndian<Word>(Word(v - before), row + i * sizeof(Word));
        }
    }
}

void predict(const ValueTraits &type, unsigned char *bytes, quint32 rows, quint32 width)
{
    switch (type.bytes) {
    case 1:
        return differenceRows<quint8>(bytes, rows, width);
    case 2:
        return differenceRows<quint16>(bytes, rows, width);
    case 4:
        return differenceRows<quint32>(bytes, rows, width);
    default:
        return differenceRows<quint64>(bytes, rows, width);
    }
}

// Deflate's state, for the workers that deflate pieces of a row.
struct DeflaterEnd {
    void operator()(z_stream *z) const
    {
        deflateEnd(z);
        delete z;
    }
};
using Deflater = std::unique_ptr<z_stream, DeflaterEnd>;

// A deflater with compress2's level and memory, or null: of raw blocks,
// or of zlib streams as compress2 writes them.
Deflater newDeflater(bool raw)
{
    Deflater z(new z_stream{});
    if (deflateInit2(z.get(), 1, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z.release();
        return nullptr;
    }
    return z;
}

// What a worker keeps: the plain samples of its strip, of its pages, or of
// its piece of a row and the sample before it; and for pieces and pages,
// its deflater.
struct StripScratch {
    TableMemory plain;
    Deflater deflater;
};

// A row wider than a strip may hold is still one strip: ImageJ opens no
// tiled TIFF, and a strip cannot hold less than a row. Its zlib stream is
// deflated in pieces of at most a strip's bytes, each on a worker of its
// own, as pigz does: each piece's raw blocks end in a sync flush, on a
// byte, and the last piece's in the final block, so that the pieces one
// after the other are one stream. The first piece comes after the zlib
// header that compress2 writes; after the last, the Adler-32 of the whole
// row, which the writing thread puts together from the pieces' own.
constexpr char kZlibHeader[2] = {'\x78', '\x01'};  // deflate, 32 KiB window, level 1

// How the rows are cut: one piece a row where it fits a strip.
struct RowPieces {
    quint64 samples = 0;  // of a piece but the row's last
    quint64 perRow = 1;

    // The samples of a piece of a row of `width`.
    quint64 count(quint64 piece, quint32 width) const
    {
        return std::min<quint64>(samples, width - piece * samples);
    }
};

// Deflates the `bytes` plain bytes of a row's piece into text, which holds
// slotBytes: the header before the first, the raw blocks, and after them
// the piece's own Adler-32, little-endian, for the writing thread.
char *deflatePiece(z_stream *z, const unsigned char *plain, std::size_t bytes, bool first, bool last, char *text,
                   std::size_t slotBytes)
{
    char *at = text;
    if (first) {
        std::memcpy(at, kZlibHeader, sizeof kZlibHeader);
        at += sizeof kZlibHeader;
    }
    if (deflateReset(z) != Z_OK)
        return nullptr;
    z->next_in = const_cast<Bytef *>(plain);
    z->avail_in = uInt(bytes);
    z->next_out = reinterpret_cast<Bytef *>(at);
    z->avail_out = uInt(slotBytes - std::size_t(at - text) - 4);
    const int result = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush that filled the output may not have ended on a byte.
    if (last ? result != Z_STREAM_END : (result != Z_OK || z->avail_in != 0 || z->avail_out == 0))
        return nullptr;
    at = reinterpret_cast<char *>(z->next_out);
    qToLittleEndian<quint32>(quint32(adler32(adler32(0, nullptr, 0), plain, uInt(bytes))), at);
    return at + 4;
}

}  // namespace

Status encodeCompressedTiff(const ImageStack &stack, const QByteArray &description, OutputFile &out)
{
    TiffTarget target(&out);
    const TiffLibrary *tiff = nullptr;
    if (Status s = tiffLibrary(out.name(), &tiff); !s.ok())
        return s;
    // Compressed pages take what they take: BigTIFF is chosen when even
    // the plain pages could pass the classic form's 4 GiB.
    const bool bigTiff = tiffNeedsBigTiff(stack, description);
    std::unique_ptr<TIFF, TiffCloser> tif = openTiff(tiff, target, bigTiff);
    const auto failed = [&](const Status &read, const QString &why) { return tiffFailure(read, target, why); };
    if (!tif)
        return failed(Status(), QString());

    // Samples of floats are not differenced: the predictor of integers
    // would be lossless on their bits too, but readers take it for
    // integers alone.
    const bool integers = stack.sample.kind != ValueKind::Float;
    const std::size_t sampleBytes = std::size_t(stack.sample.bytes);
    const quint32 rows = rowsPerStrip(stack);
    const quint64 stripsPerPage = (quint64(stack.height) + rows - 1) / rows;
    // A chunk is a strip, or where a row is wider than a strip, a piece
    // of one.
    const bool pieced = quint64(stack.width) * sampleBytes > kCompressedStripBytes;
    RowPieces pieces;
    if (pieced) {
        pieces.samples = kCompressedStripBytes / sampleBytes;
        pieces.perRow = (quint64(stack.width) + pieces.samples - 1) / pieces.samples;
    }
    const quint64 chunksPerPage = stripsPerPage * pieces.perRow;
    // Pages of a strip each, where a chunk holds several, are deflated
    // many to a chunk, each after its deflated size: a chunk a page cost
    // a few small pages each far more handing over than deflating.
    const quint64 imageBytes = stack.imageBytes();
    const std::size_t pageSlot = std::size_t(compressBound(uLong(imageBytes))) + 4;
    const quint64 pagesPerChunk =
        stripsPerPage > 1 || pieced
            ? 1
            : std::max<quint64>(std::min<quint64>(kCompressedStripBytes / imageBytes,
                                                  kCompressedSlotBytes / pageSlot),
                                1);
    const bool grouped = pagesPerChunk > 1;
    const std::size_t stripBytes = pieced    ? std::size_t(pieces.samples) * sampleBytes
                                   : grouped ? std::size_t(pagesPerChunk * imageBytes)
                                             : std::size_t(rows) * stack.width * sampleBytes;
    const std::size_t slotBytes = grouped ? std::size_t(pagesPerChunk) * pageSlot
                                          : std::size_t(compressBound(uLong(stripBytes))) + (pieced ? 16 : 0);
    FirstFailure readError;
    std::atomic<bool> deflateFailed{false};
    const quint64 chunks = grouped ? (stack.images + pagesPerChunk - 1) / pagesPerChunk : stack.images * chunksPerPage;
    ScratchPipeline<StripScratch> pipeline(slotBytes, chunks, ChunkPipeline::costlyWorkers(), [&] {
        StripScratch s;
        if (!s.plain.allocate(stripBytes + (pieced ? sampleBytes : 0), false))
            throw std::bad_alloc();
        if ((pieced || grouped) && !(s.deflater = newDeflater(pieced)))
            throw std::bad_alloc();
        return s;
    });
    const quint64 samples = stack.samplesPerImage();
    const auto formatStrip = [&](quint64 image, quint64 strip, char *text, unsigned worker) -> char * {
        const quint64 firstRow = strip * rows;
        const quint32 n = quint32(std::min<quint64>(rows, stack.height - firstRow));
        const quint64 first = firstRow * stack.width;
        const std::size_t count = std::size_t(std::min<quint64>(quint64(n) * stack.width, samples - first));
        unsigned char *const plain = pipeline.scratch(worker).plain.data();
        if (!readError.keep(stack.read(image, first, count, plain)))
            return nullptr;
        if (integers)
            predict(stack.sample, plain, n, stack.width);
        uLongf size = uLongf(slotBytes);
        if (compress2(reinterpret_cast<Bytef *>(text), &size, plain, uLong(count * sampleBytes), 1) != Z_OK) {
            deflateFailed.store(true);
            return nullptr;
        }
        return text + size;
    };
    // A piece past a row's first is differenced from the sample before
    // it, which is read with it.
    const auto formatPiece = [&](quint64 image, quint64 row, quint64 piece, char *text, unsigned worker) -> char * {
        StripScratch &s = pipeline.scratch(worker);
        const std::size_t count = std::size_t(pieces.count(piece, stack.width));
        const std::size_t before = piece > 0 ? 1 : 0;
        unsigned char *const plain = s.plain.data();
        const quint64 first = row * stack.width + piece * pieces.samples - before;
        if (!readError.keep(stack.read(image, first, count + before, plain)))
            return nullptr;
        if (integers)
            predict(stack.sample, plain, 1, quint32(count + before));
        char *const end = deflatePiece(s.deflater.get(), plain + before * sampleBytes, count * sampleBytes,
                                       piece == 0, piece + 1 == pieces.perRow, text, slotBytes);
        if (!end)
            deflateFailed.store(true);
        return end;
    };
    const auto formatPages = [&](quint64 chunk, char *text, unsigned worker) -> char * {
        const quint64 image = chunk * pagesPerChunk;
        const quint64 pages = std::min(pagesPerChunk, stack.images - image);
        unsigned char *const plain = pipeline.scratch(worker).plain.data();
        if (!readError.keep(stack.read(image, 0, std::size_t(pages * samples), plain)))
            return nullptr;
        for (quint64 p = 0; p < pages; ++p) {
            unsigned char *const page = plain + p * imageBytes;
            if (integers)
                predict(stack.sample, page, stack.height, stack.width);
            // compress2's stream, from a deflater set up once: setting one
            // up costs more than deflating a small page.
            z_stream *const z = pipeline.scratch(worker).deflater.get();
            z->next_in = page;
            z->avail_in = uInt(imageBytes);
            z->next_out = reinterpret_cast<Bytef *>(text + 4);
            z->avail_out = uInt(pageSlot - 4);
            if (deflateReset(z) != Z_OK || deflate(z, Z_FINISH) != Z_STREAM_END) {
                deflateFailed.store(true);
                return nullptr;
            }
            const std::size_t size = std::size_t(reinterpret_cast<char *>(z->next_out) - (text + 4));
            qToLittleEndian<quint32>(quint32(size), text);
            text += 4 + size;
        }
        return text;
    };
    const auto format = [&](quint64 chunk, char *text, unsigned worker) -> char * {
        if (grouped)
            return formatPages(chunk, text, worker);
        const quint64 image = chunk / chunksPerPage;
        const quint64 strip = chunk % chunksPerPage / pieces.perRow;
        if (!pieced)
            return formatStrip(image, strip, text, worker);
        return formatPiece(image, strip, chunk % pieces.perRow, text, worker);
    };
    const PageCoding coding{COMPRESSION_ADOBE_DEFLATE, quint16(integers ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE), rows};
    const auto startPage = [&](quint64 image) {
        setPageFields(tiff, tif.get(), stack, coding, image == 0 ? &description : nullptr);
    };
    // Pages of a strip each, many to a chunk: small, their directories
    // cost libtiff many times their deflating, so those after the second
    // are copies of its.
    DirectoryCopies copies;
    const auto consumePages = [&](quint64 chunk, const iovec &text) {
        const char *at = static_cast<const char *>(text.iov_base);
        const quint64 image = chunk * pagesPerChunk;
        const quint64 pages = std::min(pagesPerChunk, stack.images - image);
        for (quint64 p = 0; p < pages; ++p) {
            const quint32 size = qFromLittleEndian<quint32>(at);
            if (copies.taken()) {
                if (!copies.writeFollowing(target.file, at + 4, size, image + p + 1 == stack.images)) {
                    target.writeFailed = true;
                    return false;
                }
                at += 4 + size;
                continue;
            }
            startPage(image + p);
            const quint64 stripAt = target.file.end();
            if (tiff->writeRawStrip(tif.get(), 0, const_cast<char *>(at + 4), tmsize_t(size)) < 0
                || !tiff->writeDirectory(tif.get()))
                return false;
            if (image + p == 1 && stack.images > 2 && target.message.isEmpty())
                copies.takeFollowing(target.file, bigTiff, stripAt, stack.images - 2, pageSlot - 4);
            if (!target.file.failure().ok())
                target.writeFailed = true;
            if (target.writeFailed)
                return false;
            at += 4 + size;
        }
        return true;
    };
    uLong rowAdler = 0;  // of the pieces of the current row so far
    const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
        for (std::size_t i = 0; grouped && i < count; ++i) {
            if (!consumePages(first + i, texts[i]))
                return false;
        }
        for (std::size_t i = 0; !grouped && i < count; ++i) {
            const quint64 chunk = first + i;
            const quint64 strip = chunk % chunksPerPage / pieces.perRow;
            const quint64 piece = chunk % pieces.perRow;
            if (chunk % chunksPerPage == 0)
                startPage(chunk / chunksPerPage);
            std::size_t size = texts[i].iov_len;
            if (pieced) {
                size -= 4;
                const uLong adler = qFromLittleEndian<quint32>(static_cast<const char *>(texts[i].iov_base) + size);
                const z_off_t bytes = z_off_t(pieces.count(piece, stack.width) * sampleBytes);
                rowAdler = piece == 0 ? adler : adler32_combine(rowAdler, adler, bytes);
            }
            if (tiff->writeRawStrip(tif.get(), quint32(strip), texts[i].iov_base, tmsize_t(size)) < 0)
                return false;
            if (piece + 1 < pieces.perRow)
                continue;
            if (pieced) {
                unsigned char trailer[4];
                qToBigEndian<quint32>(quint32(rowAdler), trailer);
                if (tiff->writeRawStrip(tif.get(), quint32(strip), trailer, sizeof trailer) < 0)
                    return false;
            }
            if (strip + 1 == stripsPerPage && !tiff->writeDirectory(tif.get()))
                return false;
        }
        return true;
    };
    if (!pipeline.run(chunks, format, consume)) {
        return failed(readError.status(),
                      deflateFailed.load() ? QStringLiteral("zlib has no memory to deflate a strip") : QString());
    }
    if (!closeTiff(tif, target))
        return failed(Status(), QString());
    return {};
}

Status refuseTiff(const RegionView &view, const ImageStack &stack, const QString &name)
{
    if (!stack.representable())
        return refuseUnrepresentable(view, name);
    if (!tiffPossible(stack))
        return Status::cannot("write", name, QStringLiteral("the input holds no pixels, and a TIFF page cannot be empty"));
    return {};
}

Status writeTiffPages(const RegionView &view, const ImageStack &stack, const QByteArray &description,
                      const TextStyle &style, OutputSession &session, const QString &name)
{
    // Opened here, so that a library that cannot be loaded leaves no
    // output begun.
    const TiffLibrary *tiff = nullptr;
    if (Status s = tiffLibrary(name, &tiff); !s.ok())
        return s;
    const bool bigTiff = tiffNeedsBigTiff(stack, description);
    // Compressed, the size is known only once written: a directory a page
    // at the least.
    const quint64 least = style.compress ? compressedTiffLeast(stack, description) : tiffSize(stack, description, bigTiff);
    if (Status s = session.checkRoom(name, least, 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;
    if (!style.compress)
        session.current().reserve(least);
    if (Status s = style.compress ? encodeCompressedTiff(stack, description, session.current())
                                  : encodeTiff(stack, description, bigTiff, session.current());
        !s.ok())
        return s;
    return session.finish();
}

// A multi-page TIFF for each region, each frame a page, each sample in the
// file's own type.
Status writeTiff(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".tif"));
    const ImageStack stack = imageStackOf(view);
    if (Status s = refuseTiff(view, stack, name); !s.ok())
        return s;
    return writeTiffPages(view, stack, imageJDescription(stack.images), style, session, name);
}

Status SpeFile::writeTiff()
{
    return convert({&::writeTiff});
}
