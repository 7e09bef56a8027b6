#include "spe/acquisition.h"
#include "writers/writers.h"

#include "spe/metadata.h"
#include "spe/spefile.h"

#include "writers/binary.h"
#include "writers/pipeline.h"
#include "writers/libraries.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

// CFITSIO cannot write to a descriptor that it has not opened itself, and
// it would copy every sample through its own buffers. So it only builds
// the header, in a file in memory, and the data unit is streamed here:
// big-endian, unsigned integers shifted by BZERO into the signed range
// (which is how FITS stores them), zero-padded to whole 2880-byte blocks.

namespace {

constexpr std::size_t kBlockBytes = 2880;
constexpr std::size_t kCardBytes = 80;
constexpr unsigned kFitsWorkers = 2;
// CFITSIO, closing the header's memory file, would make room for the whole
// data unit; it never gets more than the header needs.
constexpr std::size_t kHeaderMemoryLimit = 1u << 20;

void *boundedRealloc(void *memory, std::size_t size)
{
    return size > kHeaderMemoryLimit ? nullptr : std::realloc(memory, size);
}

quint64 wholeBlocks(quint64 bytes)
{
    return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// CFITSIO's image type of a BITPIX and a BZERO: the BITPIX (BYTE_IMG to
// DOUBLE_IMG are its values), but for the integers held offset into the
// signed range, which have types of their own, for which it writes the
// BZERO. 0 for a pair it has no type of.
constexpr int imageTypeOf(int bitpix, double bzero)
{
    if (bzero == 0)
        return bitpix;
    if (bitpix == BYTE_IMG && bzero == -128.0)
        return SBYTE_IMG;
    if (bitpix == SHORT_IMG && bzero == 32768.0)
        return USHORT_IMG;
    if (bitpix == LONG_IMG && bzero == 2147483648.0)
        return ULONG_IMG;
    return 0;
}

constexpr bool everyTypeHasAnImageType()
{
    for (const ValueTraits &t : kValueTypes) {
        if (imageTypeOf(t.fitsBitpix, t.fitsBzero) == 0)
            return false;
    }
    return true;
}
static_assert(everyTypeHasAnImageType(), "a value type's BITPIX and BZERO are none of CFITSIO's image types");

// CFITSIO's precision for a value: the fewest significant digits that
// read back as the same float, and no fewer than its integer part has, so
// that -70 is not written as -7.0E+01.
int digitsFor(float value)
{
    const double magnitude = std::fabs(double(value));
    int digits = magnitude >= 1 ? std::min(9, 1 + int(std::floor(std::log10(magnitude)))) : 1;
    for (; digits < 9; ++digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*G", digits, double(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    return -digits;
}

// FITS texts are printable ASCII; anything else becomes '?'.
QByteArray asciiText(const QString &text)
{
    QByteArray ascii;
    for (const QChar c : text)
        ascii += c.unicode() >= 0x20 && c.unicode() < 0x7f ? char(c.unicode()) : '?';
    return ascii;
}

// Turns n little-endian samples into FITS's big-endian form in place.
template <typename Word>
void swapSamples(unsigned char *bytes, std::size_t n, Word offset)
{
    for (std::size_t i = 0; i < n; ++i) {
        const Word v = qFromLittleEndian<Word>(bytes + i * sizeof(Word)) ^ offset;
        qToBigEndian<Word>(v, bytes + i * sizeof(Word));
    }
}

// Subtracting a BZERO of plus or minus 2 to the power of one less than
// the bits from an integer of as many bits flips its top bit.
void toFitsOrder(const ValueTraits &type, unsigned char *bytes, std::size_t n)
{
    const bool shifted = type.fitsBzero != 0;
    switch (type.bytes) {
    case 1:
        for (std::size_t i = 0; shifted && i < n; ++i)
            bytes[i] ^= 0x80u;
        break;
    case 2:
        swapSamples<quint16>(bytes, n, shifted ? 0x8000u : 0u);
        break;
    case 4:
        swapSamples<quint32>(bytes, n, shifted ? 0x80000000u : 0u);
        break;
    case 8:
        swapSamples<quint64>(bytes, n, 0);
        break;
    }
}

}  // namespace

namespace {

// Wavelengths that a straight line meets this closely, in nm, take the
// linear WCS; any others the lookup table.
constexpr double kLinearNm = 1e-9;
// The table that holds the wavelengths, and its column.
constexpr const char *kWavelengthTable = "WCS-TAB";
constexpr const char *kWavelengthColumn = "WAVELENGTH";

// The rule of digitsFor(float) for a double: the fewest significant digits
// that read back as the same double.
int digitsFor(double value)
{
    const double magnitude = std::fabs(value);
    int digits = magnitude >= 1 ? std::min(17, 1 + int(std::floor(std::log10(magnitude)))) : 1;
    for (; digits < 17; ++digits) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*G", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return -digits;
}

// The step of wavelengths that lie on a straight line from the first
// column's on; none for a single column or a constant axis, which have
// no step, nor for a curve.
std::optional<double> linearStep(const std::vector<double> &wavelengths)
{
    const std::size_t n = wavelengths.size();
    if (n < 2)
        return std::nullopt;
    const double step = (wavelengths.back() - wavelengths.front()) / double(n - 1);
    if (!(step != 0))
        return std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(std::fabs(wavelengths.front() + double(k) * step - wavelengths[k]) <= kLinearNm))
            return std::nullopt;
    }
    return step;
}

// A memory file for CFITSIO to build headers in.
struct MemoryFits {
    const FitsLibrary *fits;
    fitsfile *file = nullptr;
    void *memory = nullptr;
    std::size_t memorySize = 0;
    int status = 0;

    explicit MemoryFits(const FitsLibrary *library) : fits(library)
    {
        fits->createMemfile(&file, &memory, &memorySize, kBlockBytes, boundedRealloc, &status);
    }
    ~MemoryFits()
    {
        // Closing asks for the data unit's room, which boundedRealloc
        // refuses: nothing of it was wanted.
        int closeStatus = 0;
        if (file)
            fits->closeFile(file, &closeStatus);
        fits->clearMessages();
        std::free(memory);
    }
    MemoryFits(const MemoryFits &) = delete;
    MemoryFits &operator=(const MemoryFits &) = delete;

    void number(const char *key, const FitsNumber &n, const char *comment)
    {
        if (n.isFloat)
            fits->updateKeyFloat(file, key, float(n.value), digitsFor(float(n.value)), comment, &status);
        else
            fits->updateKeyDouble(file, key, n.value, digitsFor(n.value), comment, &status);
    }
    void integer(const char *key, LONGLONG value, const char *comment)
    {
        fits->updateKey(file, TLONGLONG, key, &value, comment, &status);
    }
    void text(const char *key, const QByteArray &value, const char *comment)
    {
        fits->updateKeyString(file, key, value.constData(), comment, &status);
    }

    // The current HDU's header, in whole blocks; empty, with CFITSIO's
    // reason in *error, after any failure.
    QByteArray header(QString *error)
    {
        QByteArray cards;
        int keys = 0;
        int room = 0;
        fits->headerSpace(file, &keys, &room, &status);
        for (int k = 1; k <= keys && status == 0; ++k) {
            char card[FLEN_CARD] = {};
            fits->readRecord(file, k, card, &status);
            cards += QByteArray(card).leftJustified(kCardBytes, ' ', true);
        }
        cards += QByteArray("END").leftJustified(kCardBytes, ' ');
        cards = cards.leftJustified(qsizetype(wholeBlocks(quint64(cards.size()))), ' ');
        if (status != 0) {
            char reason[FLEN_STATUS] = {};
            fits->errorText(status, reason);
            *error = QString::fromLatin1(reason);
            cards.clear();
        }
        return cards;
    }
};

QByteArray primaryHeader(const FitsLibrary *fits, const ImageStack &stack, const FitsCards &cards,
                         bool wavelengthTable, QString *error)
{
    MemoryFits m(fits);
    LONGLONG axes[3] = {LONGLONG(stack.width), LONGLONG(stack.height), LONGLONG(stack.images)};
    fits->createImage(m.file, imageTypeOf(stack.sample.fitsBitpix, stack.sample.fitsBzero), 3, axes, &m.status);
    // DATE-OBS is UTC: a local time would be read as one, so without the
    // UTC time only the date is given.
    if (!cards.start.isEmpty()) {
        m.text("DATE-OBS", cards.start.toLatin1(),
               cards.start.contains(QLatin1Char('T')) ? "UTC date and time of the acquisition"
                                                       : "date of the acquisition");
    }
    if (cards.exposure)
        m.number("EXPTIME", *cards.exposure, "[s] exposure time");
    if (cards.temperature) {
        m.number("CCD-TEMP", *cards.temperature,
                 cards.temperatureIsSetPoint ? "[C] detector temperature set point" : "[C] detector temperature");
    }
    if (!cards.instrument.isEmpty())
        m.text("INSTRUME", asciiText(cards.instrument), "camera model");
    const auto integerCard = [&](const char *key, const std::optional<quint64> &value, const char *comment) {
        if (value)
            m.integer(key, LONGLONG(*value), comment);
    };
    integerCard("XORGSUBF", cards.place.x, "first unbinned sensor column of the region");
    integerCard("YORGSUBF", cards.place.y, "first unbinned sensor row of the region");
    integerCard("XBINNING", cards.place.xBinning, "sensor columns binned into one");
    integerCard("YBINNING", cards.place.yBinning, "sensor rows binned into one");
    // The spectral axis as Greisen et al. (2006) lay it down: linear, or
    // looked up. Pixel p of the lookup is its element p, from 1.
    if (const std::vector<double> *w = cards.wavelengths) {
        const std::optional<double> step = wavelengthTable ? std::nullopt : linearStep(*w);
        m.text("CTYPE1", wavelengthTable ? "WAVE-TAB" : "WAVE", "wavelength of each column");
        m.text("CUNIT1", "nm", "wavelength unit");
        m.number("CRPIX1", {1, false}, "reference column, from 1");
        if (step) {
            m.number("CRVAL1", {w->front(), false}, "[nm] wavelength of the reference column");
            m.number("CDELT1", {*step, false}, "[nm] wavelength step from column to column");
        } else {
            m.number("CRVAL1", {1, false}, "index of the reference column in the table");
            m.number("CDELT1", {1, false}, "index step from column to column");
            m.text("PS1_0", kWavelengthTable, "EXTNAME of the wavelength table");
            m.text("PS1_1", kWavelengthColumn, "its column of wavelengths");
            m.integer("PV1_3", 1, "the wavelength is axis 1 of that array");
        }
    }
    m.text("ORIGIN", "ravelcam", "program that wrote this file");
    return m.header(error);
}

struct TableColumn {
    QByteArray name;
    QByteArray form;  // TFORM
    QByteArray unit;  // TUNIT, or empty
    QByteArray comment;
};

// A binary table's header, of `rows` rows; the cards of `extra` follow
// the table's own.
QByteArray tableHeader(const FitsLibrary *fits, const char *extname, quint64 rows,
                       const std::vector<TableColumn> &columns,
                       const std::function<void(MemoryFits &)> &extra, QString *error)
{
    MemoryFits m(fits);
    fits->createImage(m.file, BYTE_IMG, 0, nullptr, &m.status);
    std::vector<char *> names;
    std::vector<char *> forms;
    std::vector<char *> units;
    for (const TableColumn &c : columns) {
        names.push_back(const_cast<char *>(c.name.constData()));
        forms.push_back(const_cast<char *>(c.form.constData()));
        units.push_back(const_cast<char *>(c.unit.constData()));
    }
    fits->createTable(m.file, BINARY_TBL, LONGLONG(rows), int(columns.size()), names.data(), forms.data(),
                      units.data(), extname, &m.status);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const QByteArray key = "TTYPE" + QByteArray::number(qulonglong(k + 1));
        m.text(key.constData(), columns[k].name, columns[k].comment.constData());
    }
    if (extra)
        extra(m);
    return m.header(error);
}

// The wavelength of every column, as the single row of an array of shape
// (1, N), as the lookup wants it.
std::optional<FitsTable> wavelengthTable(const FitsLibrary *fits, const std::vector<double> &w, QString *error)
{
    const QByteArray n = QByteArray::number(qulonglong(w.size()));
    const std::vector<TableColumn> columns = {{kWavelengthColumn, n + "D", "nm", "wavelength of each column"}};
    FitsTable table;
    table.header = tableHeader(fits, kWavelengthTable, 1, columns, [&](MemoryFits &m) {
        m.text("TDIM1", "(1," + n + ")", "one coordinate of each column");
    }, error);
    if (table.header.isEmpty())
        return std::nullopt;
    table.dataBytes = 8 * quint64(w.size());
    table.unitBytes = 8;
    table.fill = [&w](quint64 first, std::size_t units, unsigned char *out) {
        for (std::size_t i = 0; i < units; ++i)
            qToBigEndian<double>(w[std::size_t(first) + i], out + 8 * i);
        return Status();
    };
    return table;
}

// What the FRAMES table makes of each field of the frames' metadata.
struct FrameField {
    MetaField field;
    const char *name;
    const char *unit;
    const char *comment;
};

constexpr FrameField kFrameFields[] = {
    {MetaField::ExposureStarted, "EXPSTART", "s", "exposure start, s after the time stamps' tick 0"},
    {MetaField::ExposureEnded, "EXPEND", "s", "exposure end, s after the time stamps' tick 0"},
    {MetaField::FrameTrackingNumber, "TRACKNUM", "", "the camera's frame tracking number"},
    {MetaField::GateDelay, "GATEDEL", "ns", "gate delay"},
    {MetaField::GateWidth, "GATEWID", "ns", "gate width"},
    {MetaField::ModulationPhase, "MODPHASE", "deg", "modulation phase"},
};

// Where a column's value lies in a frame's metadata, and how it is read.
struct FrameValue {
    quint64 offset = 0;
    MetaType type = MetaType::Int64;
    bool real = false;       // a D column
    double resolution = 0;   // time stamps, which are seconds: ticks per second
};

// An ISO 8601 moment with a zone in UTC, as the sidecar reads moments, so
// that both give the same; empty without a zone.
QString utcMoment(const QString &moment)
{
    QString local;
    QString utc;
    isoMoment(moment, &local, &utc);
    return utc.endsWith(QLatin1Char('Z')) ? utc.chopped(1) : QString();
}

// The FRAMES table: a row per image, its number in the file, then a
// column per field that the metadata holds, in the order it holds them;
// a field held twice takes its first place. Integers are K with a null
// value, reals D with NaN, for a frame whose metadata the file lacks;
// time stamps are seconds, as in the sidecar, from the moment of their
// tick 0, which DATEREF gives in UTC where the footer tells its zone.
std::optional<FitsTable> frameTable(const FitsLibrary *fits, quint64 images, const FitsCards &cards,
                                    QString *error)
{
    std::vector<TableColumn> columns = {{"FRAME", "K", "", "frame number in the input, from 1"}};
    auto values = std::make_shared<std::vector<FrameValue>>();
    quint64 offset = 0;
    std::vector<MetaField> seen;
    QString tickZero;
    for (const FooterMetaItem &item : cards.frameMeta->items) {
        if (tickZero.isEmpty() && !item.absoluteTime.isEmpty())
            tickZero = utcMoment(item.absoluteTime);
        const auto known = std::find_if(std::begin(kFrameFields), std::end(kFrameFields),
                                        [&](const FrameField &f) { return f.field == item.field; });
        if (known != std::end(kFrameFields) && std::find(seen.begin(), seen.end(), item.field) == seen.end()) {
            seen.push_back(item.field);
            const bool stamp = item.field == MetaField::ExposureStarted || item.field == MetaField::ExposureEnded;
            const bool real = stamp || item.type == MetaType::Double;
            columns.push_back({known->name, real ? "D" : "K", known->unit, known->comment});
            values->push_back({offset, item.type, real, stamp ? item.resolution : 0});
        }
        offset += item.bytes;
    }
    if (values->empty())
        return std::nullopt;
    const quint64 rowBytes = 8 * quint64(columns.size());
    FitsTable table;
    table.header = tableHeader(fits, "FRAMES", images, columns, [&](MemoryFits &m) {
        for (std::size_t k = 1; k < columns.size(); ++k) {
            if (columns[k].form == "K") {
                const QByteArray key = "TNULL" + QByteArray::number(qulonglong(k + 1));
                m.integer(key.constData(), std::numeric_limits<LONGLONG>::min(),
                          "frames whose metadata the file lacks");
            }
        }
        if (!tickZero.isEmpty()) {
            m.text("DATEREF", tickZero.toLatin1(), "UTC moment of the time stamps' tick 0");
            m.text("TIMESYS", "UTC", "time scale of DATEREF");
            m.text("TIMEUNIT", "s", "unit of the time stamps");
        }
    }, error);
    if (table.header.isEmpty())
        return std::nullopt;
    table.dataBytes = images * rowBytes;
    table.unitBytes = std::size_t(rowBytes);
    table.fill = [values, &cards](quint64 first, std::size_t units, unsigned char *out) {
        for (std::size_t i = 0; i < units; ++i) {
            const quint64 image = first + i;
            const unsigned char *meta = nullptr;
            if (Status s = cards.readFrameMeta(image, &meta); !s.ok())
                return s;
            const bool held = meta != nullptr;
            qToBigEndian<qint64>(qint64(cards.frameNumber(image)), out);
            out += 8;
            for (const FrameValue &v : *values) {
                if (!held && v.real) {
                    qToBigEndian<double>(std::numeric_limits<double>::quiet_NaN(), out);
                } else if (!held) {
                    qToBigEndian<qint64>(std::numeric_limits<qint64>::min(), out);
                } else if (const unsigned char *p = meta + v.offset; !v.real) {
                    qToBigEndian<qint64>(qFromLittleEndian<qint64>(p), out);
                } else {
                    const double raw = v.type == MetaType::Int64 ? double(qFromLittleEndian<qint64>(p))
                                                                 : qFromLittleEndian<double>(p);
                    qToBigEndian<double>(v.resolution != 0 ? raw / v.resolution : raw, out);
                }
                out += 8;
            }
        }
        return Status();
    };
    return table;
}

}  // namespace

Status fitsFile(const ImageStack &stack, const FitsCards &cards, const QString &name, FitsFile *file)
{
    const FitsLibrary *fits = nullptr;
    if (Status s = fitsLibrary(name, &fits); !s.ok())
        return s;
    *file = FitsFile();
    QString reason;
    const auto refused = [&] { return Status::cannot("write", name, reason); };
    const bool lookup = cards.wavelengths && !linearStep(*cards.wavelengths);
    file->header = primaryHeader(fits, stack, cards, lookup, &reason);
    if (file->header.isEmpty())
        return refused();
    if (lookup) {
        std::optional<FitsTable> table = wavelengthTable(fits, *cards.wavelengths, &reason);
        if (!table)
            return refused();
        file->tables.push_back(std::move(*table));
    }
    if (cards.frameMeta) {
        reason.clear();
        std::optional<FitsTable> table = frameTable(fits, stack.images, cards, &reason);
        if (!table && !reason.isEmpty())
            return refused();
        if (table)
            file->tables.push_back(std::move(*table));
    }
    return {};
}

quint64 fitsSize(const ImageStack &stack, const FitsFile &file)
{
    quint64 size = quint64(file.header.size()) + wholeBlocks(stack.images * stack.imageBytes());
    for (const FitsTable &table : file.tables)
        size += quint64(table.header.size()) + wholeBlocks(table.dataBytes);
    return size;
}

namespace {

// A table's rows after its header, in chunks of whole units, and the zeros
// that pad them to whole blocks.
Status encodeTable(const FitsTable &table, OutputFile &out)
{
    if (Status s = out.write(table.header.constData(), std::size_t(table.header.size())); !s.ok())
        return s;
    const std::size_t unitsPerChunk = std::max<std::size_t>(1, kFitsTableChunkBytes / table.unitBytes);
    std::vector<unsigned char> chunk(unitsPerChunk * table.unitBytes);
    const quint64 units = table.dataBytes / table.unitBytes;
    for (quint64 first = 0; first < units; first += unitsPerChunk) {
        const std::size_t n = std::size_t(std::min<quint64>(unitsPerChunk, units - first));
        if (Status s = table.fill(first, n, chunk.data()); !s.ok())
            return s;
        if (Status s = out.write(reinterpret_cast<const char *>(chunk.data()), n * table.unitBytes); !s.ok())
            return s;
    }
    const char zeros[kBlockBytes] = {};
    return out.write(zeros, std::size_t(wholeBlocks(table.dataBytes) - table.dataBytes));
}

}  // namespace

Status encodeFits(const ImageStack &stack, const FitsFile &file, OutputFile &out)
{
    const QByteArray &header = file.header;
    // The data unit is the samples of every image one after the other, in
    // chunks that run on from image to image, so that tiny images are read
    // and written many at a time: each chunk is read straight into its slot
    // and put into FITS's order there, on worker threads, while the chunks
    // before it are written.
    const std::size_t width = std::size_t(stack.sample.bytes);
    const std::size_t chunkSamples = kFitsChunkBytes / width;
    const quint64 samples = stack.samplesPerImage();
    const quint64 total = stack.images * samples;
    const quint64 chunks = (total + chunkSamples - 1) / chunkSamples;
    const std::size_t slotBytes = std::size_t(std::min<quint64>(chunkSamples, total)) * width;
    FirstFailure readError;
    // Two workers put the samples in order faster than the write takes
    // them; with more, the ring of slots no longer stays in the cache
    // between the swap and the write, and the write was slower.
    ChunkPipeline pipeline(std::max<std::size_t>(slotBytes, 1), chunks, kFitsWorkers);
    const auto format = [&](quint64 chunk, char *text, unsigned) -> char * {
        const quint64 first = chunk * chunkSamples;
        const std::size_t n = std::size_t(std::min<quint64>(chunkSamples, total - first));
        auto *const bytes = reinterpret_cast<unsigned char *>(text);
        if (!readError.keep(stack.read(first / samples, first % samples, n, bytes)))
            return nullptr;
        toFitsOrder(stack.sample, bytes, n);
        return text + n * width;
    };
    bool writeFailed = false;
    const auto consume = [&](quint64, const iovec *pieces, std::size_t count) {
        writeFailed = !out.write(pieces, count).ok();
        return !writeFailed;
    };
    if (Status s = out.write(header.constData(), std::size_t(header.size())); !s.ok())
        return s;
    if (!pipeline.run(chunks, format, consume))
        return encodingFailure(readError.status(), writeFailed, out, QString());
    pipeline.stop();
    const quint64 data = stack.images * stack.imageBytes();
    const std::size_t padding = std::size_t(wholeBlocks(data) - data);
    const char zeros[kBlockBytes] = {};
    if (Status s = out.write(zeros, padding); !s.ok())
        return s;
    for (const FitsTable &table : file.tables) {
        if (Status s = encodeTable(table, out); !s.ok())
            return s;
    }
    return {};
}

namespace {

// The footer's number text, which must be finite.
std::optional<FitsNumber> footerNumber(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return FitsNumber{value, false};
}

// What the file records of its acquisition (the input's model), in the
// units of FITS. DATE-OBS is UTC, or the date alone where the file tells
// no zone; the temperature is the sensor's set point where a footer gives
// it.
struct AcquisitionFacts {
    QString start;
    std::optional<FitsNumber> exposureSeconds;
    std::optional<FitsNumber> temperatureCelsius;
    bool temperatureIsSetPoint = false;
};

AcquisitionFacts acquisitionFacts(const RegionFacts &facts)
{
    AcquisitionFacts a;
    if (!facts.model)
        return a;
    const AcquisitionModel &model = *facts.model;
    if (model.utcDateTime.endsWith(QLatin1Char('Z')))
        a.start = model.utcDateTime.chopped(1);
    else if (model.localDateTime.size() >= 10)
        a.start = model.localDateTime.left(10);
    else
        a.start = model.date;
    if (model.exposure && *model.exposure >= 0)
        a.exposureSeconds = FitsNumber{*model.exposure, false};
    if (model.sensorTemperature) {
        a.temperatureCelsius = FitsNumber{*model.sensorTemperature, false};
        a.temperatureIsSetPoint = facts.footer && footerNumber(model.raw.sensorTemperature).has_value();
    }
    return a;
}

}  // namespace

// One FITS file for each region: a primary HDU whose three axes are width,
// height and frames, with the spectral WCS of a calibrated region's
// columns; then the wavelength table where they lie on no line, and the
// FRAMES table where the frames carry metadata.
Status writeFits(const RegionView &view, const TextStyle &, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".fits"));
    const ImageStack stack = imageStackOf(view);
    if (!stack.representable())
        return refuseUnrepresentable(view, name);
    const RegionFacts &facts = view.facts();
    const AcquisitionFacts acquisition = acquisitionFacts(facts);
    FitsCards cards;
    cards.start = acquisition.start;
    cards.exposure = acquisition.exposureSeconds;
    cards.temperature = acquisition.temperatureCelsius;
    cards.temperatureIsSetPoint = acquisition.temperatureIsSetPoint;
    cards.instrument = facts.cameraModel;
    cards.place = facts.place;
    cards.wavelengths = facts.wavelengths.get();
    QString unused;
    const std::optional<FrameMetaLayout> meta =
        facts.footer ? frameMetaLayout(*facts.footer, &unused) : std::nullopt;
    // The FRAMES table's rows are filled image after image.
    std::optional<FrameMetaCursor> frameMeta;
    if (meta) {
        frameMeta.emplace(view, meta->size);
        cards.frameMeta = meta->block;
        cards.frameMetaSize = meta->size;
        cards.frameNumber = [&view](quint64 image) { return view.frameNumber(image); };
        cards.readFrameMeta = [&frameMeta](quint64 image, const unsigned char **bytes) {
            return frameMeta->at(image, bytes);
        };
    }
    FitsFile file;
    if (Status s = fitsFile(stack, cards, name, &file); !s.ok())
        return s;
    if (Status s = session.checkRoom(name, fitsSize(stack, file), 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;
    session.current().reserve(fitsSize(stack, file));
    if (Status s = encodeFits(stack, file, session.current()); !s.ok())
        return s;
    return session.finish();
}

Status SpeFile::writeFits()
{
    return convert({&::writeFits});
}
