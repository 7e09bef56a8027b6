#include "spe/acquisition.h"
#include "writers/h5.h"

#include "spe/calibration.h"
#include "spe/framefields.h"
#include "sys/memory.h"
#include "sys/paths.h"
#include "writers/binary.h"
#include "writers/libraries.h"
#include "writers/pipeline.h"
#include "writers/writers.h"

#include <QJsonObject>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// HDF5 opens its files by name, but the session's output is a descriptor,
// often of a file without a name. So the library is given a file driver
// of this program's own that writes through the OutputFile: every byte
// goes where the other writers' go, a failed write tells its reason as
// theirs do, and nothing is left behind that the session does not know of.
//
// The values go in by direct chunk writes, one call per chunk, of the
// bytes as the input holds them: little-endian, which is how the datasets
// are typed, so the library converts nothing. With --compress the chunks
// are shuffled and deflated here, on worker threads, as HDF5's own shuffle
// and deflate filters would have, and the library only stores them.

namespace {

// An uncompressed chunk holds as many whole frames as fit
// kH5PlainChunkBytes, and a larger frame is cut into bands of rows: a
// chunk a frame made 65,536 chunks of 128 bytes of a file of short
// spectra, whose index outweighed the values, and frames of 16 MiB were
// read and stored in turn, by no worker. Uncompressed chunks are read
// straight from the file whatever their size; compressed ones go through
// the reader's chunk cache, which holds 1 MiB unless told otherwise.
//
// Deflate codes its symbols in blocks of 16,384, each with codes of its
// own: a block that spans a narrow tile of an image, rather than a band
// across it, spans values near each other, whose low bytes, as noisy as
// they are, take fewer bits. So compressed chunks are tiles of a frame
// (h5py's own, 2 x 128 x 128 values for 1024 x 1024 frames, are smaller
// still), and short
// frames, spectra, share a chunk. A worker reads a band of rows across
// the frame at once and deflates every tile in it: a read of each tile's
// rows made a call of a few hundred bytes a row.
//
// At most this many values across a tile, unless it would hold fewer
// bytes than kH5LeastTileBytes: the index of chunks of a few kilobytes
// outweighs what they save.
constexpr quint64 kTileColumns = 128;
// Runs of one value, and codes chosen for the block: camera values (the
// bytes of shuffled values) repeat at no distance but the last, and a
// search for matches further back finds only chance ones in the noise,
// which cost more bytes than they save, and time (doc/performance.md). A
// pattern that repeats further back, as a test pattern does, is
// what level 1 finds, so the first tile of each band is deflated both
// ways and the band's other tiles the way that gave fewer bytes. Either
// stream inflates as any other.
constexpr int kStrategies[] = {Z_RLE, Z_DEFAULT_STRATEGY};
// What zlib's state takes at windowBits 15, memLevel 8: the window, its
// chains, the hash table and the pending symbols, 64 KiB each.
constexpr quint64 kDeflateState = 272u << 10;
// What the slots of plain chunks read ahead of their storing may take.
constexpr quint64 kPlainPipelineMemory = 24u << 20;
// Two workers read plain chunks faster than the library stores them; the
// slots of more fell out of the cache between the read and the write,
// which made the write slower.
constexpr unsigned kPlainWorkers = 2;
// Values of fewer bytes than this are read and stored in turn, through one
// buffer that stays in the cache: the workers' start and their slots'
// first touch of fresh pages cost 2 ms, more than reading beside the
// store saves of 67 MB (28.5 against 30.7 ms; of 134 MB it saves 7 ms).
constexpr quint64 kPlainPipelineFrom = 96u << 20;
// What the compressing workers' bands may take together.
constexpr quint64 kCompressMemory = 32u << 20;
// What the library keeps: its metadata cache, its buffers of a dataset's
// fields.
constexpr quint64 kLibraryMemory = 8u << 20;
// Objects from this size on start on a page: the kernel copies into the
// page cache at half the speed when the place in the file is not on a
// cache line.
constexpr hsize_t kAlignFrom = 64u << 10;
constexpr hsize_t kAlignment = 4096;
// What the library converts through at a time, in the writes of what the
// file says beyond the values: a few strings, or arrays that it copies
// as they are.
constexpr std::size_t kSmallWriteBuffer = 4096;
// Frames whose fields are read and written at a time: with --compress, a
// chunk of each list. Uncompressed, fewer, so that each list's block is
// reused from the heap: the fresh pages of blocks of 65,536 frames cost
// more to touch (0.3 ms, on a virtual machine) than the writes of eight
// blocks of 64 KiB.
constexpr quint64 kFieldBlock = 1u << 16;
constexpr quint64 kPlainFieldBlock = 1u << 13;
// Values that a list needs at the least to be deflated with --compress.
constexpr quint64 kLeastPackedList = 512;
// What the file's own structure takes at the least: the superblock, the
// root group and the object headers of the entry's groups.
constexpr quint64 kLeastStructure = 4096;

// The nodes of the B-trees that index groups and chunks: the library's
// own hold 32 groups and 64 chunks, and each takes its whole size from its
// first entry on, 0.5 to 3 KiB for groups of a few links and datasets of
// one chunk, of which a file holds several.
constexpr unsigned kGroupNodeK = 2;
constexpr unsigned kGroupLeafK = 4;
constexpr unsigned kChunkNodeK = 32;

// H5F_ACC_TRUNC without the calls its macro makes: the library is
// opened at run time, and set up when it is.
constexpr unsigned kCreateTruncating = 0x0002u;

// ---- The driver that writes through an OutputFile.

// What the file access list carries to the driver: a pointer to this.
// Should the library keep a file open past the writer, the driver's files
// share the target, and once the writer lets go (out is null) they write
// nothing.
struct DriverFile;

struct DriverTarget {
    OutputFile *out = nullptr;
    bool writeFailed = false;
    bool tight = false;  // no blocks of space for the structure
    std::weak_ptr<DriverTarget> self;

    // Chunks that the library stores one call each are put together into
    // one write, as the other formats' chunks are: a write call costs the
    // file system about as much as copying a hundred kilobytes. Only bytes
    // inside `batch`, the slots that the writer holds until it calls
    // flushPending(), are kept by address; anything else the library
    // writes goes out at once, after what is pending.
    const iovec *batch = nullptr;
    std::size_t batchCount = 0;
    std::vector<iovec> pending;
    haddr_t pendingAt = 0;
    haddr_t pendingEnd = 0;
    DriverFile *file = nullptr;  // the one open on it
    // Bytes of values about to be stored, which the file system is asked
    // for at once, from where the first of them goes: a file system that
    // finds each page's block already taken (ext4 reserves one for every
    // page written otherwise) takes a seventh less time to write them.
    haddr_t reserve = 0;
};

struct DriverFile {
    H5FD_t pub;  // first, as the library sees a file of any driver
    std::shared_ptr<DriverTarget> target;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    haddr_t position = HADDR_UNDEF;  // where the descriptor stands
};

// Writes size bytes at addr, where the descriptor may not stand.
bool writeAt(DriverFile *file, haddr_t addr, const iovec *pieces, std::size_t count, std::size_t size)
{
    DriverTarget *const target = file->target.get();
    const int fd = target->out->handle();
    if (file->position != addr && ::lseek(fd, off_t(addr), SEEK_SET) < 0) {
        target->writeFailed = true;
        return false;
    }
    file->position = HADDR_UNDEF;
    if (!target->out->write(pieces, count).ok()) {
        target->writeFailed = true;
        return false;
    }
    file->position = addr + size;
    file->eof = std::max(file->eof, file->position);
    return true;
}

// Writes what is pending; false when the write failed, or one before it.
bool flushPending(DriverTarget *target)
{
    if (target->pending.empty())
        return !target->writeFailed;
    const bool written = target->file && target->out && !target->writeFailed
                         && writeAt(target->file, target->pendingAt, target->pending.data(),
                                    target->pending.size(), std::size_t(target->pendingEnd - target->pendingAt));
    target->pending.clear();
    return written;
}

// The slots a store holds, for as long as it runs. Left by an exception,
// what is pending of them is not written, and the output fails.
class BatchHeld {
public:
    BatchHeld(DriverTarget *target, const iovec *pieces, std::size_t count) : target(target)
    {
        target->batch = pieces;
        target->batchCount = count;
    }
    ~BatchHeld()
    {
        target->batch = nullptr;
        target->batchCount = 0;
        if (!target->pending.empty()) {
            target->pending.clear();
            target->writeFailed = true;
        }
    }
    BatchHeld(const BatchHeld &) = delete;
    BatchHeld &operator=(const BatchHeld &) = delete;

private:
    DriverTarget *const target;
};

// Whether the bytes lie in one of the slots the writer holds.
bool inBatch(const DriverTarget *target, const void *buffer, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(buffer);
    for (std::size_t i = 0; i < target->batchCount; ++i) {
        const auto *slot = static_cast<const char *>(target->batch[i].iov_base);
        const std::size_t length = target->batch[i].iov_len;
        if (bytes >= slot && size <= length && std::size_t(bytes - slot) <= length - size)
            return true;
    }
    return false;
}

const Hdf5Library *driverLibrary = nullptr;

DriverFile *fileOf(H5FD_t *file)
{
    return reinterpret_cast<DriverFile *>(file);
}

const DriverFile *fileOf(const H5FD_t *file)
{
    return reinterpret_cast<const DriverFile *>(file);
}

H5FD_t *driverOpen(const char *, unsigned, hid_t fapl, haddr_t)
{
    const auto *info = static_cast<DriverTarget *const *>(driverLibrary->driverInfo(fapl));
    if (!info || !*info || !(*info)->out)
        return nullptr;
    auto *file = new (std::nothrow) DriverFile();
    if (!file)
        return nullptr;
    file->target = (*info)->self.lock();
    file->target->file = file;
    struct stat st;
    if (::fstat(file->target->out->handle(), &st) == 0 && S_ISREG(st.st_mode))
        file->eof = haddr_t(st.st_size);
    return &file->pub;
}

herr_t driverClose(H5FD_t *h)
{
    DriverFile *const file = fileOf(h);
    flushPending(file->target.get());
    if (file->target->file == file)
        file->target->file = nullptr;
    delete file;
    return 0;
}

// A file whose every byte counts takes the space of each piece of its
// structure as it comes: the library otherwise takes blocks of 2 KiB for
// them, whose tails it leaves unused at the end.
herr_t driverQuery(const H5FD_t *h, unsigned long *flags)
{
    *flags = H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    if (!h || !fileOf(h)->target->tight)
        *flags |= H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t driverGetEoa(const H5FD_t *file, H5FD_mem_t)
{
    return fileOf(file)->eoa;
}

herr_t driverSetEoa(H5FD_t *file, H5FD_mem_t, haddr_t addr)
{
    fileOf(file)->eoa = addr;
    return 0;
}

haddr_t driverGetEof(const H5FD_t *file, H5FD_mem_t)
{
    return fileOf(file)->eof;
}

herr_t driverRead(H5FD_t *h, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void *buffer)
{
    DriverFile *const file = fileOf(h);
    if (!file->target->out)
        return -1;
    // What it reads may be pending still.
    flushPending(file->target.get());
    auto *out = static_cast<unsigned char *>(buffer);
    // What lies past the end reads as zeros, as it does with the
    // library's own drivers.
    while (size > 0 && addr < file->eof) {
        const ssize_t n = ::pread(file->target->out->handle(), out,
                                  std::min<haddr_t>(size, file->eof - addr), off_t(addr));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        out += n;
        addr += haddr_t(n);
        size -= std::size_t(n);
    }
    std::memset(out, 0, size);
    return 0;
}

// A failed write is kept for the writer to find, and told to the library
// as none: a file whose closing fails stays half closed in the library,
// which then fails at the end of the process. Nothing is written after
// it, and the output is discarded.
herr_t driverWrite(H5FD_t *h, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, const void *buffer)
{
    DriverFile *const file = fileOf(h);
    DriverTarget *const target = file->target.get();
    if (!target->out || target->writeFailed)
        return 0;
    if (type == H5FD_MEM_DRAW && target->reserve > 0) {
        target->out->reserve(target->reserve, addr);
        target->reserve = 0;
    }
    if (target->file == file && inBatch(target, buffer, size)) {
        if (!target->pending.empty() && addr != target->pendingEnd)
            flushPending(target);
        if (target->pending.empty())
            target->pendingAt = target->pendingEnd = addr;
        target->pending.push_back(iovec{const_cast<void *>(buffer), size});
        target->pendingEnd += size;
        // The library asks where the file ends only past what it wrote.
        file->eof = std::max(file->eof, target->pendingEnd);
        return 0;
    }
    flushPending(target);
    if (target->writeFailed)
        return 0;
    const iovec piece{const_cast<void *>(buffer), size};
    writeAt(file, addr, &piece, 1, size);
    return 0;
}

// The file must reach its end of allocation, or readers take it for
// truncated; the library writes nothing into space it allocated last
// and left unused.
herr_t driverTruncate(H5FD_t *h, hid_t dxpl, hbool_t)
{
    DriverFile *const file = fileOf(h);
    if (file->eoa <= file->eof)
        return 0;
    const char zero = 0;
    return driverWrite(h, H5FD_MEM_DEFAULT, dxpl, file->eoa - 1, 1, &zero);
}

H5FD_class_t outputDriverClass()
{
    H5FD_class_t c{};
#if H5_VERSION_GE(1, 13, 2)
    c.version = H5FD_CLASS_VERSION;
    c.value = H5FD_class_value_t(511);
#endif
    c.name = "ravelcam_output";
    c.maxaddr = (haddr_t(1) << 62) - 1;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(DriverTarget *);
    c.open = driverOpen;
    c.close = driverClose;
    c.query = driverQuery;
    c.get_eoa = driverGetEoa;
    c.set_eoa = driverSetEoa;
    c.get_eof = driverGetEof;
    c.read = driverRead;
    c.write = driverWrite;
    c.truncate = driverTruncate;
    const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), c.fl_map);
    return c;
}

// The driver's id, registered once a process; negative when it cannot be.
hid_t outputDriver(const Hdf5Library *h5)
{
    static std::once_flag once;
    static hid_t id = -1;
    static const H5FD_class_t driverClass = outputDriverClass();
    std::call_once(once, [h5] {
        driverLibrary = h5;
        id = h5->registerDriver(&driverClass);
    });
    return id;
}

// ---- Writing through the library.

// An id of the library's, closed when the object goes.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*close)(hid_t)) : id(id), closer(close) {}
    ~Id() { reset(); }
    Id(Id &&other) noexcept : id(std::exchange(other.id, -1)), closer(other.closer) {}
    Id &operator=(Id &&other) noexcept
    {
        reset();
        id = std::exchange(other.id, -1);
        closer = other.closer;
        return *this;
    }
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;

    hid_t get() const { return id; }
    bool valid() const { return id >= 0; }
    // Closes it now; false when closing failed.
    bool close()
    {
        const bool ok = id < 0 || closer(id) >= 0;
        id = -1;
        return ok;
    }

private:
    void reset()
    {
        if (id >= 0)
            closer(id);
        id = -1;
    }

    hid_t id = -1;
    herr_t (*closer)(hid_t) = nullptr;
};

herr_t firstError(unsigned, const H5E_error2_t *error, void *data)
{
    auto *text = static_cast<QString *>(data);
    if (text->isEmpty() && error->desc)
        *text = QString::fromUtf8(error->desc);
    return 0;
}

// What a frame's metadata field becomes.
struct FrameField {
    const char *name;
    const char *units;  // nullptr: none
    const FooterMetaItem *item;
    quint64 at;  // its bytes' place in the frame's metadata
    bool seconds;
};

std::vector<FrameField> frameFields(const FrameMetaLayout &layout)
{
    std::vector<FrameField> fields;
    quint64 at = 0;
    for (const FooterMetaItem &item : layout.block->items) {
        const FrameFieldTraits *field = frameFieldOf(item.field);
        const bool seen = std::any_of(fields.begin(), fields.end(), [&](const FrameField &f) {
            return field && std::strcmp(f.name, field->h5Name) == 0;
        });
        if (field && !seen)
            fields.push_back({field->h5Name, field->unit, &item, at, field->kind == FrameFieldKind::Seconds});
        at += item.bytes;
    }
    return fields;
}

// Shuffles n values of `width` bytes as HDF5's shuffle filter does: the
// first byte of every value, then the second, and so on.
void shuffleBytes(const unsigned char *in, std::size_t n, std::size_t width, unsigned char *out)
{
    for (std::size_t b = 0; b < width; ++b) {
        unsigned char *const lane = out + b * n;
        const unsigned char *p = in + b;
        for (std::size_t i = 0; i < n; ++i, p += width)
            lane[i] = *p;
    }
}

// The library's ids of the predefined types that the table of value types
// names; the values are stored as the file holds them, so that the library
// converts nothing.
using TypeId = hid_t Hdf5Library::Ids::*;
struct PredefinedType {
    const char *name;
    TypeId id;
};
constexpr PredefinedType kPredefinedTypes[] = {
    {"H5T_STD_U8LE", &Hdf5Library::Ids::u8},
    {"H5T_STD_I16LE", &Hdf5Library::Ids::i16},
    {"H5T_STD_U16LE", &Hdf5Library::Ids::u16},
    {"H5T_STD_I32LE", &Hdf5Library::Ids::i32},
    {"H5T_STD_U32LE", &Hdf5Library::Ids::u32},
    {"H5T_STD_I64LE", &Hdf5Library::Ids::i64},
    {"H5T_IEEE_F32LE", &Hdf5Library::Ids::f32},
    {"H5T_IEEE_F64LE", &Hdf5Library::Ids::f64},
};

// The id of the type of that name, or null.
constexpr TypeId predefinedType(const char *name)
{
    for (const PredefinedType &type : kPredefinedTypes) {
        if (sameText(type.name, name))
            return type.id;
    }
    return nullptr;
}

constexpr bool everyTypeHasAnId()
{
    for (const ValueTraits &type : kValueTypes) {
        if (!predefinedType(type.hdf5))
            return false;
    }
    return true;
}
static_assert(everyTypeHasAnId(), "a value type's HDF5 type is none that the library's ids hold");

class H5Output {
public:
    H5Output(const Hdf5Library *h5, const H5Content &content, const std::vector<RegionView> &views,
             bool compress, OutputSession &session, QString name)
        : h5(h5), content(content), views(views), compress(compress), session(session), name(std::move(name)),
          fields(content.frameMeta ? frameFields(*content.frameMeta) : std::vector<FrameField>())
    {
    }

    ~H5Output()
    {
        file.close();
        target->out = nullptr;
    }

    Status write()
    {
        target->out = &session.current();
        target->self = target;
        // The library prints its error stack unless told not to, on every
        // thread anew.
        h5->setErrorPrinting(H5E_DEFAULT, nullptr, nullptr);
        const hid_t driver = outputDriver(h5);
        if (driver < 0 || !(writeStructure(driver) && closeFile()))
            return failure();
        return session.finish();
    }

private:
    bool writeStructure(hid_t driver)
    {
        Id fapl(h5->createList(h5->ids.fileAccess), h5->closeList);
        DriverTarget *const info = target.get();
        if (!ok(fapl.get()) || !ok(h5->setDriver(fapl.get(), driver, &info))
            || (!compress && !ok(h5->setAlignment(fapl.get(), kAlignFrom, kAlignment))))
            return false;
        // Objects carry no times, so that a conversion gives the same bytes
        // each time.
        untimedGroups = Id(h5->createList(h5->ids.groupCreate), h5->closeList);
        untimedDatasets = Id(h5->createList(h5->ids.datasetCreate), h5->closeList);
        if (!ok(untimedGroups.get()) || !ok(h5->setTrackTimes(untimedGroups.get(), false))
            || !ok(untimedDatasets.get()) || !ok(h5->setTrackTimes(untimedDatasets.get(), false)))
            return false;
        // A write that converts, as of every string, takes a buffer of the
        // transfer list's size, 1 MiB unless told, and clears it first:
        // each small dataset's string cost more than the rest of its
        // writing.
        smallWrites = Id(h5->createList(h5->ids.datasetTransfer), h5->closeList);
        if (!ok(smallWrites.get()) || !ok(h5->setBuffer(smallWrites.get(), kSmallWriteBuffer, nullptr, nullptr)))
            return false;
        // A compressed file is made as small as it can be: no page for the
        // values, no blocks for its structure, and small nodes for its
        // groups. An uncompressed one is as it was.
        Id fcpl(h5->createList(h5->ids.fileCreate), h5->closeList);
        if (!ok(fcpl.get()) || (compress && !ok(h5->setGroupNodeSize(fcpl.get(), kGroupNodeK, kGroupLeafK))))
            return false;
        target->tight = compress;
        file = Id(h5->createFile(encodePath(name).constData(), kCreateTruncating, fcpl.get(), fapl.get()),
                  h5->closeFile);
        if (!ok(file.get()) || !stringAttribute(file.get(), "default", "entry"))
            return false;
        Id entry = group(file.get(), "entry", "NXentry");
        if (!entry.valid() || (!content.title.isEmpty() && !stringDataset(entry.get(), "title", content.title.toUtf8()))
            || (!content.startTime.isEmpty() && !stringDataset(entry.get(), "start_time", content.startTime.toUtf8())))
            return false;
        // Groups are named by the file's regions, whichever are chosen, so
        // that region 2 is region_2 in every file it is written to.
        const auto groupOf = [&](const RegionView &view) {
            return view.regionCount() > 1 ? "region_" + QByteArray::number(qulonglong(view.region() + 1))
                                          : QByteArray("data");
        };
        if (!views.empty() && !stringAttribute(entry.get(), "default", groupOf(views.front()).constData()))
            return false;
        for (std::size_t i = 0; i < views.size(); ++i) {
            const QByteArray groupName = groupOf(views[i]);
            if (!writeRegion(entry.get(), groupName, i))
                return false;
        }
        return writeFrames(entry.get()) && writeDetector(entry.get()) && writeKept(entry.get());
    }

    // Closing, the library writes what it kept of the file's structure,
    // the superblock among it: a write that fails then, which the driver
    // tells it of as none, fails the output as any other does.
    bool closeFile()
    {
        if (!file.close() || !ok(0))
            return ok(-1);
        // Should the library keep the file open (an object of it still
        // open), what it would write on letting go is not written yet.
        if (target->file) {
            failed = Status::cannot("write", name, QStringLiteral("the HDF5 library kept the file open"));
            return false;
        }
        return true;
    }

    // ---- Groups, attributes and small datasets.

    Id group(hid_t parent, const char *groupName, const char *nxClass)
    {
        Id g(h5->createGroup(parent, groupName, H5P_DEFAULT, untimedGroups.get(), H5P_DEFAULT), h5->closeGroup);
        if (!ok(g.get()) || !stringAttribute(g.get(), "NX_class", nxClass))
            return Id();
        return g;
    }

    Id utf8Type()
    {
        Id type(h5->copyType(h5->ids.cString), h5->closeType);
        if (!ok(type.get()) || !ok(h5->setTypeSize(type.get(), H5T_VARIABLE))
            || !ok(h5->setCharacterSet(type.get(), H5T_CSET_UTF8)))
            return Id();
        return type;
    }

    bool attribute(hid_t object, const char *attrName, hid_t type, hid_t space, const void *value)
    {
        Id attr(h5->createAttribute(object, attrName, type, space, H5P_DEFAULT, H5P_DEFAULT), h5->closeAttribute);
        return ok(attr.get()) && ok(h5->writeAttribute(attr.get(), type, value)) && (attr.close() || ok(-1));
    }

    bool stringAttribute(hid_t object, const char *attrName, const QByteArray &text)
    {
        return stringsAttribute(object, attrName, {text});
    }

    // One string as a scalar, several as a list.
    bool stringsAttribute(hid_t object, const char *attrName, const std::vector<QByteArray> &texts)
    {
        Id type = utf8Type();
        const hsize_t count = texts.size();
        Id space(texts.size() == 1 ? h5->createScalarSpace(H5S_SCALAR) : h5->createSpace(1, &count, nullptr),
                 h5->closeSpace);
        std::vector<const char *> pointers;
        for (const QByteArray &t : texts)
            pointers.push_back(t.constData());
        return type.valid() && ok(space.get()) && attribute(object, attrName, type.get(), space.get(), pointers.data());
    }

    bool integerAttribute(hid_t object, const char *attrName, qint64 value)
    {
        Id space(h5->createScalarSpace(H5S_SCALAR), h5->closeSpace);
        return ok(space.get()) && attribute(object, attrName, h5->ids.i64, space.get(), &value);
    }

    // How a list of `count` values is stored: with --compress, deflated
    // by the library in chunks of a block of frames' fields, as a file of
    // many short frames is mostly their numbers and times otherwise; a
    // short one as it is, since the index of a chunk takes 2 KiB.
    Id listCreation(hsize_t count)
    {
        if (!compress || count < kLeastPackedList)
            return Id();
        Id dcpl(h5->createList(h5->ids.datasetCreate), h5->closeList);
        const hsize_t chunk = std::min<hsize_t>(count, kFieldBlock);
        if (!ok(dcpl.get()) || !ok(h5->setTrackTimes(dcpl.get(), false)) || !ok(h5->setChunk(dcpl.get(), 1, &chunk))
            || !ok(h5->setShuffle(dcpl.get())) || !ok(h5->setDeflate(dcpl.get(), 1)))
            return Id();
        return dcpl;
    }

    // A dataset of `count` values of type, or a scalar for count 0 with
    // `scalar` set; @units when given. Left open, for what is added to it;
    // no values: written later, or never. `packed`: stored as
    // listCreation says, for values that are written.
    Id openDataset(hid_t parent, const char *datasetName, hid_t type, const void *values, hsize_t count,
                   bool scalar, const char *units, bool packed = false)
    {
        Id space(scalar ? h5->createScalarSpace(H5S_SCALAR) : h5->createSpace(1, &count, nullptr), h5->closeSpace);
        if (!ok(space.get()))
            return Id();
        Id packing = packed && !scalar ? listCreation(count) : Id();
        if (packed && !scalar && compress && count >= kLeastPackedList && !packing.valid())
            return Id();
        Id set(h5->createDataset(parent, datasetName, type, space.get(), H5P_DEFAULT,
                                 packing.valid() ? packing.get() : untimedDatasets.get(), H5P_DEFAULT),
               h5->closeDataset);
        if (!ok(set.get()))
            return Id();
        if (values && (scalar || count > 0)
            && !ok(h5->write(set.get(), type, H5S_ALL, H5S_ALL, smallWrites.get(), values)))
            return Id();
        if (units && !stringAttribute(set.get(), "units", units))
            return Id();
        return set;
    }

    bool dataset(hid_t parent, const char *datasetName, hid_t type, const void *values, hsize_t count,
                 bool scalar, const char *units)
    {
        Id set = openDataset(parent, datasetName, type, values, count, scalar, units);
        return set.valid() && (set.close() || ok(-1));
    }

    bool stringDataset(hid_t parent, const char *datasetName, const QByteArray &text)
    {
        Id type = utf8Type();
        const char *pointer = text.constData();
        return type.valid() && dataset(parent, datasetName, type.get(), &pointer, 0, true, nullptr);
    }

    bool doubleDataset(hid_t parent, const char *datasetName, double value, const char *units)
    {
        return dataset(parent, datasetName, h5->ids.f64, &value, 0, true, units);
    }

    bool integerDataset(hid_t parent, const char *datasetName, qint64 value)
    {
        return dataset(parent, datasetName, h5->ids.i64, &value, 0, true, nullptr);
    }

    // ---- A region: its values and its axis.

    hid_t fileType(ValueType type) const
    {
        return h5->ids.*predefinedType(traitsOf(type).hdf5);
    }

    // The scales of a region's three dimensions, which name them for
    // readers of netCDF-4 (xarray through h5netcdf): each axis that the
    // region has, the frames' start times and the columns' wavelengths,
    // is its dimension's scale, as in @axes. A dimension without one gets
    // a scale that only names it, marked as netCDF-4 marks such: a
    // dataset of the dimension's length that holds no values (the library
    // stores none that were never written), and which @axes, naming "."
    // there, leaves out for NeXus readers.
    Id nameOnlyScale(hid_t data, const char *dimension, hsize_t length)
    {
        Id set = openDataset(data, dimension, h5->ids.f32, nullptr, length, false, nullptr);
        const QByteArray label = "This is a netCDF dimension but not a netCDF variable."
                                 + QByteArray::number(qulonglong(length)).rightJustified(10, ' ');
        if (!set.valid() || !ok(h5->setScale(set.get(), label.constData())))
            return Id();
        return set;
    }

    bool axisAttributes(hid_t set, const char *scaleName, const char *longName)
    {
        return ok(h5->setScale(set, scaleName)) && stringAttribute(set, "long_name", longName);
    }

    bool writeRegion(hid_t entry, const QByteArray &groupName, std::size_t i)
    {
        const RegionView &view = views[i];
        const H5Content::Region axis = i < content.regions.size() ? content.regions[i] : H5Content::Region();
        const FrameField *const started = exposureStart();
        Id data = group(entry, groupName.constData(), "NXdata");
        if (!data.valid() || !stringAttribute(data.get(), "signal", "data"))
            return false;
        const QByteArray first = started ? "time" : ".";
        const QByteArray last = axis.wavelength ? "wavelength" : ".";
        if (!stringsAttribute(data.get(), "axes", {first, ".", last}))
            return false;
        std::array<Id, 3> scales;
        if (started) {
            // Written with the frames' fields, as /entry/frames/exposure_started.
            scales[0] = openDataset(data.get(), "time", h5->ids.f64, nullptr, view.frames(), false, "s", true);
            if (!scales[0].valid() || !axisAttributes(scales[0].get(), "time", "exposure start")
                || (!started->item->absoluteTime.isEmpty()
                    && !stringAttribute(scales[0].get(), "start", started->item->absoluteTime.toUtf8()))
                || !integerAttribute(data.get(), "time_indices", 0))
                return false;
        } else {
            scales[0] = nameOnlyScale(data.get(), "frame", view.frames());
        }
        scales[1] = nameOnlyScale(data.get(), "y", view.height());
        if (axis.wavelength) {
            scales[2] = openDataset(data.get(), "wavelength", h5->ids.f64, axis.wavelength->data(),
                                    axis.wavelength->size(), false, "nm");
            if (!scales[2].valid() || !axisAttributes(scales[2].get(), "wavelength", "wavelength")
                || !integerAttribute(data.get(), "wavelength_indices", 2))
                return false;
        } else {
            scales[2] = nameOnlyScale(data.get(), "x", view.width());
        }
        if (!scales[0].valid() || !scales[1].valid() || !scales[2].valid())
            return false;
        if (!writeValues(data.get(), view, scales, axis.ramanShift.has_value()))
            return false;
        if (axis.ramanShift) {
            // Another axis of the columns: netCDF-4 gives a dimension one
            // scale, so it is a coordinate along the wavelength's, which
            // the values' @coordinates names.
            Id raman = openDataset(data.get(), "raman_shift", h5->ids.f64, axis.ramanShift->data(),
                                   axis.ramanShift->size(), false, "1/cm");
            if (!raman.valid() || !stringAttribute(raman.get(), "long_name", "Raman shift")
                || !ok(h5->attachScale(raman.get(), scales[2].get(), 0)) || !(raman.close() || ok(-1))
                || !integerAttribute(data.get(), "raman_shift_indices", 2))
                return false;
        }
        if (started)
            frameTimes.push_back(std::move(scales[0]));
        for (Id &scale : scales) {
            if (!scale.close())
                return ok(-1);
        }
        return data.close() || ok(-1);
    }

    bool writeValues(hid_t data, const RegionView &view, const std::array<Id, 3> &scales, bool ramanShift)
    {
        const hsize_t dims[3] = {view.frames(), view.height(), view.width()};
        Id space(h5->createSpace(3, dims, nullptr), h5->closeSpace);
        Id dcpl(h5->createList(h5->ids.datasetCreate), h5->closeList);
        if (!ok(space.get()) || !ok(dcpl.get()) || !ok(h5->setTrackTimes(dcpl.get(), false)))
            return false;
        // The library cannot chunk a dataset without values.
        const bool empty = view.valueCount() == 0;
        const std::array<quint64, 3> shape = chunkShapeFor(view, compress);
        if (!empty) {
            const hsize_t chunk[3] = {shape[0], shape[1], shape[2]};
            if (!ok(h5->setChunk(dcpl.get(), 3, chunk)) || !ok(h5->setFillTime(dcpl.get(), H5D_FILL_TIME_NEVER)))
                return false;
            if (compress && (!ok(h5->setShuffle(dcpl.get())) || !ok(h5->setDeflate(dcpl.get(), 1))))
                return false;
        }
        Id set(h5->createDataset(data, "data", fileType(view.type()), space.get(), H5P_DEFAULT, dcpl.get(),
                                 H5P_DEFAULT),
               h5->closeDataset);
        if (!ok(set.get()))
            return false;
        if (!stringAttribute(set.get(), "interpretation", view.height() > 1 ? "image" : "spectrum"))
            return false;
        // Metadata only, before the values: the dataset's header is whole
        // before its chunks follow it.
        for (unsigned d = 0; d < scales.size(); ++d) {
            if (!ok(h5->attachScale(set.get(), scales[d].get(), d)))
                return false;
        }
        if (ramanShift && !stringAttribute(set.get(), "coordinates", "raman_shift"))
            return false;
        if (!empty && !(compress ? writeDeflated(set.get(), view, shape) : writePlain(set.get(), view, shape)))
            return false;
        return set.close() || ok(-1);
    }

    // Chunk c of a region, in frame order, then row and column order.
    struct ChunkPlace {
        quint64 frame, row, column;
    };

    static ChunkPlace placeOf(const RegionView &view, const std::array<quint64, 3> &shape, quint64 c)
    {
        const quint64 across = (quint64(view.width()) + shape[2] - 1) / shape[2];
        const quint64 down = (quint64(view.height()) + shape[1] - 1) / shape[1];
        const quint64 band = c % (across * down);
        return {c / (across * down) * shape[0], band / across * shape[1], band % across * shape[2]};
    }

    static quint64 chunkCount(const RegionView &view, const std::array<quint64, 3> &shape)
    {
        const quint64 across = (quint64(view.width()) + shape[2] - 1) / shape[2];
        const quint64 down = (quint64(view.height()) + shape[1] - 1) / shape[1];
        return (quint64(view.frames()) + shape[0] - 1) / shape[0] * across * down;
    }

    // Fills out with chunk c's values as the file holds them; what lies
    // past the frame's edge, in a chunk at its edge, is zeros.
    static Status readChunk(const RegionView &view, const std::array<quint64, 3> &shape, quint64 c,
                         unsigned char *out)
    {
        const ChunkPlace at = placeOf(view, shape, c);
        const std::size_t width = std::size_t(view.bytesPerValue());
        const quint64 chunkValues = shape[0] * shape[1] * shape[2];
        // A chunk is whole frames, whole rows, or part of one row.
        const quint64 frames = std::min<quint64>(shape[0], view.frames() - at.frame);
        const quint64 rows = std::min<quint64>(shape[1], view.height() - at.row);
        const quint64 columns = std::min<quint64>(shape[2], view.width() - at.column);
        const quint64 held = shape[0] > 1                 ? frames * view.size()
                             : shape[2] == view.width() ? rows * view.width()
                                                        : columns;
        const quint64 first = at.frame * view.size() + at.row * view.width() + at.column;
        // Frames that lie one after the other in the file, with nothing
        // between them, are one read: frame by frame, the reads of frames
        // of a short spectrum cost more than their bytes.
        const bool span = shape[0] > 1 && frames > 1 && view.spanStride() == quint64(view.size()) * width
                          && view.adjacentFrames(at.frame, frames) == frames;
        if (Status s = span ? view.readFrameSpan(at.frame, frames, out) : view.readRaw(first, std::size_t(held), out);
            !s.ok())
            return s;
        std::memset(out + held * width, 0, std::size_t(chunkValues - held) * width);
        return {};
    }

    // `skipped`: the filters that the chunk's bytes did not go through,
    // a bit each in the order of the dataset's pipeline.
    bool writeChunk(hid_t set, const RegionView &view, const std::array<quint64, 3> &shape, quint64 c,
                    const void *bytes, std::size_t size, uint32_t skipped = 0)
    {
        const ChunkPlace at = placeOf(view, shape, c);
        const hsize_t offset[3] = {at.frame, at.row, at.column};
        return ok(h5->writeChunk(set, H5P_DEFAULT, skipped, offset, size, bytes));
    }

    // Stores chunks [first, first + count) from the slots a pipeline hands
    // back. The slots stay the writer's until it returns: what the library
    // stores of them is written together before.
    bool storeChunks(hid_t set, const RegionView &view, const std::array<quint64, 3> &shape, quint64 first,
                     const iovec *pieces, std::size_t count)
    {
        const BatchHeld held(target.get(), pieces, count);
        bool stored = true;
        for (std::size_t k = 0; k < count && stored; ++k)
            stored = writeChunk(set, view, shape, first + k, pieces[k].iov_base, pieces[k].iov_len);
        return ok(flushPending(target.get()) ? 0 : -1) && stored;
    }

    bool writePlain(hid_t set, const RegionView &view, const std::array<quint64, 3> &shape)
    {
        const std::size_t chunkBytes = std::size_t(shape[0] * shape[1] * shape[2]) * std::size_t(view.bytesPerValue());
        const quint64 chunks = chunkCount(view, shape);
        // Chunks this large start on a page of their own, one after the
        // other; smaller ones may fill gaps the structure left.
        if (chunkBytes >= kAlignFrom)
            target->reserve = chunks * chunkBytes;
        // Chunks are read on worker threads, straight into the slots they
        // are stored from, while the library stores the chunks before; as
        // many as kPlainPipelineMemory holds. Larger chunks, and files of
        // fewer bytes than kPlainPipelineFrom, are read and stored in turn.
        const quint64 perWorker = ChunkPipeline::kSlotsPerWorker * quint64(chunkBytes);
        if (chunks > 1 && perWorker <= kPlainPipelineMemory && chunks * chunkBytes >= kPlainPipelineFrom) {
            const unsigned workers =
                unsigned(std::clamp<quint64>(kPlainPipelineMemory / perWorker, 1, kPlainWorkers));
            FirstFailure readError;
            ChunkPipeline pipeline(chunkBytes, chunks, workers);
            const auto read = [&](quint64 c, char *out, unsigned) -> char * {
                if (!readError.keep(readChunk(view, shape, c, reinterpret_cast<unsigned char *>(out))))
                    return nullptr;
                return out + chunkBytes;
            };
            const auto store = [&](quint64 first, const iovec *pieces, std::size_t count) {
                return storeChunks(set, view, shape, first, pieces, count);
            };
            if (pipeline.run(chunks, read, store))
                return true;
            return readError.failed() ? readFailed(readError.status()) : false;
        }
        TableMemory buffer;
        if (!buffer.allocate(chunkBytes, false))
            throw std::bad_alloc();
        for (quint64 c = 0; c < chunks; ++c) {
            if (Status s = readChunk(view, shape, c, buffer.data()); !s.ok())
                return readFailed(std::move(s));
            if (!writeChunk(set, view, shape, c, buffer.data(), chunkBytes))
                return false;
        }
        return true;
    }

    // A worker's space for a band of rows and one tile of it, and its
    // deflate stream, whose state points back at it and so stays put.
    struct ZStreamEnd {
        void operator()(z_stream *z) const
        {
            deflateEnd(z);
            delete z;
        }
    };
    struct Scratch {
        TableMemory band;
        TableMemory tile;
        TableMemory shuffled;
        TableMemory trial;  // the first tile of a band deflated the other way
        std::unique_ptr<z_stream, ZStreamEnd> z[std::size(kStrategies)];
    };

    // How the tiles of a region go to the workers: a unit is a band of
    // rows and every tile across it, one tile where a row alone is more
    // than a band, or else as many tiles that follow each other, each a
    // run of values, as a band holds, so that the first tile's trial of
    // both ways of deflating serves several.
    struct Tiling {
        std::array<quint64, 3> shape;
        quint64 across;   // tiles across a frame
        quint64 chunks;
        quint64 perUnit;  // tiles of a unit, but for the last
        quint64 units;
        std::size_t tileBytes;
        std::size_t bandBytes;    // what a band of rows takes; 0: each tile read on its own
        std::size_t headerBytes;  // each tile's stored size and skipped filters

        quint64 tilesIn(quint64 u) const { return std::min(perUnit, chunks - u * perUnit); }
    };

    static Tiling tilingOf(const RegionView &view, const std::array<quint64, 3> &shape)
    {
        Tiling t{};
        const quint64 width = quint64(view.bytesPerValue());
        t.shape = shape;
        t.across = (quint64(view.width()) + shape[2] - 1) / shape[2];
        t.chunks = chunkCount(view, shape);
        t.tileBytes = std::size_t(shape[0] * shape[1] * shape[2] * width);
        const bool band = t.across > 1 && quint64(view.width()) * width <= kH5BandBytes;
        t.perUnit = band ? t.across : t.across > 1 ? 1 : std::max<quint64>(1, kH5BandBytes / t.tileBytes);
        t.units = (t.chunks + t.perUnit - 1) / t.perUnit;
        t.bandBytes = band ? std::size_t(shape[1] * view.width() * width) : 0;
        t.headerBytes = std::size_t(t.perUnit) * 2 * sizeof(uint32_t);
        return t;
    }

    // Reads the band of rows that unit u spans.
    static Status readBand(const RegionView &view, const Tiling &t, quint64 u, Scratch &s)
    {
        const ChunkPlace at = placeOf(view, t.shape, u * t.perUnit);
        const quint64 rows = std::min<quint64>(t.shape[1], view.height() - at.row);
        return view.readRaw(at.frame * view.size() + at.row * view.width(), std::size_t(rows * view.width()),
                            s.band.data());
    }

    // Reads chunk c, whole frames, whole rows or part of one row, into the
    // tile; past its values it is zeros.
    static Status readTile(const RegionView &view, const Tiling &t, quint64 c, Scratch &s)
    {
        const ChunkPlace at = placeOf(view, t.shape, c);
        const quint64 frames = std::min<quint64>(t.shape[0], view.frames() - at.frame);
        const quint64 rows = std::min<quint64>(t.shape[1], view.height() - at.row);
        const quint64 first = at.frame * view.size() + at.row * view.width() + at.column;
        const quint64 held = t.shape[0] > 1                 ? frames * view.size()
                             : t.shape[2] == view.width() ? rows * view.width()
                                                          : std::min<quint64>(t.shape[2], view.width() - at.column);
        const std::size_t width = std::size_t(view.bytesPerValue());
        if (Status s0 = view.readRaw(first, std::size_t(held), s.tile.data()); !s0.ok())
            return s0;
        std::memset(s.tile.data() + held * width, 0, t.tileBytes - std::size_t(held) * width);
        return {};
    }

    // Copies tile k of the band that unit u read into the tile, zeros past
    // the frame's edge.
    static void cutTile(const RegionView &view, const Tiling &t, quint64 u, quint64 k, Scratch &s)
    {
        const ChunkPlace at = placeOf(view, t.shape, u * t.perUnit + k);
        const std::size_t width = std::size_t(view.bytesPerValue());
        const quint64 rows = std::min<quint64>(t.shape[1], view.height() - at.row);
        const quint64 columns = std::min<quint64>(t.shape[2], view.width() - at.column);
        const std::size_t stride = std::size_t(t.shape[2]) * width;
        const std::size_t length = std::size_t(columns) * width;
        if (rows < t.shape[1] || columns < t.shape[2])
            std::memset(s.tile.data(), 0, t.tileBytes);
        const unsigned char *in = s.band.data() + std::size_t(at.column) * width;
        for (quint64 r = 0; r < rows; ++r)
            std::memcpy(s.tile.data() + std::size_t(r) * stride, in + std::size_t(r * view.width()) * width, length);
    }

    // Deflates `size` bytes into out with stream z, in at most `room`
    // bytes; 0 when they do not fit.
    static std::size_t deflateInto(z_stream *z, const unsigned char *in, std::size_t size, unsigned char *out,
                                   std::size_t room)
    {
        if (deflateReset(z) != Z_OK)
            throw std::bad_alloc();
        z->next_in = const_cast<Bytef *>(in);
        z->avail_in = uInt(size);
        z->next_out = out;
        z->avail_out = uInt(room);
        return deflate(z, Z_FINISH) == Z_STREAM_END ? std::size_t(z->total_out) : 0;
    }

    // Shuffles and deflates the tile into out, as HDF5's shuffle and
    // deflate filters would, with the strategy *way, or, with *way unset,
    // the one of those that gives fewer bytes, which *way is set to; where
    // deflate does not make it smaller, as for noise over the whole range
    // of the type, the tile goes as it is, with both filters marked
    // skipped, as the library itself keeps a chunk that an optional filter
    // could not shrink. Returns the bytes stored.
    static std::size_t packTile(const RegionView &view, const Tiling &t, Scratch &s, unsigned char *out,
                                std::optional<std::size_t> *way, uint32_t *skipped)
    {
        const std::size_t width = std::size_t(view.bytesPerValue());
        const std::size_t values = t.tileBytes / width;
        const unsigned char *plain = s.tile.data();
        // As the filter does, values of one byte, and a chunk of one
        // value, are left as they are.
        if (width > 1 && values > 1) {
            shuffleBytes(plain, values, width, s.shuffled.data());
            plain = s.shuffled.data();
        }
        const std::size_t room = t.tileBytes - 1;
        std::size_t size = deflateInto(s.z[way->value_or(0)].get(), plain, t.tileBytes, out, room);
        if (!way->has_value()) {
            *way = 0;
            const std::size_t other = deflateInto(s.z[1].get(), plain, t.tileBytes, s.trial.data(),
                                                  size ? size - 1 : room);
            if (other) {
                std::memcpy(out, s.trial.data(), other);
                size = other;
                *way = 1;
            }
        }
        if (size) {
            *skipped = 0;
            return size;
        }
        std::memcpy(out, s.tile.data(), t.tileBytes);
        *skipped = 0x3u;
        return t.tileBytes;
    }

    // A unit's slot: the stored size and skipped filters of each of its
    // tiles, then the tiles' bytes one after another.
    char *packUnit(const RegionView &view, const Tiling &t, quint64 u, Scratch &s, char *out,
                   FirstFailure &readError) const
    {
        if (t.bandBytes && !readError.keep(readBand(view, t, u, s)))
            return nullptr;
        auto *bytes = reinterpret_cast<unsigned char *>(out) + t.headerBytes;
        std::optional<std::size_t> way;
        for (quint64 k = 0; k < t.tilesIn(u); ++k) {
            if (t.bandBytes) {
                cutTile(view, t, u, k, s);
            } else if (!readError.keep(readTile(view, t, u * t.perUnit + k, s))) {
                return nullptr;
            }
            uint32_t skipped = 0;
            const uint32_t size = uint32_t(packTile(view, t, s, bytes, &way, &skipped));
            const uint32_t entry[2] = {size, skipped};
            std::memcpy(out + k * sizeof entry, entry, sizeof entry);
            bytes += size;
        }
        return reinterpret_cast<char *>(bytes);
    }

    bool storeUnits(hid_t set, const RegionView &view, const Tiling &t, quint64 first, const iovec *pieces,
                    std::size_t count)
    {
        const BatchHeld held(target.get(), pieces, count);
        bool stored = true;
        for (std::size_t i = 0; i < count && stored; ++i) {
            const char *slot = static_cast<const char *>(pieces[i].iov_base);
            const char *bytes = slot + t.headerBytes;
            for (quint64 k = 0; k < t.tilesIn(first + i) && stored; ++k) {
                uint32_t entry[2];
                std::memcpy(entry, slot + k * sizeof entry, sizeof entry);
                stored = writeChunk(set, view, t.shape, (first + i) * t.perUnit + k, bytes, entry[0], entry[1]);
                bytes += entry[0];
            }
        }
        return ok(flushPending(target.get()) ? 0 : -1) && stored;
    }

    bool writeDeflated(hid_t set, const RegionView &view, const std::array<quint64, 3> &shape)
    {
        const Tiling t = tilingOf(view, shape);
        // A tile is stored at most as large as it is.
        const std::size_t slotBytes = t.headerBytes + std::size_t(t.perUnit) * t.tileBytes;
        const quint64 perWorker = ChunkPipeline::kSlotsPerWorker * quint64(slotBytes) + t.bandBytes
                                  + 3 * quint64(t.tileBytes) + std::size(kStrategies) * kDeflateState;
        const unsigned workers =
            unsigned(std::clamp<quint64>(kCompressMemory / perWorker, 1, ChunkPipeline::costlyWorkers()));
        FirstFailure readError;
        ScratchPipeline<Scratch> pipeline(slotBytes, t.units, workers, [&] {
            Scratch s;
            for (std::size_t w = 0; w < std::size(kStrategies); ++w) {
                s.z[w].reset(new z_stream{});
                if (deflateInit2(s.z[w].get(), 1, Z_DEFLATED, 15, 8, kStrategies[w]) != Z_OK) {
                    delete s.z[w].release();
                    throw std::bad_alloc();
                }
            }
            if ((t.bandBytes && !s.band.allocate(t.bandBytes, false)) || !s.tile.allocate(t.tileBytes, false)
                || !s.shuffled.allocate(t.tileBytes, false) || !s.trial.allocate(t.tileBytes, false))
                throw std::bad_alloc();
            return s;
        });
        const auto pack = [&](quint64 u, char *out, unsigned worker) -> char * {
            return packUnit(view, t, u, pipeline.scratch(worker), out, readError);
        };
        const auto store = [&](quint64 first, const iovec *pieces, std::size_t count) {
            return storeUnits(set, view, t, first, pieces, count);
        };
        if (pipeline.run(t.units, pack, store))
            return true;
        if (readError.failed())
            return readFailed(readError.status());
        return false;
    }

    // ---- What the file says beyond the values.

    // The field of the frames' exposure starts, or null.
    const FrameField *exposureStart() const
    {
        for (const FrameField &f : fields) {
            if (f.item->field == MetaField::ExposureStarted)
                return &f;
        }
        return nullptr;
    }

    bool writeFrames(hid_t entry)
    {
        if (views.empty())
            return true;
        Id frames = group(entry, "frames", "NXcollection");
        if (!frames.valid())
            return false;
        const RegionView &view = views.front();
        const quint64 count = view.frames();

        // Each field's dataset, written a block of frames at a time.
        const hsize_t dims = count;
        Id space(h5->createSpace(1, &dims, nullptr), h5->closeSpace);
        if (!ok(space.get()))
            return false;
        std::vector<Id> sets;
        std::vector<hid_t> types;
        Id packing = listCreation(count);
        if (compress && count >= kLeastPackedList && !packing.valid())
            return false;
        const hid_t creation = packing.valid() ? packing.get() : untimedDatasets.get();
        const auto add = [&](const char *setName, hid_t type, const char *units) {
            Id set(h5->createDataset(frames.get(), setName, type, space.get(), H5P_DEFAULT, creation, H5P_DEFAULT),
                   h5->closeDataset);
            if (!ok(set.get()) || (units && !stringAttribute(set.get(), "units", units)))
                return false;
            sets.push_back(std::move(set));
            types.push_back(type);
            return true;
        };
        if (!add("frame_number", h5->ids.i64, nullptr))
            return false;
        for (const FrameField &f : fields) {
            const bool isDouble = f.seconds || f.item->type == MetaType::Double;
            if (!add(f.name, isDouble ? h5->ids.f64 : h5->ids.i64, f.units))
                return false;
            if (f.seconds && !f.item->absoluteTime.isEmpty()
                && !stringAttribute(sets.back().get(), "start", f.item->absoluteTime.toUtf8()))
                return false;
        }

        const quint64 block = compress ? kFieldBlock : kPlainFieldBlock;
        // Every value of a block is set before the block is written.
        std::vector<std::unique_ptr<quint64[]>> blocks;
        for (std::size_t s = 0; s < sets.size(); ++s)
            blocks.emplace_back(new quint64[std::size_t(std::min(count, block))]);
        std::optional<FrameMetaCursor> metadata;
        if (!fields.empty())
            metadata.emplace(view, content.frameMeta->size);
        for (quint64 first = 0; first < count; first += block) {
            const std::size_t n = std::size_t(std::min(block, count - first));
            // Frames that follow each other in the file have numbers that
            // do: a run at a time, rather than a look-up of each frame's.
            for (std::size_t k = 0; k < n;) {
                const std::size_t run = std::size_t(view.adjacentFrames(first + k, n - k));
                const quint64 number = view.frameNumber(first + k);
                for (std::size_t j = 0; j < run; ++j)
                    blocks[0][k + j] = number + j;
                k += run;
            }
            for (std::size_t k = 0; k < n && !fields.empty(); ++k) {
                const unsigned char *p = nullptr;
                if (Status s = metadata->at(first + k, &p); !s.ok())
                    return readFailed(std::move(s));
                for (std::size_t f = 0; f < fields.size(); ++f)
                    blocks[f + 1][k] = fieldValue(fields[f], p ? p + fields[f].at : nullptr);
            }
            const hsize_t start = first;
            const hsize_t size = n;
            Id memory(h5->createSpace(1, &size, nullptr), h5->closeSpace);
            if (!ok(memory.get()) || !ok(h5->selectHyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &size, nullptr)))
                return false;
            for (std::size_t s = 0; s < sets.size(); ++s) {
                if (!ok(h5->write(sets[s].get(), types[s], memory.get(), space.get(), H5P_DEFAULT, blocks[s].get())))
                    return false;
            }
            // Each region's time axis: the exposure starts again.
            for (const Id &times : frameTimes) {
                const quint64 *started = blocks[std::size_t(exposureStart() - fields.data()) + 1].get();
                if (!ok(h5->write(times.get(), h5->ids.f64, memory.get(), space.get(), H5P_DEFAULT, started)))
                    return false;
            }
        }
        for (Id &set : sets) {
            if (!set.close())
                return ok(-1);
        }
        for (Id &times : frameTimes) {
            if (!times.close())
                return ok(-1);
        }
        return frames.close() || ok(-1);
    }

    // The field's value as the 64 bits of its dataset's type: seconds as a
    // double, the others as stored. Without the frame's metadata, not a
    // number, or 0 for an integer.
    static quint64 fieldValue(const FrameField &f, const unsigned char *p)
    {
        const bool isDouble = f.seconds || f.item->type == MetaType::Double;
        double d = std::numeric_limits<double>::quiet_NaN();
        if (!p)
            return isDouble ? std::bit_cast<quint64>(d) : 0;
        if (!f.seconds)
            return qFromLittleEndian<quint64>(p);
        const double ticks = f.item->type == MetaType::Int64 ? double(qFromLittleEndian<qint64>(p))
                                                             : qFromLittleEndian<double>(p);
        d = ticks / f.item->resolution;
        return std::bit_cast<quint64>(d);
    }

    bool writePlace(hid_t parent, const SensorPlace &place)
    {
        const std::pair<const char *, const std::optional<quint64> *> fields[] = {
            {"x_offset", &place.x},
            {"y_offset", &place.y},
            {"x_binning", &place.xBinning},
            {"y_binning", &place.yBinning},
        };
        for (const auto &[fieldName, value] : fields) {
            if (*value && !integerDataset(parent, fieldName, qint64(**value)))
                return false;
        }
        return true;
    }

    bool writeDetector(hid_t entry)
    {
        Id instrument = group(entry, "instrument", "NXinstrument");
        if (!instrument.valid())
            return false;
        Id detector = group(instrument.get(), "detector", "NXdetector");
        if (!detector.valid())
            return false;
        if (!content.cameraModel.isEmpty() && !stringDataset(detector.get(), "description", content.cameraModel.toUtf8()))
            return false;
        if (!content.serialNumber.isEmpty()
            && !stringDataset(detector.get(), "serial_number", content.serialNumber.toUtf8()))
            return false;
        if (content.temperature && !doubleDataset(detector.get(), "temperature", *content.temperature, "degC"))
            return false;
        if (content.exposure && !doubleDataset(detector.get(), "count_time", *content.exposure, "s"))
            return false;
        if (views.size() == 1)
            return writePlace(detector.get(), views.front().facts().place);
        for (const RegionView &view : views) {
            const QByteArray moduleName = "region_" + QByteArray::number(qulonglong(view.region() + 1));
            Id module = group(detector.get(), moduleName.constData(), "NXdetector_module");
            if (!module.valid() || !writePlace(module.get(), view.facts().place))
                return false;
        }
        return true;
    }

    bool writeKept(hid_t entry)
    {
        Id spe = group(entry, "spe", "NXcollection");
        if (!spe.valid())
            return false;
        Id header = openDataset(spe.get(), "header", h5->ids.u8, content.header.constData(),
                                hsize_t(content.header.size()), false, nullptr, true);
        if (!header.valid() || !(header.close() || ok(-1)))
            return false;
        if (content.footer.isEmpty())
            return true;
        if (isUtf8Text(content.footer))
            return stringDataset(spe.get(), "footer", content.footer);
        // A string would end at its first NUL, and a reader would take any
        // other bytes for UTF-8: a footer in UTF-16, say, is kept as the
        // header is, byte for byte.
        if (!dataset(spe.get(), "footer", h5->ids.u8, content.footer.constData(), hsize_t(content.footer.size()),
                     false, nullptr))
            return false;
        session.warnOnceCommitted(QStringLiteral("Warning: %1 keeps the footer in /entry/spe/footer as its %2 "
                                                 "bytes, uint8 like the header: they are not UTF-8 text")
                                      .arg(name)
                                      .arg(content.footer.size()));
        return true;
    }

    static bool isUtf8Text(const QByteArray &bytes)
    {
        return !bytes.contains('\0') && QByteArrayView(bytes).isValidUtf8();
    }

    // ---- Failures.

    // Whether the library's call succeeded; the first failure is kept.
    bool ok(qint64 result)
    {
        if (result >= 0 && !target->writeFailed)
            return true;
        if (failed.ok()) {
            if (target->writeFailed) {
                failed = session.writeFailure();
            } else {
                const QString reason = libraryReason();
                failed = Status::cannot("write", name,
                                        QStringLiteral("the HDF5 library failed: %1")
                                            .arg(reason.isEmpty() ? QStringLiteral("for no reason it gives") : reason));
            }
        }
        return false;
    }

    bool readFailed(Status read)
    {
        if (failed.ok())
            failed = std::move(read);
        return false;
    }

    QString libraryReason()
    {
        QString reason;
        h5->walkErrors(H5E_DEFAULT, H5E_WALK_UPWARD, firstError, &reason);
        h5->clearErrors(H5E_DEFAULT);
        return reason;
    }

    Status failure()
    {
        ok(-1);
        return failed;
    }

    const Hdf5Library *h5;
    const H5Content &content;
    const std::vector<RegionView> &views;
    const bool compress;
    OutputSession &session;
    const QString name;
    std::shared_ptr<DriverTarget> target = std::make_shared<DriverTarget>();
    // The fields of the frames' metadata; none without it.
    const std::vector<FrameField> fields;
    // Each region's time axis, open until the frames' fields fill it.
    std::vector<Id> frameTimes;
    Id untimedGroups;
    Id untimedDatasets;
    Id smallWrites;
    Id file;
    Status failed;
};

// Bytes of the chunks of a region's values, as stored uncompressed.
quint64 chunkedBytes(const RegionView &view, const std::array<quint64, 3> &shape)
{
    const quint64 across = (quint64(view.width()) + shape[2] - 1) / shape[2];
    const quint64 down = (quint64(view.height()) + shape[1] - 1) / shape[1];
    const quint64 blocks = (quint64(view.frames()) + shape[0] - 1) / shape[0];
    return blocks * across * down * shape[0] * shape[1] * shape[2] * quint64(view.bytesPerValue());
}

// Bytes that the index of a region's chunks takes at the least. The
// library's default index is a version 1 B-tree, whose leaves hold for
// each chunk a key (its stored size, its filter mask, and an offset of 8
// bytes for each of the three dimensions and the value's) and its
// address: 48 bytes a chunk. (Measured: 56 for chunks of one value.)
quint64 chunkIndexBytes(const RegionView &view, const std::array<quint64, 3> &shape)
{
    constexpr quint64 kChunkEntry = 4 + 4 + 8 * (3 + 1) + 8;
    const quint64 across = (quint64(view.width()) + shape[2] - 1) / shape[2];
    const quint64 down = (quint64(view.height()) + shape[1] - 1) / shape[1];
    const quint64 blocks = (quint64(view.frames()) + shape[0] - 1) / shape[0];
    return view.valueCount() > 0 ? blocks * across * down * kChunkEntry : 0;
}

// How many of `total` frames or rows a chunk takes, at most `most` and at
// least half as many: the count whose last chunk reaches least past the
// end, the largest of those. The chunk there is stored whole, and the part
// past the end is bytes of the file that hold nothing.
quint64 evenCount(quint64 total, quint64 most)
{
    most = std::clamp<quint64>(most, 1, std::max<quint64>(1, total));
    const auto past = [total](quint64 k) { return (total + k - 1) / k * k - total; };
    quint64 best = most;
    for (quint64 k = most - 1; k >= (most + 1) / 2 && k > 0 && past(best) > 0; --k) {
        if (past(k) < past(best))
            best = k;
    }
    return best;
}

}  // namespace

std::array<quint64, 3> chunkShapeFor(const RegionView &view, bool compress)
{
    const quint64 width = std::max<quint64>(1, view.width());
    const quint64 height = std::max<quint64>(1, view.height());
    const quint64 valueBytes = quint64(view.bytesPerValue());
    const quint64 rowBytes = width * valueBytes;
    if (!compress) {
        if (rowBytes * height <= kH5PlainChunkBytes)
            return {evenCount(view.frames(), kH5PlainChunkBytes / (rowBytes * height)), height, width};
        if (rowBytes <= kH5PlainChunkBytes)
            return {1, evenCount(height, kH5PlainChunkBytes / rowBytes), width};
        return {1, 1, std::max<quint64>(1, kH5PlainChunkBytes / valueBytes)};
    }
    if (rowBytes > kH5BandBytes)
        return {1, 1, evenCount(width, kH5TileBytes / valueBytes)};
    const quint64 bandRows = std::min(height, kH5BandBytes / rowBytes);
    const quint64 leastColumns = (kH5LeastTileBytes + bandRows * valueBytes - 1) / (bandRows * valueBytes);
    const quint64 columns = evenCount(width, std::max(kTileColumns, leastColumns));
    const quint64 rows = evenCount(height, std::min(bandRows, kH5TileBytes / (columns * valueBytes)));
    if (rows < height || columns < width)
        return {1, rows, columns};
    return {evenCount(view.frames(), kH5TileBytes / (rowBytes * height)), height, width};
}

quint64 h5MemoryBound()
{
    // The calling thread deflates too, in a space of its own.
    const quint64 compressed =
        kCompressMemory + kH5BandBytes + 3 * kH5TileBytes + std::size(kStrategies) * kDeflateState;
    return std::max({kH5PlainChunkBytes, kPlainPipelineMemory, compressed}) + kLibraryMemory;
}

Status writeH5File(const H5Content &content, const std::vector<RegionView> &views, bool compress,
                   OutputSession &session)
{
    const QString name = session.nameFor(QStringLiteral(".h5"));
    // What the file holds at the least: its values (unless compressed)
    // and their chunks' index, what it keeps of the input, its axes and
    // its frames' fields.
    quint64 least = kLeastStructure + quint64(content.header.size()) + quint64(content.footer.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        const RegionView &view = views[i];
        if (!imageStackOf(view).representable())
            return refuseUnrepresentable(view, name);
        if (!compress && view.valueCount() > 0)
            least += chunkedBytes(view, chunkShapeFor(view, false));
        least += chunkIndexBytes(view, chunkShapeFor(view, compress));
        if (i < content.regions.size()) {
            for (const auto *axis : {&content.regions[i].wavelength, &content.regions[i].ramanShift})
                least += *axis ? 8 * quint64((*axis)->size()) : 0;
        }
    }
    if (!views.empty()) {
        const std::vector<FrameField> fields =
            content.frameMeta ? frameFields(*content.frameMeta) : std::vector<FrameField>();
        // Each region's time axis holds the exposure starts again.
        const bool started = std::any_of(fields.begin(), fields.end(), [](const FrameField &f) {
            return f.item->field == MetaField::ExposureStarted;
        });
        const quint64 frames = views.front().frames();
        // Deflated, no stream takes less than a 1032nd of what it holds.
        const quint64 listBytes = compress && frames >= kLeastPackedList ? 8 * frames / 1032 : 8 * frames;
        least += listBytes * (1 + fields.size() + (started ? views.size() : 0));
    }
    // Loaded here, so that a library that cannot be loaded leaves no
    // output begun.
    const Hdf5Library *h5 = nullptr;
    if (Status s = hdf5Library(name, &h5); !s.ok())
        return s;
    if (Status s = session.checkRoom(name, least, 1); !s.ok())
        return s;
    if (Status s = session.open(name, views.empty() ? OutputSession::kNoRegion : views.front().region()); !s.ok())
        return s;
    for (std::size_t i = 1; i < views.size(); ++i)
        session.countAmong(views[i].region());
    return H5Output(h5, content, views, compress, session, name).write();
}

// What /entry says of the input: its file name, and the start of its
// acquisition in ISO 8601 as the sidecar gives it, in UTC where the file
// tells the zone, else as the file writes it.
void entryFacts(const SpeInput &input, H5Content *content)
{
    // A string that readers take for UTF-8 holds the name's bytes that are
    // not UTF-8 as U+FFFD, as Python's decoding with errors="replace" does.
    content->title = QString::fromUtf8(encodePath(fileNameOf(input.path())));
    const AcquisitionModel &model = input.acquisitionModel();
    content->startTime = model.utcDateTime.isEmpty() ? model.localDateTime : model.utcDateTime;
}

// One NAME.h5 for the input, every region chosen in it.
Status writeH5(const SpeInput &input, const std::vector<RegionView> &regions, const TextStyle &style,
               OutputSession &session)
{
    H5Content content;
    content.header = input.headerBytes();
    content.footer = input.footerText();
    entryFacts(input, &content);
    for (const RegionView &view : regions) {
        H5Content::Region axis;
        QString unused;
        axis.wavelength = input.wavelengths(view.region(), &unused);
        const std::optional<double> laser = input.laserLine(view.region());
        if (axis.wavelength && laser)
            axis.ramanShift = ramanShifts(*axis.wavelength, *laser, &unused);
        content.regions.push_back(std::move(axis));
    }
    const AcquisitionModel &model = input.acquisitionModel();
    content.temperature = model.sensorTemperature;
    content.exposure = model.exposure;
    content.cameraModel = model.cameraModel;
    content.serialNumber = model.serialNumber;
    if (const Footer *footer = input.footer()) {
        QString unused;
        content.frameMeta = frameMetaLayout(*footer, &unused);
    }
    return writeH5File(content, regions, style.compress, session);
}
