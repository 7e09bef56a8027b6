#include "writers/writers.h"

#include "writers/binary.h"
#include "sys/memory.h"
#include "writers/libraries.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

QByteArray imageJDescription(quint64 images)
{
    QByteArray text = "ImageJ=1.11a\n";
    if (images > 1) {
        const QByteArray n = QByteArray::number(images);
        text += "images=" + n + "\nslices=" + n + "\nloop=false\n";
    }
    return text;
}

quint64 directoryBytes(quint64 tags, bool bigTiff)
{
    return bigTiff ? 8 + 20 * tags + 8 : 2 + 12 * tags + 4;
}

quint64 even(quint64 offset)
{
    return (offset + 1) & ~quint64(1);
}

// The state behind the I/O functions that libtiff calls.
struct TiffTarget {
    OutputFile *out = nullptr;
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
    for (;;) {
        const ssize_t n = ::read(targetOf(handle)->out->handle(), data, std::size_t(size));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

tmsize_t writeTarget(thandle_t handle, void *data, tmsize_t size)
{
    TiffTarget *const target = targetOf(handle);
    if (!target->out->write(static_cast<const char *>(data), std::size_t(size))) {
        target->writeFailed = true;
        return -1;
    }
    return size;
}

toff_t seekTarget(thandle_t handle, toff_t offset, int whence)
{
    TiffTarget *const target = targetOf(handle);
    const int fd = target->out->handle();
    if (whence != SEEK_END)
        return toff_t(::lseek(fd, off_t(offset), whence));
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        return toff_t(-1);
    const quint64 to = target->placingStrip ? target->stripAt
                                            : std::max<quint64>(quint64(end), target->pixelsEnd);
    return toff_t(::lseek(fd, off_t(to + offset), SEEK_SET));
}

int closeTarget(thandle_t)
{
    return 0;  // the OutputFile owns the descriptor
}

toff_t sizeOfTarget(thandle_t handle)
{
    struct stat st;
    return ::fstat(targetOf(handle)->out->handle(), &st) == 0 ? toff_t(st.st_size) : 0;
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

quint16 tiffSampleFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::Unsigned:
        return SAMPLEFORMAT_UINT;
    case SampleFormat::Signed:
        return SAMPLEFORMAT_INT;
    case SampleFormat::Float:
        break;
    }
    return SAMPLEFORMAT_IEEEFP;
}

}  // namespace

bool tiffPossible(const ImageStack &stack)
{
    return stack.width > 0 && stack.height > 0 && stack.images > 0;
}

quint64 tiffSize(const ImageStack &stack, bool bigTiff)
{
    const quint64 description = quint64(imageJDescription(stack.images).size()) + 1;
    const quint64 firstEnd = even(kPixelsStart + stack.images * stack.imageBytes())
                             + directoryBytes(kPageTags + 1, bigTiff) + description;
    if (stack.images <= 1)
        return firstEnd;
    return even(firstEnd) + (stack.images - 1) * directoryBytes(kPageTags, bigTiff);
}

bool tiffNeedsBigTiff(const ImageStack &stack)
{
    return tiffSize(stack, false) > kClassicLimit;
}

bool encodeTiff(const ImageStack &stack, bool bigTiff, OutputFile &out, EncodeError *error)
{
    TiffTarget target;
    target.out = &out;
    const quint64 imageBytes = stack.imageBytes();
    target.pixelsEnd = kPixelsStart + stack.images * imageBytes;

    const TiffLibrary *const tiff = tiffLibrary(&error->library);
    if (!tiff)
        return false;
    TIFFOpenOptions *options = tiff->optionsAlloc();
    tiff->optionsSetErrorHandler(options, onTiffError, &target);
    tiff->optionsSetWarningHandler(options, onTiffWarning, &target);
    const std::unique_ptr<TIFF, TiffCloser> tif(
        tiff->clientOpen("output", bigTiff ? "w8l" : "wl", &target, readTarget, writeTarget, seekTarget,
                         closeTarget, sizeOfTarget, mapTarget, unmapTarget, options),
        TiffCloser{tiff});
    tiff->optionsFree(options);
    const auto failed = [&] {
        error->writeFailed = target.writeFailed;
        error->library = target.message;
        return false;
    };
    if (!tif)
        return failed();

    const QByteArray description = imageJDescription(stack.images);
    const std::size_t chunkSamples = kEncodeChunkBytes / std::size_t(stack.sample.bytes);
    const quint64 samples = stack.samplesPerImage();
    const std::size_t bufferSamples = std::size_t(std::min<quint64>(chunkSamples, samples));
    TableMemory memory;
    if (!memory.allocate(bufferSamples * std::size_t(stack.sample.bytes), false)) {
        error->library = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    unsigned char *const buffer = memory.data();
    for (quint64 image = 0; image < stack.images; ++image) {
        TIFF *const t = tif.get();
        tiff->setField(t, TIFFTAG_IMAGEWIDTH, quint32(stack.width));
        tiff->setField(t, TIFFTAG_IMAGELENGTH, quint32(stack.height));
        tiff->setField(t, TIFFTAG_BITSPERSAMPLE, quint16(8 * stack.sample.bytes));
        tiff->setField(t, TIFFTAG_SAMPLESPERPIXEL, quint16(1));
        tiff->setField(t, TIFFTAG_SAMPLEFORMAT, tiffSampleFormat(stack.sample.format));
        tiff->setField(t, TIFFTAG_COMPRESSION, quint16(COMPRESSION_NONE));
        tiff->setField(t, TIFFTAG_PHOTOMETRIC, quint16(PHOTOMETRIC_MINISBLACK));
        tiff->setField(t, TIFFTAG_PLANARCONFIG, quint16(PLANARCONFIG_CONTIG));
        tiff->setField(t, TIFFTAG_ROWSPERSTRIP, quint32(stack.height));
        if (image == 0)
            tiff->setField(t, TIFFTAG_IMAGEDESCRIPTION, description.constData());

        // The page's one strip, appended to chunk by chunk.
        target.stripAt = kPixelsStart + image * imageBytes;
        target.placingStrip = true;
        for (quint64 first = 0; first < samples; first += chunkSamples) {
            const std::size_t n = std::size_t(std::min<quint64>(chunkSamples, samples - first));
            if (const int errnum = stack.read(image, first, n, buffer)) {
                error->readErrno = errnum;
                return false;
            }
            if (tiff->writeRawStrip(t, 0, buffer, tmsize_t(n * std::size_t(stack.sample.bytes))) < 0)
                return failed();
        }
        target.placingStrip = false;
        if (!tiff->writeDirectory(t))
            return failed();
    }
    return true;
}

// A multi-page TIFF for each region, each frame a page, each sample in the
// file's own type.
Status writeTiff(const RegionView &view, const TextStyle &, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".tif"));
    const ImageStack stack = imageStackOf(view);
    if (!stack.representable())
        return refuseUnrepresentable(view, name);
    if (!tiffPossible(stack))
        return Status::cannot("write", name, QStringLiteral("the input holds no pixels, and a TIFF page cannot be empty"));
    // Opened here, so that a library that cannot be loaded leaves no
    // output begun.
    QString reason;
    if (!tiffLibrary(&reason))
        return Status::cannot("write", name, reason);
    const bool bigTiff = tiffNeedsBigTiff(stack);
    if (Status s = session.checkRoom(name, tiffSize(stack, bigTiff), 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;
    EncodeError error;
    if (!encodeTiff(stack, bigTiff, session.current(), &error))
        return encodingFailure(error, view, session, name);
    return session.finish();
}
