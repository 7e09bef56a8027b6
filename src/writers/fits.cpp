#include "writers/writers.h"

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
#include <memory>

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

Status fitsHeader(const ImageStack &stack, const FitsCards &cards, const QString &name, QByteArray *into)
{
    const FitsLibrary *fits = nullptr;
    if (Status s = fitsLibrary(name, &fits); !s.ok())
        return s;
    const Acquisition &acquisition = cards.acquisition;
    int status = 0;
    fitsfile *file = nullptr;
    void *memory = nullptr;
    std::size_t memorySize = 0;
    fits->createMemfile(&file, &memory, &memorySize, kBlockBytes, boundedRealloc, &status);
    LONGLONG axes[3] = {LONGLONG(stack.width), LONGLONG(stack.height), LONGLONG(stack.images)};
    fits->createImage(file, imageTypeOf(stack.sample.fitsBitpix, stack.sample.fitsBzero), 3, axes, &status);
    // DATE-OBS is UTC: a local time would be read as one, so without the
    // UTC time only the date is given.
    if (!acquisition.utcDateTime.isEmpty()) {
        fits->updateKeyString(file, "DATE-OBS", acquisition.utcDateTime.toLatin1().constData(),
                              "UTC date and time of the acquisition", &status);
    } else if (!acquisition.date.isEmpty()) {
        fits->updateKeyString(file, "DATE-OBS", acquisition.date.toLatin1().constData(),
                              "date of the acquisition", &status);
    }
    if (acquisition.exposure) {
        fits->updateKeyFloat(file, "EXPTIME", *acquisition.exposure, digitsFor(*acquisition.exposure),
                             "[s] exposure time", &status);
    }
    if (acquisition.ccdTemperature) {
        fits->updateKeyFloat(file, "CCD-TEMP", *acquisition.ccdTemperature,
                             digitsFor(*acquisition.ccdTemperature), "[C] detector temperature", &status);
    }
    if (!cards.instrument.isEmpty())
        fits->updateKeyString(file, "INSTRUME", asciiText(cards.instrument).constData(), "camera model",
                              &status);
    const auto integerCard = [&](const char *key, const std::optional<quint64> &value, const char *comment) {
        if (value) {
            LONGLONG v = LONGLONG(*value);
            fits->updateKey(file, TLONGLONG, key, &v, comment, &status);
        }
    };
    integerCard("XORGSUBF", cards.place.x, "first unbinned sensor column of the region");
    integerCard("YORGSUBF", cards.place.y, "first unbinned sensor row of the region");
    integerCard("XBINNING", cards.place.xBinning, "sensor columns binned into one");
    integerCard("YBINNING", cards.place.yBinning, "sensor rows binned into one");
    fits->updateKeyString(file, "ORIGIN", "ravelcam", "program that wrote this file", &status);

    QByteArray header;
    int keys = 0;
    int room = 0;
    fits->headerSpace(file, &keys, &room, &status);
    for (int k = 1; k <= keys && status == 0; ++k) {
        char card[FLEN_CARD] = {};
        fits->readRecord(file, k, card, &status);
        header += QByteArray(card).leftJustified(kCardBytes, ' ', true);
    }
    header += QByteArray("END").leftJustified(kCardBytes, ' ');
    header = header.leftJustified(qsizetype(wholeBlocks(quint64(header.size()))), ' ');
    Status failed;
    if (status != 0) {
        char text[FLEN_STATUS] = {};
        fits->errorText(status, text);
        failed = Status::cannot("write", name, QString::fromLatin1(text));
        header.clear();
    }
    // Closing asks for the data unit's room, which boundedRealloc refuses:
    // nothing of it was wanted.
    int closeStatus = 0;
    if (file)
        fits->closeFile(file, &closeStatus);
    fits->clearMessages();
    std::free(memory);
    *into = header;
    return failed;
}

quint64 fitsSize(const ImageStack &stack, const QByteArray &header)
{
    return quint64(header.size()) + wholeBlocks(stack.images * stack.imageBytes());
}

Status encodeFits(const ImageStack &stack, const QByteArray &header, OutputFile &out)
{
    // The data unit is the samples of every image one after the other, in
    // chunks that never straddle two images: each chunk is read straight
    // into its slot and put into FITS's order there, on worker threads,
    // while the chunks before it are written.
    const std::size_t width = std::size_t(stack.sample.bytes);
    const std::size_t chunkSamples = kEncodeChunkBytes / width;
    const quint64 samples = stack.samplesPerImage();
    const quint64 chunksPerImage = samples == 0 ? 0 : (samples + chunkSamples - 1) / chunkSamples;
    const quint64 chunks = stack.images * chunksPerImage;
    const std::size_t slotBytes = std::size_t(std::min<quint64>(chunkSamples, samples)) * width;
    std::atomic<int> readError{0};
    // Two workers put the samples in order faster than the write takes
    // them; with more, the ring of slots no longer stays in the cache
    // between the swap and the write, and the write was slower.
    ChunkPipeline pipeline(std::max<std::size_t>(slotBytes, 1), chunks, kFitsWorkers);
    const auto format = [&](quint64 chunk, char *text, unsigned) -> char * {
        const quint64 image = chunk / chunksPerImage;
        const quint64 first = (chunk % chunksPerImage) * chunkSamples;
        const std::size_t n = std::size_t(std::min<quint64>(chunkSamples, samples - first));
        auto *const bytes = reinterpret_cast<unsigned char *>(text);
        if (const int errnum = stack.read(image, first, n, bytes)) {
            readError.store(errnum);
            return nullptr;
        }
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
        return encodingFailure(stack, readError.load(), writeFailed, out, QString());
    pipeline.stop();
    const quint64 data = stack.images * stack.imageBytes();
    const std::size_t padding = std::size_t(wholeBlocks(data) - data);
    const char zeros[kBlockBytes] = {};
    return out.write(zeros, padding);
}

// One FITS file for each region: a primary HDU whose three axes are width,
// height and frames.
Status writeFits(const RegionView &view, const TextStyle &, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".fits"));
    const ImageStack stack = imageStackOf(view);
    if (!stack.representable())
        return refuseUnrepresentable(view, name);
    FitsCards cards;
    cards.acquisition = view.facts().acquisition;
    cards.instrument = view.facts().cameraModel;
    cards.place = view.facts().place;
    QByteArray header;
    if (Status s = fitsHeader(stack, cards, name, &header); !s.ok())
        return s;
    if (Status s = session.checkRoom(name, fitsSize(stack, header), 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;
    if (Status s = encodeFits(stack, header, session.current()); !s.ok())
        return s;
    return session.finish();
}

Status SpeFile::writeFits()
{
    return convert({&::writeFits});
}
