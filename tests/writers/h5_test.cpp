// NAME.h5: read back with the HDF5 library itself, its groups, values,
// axes, frame fields and what it keeps of the input, in memory and from
// the program, compressed or not, and its failures.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <hdf5.h>
#include <hdf5_hl.h>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/memoryview.h"
#include "support/process.h"
#include "writers/h5.h"

namespace {

// ---- Reading a file back.

class H5File {
public:
    // Encodes the name as the file system has it and hands it to the byte constructor below. That
    // one is used directly where a name's bytes are not valid text and would not survive a trip
    // through QString.
    explicit H5File(const QString &path) : H5File(QFile::encodeName(path)) {}
    explicit H5File(const QByteArray &path)
    {
        // The library prints its error stack by default whenever a call fails. The tests look for
        // objects that should be missing, so the printing is turned off and failures show only in
        // the return values.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        // A failed open leaves a negative id, which open() reports. Tests assert open() where a
        // missing file should end the test, since the readers below would otherwise only return
        // empty results.
        id = H5Fopen(path.constData(), H5F_ACC_RDONLY, H5P_DEFAULT);
    }
    // The object owns the file id and closes it once. Helpers such as bitsOf therefore take an
    // H5File by reference and not by value.
    ~H5File()
    {
        if (id >= 0)
            H5Fclose(id);
    }
    bool open() const { return id >= 0; }
    // H5Lexists gives 0 for a missing last link but a negative value when a group on the way is
    // missing too. Comparing with > 0 makes both count as absent, so a path below a group that was
    // not written can be asked for.
    bool has(const char *path) const { return H5Lexists(id, path, H5P_DEFAULT) > 0; }
    hid_t get() const { return id; }

    // A string attribute of the object at path; nothing when missing.
    std::optional<std::string> text(const char *path, const char *attr) const
    {
        // Exactly one string is required. An attribute that holds an array of several, as "axes"
        // does, gives nothing here and must be read with texts().
        const std::vector<std::string> all = texts(path, attr);
        if (all.size() != 1)
            return std::nullopt;
        return all[0];
    }

    // Every string of an attribute in its stored order, or an empty list when the attribute is
    // missing or cannot be read. A scalar attribute has one point in its dataspace and so gives a
    // list of one.
    std::vector<std::string> texts(const char *path, const char *attr) const
    {
        std::vector<std::string> out;
        if (H5Aexists_by_name(id, path, attr, H5P_DEFAULT) <= 0)
            return out;
        const hid_t a = H5Aopen_by_name(id, path, attr, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Aget_space(a);
        const hssize_t n = H5Sget_simple_extent_npoints(space);
        const hid_t type = H5Tcopy(H5T_C_S1);
        // With a variable-length memory type the library allocates each string itself and fills
        // `values` with pointers, so no length has to be known beforehand.
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        std::vector<char *> values(static_cast<std::size_t>(n));
        if (H5Aread(a, type, values.data()) >= 0) {
            for (char *v : values)
                out.emplace_back(v);
            // Frees the strings that H5Aread allocated, after they were copied into `out`. It
            // needs the same memory type and dataspace as the read, so it must come before the two
            // are closed, and it runs only when the read filled the pointers.
            H5Dvlen_reclaim(type, space, H5P_DEFAULT, values.data());
        }
        H5Tclose(type);
        H5Sclose(space);
        H5Aclose(a);
        return out;
    }

    // Nothing when the attribute is missing, which lets a test tell an absent index from an index
    // of 0. The library converts the stored integer to 64 bits, whatever its width in the file.
    std::optional<qint64> integerAttribute(const char *path, const char *attr) const
    {
        if (H5Aexists_by_name(id, path, attr, H5P_DEFAULT) <= 0)
            return std::nullopt;
        const hid_t a = H5Aopen_by_name(id, path, attr, H5P_DEFAULT, H5P_DEFAULT);
        qint64 v = 0;
        H5Aread(a, H5T_NATIVE_INT64, &v);
        H5Aclose(a);
        return v;
    }

    // Every value of the dataset, converted to T by the library.
    template <typename T>
    std::vector<T> values(const char *path, hid_t memoryType) const
    {
        // T and memoryType must describe the same in-memory type, since the buffer is sized by T
        // and filled by the library according to memoryType. A missing dataset, one without values
        // and a failed read all give an empty list.
        std::vector<T> out;
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return out;
        const hid_t space = H5Dget_space(set);
        out.resize(std::size_t(H5Sget_simple_extent_npoints(space)));
        // A dataset with a dimension of 0 has no points, and its read is skipped because there is
        // no buffer to read into. A partly filled buffer after a failed read is dropped, so a
        // comparison with expected values cannot match by chance.
        if (!out.empty() && H5Dread(set, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
            out.clear();
        H5Sclose(space);
        H5Dclose(set);
        return out;
    }

    // The library converts from whatever type is stored, so this checks values and not the stored
    // type. Tests that care about the type look at layout() as well, or compare bits with bitsOf.
    std::vector<double> doubles(const char *path) const { return values<double>(path, H5T_NATIVE_DOUBLE); }
    std::vector<qint64> integers(const char *path) const { return values<qint64>(path, H5T_NATIVE_INT64); }

    // For a dataset of a single string: the read stores one pointer into `value`, so a dataset of
    // several strings must not be read this way. A missing dataset and a failed read both give
    // nothing, hence the separate has() checks where absence matters.
    std::optional<std::string> stringValue(const char *path) const
    {
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return std::nullopt;
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        char *value = nullptr;
        std::optional<std::string> out;
        if (H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) >= 0 && value) {
            out = std::string(value);
            // The string was allocated by the HDF5 library and goes back to the library's own
            // allocator, which need not be the one this program links to.
            H5free_memory(value);
        }
        H5Tclose(type);
        H5Dclose(set);
        return out;
    }

    // The dataset's shape, its stored type, its chunk and its filters.
    struct Layout {
        // Slowest dimension first, as HDF5 counts them: for a region's values that is frames,
        // rows, columns. A region 4 wide and 5 high with 3 frames has {3, 5, 4}.
        std::vector<hsize_t> dims;
        H5T_class_t typeClass = H5T_NO_CLASS;
        std::size_t typeSize = 0;
        // Stays at the error value for types other than integers, for which the library defines no
        // sign.
        H5T_sign_t sign = H5T_SGN_ERROR;
        H5T_order_t order = H5T_ORDER_ERROR;
        // Empty unless the dataset is stored in chunks; otherwise it has as many entries as dims.
        std::vector<hsize_t> chunk;
        // In the order in which the filters are applied on writing. The order matters: shuffling
        // helps only when it comes before deflating.
        std::vector<H5Z_filter_t> filters;
    };

    // Returns the defaults when the dataset is missing, so a comparison with a real shape or type
    // fails without a separate check.
    Layout layout(const char *path) const
    {
        Layout l;
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return l;
        const hid_t space = H5Dget_space(set);
        // The rank is asked for first because H5Sget_simple_extent_dims writes one length for each
        // dimension and does not know the buffer's size. A scalar dataset has rank 0 and leaves
        // dims empty.
        l.dims.resize(std::size_t(H5Sget_simple_extent_ndims(space)));
        H5Sget_simple_extent_dims(space, l.dims.data(), nullptr);
        const hid_t type = H5Dget_type(set);
        l.typeClass = H5Tget_class(type);
        l.typeSize = H5Tget_size(type);
        l.order = H5Tget_order(type);
        if (l.typeClass == H5T_INTEGER)
            l.sign = H5Tget_sign(type);
        const hid_t dcpl = H5Dget_create_plist(set);
        // H5Pget_chunk fails on a dataset that is not chunked, so the storage layout is looked at
        // first. A chunk has the rank of its dataset, which gives the buffer's length.
        if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
            l.chunk.resize(l.dims.size());
            H5Pget_chunk(dcpl, int(l.chunk.size()), l.chunk.data());
        }
        for (int f = 0; f < H5Pget_nfilters(dcpl); ++f) {
            unsigned flags = 0;
            std::size_t n = 0;
            // Only the filter's identifier is wanted. The null pointers and zero lengths tell the
            // library to leave out the filter's parameters and name.
            l.filters.push_back(H5Pget_filter2(dcpl, unsigned(f), &flags, &n, nullptr, 0, nullptr, nullptr));
        }
        H5Pclose(dcpl);
        H5Tclose(type);
        H5Sclose(space);
        H5Dclose(set);
        return l;
    }

    // The filter mask of each stored chunk, in the index's order.
    std::vector<unsigned> chunkMasks(const char *path) const
    {
        std::vector<unsigned> masks;
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return masks;
        const hid_t space = H5Dget_space(set);
        hsize_t count = 0;
        H5Dget_num_chunks(set, space, &count);
        for (hsize_t i = 0; i < count; ++i) {
            unsigned mask = 0;
            haddr_t addr = 0;
            hsize_t size = 0;
            // The library writes one coordinate for each dimension into this buffer. Three are
            // enough for a region's values, and the method must not be used on a dataset of higher
            // rank.
            std::vector<hsize_t> offset(3);
            // Bit k of the mask is set when the k-th filter of the pipeline was skipped for that
            // chunk. With shuffle and deflate, 0 means that both were applied and 0x3 that the
            // chunk is stored as it is.
            if (H5Dget_chunk_info(set, space, i, offset.data(), &mask, &addr, &size) >= 0)
                masks.push_back(mask);
        }
        H5Sclose(space);
        H5Dclose(set);
        return masks;
    }

    // The paths of the dimension scales attached to dimension `dim` of the
    // dataset at path.
    std::vector<std::string> scalesOf(const char *path, unsigned dim) const
    {
        std::vector<std::string> out;
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return out;
        // Has no captures, so it converts to the C function pointer that the library calls; the
        // output list travels through the void pointer instead. Returning 0 goes on to the next
        // scale, while another value would end the iteration.
        const auto visit = [](hid_t, unsigned, hid_t scale, void *data) -> herr_t {
            char scalePath[256] = {};
            // Asks for the path of the scale's dataset, which is what the tests compare. The
            // buffer cuts a longer path, but the group names used here are far shorter.
            H5Iget_name(scale, scalePath, sizeof scalePath);
            static_cast<std::vector<std::string> *>(data)->emplace_back(scalePath);
            return 0;
        };
        if (H5DSget_num_scales(set, dim) > 0)
            H5DSiterate_scales(set, dim, nullptr, visit, &out);
        H5Dclose(set);
        return out;
    }

    // The name that the dataset at path has as a dimension scale; nothing
    // when it is none.
    std::optional<std::string> scaleName(const char *path) const
    {
        std::optional<std::string> out;
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        if (set < 0)
            return out;
        // Long enough for the longest name expected: the netCDF-4 text for a dimension without
        // values is 53 characters followed by a number 10 wide, 63 in all.
        char scaleName[128] = {};
        if (H5DSis_scale(set) > 0 && H5DSget_scale_name(set, scaleName, sizeof scaleName) >= 0)
            out = scaleName;
        H5Dclose(set);
        return out;
    }

    // The bytes the file has allocated for the values. A dataset that was created but not written
    // gives 0, and so does a missing one, so the tests also check the name or the shape of the
    // datasets they expect to be empty.
    hsize_t storageSize(const char *path) const
    {
        const hid_t set = H5Dopen2(id, path, H5P_DEFAULT);
        const hsize_t size = set < 0 ? 0 : H5Dget_storage_size(set);
        if (set >= 0)
            H5Dclose(set);
        return size;
    }

private:
    hid_t id = -1;
};

// Every value of a dataset as the 64 bits of its own type: integers
// extended, floats as their bits, so that NaNs and -0 compare exactly.
std::vector<quint64> bitsOf(const H5File &file, const char *path, ValueType type)
{
    std::vector<quint64> out;
    // One generic lambda serves all types by choosing a branch at compile time. Signed values are
    // sign-extended: an int16 of -7 becomes 0xfffffffffffffff9, while the uint16 65529, with the
    // same 16 bits, stays 0xfff9. The overload for a RegionView must extend in the same way, or
    // equal values would compare as different.
    const auto widen = [&](auto values) {
        for (auto v : values) {
            if constexpr (std::is_same_v<decltype(v), float>)
                out.push_back(std::bit_cast<quint32>(v));
            else if constexpr (std::is_same_v<decltype(v), double>)
                out.push_back(std::bit_cast<quint64>(v));
            else
                out.push_back(quint64(qint64(v)));
        }
    };
    // Each type is read with the matching native memory type, so the library changes at most the
    // byte order. Reading floats as doubles instead would compare converted values and not the
    // bits that were stored.
    switch (type) {
    case ValueType::UInt8:
        widen(file.values<quint8>(path, H5T_NATIVE_UINT8));
        break;
    case ValueType::Int16:
        widen(file.values<qint16>(path, H5T_NATIVE_INT16));
        break;
    case ValueType::UInt16:
        widen(file.values<quint16>(path, H5T_NATIVE_UINT16));
        break;
    case ValueType::Int32:
        widen(file.values<qint32>(path, H5T_NATIVE_INT32));
        break;
    case ValueType::UInt32:
        widen(file.values<quint32>(path, H5T_NATIVE_UINT32));
        break;
    case ValueType::Float32:
        widen(file.values<float>(path, H5T_NATIVE_FLOAT));
        break;
    case ValueType::Float64:
        widen(file.values<double>(path, H5T_NATIVE_DOUBLE));
        break;
    }
    return out;
}

// The same of what a MemoryRegion holds.
std::vector<quint64> bitsOf(const RegionView &view)
{
    std::vector<quint64> out;
    // The 8 spare bytes keep the buffer from being empty for a region without values, so
    // raw.data() points at real storage even then.
    std::vector<unsigned char> raw(std::size_t(view.valueCount()) * std::size_t(view.bytesPerValue()) + 8);
    EXPECT_TRUE(view.readRaw(0, std::size_t(view.valueCount()), raw.data()).ok());
    const std::size_t width = std::size_t(view.bytesPerValue());
    for (std::size_t i = 0; i < view.valueCount(); ++i) {
        // The raw bytes are little-endian whatever the host, so each value is assembled from its
        // bytes, which also spares it any need for alignment.
        const unsigned char *p = raw.data() + i * width;
        switch (view.type()) {
        case ValueType::Int16:
            out.push_back(quint64(qint64(qFromLittleEndian<qint16>(p))));
            break;
        case ValueType::Int32:
            out.push_back(quint64(qint64(qFromLittleEndian<qint32>(p))));
            break;
        // Taken as an integer of the same width, so the bits of a NaN or of -0 pass through
        // untouched.
        case ValueType::Float64:
            out.push_back(qFromLittleEndian<quint64>(p));
            break;
        case ValueType::UInt8:
            out.push_back(*p);
            break;
        case ValueType::UInt16:
            out.push_back(qFromLittleEndian<quint16>(p));
            break;
        // The 4-byte types that need no sign extension: UInt32, and Float32 as its bare bits,
        // which is how the other overload widens a float.
        default:
            out.push_back(qFromLittleEndian<quint32>(p));
            break;
        }
    }
    return out;
}

// ---- Writing in memory.

struct Written {
    Status status;
    QString path;  // of NAME.h5
    // Handed to the caller along with the path, since the tests open the written file after
    // writeInMemory has returned. Keep the whole Written alive for as long as its file is read.
    std::unique_ptr<TempDir> dir;
};

// Takes the views by value because it changes the input path of each. A failed write gives its
// status back with nothing committed, and the caller decides whether that was expected.
Written writeInMemory(const H5Content &content, std::vector<RegionView> views, bool compress)
{
    Written w;
    w.dir = std::make_unique<TempDir>();
    // Only a name: the file is not created here. The writer derives the output's name from it and
    // failures quote it, but the values come from memory. Hence a directory listing afterwards
    // shows run1.h5 alone.
    const QString input = w.dir->file(QStringLiteral("run1.spe"));
    // Sets the path but keeps each view's region number and count, since these decide the group
    // names. A view placed as region 1 of 2 must still be written as region_2.
    for (RegionView &v : views)
        v.setPlace(input, v.region(), v.regionCount());
    OutputSession session(input, FileId());
    w.status = writeH5File(content, views, compress, session);
    // Writing and publishing are separate steps. The output takes its place only with commit(),
    // whose own failure replaces the status; after a failed write discard() drops what was written
    // so far.
    if (w.status.ok())
        w.status = session.commit();
    else
        session.discard();
    // Filled in after a failure too, when no such file is expected to exist.
    w.path = w.dir->file(QStringLiteral("run1.h5"));
    return w;
}

// The least a writer needs: a header of zeros of the full 4100 bytes and one entry of facts for
// each view passed along. The entries follow the views and not the input's regions, so a single
// view of a second region still takes one entry.
H5Content plainContent(std::size_t regions = 1)
{
    H5Content c;
    c.header = QByteArray(4100, '\0');
    c.regions.resize(regions);
    return c;
}

// A region whose frames carry metadata bytes of their own.
class RegionWithMeta : public MemoryRegion {
public:
    // The values go to MemoryRegion as usual. `meta` has one byte string for each frame, laid out
    // as the FrameMetaLayout of the test says, and is indexed by the region's own frame numbers
    // from 0.
    RegionWithMeta(ValueType type, quint32 width, quint32 height, quint32 frames, const std::vector<double> &values,
                   std::vector<QByteArray> meta)
        : MemoryRegion(type, width, height, frames, values), meta(std::move(meta))
    {
    }
    Status readFrameMeta(quint64 frame, QByteArray *bytes, const QString &) const override
    {
        *bytes = frame < meta.size() ? meta[std::size_t(frame)] : QByteArray();
        // Success is reported for a frame beyond the list as well, with no bytes, so this override
        // does not itself bring about a read failure.
        return {};
    }

private:
    std::vector<QByteArray> meta;
};

// The 8 bytes of a 64-bit integer as a file holds them, the same on a host of either byte order.
// Frame metadata is put together by joining such pieces.
QByteArray le64(qint64 v)
{
    const qint64 le = qToLittleEndian(v);
    return QByteArray(reinterpret_cast<const char *>(&le), 8);
}

// Goes through the integer of the same bits, so that the double's bytes are put in little-endian
// order too.
QByteArray leDouble(double v)
{
    return le64(std::bit_cast<qint64>(v));
}

// Whole numbers scattered over the range, the same on every run. The factor modulo 1000 gives
// steps from 0 to 999: for 0 to 255, i = 0 gives 0 and i = 1 has step 761, so floor(255 * 761 /
// 999) = 194. Step 999 gives the highest value itself. The floor keeps the values exact in the
// integer types.
std::vector<double> spread(std::size_t n, double lowest, double highest)
{
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(std::floor(lowest + (highest - lowest) * double((i * 2654435761u) % 1000) / 999));
    return v;
}

// Writes the same small region in each value type, plain and compressed, and checks both how the
// library describes the dataset and the bits it gives back.
TEST(H5Writer, EveryTypeReadsBackExactlyPlainAndCompressed)
{
    struct Case {
        const char *name;
        ValueType type;
        std::vector<double> values;
        H5T_class_t typeClass;
        std::size_t size;
        H5T_sign_t sign;
    };
    const std::size_t n = 3 * 5 * 4;
    std::vector<double> floats = spread(n, -1e6, 1e6);
    // Values that an ordinary comparison would miss or misjudge: a NaN is unequal to itself, and
    // -0.0 equals 0.0. They are compared as bits below.
    floats[0] = std::numeric_limits<double>::quiet_NaN();
    floats[1] = -std::numeric_limits<double>::infinity();
    floats[2] = -0.0;
    // Below the smallest normal float, about 1.18e-38, so it is held as a subnormal and would turn
    // into 0 wherever these are flushed.
    floats[3] = 1e-40;
    std::vector<double> doubles = floats;
    // The smallest positive double. A detour through float anywhere on the way would make it 0.
    doubles[3] = 4.9e-324;
    const Case cases[] = {
        {"uint8", ValueType::UInt8, spread(n, 0, 255), H5T_INTEGER, 1, H5T_SGN_NONE},
        {"int16", ValueType::Int16, spread(n, -32768, 32767), H5T_INTEGER, 2, H5T_SGN_2},
        {"uint16", ValueType::UInt16, spread(n, 0, 65535), H5T_INTEGER, 2, H5T_SGN_NONE},
        {"int32", ValueType::Int32, spread(n, -2147483648.0, 2147483647.0), H5T_INTEGER, 4, H5T_SGN_2},
        {"uint32", ValueType::UInt32, spread(n, 0, 4294967295.0), H5T_INTEGER, 4, H5T_SGN_NONE},
        {"float32", ValueType::Float32, floats, H5T_FLOAT, 4, H5T_SGN_ERROR},
        {"float64", ValueType::Float64, doubles, H5T_FLOAT, 8, H5T_SGN_ERROR},
    };
    for (const Case &c : cases) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : ", plain"));
            // Width, height and frames in this order, while the dataset's dimensions are the other
            // way round: 4, 5, 3 must come back as {3, 5, 4}.
            const MemoryRegion region(c.type, 4, 5, 3, c.values);
            const Written w = writeInMemory(plainContent(), {region.view()}, compress);
            ASSERT_TRUE(w.status.ok()) << w.status.message();
            const H5File file(w.path);
            ASSERT_TRUE(file.open());
            const H5File::Layout l = file.layout("/entry/data/data");
            EXPECT_EQ(l.dims, (std::vector<hsize_t>{3, 5, 4}));
            EXPECT_EQ(l.typeClass, c.typeClass);
            EXPECT_EQ(l.typeSize, c.size);
            EXPECT_EQ(l.order, H5T_ORDER_LE);
            // Floats have no sign attribute to compare; their entry in the table is only a
            // placeholder.
            if (c.typeClass == H5T_INTEGER)
                EXPECT_EQ(l.sign, c.sign);
            // Every frame in one chunk.
            EXPECT_EQ(l.chunk, (std::vector<hsize_t>{3, 5, 4}));
            const std::vector<H5Z_filter_t> filters =
                compress ? std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE} : std::vector<H5Z_filter_t>();
            EXPECT_EQ(l.filters, filters);
            EXPECT_EQ(bitsOf(file, "/entry/data/data", c.type), bitsOf(region.view()));
        }
    }
}

// Checks the rules that chunkShapeFor keeps, not exact shapes, over regions from a single value a
// frame to the largest frame. Nothing is written here, so the limits may be tuned without touching
// the table as long as the rules hold.
TEST(H5Writer, ChunksAreBoundedAndHoldWholeFramesWhenSmall)
{
    struct Case {
        const char *name;
        quint32 width, height, frames;
        ValueType type;
    };
    const Case cases[] = {
        {"a value a frame", 1, 1, 1000000, ValueType::UInt8},
        {"many short spectra", 64, 1, 65536, ValueType::UInt16},
        {"short float spectra", 64, 1, 65536, ValueType::Float32},
        {"spectra of a camera", 1340, 1, 1000, ValueType::Int16},
        {"fewer frames than fill a chunk", 64, 1, 100, ValueType::UInt16},
        {"frames that do not divide", 300, 200, 11, ValueType::UInt16},
        {"a spectrum as wide as a frame can be", 65535, 1, 10, ValueType::Float64},
        {"rows as wide as a frame can be", 65535, 3, 2, ValueType::Float64},
        {"a camera's frames", 1024, 1024, 32, ValueType::UInt16},
        {"odd sizes", 1001, 333, 3, ValueType::UInt16},
        {"odd sizes of doubles", 1000, 1000, 1, ValueType::Float64},
        {"a narrow tall frame", 16, 65535, 1, ValueType::Int32},
        {"one huge frame", 4096, 4096, 1, ValueType::UInt16},
        {"the largest frame", 65535, 65535, 1, ValueType::Float64},
    };
    for (const Case &c : cases) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : ", plain"));
            // The list of values is left empty because only the shape and type matter. The largest
            // case would otherwise need 65535 x 65535 x 8 bytes, about 34 GB.
            const MemoryRegion region(c.type, c.width, c.height, c.frames, {});
            const std::array<quint64, 3> chunk = chunkShapeFor(region.view(), compress);
            const quint64 valueBytes = traitsOf(c.type).bytes;
            const quint64 frameBytes = quint64(c.width) * c.height * valueBytes;
            const quint64 bytes = chunk[0] * chunk[1] * chunk[2] * valueBytes;
            // The two ways of writing have limits of their own: tiles that are deflated one by
            // one, and larger chunks that are written as they are.
            const quint64 limit = compress ? kH5TileBytes : kH5PlainChunkBytes;
            EXPECT_LE(bytes, limit);
            // A chunk may not reach past the region in a dimension where one chunk covers it all,
            // which would store padding for no use.
            EXPECT_LE(chunk[0], c.frames);
            EXPECT_LE(chunk[1], c.height);
            EXPECT_LE(chunk[2], c.width);
            // The chunks that reach past the region's end hold little else.
            const quint64 blocks = (c.frames + chunk[0] - 1) / chunk[0];
            // Rounded up, since a last row of chunks that is only partly filled is stored whole:
            // 11 rows in chunks of 4 take 3 chunks.
            const quint64 down = (c.height + chunk[1] - 1) / chunk[1];
            const quint64 across = (c.width + chunk[2] - 1) / chunk[2];
            // All chunks together, padding included, may take at most 5/4 of the region's own
            // bytes. Both sides are multiplied out so that integer division does not blur the
            // limit.
            EXPECT_LE(blocks * down * across * bytes * 4, frameBytes * c.frames * 5);
            // Compressed, a frame wider than a tile is tiled even where it
            // would fit; one of a few kilobytes is not.
            const bool whole = chunk[1] == c.height && chunk[2] == c.width;
            if (frameBytes <= (compress ? kH5LeastTileBytes : limit)) {
                // Whole frames, at least half as many as fit.
                EXPECT_TRUE(whole);
                // Frames are grouped to keep the chunk index small. The number may be rounded down
                // from what fits, but to no less than half, and it cannot exceed the frames there
                // are.
                EXPECT_GE(chunk[0] * 2, std::min<quint64>(c.frames, limit / frameBytes));
            } else if (!whole) {
                // A frame that is split does not share its chunks with other frames, so each chunk
                // lies within one frame.
                EXPECT_EQ(chunk[0], 1u);
                // No index of chunks of a few values: a quarter of the
                // limit at the least, or the whole band of a narrow frame.
                EXPECT_GE(bytes * 4, compress ? std::min(kH5LeastTileBytes, frameBytes) : limit);
            }
            // Applies only where one row fits in a band; a wider row has to be read whole anyway.
            // The product uses the frame's width and not the tile's, because a row of tiles needs
            // its rows across the full frame before any of them can be finished.
            if (compress && quint64(c.width) * valueBytes <= kH5BandBytes) {
                // The rows a worker reads at once, across the frame.
                EXPECT_LE(chunk[1] * c.width * valueBytes, kH5BandBytes);
            }
        }
    }
}

TEST(H5Writer, TilesReadBackWholeWithTheirEdges)
{
    // 1003 x 333 uint16 is more than a tile: tiles of about 128 columns,
    // whose last ones reach past the frame's right and bottom edges; as
    // noise over the whole range of the type, which deflate cannot make
    // smaller, and as a smooth image, which it can.
    std::mt19937 random(5);
    // The generator's sequence is fixed by the C++ standard for a given seed, so the same tiles
    // are incompressible on every run.
    std::vector<double> noise;
    for (int i = 0; i < 2 * 1003 * 333; ++i)
        noise.push_back(double(random() % 65536));
    // Neighbouring values differ little and all lie between 600 and 770, so the high bytes are
    // nearly constant and shuffling brings them together for deflate. The frame number enters the
    // pattern so that two swapped frames would show.
    std::vector<double> smooth;
    for (int f = 0; f < 2; ++f) {
        for (int y = 0; y < 333; ++y) {
            for (int x = 0; x < 1003; ++x)
                smooth.push_back(600 + (x + y) / 8 + ((x * 7 + y * 13 + f) % 5));
        }
    }
    const std::pair<const char *, const std::vector<double> *> inputs[] = {{"noise", &noise}, {"smooth", &smooth}};
    for (const auto &[label, values] : inputs) {
        SCOPED_TRACE(label);
        const MemoryRegion region(ValueType::UInt16, 1003, 333, 2, *values);
        const Written w = writeInMemory(plainContent(), {region.view()}, true);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        const H5File::Layout l = file.layout("/entry/data/data");
        const std::array<quint64, 3> shape = chunkShapeFor(region.view(), true);
        // Ties the file to chunkShapeFor: what that function says is what the dataset must have
        // been created with, so the rules checked on it alone hold for written files.
        EXPECT_EQ(l.chunk, (std::vector<hsize_t>{shape[0], shape[1], shape[2]}));
        // These three guard the test itself. If the tile size were changed so that the frame was
        // not split, or was divided evenly, no tile would reach past an edge and the rest would
        // prove nothing.
        EXPECT_LT(shape[2], 1003u);
        EXPECT_NE(1003 % shape[2], 0u);
        EXPECT_NE(333 % shape[1], 0u);
        EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), bitsOf(region.view()));
        // Noise is kept as it is, both filters marked skipped, but in the
        // tiles at the edges, whose zeros past the edge deflate; the smooth
        // image is shuffled and deflated throughout.
        const std::vector<unsigned> masks = file.chunkMasks("/entry/data/data");
        // Every tile of both frames must be stored, the partial ones included. With tiles of 128
        // columns, say, the 1003 columns take 8 across, of which the last holds 107.
        ASSERT_EQ(masks.size(), 2 * ((333 + shape[1] - 1) / shape[1]) * ((1003 + shape[2] - 1) / shape[2]));
        const auto skipped = std::count(masks.begin(), masks.end(), 0x3u);
        const auto filtered = std::count(masks.begin(), masks.end(), 0u);
        // No tile may have just one of its filters skipped: it is either shuffled and deflated or
        // kept entirely as it was.
        EXPECT_EQ(skipped + filtered, std::ptrdiff_t(masks.size()));
        // Rounded down, so only tiles that lie wholly inside the frame are counted. The noise must
        // leave at least these unfiltered, while a tile at an edge may go either way, depending on
        // how much of it is padding.
        const auto inner = std::ptrdiff_t(2 * (333 / shape[1]) * (1003 / shape[2]));
        if (values == &noise)
            EXPECT_GE(skipped, std::max<std::ptrdiff_t>(1, inner));
        else
            EXPECT_EQ(skipped, 0);
    }
}

TEST(H5Writer, LargeFramesInBandsReadBackWhole)
{
    // 700 x 800 uint16 is 1.07 MiB: two bands of 400 rows uncompressed.
    std::vector<double> values = spread(2 * 700 * 800, 0, 65535);
    // The frame is too large for one plain chunk, so a second frame shows that the bands of one
    // frame are not taken for those of the next.
    const MemoryRegion region(ValueType::UInt16, 700, 800, 2, values);
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const Written w = writeInMemory(plainContent(), {region.view()}, compress);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        const H5File::Layout l = file.layout("/entry/data/data");
        // The exact shape is fixed for plain output only, where 400 rows of 700 values make 560000
        // bytes. Compressed, the frame is tiled, and the test above compares that shape.
        if (!compress)
            EXPECT_EQ(l.chunk, (std::vector<hsize_t>{1, 400, 700}));
        EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), bitsOf(region.view()));
    }
}

// Checks the attributes by which a NeXus reader finds its way: "default" leads from the root to
// the entry and on to the data group, whose "signal" and "axes" name the datasets to plot.
TEST(H5Writer, NeXusGroupsForOneRegionAndSeveral)
{
    const MemoryRegion first(ValueType::UInt16, 3, 1, 2, {1, 2, 3, 4, 5, 6});
    const MemoryRegion second(ValueType::UInt16, 2, 2, 2, {10, 20, 30, 40, 50, 60, 70, 80});
    {
        SCOPED_TRACE("one region, calibrated, with a laser line");
        H5Content content = plainContent();
        // One wavelength for each of the 3 columns. The Raman shifts are given along with them, as
        // the writer receives both ready made in its content.
        content.regions[0].wavelength = std::vector<double>{500, 500.5, 501};
        content.regions[0].ramanShift = std::vector<double>{-10, 0, 10.5};
        const Written w = writeInMemory(content, {first.view()}, false);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        EXPECT_EQ(file.text("/", "default"), "entry");
        EXPECT_EQ(file.text("/entry", "NX_class"), "NXentry");
        EXPECT_EQ(file.text("/entry", "default"), "data");
        EXPECT_EQ(file.text("/entry/data", "NX_class"), "NXdata");
        EXPECT_EQ(file.text("/entry/data", "signal"), "data");
        // One name for each dimension of the values; "." stands for a dimension without an axis of
        // its own, here the frames and the rows.
        EXPECT_EQ(file.texts("/entry/data", "axes"), (std::vector<std::string>{".", ".", "wavelength"}));
        // Says which dimension the axis belongs to, counted from 0: the columns are the last of
        // three.
        EXPECT_EQ(file.integerAttribute("/entry/data", "wavelength_indices"), 2);
        EXPECT_EQ(file.doubles("/entry/data/wavelength"), (std::vector<double>{500, 500.5, 501}));
        EXPECT_EQ(file.text("/entry/data/wavelength", "units"), "nm");
        EXPECT_EQ(file.doubles("/entry/data/raman_shift"), (std::vector<double>{-10, 0, 10.5}));
        EXPECT_EQ(file.text("/entry/data/raman_shift", "units"), "1/cm");
        // A region one row high is marked as spectra, while the region two rows high further down
        // is marked as images.
        EXPECT_EQ(file.text("/entry/data/data", "interpretation"), "spectrum");
        EXPECT_FALSE(file.has("/entry/region_1"));
        EXPECT_EQ(file.text("/entry/frames", "NX_class"), "NXcollection");
        EXPECT_EQ(file.integers("/entry/frames/frame_number"), (std::vector<qint64>{1, 2}));
        EXPECT_EQ(file.text("/entry/instrument", "NX_class"), "NXinstrument");
        EXPECT_EQ(file.text("/entry/instrument/detector", "NX_class"), "NXdetector");
    }
    {
        SCOPED_TRACE("two regions, no calibration");
        RegionView a = first.view();
        RegionView b = second.view();
        // Regions are counted from 0 in setPlace but from 1 in the group names: number 0 of 2
        // becomes region_1. A count above 1 is also what turns the plain "data" group into
        // numbered ones.
        a.setPlace(a.inputPath(), 0, 2);
        b.setPlace(b.inputPath(), 1, 2);
        SensorPlace place;
        place.x = 20;
        place.y = 10;
        place.xBinning = 2;
        place.yBinning = 1;
        // Only the second region gets a place on the sensor. The first must then have no offsets
        // at all, not offsets of 0, which would be taken for a real position.
        b.setFacts({{}, {}, place});
        const Written w = writeInMemory(plainContent(2), {a, b}, false);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        // The listing shows that both regions went into one file and that no temporary was left
        // beside it.
        EXPECT_EQ(QDir(w.dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("run1.h5")});
        const H5File file(w.path);
        EXPECT_EQ(file.text("/entry", "default"), "region_1");
        EXPECT_FALSE(file.has("/entry/data"));
        EXPECT_EQ(file.texts("/entry/region_1", "axes"), (std::vector<std::string>{".", ".", "."}));
        EXPECT_FALSE(file.has("/entry/region_1/wavelength"));
        EXPECT_EQ(bitsOf(file, "/entry/region_1/data", ValueType::UInt16), (std::vector<quint64>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(file.layout("/entry/region_2/data").dims, (std::vector<hsize_t>{2, 2, 2}));
        EXPECT_EQ(file.text("/entry/region_2/data", "interpretation"), "image");
        EXPECT_EQ(bitsOf(file, "/entry/region_2/data", ValueType::UInt16),
                  (std::vector<quint64>{10, 20, 30, 40, 50, 60, 70, 80}));
        EXPECT_EQ(file.text("/entry/instrument/detector/region_2", "NX_class"), "NXdetector_module");
        EXPECT_EQ(file.integers("/entry/instrument/detector/region_2/x_offset"), std::vector<qint64>{20});
        EXPECT_EQ(file.integers("/entry/instrument/detector/region_2/y_offset"), std::vector<qint64>{10});
        EXPECT_EQ(file.integers("/entry/instrument/detector/region_2/x_binning"), std::vector<qint64>{2});
        EXPECT_FALSE(file.has("/entry/instrument/detector/region_1/x_offset"));
    }
    {
        SCOPED_TRACE("the second region alone keeps its name");
        RegionView b = second.view();
        b.setPlace(b.inputPath(), 1, 2);
        // One entry of facts for the one view, although the view says it is the second of two
        // regions. The group name follows the view's place, so it is the same whether or not the
        // first region is written too.
        const Written w = writeInMemory(plainContent(), {b}, false);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        EXPECT_TRUE(file.has("/entry/region_2/data"));
        EXPECT_FALSE(file.has("/entry/data"));
        EXPECT_EQ(file.text("/entry", "default"), "region_2");
    }
}

// The fields of many frames go a block of frames at a time, fewer in a
// block uncompressed than compressed: every block, the last one in part,
// holds its own frames' numbers and times, of the frames chosen.
TEST(H5Writer, FrameFieldsOfManyFramesCrossTheirBlocks)
{
    // Must outlive every use of the layout, which holds a pointer to it and not a copy.
    FooterMetaBlock block;
    FooterMetaItem started;
    started.field = MetaField::ExposureStarted;
    started.type = MetaType::Int64;
    // Ticks in a second: the stored integer is divided by it to give seconds. Frame 2 stores 6
    // ticks, which are 0.006 s.
    started.resolution = 1e3;
    block.items = {started};
    // The 8 is the size of one frame's metadata, here the single 64-bit item.
    FrameMetaLayout layout{&block, 0, 8};
    constexpr quint32 kFrames = 70001;
    std::vector<double> values(kFrames);
    std::vector<QByteArray> meta;
    for (quint32 f = 0; f < kFrames; ++f) {
        // Wrapped to stay within uint16, since there are more frames than the type has values.
        values[f] = f % 65536;
        meta.push_back(le64(3 * qint64(f)));
    }
    const RegionWithMeta region(ValueType::UInt16, 1, 1, kFrames, values, meta);
    std::vector<quint32> chosen;
    for (quint32 f = 0; f < kFrames; ++f) {
        // Leaves out frames 3, 10, 17 and so on, 10000 in all, so 60001 remain. With gaps
        // throughout, a block that used the position in the list for the frame's number would be
        // wrong from its fourth entry on.
        if (f % 7 != 3)
            chosen.push_back(f);
    }
    std::vector<qint64> numbers;
    std::vector<double> times;
    for (quint32 f : chosen) {
        numbers.push_back(qint64(f) + 1);
        // The same division that turns the ticks into seconds, so the doubles can be compared
        // exactly.
        times.push_back(double(3 * qint64(f)) / 1e3);
    }
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        H5Content content = plainContent();
        content.frameMeta = layout;
        const Written w = writeInMemory(content, {region.view().withFrameList(chosen)}, compress);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        EXPECT_EQ(file.integers("/entry/frames/frame_number"), numbers);
        EXPECT_EQ(file.doubles("/entry/frames/exposure_started"), times);
        // The times are written twice, among the frame fields and as the axis of the values, and
        // both must cover every block.
        EXPECT_EQ(file.doubles("/entry/data/time"), times);
    }
}

// Mixes items of different types, one without a name of its own among them, and keeps two of three
// frames. Each field must come from its own offset in the right frame.
TEST(H5Writer, FrameFieldsOfTheChosenFrames)
{
    FooterMetaBlock block;
    FooterMetaItem started;
    started.field = MetaField::ExposureStarted;
    started.type = MetaType::Int64;
    started.resolution = 1e6;
    started.absoluteTime = QStringLiteral("2024-05-02T10:15:00.1234567+02:00");
    FooterMetaItem ended = started;
    ended.field = MetaField::ExposureEnded;
    ended.type = MetaType::Double;
    // Without an absolute time there is no moment to count from, so this field is expected to have
    // no "start" attribute while the first one has it.
    ended.absoluteTime.clear();
    FooterMetaItem tracking;
    tracking.field = MetaField::FrameTrackingNumber;
    FooterMetaItem custom;
    custom.field = MetaField::Other;
    // An item that gets no dataset but still takes up its 4 bytes. The gate delay after it starts
    // at 8 + 8 + 8 + 4 = 28, and would be read wrongly if the custom item were not counted.
    custom.bytes = 4;
    FooterMetaItem delay;
    delay.field = MetaField::GateDelay;
    delay.type = MetaType::Double;
    block.items = {started, ended, tracking, custom, delay};
    // 36 bytes a frame: four items of 8 and the custom one of 4. It must agree with what the loop
    // below joins together.
    FrameMetaLayout layout{&block, 0, 36};

    std::vector<QByteArray> meta;
    // The pieces follow the order of block.items. Frame 2 starts at 1500000 ticks and ends at
    // 2750000, which at 1e6 ticks a second are the 1.5 and 2.75 expected below; its tracking
    // number is 9 and its delay 22.5.
    for (int f = 0; f < 3; ++f)
        meta.push_back(le64(500000 * (f + 1)) + leDouble(750000.0 + 1e6 * f) + le64(f + 7) + QByteArray(4, 'x')
                       + leDouble(20.5 + f));
    const RegionWithMeta region(ValueType::UInt16, 1, 1, 3, {1, 2, 3}, meta);
    H5Content content = plainContent();
    content.frameMeta = layout;
    // Frame indices count from 0, but the frame numbers written count from 1, so the list {0, 2}
    // comes back as 1 and 3.
    const Written w = writeInMemory(content, {region.view().withFrameList({0, 2})}, false);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    const H5File file(w.path);
    EXPECT_EQ(file.integers("/entry/frames/frame_number"), (std::vector<qint64>{1, 3}));
    EXPECT_EQ(file.doubles("/entry/frames/exposure_started"), (std::vector<double>{0.5, 1.5}));
    EXPECT_EQ(file.doubles("/entry/data/time"), (std::vector<double>{0.5, 1.5}));
    EXPECT_EQ(file.text("/entry/frames/exposure_started", "units"), "s");
    EXPECT_EQ(file.text("/entry/frames/exposure_started", "start"), "2024-05-02T10:15:00.1234567+02:00");
    EXPECT_EQ(file.doubles("/entry/frames/exposure_ended"), (std::vector<double>{0.75, 2.75}));
    EXPECT_EQ(file.text("/entry/frames/exposure_ended", "start"), std::nullopt);
    EXPECT_EQ(file.integers("/entry/frames/frame_tracking_number"), (std::vector<qint64>{7, 9}));
    EXPECT_EQ(file.text("/entry/frames/frame_tracking_number", "units"), std::nullopt);
    EXPECT_EQ(file.doubles("/entry/frames/gate_delay"), (std::vector<double>{20.5, 22.5}));
    // The delay is stored as it was found, with its unit beside it, and not converted to seconds
    // as the exposure times are.
    EXPECT_EQ(file.text("/entry/frames/gate_delay", "units"), "ns");
    // No item of the block gives a gate width, and a field that was not recorded gets no dataset,
    // not one of zeros.
    EXPECT_FALSE(file.has("/entry/frames/gate_width"));
    EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), (std::vector<quint64>{1, 3}));
}

// The dimensions of every region's values carry scales, which xarray
// (h5netcdf) takes for their names and coordinates: the axes that @axes
// names, else datasets that only name a dimension, as netCDF-4 marks
// them, and which hold no values.
TEST(H5Writer, DimensionScalesNameEveryDimension)
{
    FooterMetaBlock block;
    FooterMetaItem started;
    started.field = MetaField::ExposureStarted;
    started.type = MetaType::Int64;
    started.resolution = 1e6;
    started.absoluteTime = QStringLiteral("2024-05-02T10:15:00+02:00");
    block.items = {started};
    const FrameMetaLayout layout{&block, 0, 8};
    // At 1e6 ticks a second these are 0, 0.25 and 1.25 s, uneven on purpose: an axis computed from
    // the frame number would not match.
    const std::vector<QByteArray> meta = {le64(0), le64(250000), le64(1250000)};
    const RegionWithMeta spectra(ValueType::UInt16, 3, 1, 3, spread(9, 0, 100), meta);
    const RegionWithMeta images(ValueType::UInt16, 2, 4, 3, spread(24, 0, 100), meta);
    // "%10d" of the length, as netCDF-4 writes it.
    const auto nameOnly = [](quint32 length) {
        // Nine spaces and one digit make up the ten characters, so this holds for lengths below 10
        // only. The regions here have no dimension longer than 4; a longer one would need real
        // padding.
        return "This is a netCDF dimension but not a netCDF variable.         " + std::to_string(length);
    };
    struct Case {
        const char *name;
        bool several;
        bool calibrated;  // the first region
        bool times;
        bool compress;
    };
    const Case cases[] = {
        {"one region, calibrated, with exposure starts", false, true, true, false},
        {"the same, compressed", false, true, true, true},
        {"two regions, the first calibrated, with exposure starts", true, true, true, false},
        {"one region, no calibration, no frame metadata", false, false, false, false},
        {"two regions, no calibration, no frame metadata, compressed", true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        H5Content content = plainContent(c.several ? 2 : 1);
        if (c.calibrated) {
            // Facts go to the first region only, so with two regions the same file shows a
            // calibrated group beside one that is not.
            content.regions[0].wavelength = std::vector<double>{500, 500.5, 501};
            content.regions[0].ramanShift = std::vector<double>{-10, 0, 10.5};
        }
        if (c.times)
            content.frameMeta = layout;
        std::vector<RegionView> views{spectra.view()};
        if (c.several) {
            views.push_back(images.view());
            views[0].setPlace(views[0].inputPath(), 0, 2);
            views[1].setPlace(views[1].inputPath(), 1, 2);
        }
        const Written w = writeInMemory(content, views, c.compress);
        ASSERT_TRUE(w.status.ok()) << w.status.message();
        const H5File file(w.path);
        ASSERT_TRUE(file.open());
        for (std::size_t r = 0; r < views.size(); ++r) {
            const std::string group = c.several ? "/entry/region_" + std::to_string(r + 1) : "/entry/data";
            SCOPED_TRACE(group);
            // Returns a temporary string. Its c_str() is used within the same expression, in which
            // the temporary still lives; keep the string in a variable where the path is needed
            // for longer.
            const auto at = [&](const char *name) { return group + "/" + name; };
            const bool calibrated = c.calibrated && r == 0;
            // The first dimension has the scale "time" when exposure starts are known and the
            // valueless "frame" otherwise. The columns likewise have "wavelength" or "x", while
            // the rows have "y" in every case.
            const std::string frame = at(c.times ? "time" : "frame");
            const std::string column = at(calibrated ? "wavelength" : "x");
            const std::string data = at("data");
            // Scales that only name a dimension are left out of "axes", where a "." stands for
            // them. A NeXus reader would otherwise try to plot against a dataset without values.
            EXPECT_EQ(file.texts(group.c_str(), "axes"),
                      (std::vector<std::string>{c.times ? "time" : ".", ".", calibrated ? "wavelength" : "."}));
            EXPECT_EQ(file.scalesOf(data.c_str(), 0), std::vector<std::string>{frame});
            EXPECT_EQ(file.scalesOf(data.c_str(), 1), std::vector<std::string>{at("y")});
            EXPECT_EQ(file.scalesOf(data.c_str(), 2), std::vector<std::string>{column});
            EXPECT_EQ(bitsOf(file, data.c_str(), ValueType::UInt16), bitsOf(views[r]));

            EXPECT_EQ(file.scaleName(at("y").c_str()), nameOnly(views[r].height()));
            EXPECT_EQ(file.layout(at("y").c_str()).dims, std::vector<hsize_t>{views[r].height()});
            // The dataset has its full length but was not written, so no space was allocated for
            // values. Its dimensions are checked too, since a missing dataset would also give 0.
            EXPECT_EQ(file.storageSize(at("y").c_str()), 0u);
            if (c.times) {
                EXPECT_EQ(file.scaleName(frame.c_str()), "time");
                EXPECT_EQ(file.doubles(frame.c_str()), (std::vector<double>{0, 0.25, 1.25}));
                EXPECT_EQ(file.text(frame.c_str(), "units"), "s");
                EXPECT_EQ(file.text(frame.c_str(), "long_name"), "exposure start");
                EXPECT_EQ(file.text(frame.c_str(), "start"), "2024-05-02T10:15:00+02:00");
                EXPECT_EQ(file.integerAttribute(group.c_str(), "time_indices"), 0);
            } else {
                EXPECT_EQ(file.scaleName(frame.c_str()), nameOnly(3));
                EXPECT_EQ(file.layout(frame.c_str()).dims, std::vector<hsize_t>{3});
                EXPECT_EQ(file.storageSize(frame.c_str()), 0u);
                EXPECT_FALSE(file.has(at("time").c_str()));
                EXPECT_EQ(file.integerAttribute(group.c_str(), "time_indices"), std::nullopt);
            }
            if (calibrated) {
                EXPECT_EQ(file.scaleName(column.c_str()), "wavelength");
                EXPECT_EQ(file.doubles(column.c_str()), (std::vector<double>{500, 500.5, 501}));
                EXPECT_EQ(file.text(column.c_str(), "units"), "nm");
                EXPECT_EQ(file.text(column.c_str(), "long_name"), "wavelength");
                // The Raman shifts run along the same columns, so their only dimension carries the
                // wavelength as its scale. That makes them a second coordinate of that dimension
                // and not a dimension of their own.
                EXPECT_EQ(file.scalesOf(at("raman_shift").c_str(), 0), std::vector<std::string>{column});
                EXPECT_EQ(file.text(at("raman_shift").c_str(), "long_name"), "Raman shift");
                EXPECT_EQ(file.text(at("raman_shift").c_str(), "units"), "1/cm");
                // Named here because the Raman shifts are no scale of the values, which would
                // otherwise say nothing about them.
                EXPECT_EQ(file.text(data.c_str(), "coordinates"), "raman_shift");
            } else {
                EXPECT_EQ(file.scaleName(column.c_str()), nameOnly(views[r].width()));
                EXPECT_EQ(file.storageSize(column.c_str()), 0u);
                EXPECT_FALSE(file.has(at("wavelength").c_str()));
                EXPECT_FALSE(file.has(at("raman_shift").c_str()));
                EXPECT_EQ(file.text(data.c_str(), "coordinates"), std::nullopt);
            }
        }
        // What /entry/frames held before, as it was.
        if (c.times)
            EXPECT_EQ(file.doubles("/entry/frames/exposure_started"), (std::vector<double>{0, 0.25, 1.25}));
        // Written for every case, with or without frame metadata, as the numbers come from the
        // frames chosen and not from the input's metadata.
        EXPECT_EQ(file.integers("/entry/frames/frame_number"), (std::vector<qint64>{1, 2, 3}));
    }
}

// A width of 0 is the edge case: the dataset is still created with dimensions {2, 1, 0}, and the
// scale of its columns has length 0, so a reader finds the same structure as in any other file.
TEST(H5Writer, ARegionWithoutValuesHasItsScalesToo)
{
    const MemoryRegion region(ValueType::UInt16, 0, 1, 2, {});
    const Written w = writeInMemory(plainContent(), {region.view()}, false);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    const H5File file(w.path);
    EXPECT_EQ(file.layout("/entry/data/data").dims, (std::vector<hsize_t>{2, 1, 0}));
    EXPECT_EQ(file.scalesOf("/entry/data/data", 2), std::vector<std::string>{"/entry/data/x"});
    EXPECT_EQ(file.layout("/entry/data/x").dims, std::vector<hsize_t>{0});
}

TEST(H5Writer, AReadThatFailsLeavesNothing)
{
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        MemoryRegion region(ValueType::UInt16, 4, 4, 5, spread(80, 0, 100));
        // The reads give EIO while the writer is at work, plain and compressed, so the failure has
        // to reach the status whichever way the values are written.
        region.failFrom(3, EIO);
        const Written w = writeInMemory(plainContent(), {region.view()}, compress);
        EXPECT_FALSE(w.status.ok());
        // The failure is blamed on the input and not on the output. The reason comes from
        // strerror, so the test matches the wording of the system it runs on.
        EXPECT_EQ(w.status.message(), QStringLiteral("Cannot read ") + w.dir->file(QStringLiteral("run1.spe"))
                                          + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EIO)));
        // Hidden entries are listed as well, so a leftover temporary with a leading dot would be
        // found.
        EXPECT_TRUE(QDir(w.dir->path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

// ---- The program.

// A LightField file of two frames of three values with metadata, a
// calibration and a laser line, a camera and its settings; its footer as
// `recode` gives it when that is given.
SpeFixture lightFieldFile(QByteArray (*recode)(const QByteArray &) = nullptr)
{
    // One frame as it lies in the file: three uint16 values, then 16 bytes of metadata. Frame 0
    // has the values 1, 2, 3 and starts at 500000 ticks, or 0.5 s; frame 1 has 11, 12, 13 and
    // starts at 1 s. The tracking numbers are 1 and 2.
    const auto frame = [](int f) {
        QByteArray bytes;
        for (int i = 1; i <= 3; ++i) {
            const quint16 v = qToLittleEndian(quint16(10 * f + i));
            bytes.append(reinterpret_cast<const char *>(&v), 2);
        }
        return bytes + le64(500000 * (f + 1)) + le64(f + 1);
    };
    // The two items are declared in the order in which `frame` appends them, since their offsets
    // follow from that order.
    const QByteArray entries =
        R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                      absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
           <FrameTrackingNumber type="Int64" bitDepth="64"/>)";
    // The facts the tests look for later: a laser line of 785, a place at column 4 and row 10 with
    // two rows binned, an exposure of 250 that must come out as 0.25 s, and a temperature with
    // spaces around it that must still read as -70.
    const QByteArray children =
        R"(<Calibrations>
             <WavelengthMapping id="w" laserLine="785"><Wavelength>600,600.5,601</Wavelength></WavelengthMapping>
             <SensorMapping id="s" x="4" y="10" width="3" height="2" xBinning="1" yBinning="2"/>
           </Calibrations>
           <DataHistories><DataHistory><Origin software="LightField">
             <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
               <Camera model="PIXIS: 100BR" serialNumber="0123456789">
                 <Sensor><Temperature><SetPoint> -70 </SetPoint></Temperature></Sensor>
                 <ShutterTiming><ExposureTime>250</ExposureTime></ShutterTiming>
               </Camera>
             </Cameras></Devices></Experiment>
           </Origin></DataHistory></DataHistories>)";
    // Two frames of one region 3 wide and 1 high. The last argument is the metadata's 16 bytes a
    // frame and must match the two 64-bit items.
    const QByteArray footer = spectrumFooter(2, {{3, 1, {}}}, children, entries, 16);
    return SpeFixture().raw(frame(0) + frame(1)).footer(recode ? recode(footer) : footer);
}

// The footer in UTF-16, as its declaration then says, with or without a
// byte-order mark.
QByteArray utf16(const QByteArray &utf8, bool bigEndian, bool mark)
{
    QString text = QString::fromUtf8(utf8);
    // The declaration has to name the encoding that the bytes will really have, or a parser would
    // be told the wrong one.
    text.replace(QLatin1String("encoding=\"utf-8\""), QLatin1String("encoding=\"UTF-16\""));
    // Added as a character before the loop, so it is written in the chosen byte order like all the
    // rest.
    if (mark)
        text.prepend(QChar(0xfeff));
    QByteArray bytes;
    for (const QChar c : text) {
        const quint16 unit = c.unicode();
        // The two bytes are put in order by hand, independent of the host: "<", U+003C, becomes 3C
        // 00 little-endian and 00 3C big-endian. QString already holds UTF-16 units, so characters
        // beyond the first plane come out as their pairs.
        const char pair[2] = {char(bigEndian ? unit >> 8 : unit & 0xff), char(bigEndian ? unit & 0xff : unit >> 8)};
        bytes.append(pair, 2);
    }
    return bytes;
}

// A footer that is not UTF-8 text: in UTF-16, followed by NULs, or in
// Latin-1 as its declaration says. The footer is read, or refused, as
// ever; only what h5 keeps of it changes.
TEST(H5Writer, AFooterThatIsNoUtf8TextIsKeptByteForByte)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table must not capture anything. It is
        // applied to the finished footer, before the footer is put into the file.
        QByteArray (*recode)(const QByteArray &);
        bool text;  // kept as a string
        bool read;  // the footer is read: its frames' time stamps and camera are written
    };
    const Case cases[] = {
        {"UTF-8", [](const QByteArray &x) { return x; }, true, true},
        {"UTF-16LE", [](const QByteArray &x) { return utf16(x, false, false); }, false, true},
        {"UTF-16LE with a byte-order mark", [](const QByteArray &x) { return utf16(x, false, true); }, false, true},
        {"UTF-16BE with a byte-order mark", [](const QByteArray &x) { return utf16(x, true, true); }, false, true},
        // These two the parser refuses, as ever: the file is read by its
        // header, with a warning.
        {"UTF-8, a NUL after it", [](const QByteArray &x) { return x + QByteArray("\0\0\0\0", 4); }, false, false},
        {"Latin-1",
         [](const QByteArray &x) {
             // The byte B5 is a letter in Latin-1, but in UTF-8 it may only continue a character,
             // and after a space there is none to continue. The footer therefore cannot pass for
             // UTF-8 text.
             return QByteArray(x).replace("encoding=\"utf-8\"", "encoding=\"ISO-8859-1\"")
                 .replace("PIXIS: 100BR", "PIXIS: 100BR \xb5");
         },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SpeFixture input = lightFieldFile(c.recode);
        const Conversion conv = convertWith(input, {"-q", "IN", "h5"});
        EXPECT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.files(), sortedNames({"run1.h5", "run1.spe"}));
        const QByteArray spe = readFile(conv.input);
        // The 8 bytes at 678 of the header give the footer's offset, and the footer runs to the
        // end of the file. It is cut from the input as written, so the comparison below is with
        // the bytes on disk, NULs and marks included.
        const QByteArray footer = spe.mid(qFromLittleEndian<qint64>(spe.constData() + 678));
        const QByteArray warning = "Warning: " + QFile::encodeName(conv.dir->file(QStringLiteral("run1.h5")))
                                   + " keeps the footer in /entry/spe/footer as its "
                                   + QByteArray::number(footer.size())
                                   + " bytes, uint8 like the header: they are not UTF-8 text\n";
        // Three outcomes: silence for a footer kept as a string, the one warning for a footer that
        // is read but kept as bytes, and for a refused footer the notice about the header first
        // and then the same warning.
        if (c.text)
            EXPECT_EQ(conv.run.err, QByteArray());
        else if (c.read)
            EXPECT_EQ(conv.run.err, warning);
        else
            EXPECT_TRUE(conv.run.err.endsWith("read by its 2.x header instead\n" + warning)) << conv.run.err;

        const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
        ASSERT_TRUE(file.open());
        const H5File::Layout layout = file.layout("/entry/spe/footer");
        if (c.text) {
            EXPECT_EQ(layout.typeClass, H5T_STRING);
            EXPECT_EQ(file.stringValue("/entry/spe/footer"), footer.toStdString());
        } else {
            // One-dimensional unsigned bytes with the footer's exact length. A string type could
            // end at the first NUL, which in UTF-16 is the second byte of most markup.
            EXPECT_EQ(layout.typeClass, H5T_INTEGER);
            EXPECT_EQ(layout.typeSize, 1u);
            EXPECT_EQ(layout.sign, H5T_SGN_NONE);
            EXPECT_EQ(layout.dims, std::vector<hsize_t>{hsize_t(footer.size())});
            const std::vector<quint8> bytes = file.values<quint8>("/entry/spe/footer", H5T_NATIVE_UINT8);
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())), footer);
        }
        // Checked in both directions: what comes from the footer must be present when it was read
        // and absent when it was refused, even though its bytes are kept either way.
        EXPECT_EQ(file.has("/entry/frames/exposure_started"), c.read);
        EXPECT_EQ(file.has("/entry/instrument/detector/description"), c.read);
        if (c.read) {
            EXPECT_EQ(file.doubles("/entry/frames/exposure_started"), (std::vector<double>{0.5, 1}));
            EXPECT_EQ(file.stringValue("/entry/instrument/detector/description"), "PIXIS: 100BR");
            EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), (std::vector<quint64>{1, 2, 3, 11, 12, 13}));
        }
    }
}

TEST(H5Writer, LightFieldFileFromTheProgram)
{
    const SpeFixture input = lightFieldFile();
    // Both spellings of the format's name must give the same file, so every check is made for
    // each.
    for (const QByteArray keyword : {"h5", "HDF5"}) {
        SCOPED_TRACE(keyword.constData());
        const Conversion conv = convertWith(input, {"IN", keyword});
        EXPECT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.files(), sortedNames({"run1.h5", "run1.spe"}));
        const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
        ASSERT_TRUE(file.open());
        EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), (std::vector<quint64>{1, 2, 3, 11, 12, 13}));
        EXPECT_EQ(file.doubles("/entry/data/wavelength"), (std::vector<double>{600, 600.5, 601}));
        const std::vector<double> raman = file.doubles("/entry/data/raman_shift");
        ASSERT_EQ(raman.size(), 3u);
        // The shift is the difference of the two wavenumbers, with 1e7 nm in a cm: 12738.85 -
        // 16666.67 = -3927.81 for 600 nm and a laser at 785 nm. It is negative because 600 nm is
        // shorter than the laser line. The comparison allows for the last bits of rounding.
        EXPECT_DOUBLE_EQ(raman[0], 1e7 / 785 - 1e7 / 600);
        EXPECT_EQ(file.doubles("/entry/frames/exposure_started"), (std::vector<double>{0.5, 1}));
        EXPECT_EQ(file.texts("/entry/data", "axes"), (std::vector<std::string>{"time", ".", "wavelength"}));
        EXPECT_EQ(file.doubles("/entry/data/time"), (std::vector<double>{0.5, 1}));
        EXPECT_EQ(file.text("/entry/data/time", "start"), "2024-05-02T10:15:00.1234567+02:00");
        EXPECT_EQ(file.integers("/entry/frames/frame_tracking_number"), (std::vector<qint64>{1, 2}));
        EXPECT_EQ(file.stringValue("/entry/instrument/detector/description"), "PIXIS: 100BR");
        EXPECT_EQ(file.stringValue("/entry/instrument/detector/serial_number"), "0123456789");
        EXPECT_EQ(file.doubles("/entry/instrument/detector/count_time"), std::vector<double>{0.25});
        EXPECT_EQ(file.text("/entry/instrument/detector/count_time", "units"), "s");
        EXPECT_EQ(file.doubles("/entry/instrument/detector/temperature"), std::vector<double>{-70});
        EXPECT_EQ(file.integers("/entry/instrument/detector/x_offset"), std::vector<qint64>{4});
        EXPECT_EQ(file.integers("/entry/instrument/detector/y_binning"), std::vector<qint64>{2});
        // What the file says is kept whole.
        const QByteArray spe = readFile(conv.input);
        std::vector<qint64> header;
        // Through quint8, because char may be signed: a header byte of 0xFF has to count as 255,
        // as the unsigned dataset gives it, and not as -1.
        for (int i = 0; i < 4100; ++i)
            header.push_back(quint8(spe[i]));
        EXPECT_EQ(file.integers("/entry/spe/header"), header);
        const qint64 footerAt = qFromLittleEndian<qint64>(spe.constData() + 678);
        EXPECT_EQ(file.stringValue("/entry/spe/footer"), spe.mid(footerAt).toStdString());
    }
}

// A file without a footer: the facts can come only from fixed places in the header and from the
// command line, and fields that only a footer could supply must be absent.
TEST(H5Writer, WinSpecFileGivesItsHeaderFacts)
{
    // The values need more than 16 bits and both signs. The calibration is 500 + 0.5 x with
    // columns counted from 1, so the three columns lie at 500.5, 501 and 501.5.
    SpeFixture input = calibrated(SpeFixture().frames(2).xdim(3).ydim(2).dataType(1).values(
                                      {-7, 0, 300, 8, -65536, 2147483647, 1, 2, 3, 4, 5, 6}),
                                  {500, 0.5});
    // The header stores these two as 32-bit floats, so their bits are put in as integers. Both
    // 0.125 and -65.5 are exact in a float, which lets the doubles read back be compared without a
    // tolerance.
    input.field(10, std::bit_cast<quint32>(0.125f), 4);
    input.field(36, std::bit_cast<quint32>(-65.5f), 4);
    // The laser line comes from the option here, and it is what makes the Raman shifts appear
    // beside the header's wavelengths.
    const Conversion conv = convertWith(input, {"--laser=532", "IN", "h5"});
    EXPECT_EQ(conv.run.status, 0) << conv.run.err;
    const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
    EXPECT_EQ(file.layout("/entry/data/data").dims, (std::vector<hsize_t>{2, 2, 3}));
    EXPECT_EQ(file.integers("/entry/data/data"), (std::vector<qint64>{-7, 0, 300, 8, -65536, 2147483647, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(file.doubles("/entry/data/wavelength"), (std::vector<double>{500.5, 501, 501.5}));
    EXPECT_TRUE(file.has("/entry/data/raman_shift"));
    EXPECT_EQ(file.doubles("/entry/instrument/detector/count_time"), std::vector<double>{0.125});
    EXPECT_EQ(file.doubles("/entry/instrument/detector/temperature"), std::vector<double>{-65.5});
    EXPECT_FALSE(file.has("/entry/instrument/detector/description"));
    EXPECT_FALSE(file.has("/entry/spe/footer"));
    EXPECT_EQ(file.integers("/entry/frames/frame_number"), (std::vector<qint64>{1, 2}));
    EXPECT_FALSE(file.has("/entry/frames/exposure_started"));
}

// /entry/title is the input's name; /entry/start_time the moment the
// file records, as the sidecar gives it: in UTC where the zone is known.
TEST(H5Writer, EntryNamesTheInputAndTheStartOfItsAcquisition)
{
    const auto footerFile = [](const QByteArray &children) {
        // The length is given because the literal holds NULs, at which a QByteArray made from the
        // bare pointer would end. The six bytes are the uint16 values 1, 2, 3 in little-endian
        // order.
        return SpeFixture().raw(QByteArray("\1\0\2\0\3\0", 6)).footer(spectrumFooter(1, {{3, 1, {}}}, children));
    };
    const auto headerFile = [](const QByteArray &date, const QByteArray &local, const QByteArray &utc) {
        // The date is at 20, the local time at 172 and the same moment in UTC at 179. Only with
        // both times is the zone known, so 093015 beside 083015 gives 08:30:15Z, while the local
        // time alone is written without a Z.
        return SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({1, 2, 3})
            .headerBytes(20, date).headerBytes(172, local).headerBytes(179, utc);
    };
    struct Case {
        const char *name;
        SpeFixture input;
        // Nothing means that no start_time may be written at all. In the first case the conversion
        // to UTC also crosses midnight: 00:15 at +02:00 is 22:15 on the day before.
        std::optional<std::string> start;
    };
    const Case cases[] = {
        {"a footer's Origin with its zone, in UTC",
         footerFile(R"(<DataHistories><DataHistory><Origin software="LightField"
                       created="2024-05-02T00:15:00.25+02:00"/></DataHistory></DataHistories>)"),
         "2024-05-01T22:15:00.25Z"},
        {"a footer's file information without a zone, as written",
         footerFile(R"(<GeneralInformation><FileInformation created="2024-05-02T10:15:00"/></GeneralInformation>)"),
         "2024-05-02T10:15:00"},
        {"a footer that records no moment", footerFile({}), std::nullopt},
        {"a header's date with both times, in UTC", headerFile("07Mar2021", "093015", "083015"), "2021-03-07T08:30:15Z"},
        {"a header's date with its local time alone", headerFile("07Mar2021", "093015", {}), "2021-03-07T09:30:15"},
        {"a header's date alone is no moment", headerFile("07Mar2021", {}, {}), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.input, {"IN", "h5"});
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
        ASSERT_TRUE(file.open());
        EXPECT_EQ(file.stringValue("/entry/title"), "run1.spe");
        EXPECT_EQ(file.stringValue("/entry/start_time"), c.start);
        // stringValue gives nothing both for a missing dataset and for one it cannot read, so the
        // dataset's absence is checked separately.
        EXPECT_EQ(file.has("/entry/start_time"), c.start.has_value());
    }
    // A name's bytes that are not UTF-8 read as U+FFFD in the string.
    TempDir dir;
    // Built from bytes throughout, since the lone E9 is Latin-1 and would be lost in a QString. In
    // the title it comes back as EF BF BD, the UTF-8 form of U+FFFD, while the output's own name
    // keeps the original byte.
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    writeFileAt(base + "caf\xe9.spe", twoFramesOfThree().bytes());
    const RunResult r = runRavelcam({base + "caf\xe9.spe", "h5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const H5File file(base + "caf\xe9.h5");
    ASSERT_TRUE(file.open());
    EXPECT_EQ(file.stringValue("/entry/title"), "caf\xef\xbf\xbd.spe");
}

TEST(H5Writer, CompressedIsSmallerAndTheSame)
{
    // A camera-like image: a smooth background with noise in its low bits.
    std::vector<std::int64_t> values;
    for (int f = 0; f < 4; ++f) {
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 300; ++x)
                values.push_back(600 + (x + y) / 4 + ((x * 7 + y * 13 + f) % 5));
        }
    }
    const SpeFixture input = SpeFixture().frames(4).xdim(300).ydim(200).dataType(3).values(values);
    const Conversion plain = convertWith(input, {"IN", "h5"});
    const Conversion packed = convertWith(input, {"--compress", "IN", "h5"});
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    ASSERT_EQ(packed.run.status, 0) << packed.run.err;
    const QByteArray small = packed.output("run1.h5");
    // Less than a quarter of the plain file, which holds 4 x 200 x 300 values of 2 bytes, 480000
    // bytes in all. The bound is loose enough to stand small changes in the deflate library.
    EXPECT_LT(small.size() * 4, plain.output("run1.h5").size());
    const H5File a(plain.dir->file(QStringLiteral("run1.h5")));
    const H5File b(packed.dir->file(QStringLiteral("run1.h5")));
    EXPECT_EQ(b.layout("/entry/data/data").filters,
              (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
    EXPECT_EQ(bitsOf(a, "/entry/data/data", ValueType::UInt16), bitsOf(b, "/entry/data/data", ValueType::UInt16));
    // The same bytes each time, however many threads deflated them.
    EXPECT_EQ(convertWith(input, {"--compress", "IN", "h5"}).output("run1.h5"), small);
}

// Plain values go in chunks of whole frames read together, or bands of a
// frame's rows, into space taken from the file system before them: every
// value reads back, a chunk past the last frame holds no stray frame, and
// the file ends where the library's structure says it does, not where the
// space taken for the values would.
TEST(H5Writer, PlainChunksReadBackWholeAndTheFileEndsAtItsStructure)
{
    struct Case {
        const char *name;
        quint32 frames, xdim, ydim;
        QByteArray frameList;  // empty: every frame
        std::vector<qint64> numbers;  // the first frame numbers kept
    };
    const Case cases[] = {
        {"many short frames, the last chunk in part", 20001, 64, 1, {}, {1, 2, 3}},
        {"runs of frames chosen", 20001, 64, 1, "--frames=2-9000,9003-20001", {2, 3, 4}},
        {"a frame of several chunks", 1, 700, 800, {}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = std::size_t(c.xdim) * c.ydim;
        std::vector<std::int64_t> values(std::size_t(c.frames) * size);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = std::int64_t((i * 2654435761u) & 0xffff);
        const SpeFixture input = SpeFixture().frames(c.frames).xdim(c.xdim).ydim(c.ydim).dataType(3).values(values);
        std::vector<QByteArray> args{"IN", "h5"};
        // The option goes in front of the input and the format, and is left out altogether when
        // the case keeps every frame.
        if (!c.frameList.isEmpty())
            args.insert(args.begin(), c.frameList);
        const Conversion conv = convertWith(input, args);
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
        ASSERT_TRUE(file.open());
        std::vector<qint64> expected;
        std::vector<qint64> numbers;
        for (quint32 f = 0; f < c.frames; ++f) {
            // The list 2-9000,9003-20001 counts from 1 and leaves out the frames 1, 9001 and 9002,
            // which are the indices 0, 9000 and 9001 here. The gap lies between two runs, so a
            // chunk may have to be filled from both.
            if (!c.frameList.isEmpty() && (f == 0 || f == 9000 || f == 9001))
                continue;
            numbers.push_back(qint64(f) + 1);
            expected.insert(expected.end(), values.begin() + std::ptrdiff_t(f * size),
                            values.begin() + std::ptrdiff_t((f + 1) * size));
        }
        EXPECT_EQ(file.integers("/entry/data/data"), expected);
        EXPECT_EQ(file.integers("/entry/frames/frame_number"), numbers);
        // Checks the expectation itself against the numbers spelled out in the table, so that a
        // slip in the skipping above does not go unnoticed.
        EXPECT_EQ(std::vector<qint64>(numbers.begin(), numbers.begin() + std::ptrdiff_t(c.numbers.size())), c.numbers);
        // The superblock's end of file address, 40 bytes in.
        const QByteArray bytes = conv.output("run1.h5");
        // The address takes the 8 bytes from 40 to 47, so the file must be longer than that before
        // they are read.
        ASSERT_GT(bytes.size(), 48);
        // Space taken for the values beforehand and not given back would leave the file longer
        // than the address says; a file cut too short would make it smaller.
        EXPECT_EQ(qFromLittleEndian<quint64>(bytes.constData() + 40), quint64(bytes.size()));
    }
}

// The refusal comes before anything is converted: status 255, one message that names the format,
// and no file beside the input.
TEST(H5Writer, CompressIsRefusedForOtherFormats)
{
    for (const QByteArray format : {"txt", "csv", "asc", "pgm", "fits"}) {
        SCOPED_TRACE(format.constData());
        const Conversion conv = convertWith(twoFramesOfThree(), {"--compress", "IN", format});
        EXPECT_EQ(conv.run.status, 255);
        EXPECT_EQ(conv.run.err, "Option --compress cannot be used with " + format + ": only h5, ome and tif compress\n");
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
    // With the sidecar alone there is no format to name, so the message has a wording of its own.
    const Conversion alone = convertWith(twoFramesOfThree(), {"--compress", "-m", "IN"});
    EXPECT_EQ(alone.run.status, 255);
    EXPECT_EQ(alone.run.err, "Option --compress cannot be used with --metadata alone: only h5, ome and tif compress\n");
}

TEST(H5Writer, SidecarListsTheFileForEveryRegion)
{
    QByteArray frames;
    // One frame of five values for two regions that lie one after the other: 1, 2, 3 belong to the
    // first, 3 wide, and 4, 5 to the second, 2 wide.
    for (quint16 v : {1, 2, 3, 4, 5}) {
        const quint16 le = qToLittleEndian(v);
        frames.append(reinterpret_cast<const char *>(&le), 2);
    }
    const SpeFixture input = SpeFixture().raw(frames).footer(spectrumFooter(1, {{3, 1, {}}, {2, 1, {}}}, {}));
    const Conversion conv = convertWith(input, {"-m", "IN", "h5"});
    EXPECT_EQ(conv.run.status, 0) << conv.run.err;
    EXPECT_EQ(conv.files(), sortedNames({"run1.h5", "run1.json", "run1.spe"}));
    const QByteArray json = conv.output("run1.json");
    // Both regions share one output, and the sidecar must list it under each of them. The match
    // includes the indentation, so a change to the JSON layout shows here too.
    EXPECT_EQ(json.count("\"outputs\": [\n                \"run1.h5\"\n            ]"), 2) << json;
    const H5File file(conv.dir->file(QStringLiteral("run1.h5")));
    EXPECT_EQ(bitsOf(file, "/entry/region_2/data", ValueType::UInt16), (std::vector<quint64>{4, 5}));
}

// Values that deflate cannot shrink.
std::vector<std::int64_t> noise(std::size_t n)
{
    std::vector<std::int64_t> v;
    // The start is fixed, which makes the numbers the same on every run. It must not be 0, since
    // shifts and exclusive-ors would then give 0 for ever.
    quint64 x = 88172645463325252ull;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Keeps the low 16 bits, so each value fills a uint16 and leaves deflate nothing to
        // shorten.
        v.push_back(std::int64_t(x & 0xffff));
    }
    return v;
}

TEST(H5Writer, FailuresLeaveTheOldOutput)
{
    struct Case {
        const char *name;
        QByteArray flag;
        QByteArray reason;  // what the message holds after the name
    };
    // 300000 bytes of values, with about 200 KiB left on the disk beside
    // them: uncompressed, the room check refuses them (their bytes, the
    // header's 4100, the 3 frame numbers, the index entry of the one
    // chunk of all 3 frames, 48 bytes, and 4096 of structure); compressed, it cannot
    // know, and the disk fills.
    const Case cases[] = {
        {"refused at once", {}, ": it needs at least 308268 bytes, but only "},
        {"the disk fills up", "--compress", ": No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 524288 bytes, of which the input takes 4100 + 300000. What remains is less than the
        // output needs in either case, as the noise does not compress.
        SmallDisk disk("512k");
        // Mounting needs privileges that a test run may lack. The skip ends the whole test and not
        // just this round of the loop.
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        const QString input = SpeFixture().frames(3).xdim(250).ydim(200).dataType(3).values(noise(150000))
                                  .writeTo(disk.file(QStringLiteral("full.spe")));
        const QString output = disk.file(QStringLiteral("full.h5"));
        // An earlier output with known content. It must survive both failures, which shows that
        // the new file replaces it only once it is complete.
        writeFile(output, "old output\n");
        std::vector<QByteArray> args{QFile::encodeName(input), "h5"};
        if (!c.flag.isEmpty())
            args.insert(args.begin(), c.flag);
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, 253);
        EXPECT_TRUE(r.err.startsWith("Cannot write " + QFile::encodeName(output) + c.reason)) << r.err;
        // One failure gives one line, even where the library and the writer both see the disk fill
        // up.
        EXPECT_EQ(r.err.count('\n'), 1) << r.err;
        EXPECT_EQ(readFile(output), "old output\n");
        // Nothing but the two files may be left, so a half-written temporary on the full disk is
        // noticed too.
        EXPECT_EQ(listDir(disk.path()), sortedNames({"full.h5", "full.spe"}));
    }
}

// Past the limit on a file's size, with SIGXFSZ ignored, writes fail as on
// a full disk.
TEST(H5Writer, AWriteThatFailsIsReported)
{
    TempDir dir;
    // Its 4000 bytes of values pass the limit, which lets the message through.
    const QString input = SpeFixture().frames(2).xdim(100).ydim(10).dataType(kTypeUInt16).values(std::vector<std::int64_t>(2000, 7)).writeTo(
        dir.file(QStringLiteral("a.spe")));
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the signal
    // ignored the write fails with EFBIG instead, and the program gets the chance to report it.
    Process p(kRavelcam, {QFile::encodeName(input), "h5"}, {}, {{RLIMIT_FSIZE, 1024, 1024}}, {SIGXFSZ});
    ASSERT_TRUE(p.wait(60000));
    EXPECT_EQ(p.status(), 253);
    EXPECT_EQ(p.err(), "Cannot write " + QFile::encodeName(dir.file(QStringLiteral("a.h5"))) + ": File too large\n");
    EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a.spe")});
}

TEST(H5Writer, AnOutputLinkedToTheInputIsRefused)
{
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    // A hard link makes a.h5 and a.spe two names of one file, which comparing their paths would
    // not reveal. Writing to the output in place would destroy the input.
    ASSERT_EQ(::link(QFile::encodeName(input).constData(), QFile::encodeName(dir.file(QStringLiteral("a.h5"))).constData()), 0);
    const QByteArray before = readFile(input);
    const RunResult r = runRavelcam({QFile::encodeName(input), "h5"});
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(r.err.startsWith("Cannot ")) << r.err;
    // The input must be unchanged byte for byte, which matters more here than the exact wording of
    // the refusal.
    EXPECT_EQ(readFile(input), before);
}

// Where no nameless file can be made, the library still writes through
// the session's output: the same bytes, and no temporary left.
TEST(H5Writer, NamedTemporariesGiveTheSameFile)
{
    std::vector<QByteArray> outputs;
    // The outputs are collected in the order of the two loops: 0 and 1 are compressed and plain
    // from the usual binary, 2 and 3 the same from the one with named temporaries. The comparisons
    // at the end rely on this order.
    for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
        // The "--" only ends the options, so it stands for no flag while the command keeps the
        // same form.
        for (const QByteArray &flag : {QByteArray("--compress"), QByteArray("--")}) {
            TempDir dir;
            // Each run has a directory of its own but the same file name, because the name is
            // written into the file as its title and would make the outputs differ.
            const QString input = lightFieldFile().writeTo(dir.file(QStringLiteral("a.spe")));
            writeFile(dir.file(QStringLiteral("a.h5")), "old\n");
            const RunResult r = runWith(binary, {flag, QFile::encodeName(input), "h5"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(listDir(dir.path()), sortedNames({"a.h5", "a.spe"}));
            outputs.push_back(readFile(dir.file(QStringLiteral("a.h5"))));
        }
    }
    EXPECT_EQ(outputs[0], outputs[2]);
    EXPECT_EQ(outputs[1], outputs[3]);
    // Guards against an empty success: if every run had left the old file in place, the
    // comparisons above would hold as well.
    EXPECT_NE(outputs[1], "old\n");
}

// Eight conversions share one process, and with it the HDF5 library. Every file is filled with its
// own number, so values that strayed from one output into another would be seen at once.
TEST(H5Writer, BatchOfManyFilesAtOnce)
{
    TempDir dir;
    for (int i = 0; i < 8; ++i) {
        SpeFixture().frames(5).xdim(64).ydim(32).dataType(3).values(std::vector<std::int64_t>(5 * 64 * 32, i))
            .writeTo(dir.file(QStringLiteral("f%1.spe").arg(i)));
    }
    TempDir out;
    // The input is given as a directory and the outputs go to another one, so the eight files are
    // found by the program itself and written side by side.
    const RunResult r = runRavelcam({"-j", "8", "--compress", "-o", QFile::encodeName(out.path()),
                                     QFile::encodeName(dir.path()), "h5"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const H5File file(out.file(QStringLiteral("f%1.h5").arg(i)));
        ASSERT_TRUE(file.open());
        EXPECT_EQ(bitsOf(file, "/entry/data/data", ValueType::UInt16), std::vector<quint64>(5 * 64 * 32, quint64(i)));
    }
}

}  // namespace
