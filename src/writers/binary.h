#pragma once

// What the binary writers (TIFF and FITS) share: an input seen as a stack
// of equal images, each sample in the file's own type, and the encoders
// that turn such a stack into a file. The encoders know nothing of where
// the samples lie in an SPE file: they get the geometry, the sample type, a
// way to read an image's samples, and the output.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "spe/conversion.h"
#include "spe/footer.h"
#include "spe/view.h"
#include "sys/outputfile.h"
#include "sys/outputsession.h"
#include "sys/status.h"

struct ImageStack;

// What the binary writers see of a region: one image per frame. The view
// must outlive the stack.
ImageStack imageStackOf(const RegionView &view);

struct ImageStack {
    quint32 width = 0;
    quint32 height = 0;
    quint64 images = 0;
    // The samples' type, each as the file holds it.
    ValueTraits sample = traitsOf(ValueType::Int32);
    // Fills out with `count` samples from sample `first` of an image on,
    // running on into the images after it where count passes its end;
    // little-endian, as the file holds them.
    std::function<Status(quint64 image, quint64 first, std::size_t count, unsigned char *out)> read;

    quint64 samplesPerImage() const { return quint64(width) * height; }
    quint64 imageBytes() const { return samplesPerImage() * quint64(sample.bytes); }
    // Whether the samples of all images add up to a size that file offsets
    // can hold: a header can announce 2^31 frames of 2^32 values, which
    // overflows them, and the libraries with them.
    bool representable() const;
};

// Why an encoding into out stopped: the input could not be read (read
// failed), out could not be written (writeFailed), or the library refused
// (library holds its words, if it gave any).
Status encodingFailure(const Status &read, bool writeFailed, const OutputFile &out, const QString &library);
// The refusal of a stack too large for a file.
Status refuseUnrepresentable(const RegionView &view, const QString &name);

// Bytes read and written at a time by the encoders, into page-aligned
// memory: the kernel copies out of the page cache several times faster
// into a page-aligned buffer than into one 16 bytes off.
constexpr std::size_t kEncodeChunkBytes = 1024u << 10;

// What a compressed TIFF strip holds at the most, before it is deflated.
// Each is deflated by a worker of its own; strips of 1 MiB took 63 MiB on
// a camera's image, over what the other formats take, and were no faster.
constexpr std::size_t kCompressedStripBytes = 256u << 10;
// What a slot of deflated strips holds at the most: a strip of
// kCompressedStripBytes deflated, at its worst.
constexpr std::size_t kCompressedSlotBytes = kCompressedStripBytes + kCompressedStripBytes / 1000 + 64;

// What libtiff's client in the TIFF encoders holds of the file at the most.
constexpr std::size_t kTiffClientBytes = 4u << 20;

// TIFF: one page per image, little-endian, uncompressed, one strip per
// page, the pixel data of all pages one block after the other, as ImageJ
// expects of its stacks; the first page holds the description, which the
// caller chooses (ImageJ's, or an OME-XML).
bool tiffPossible(const ImageStack &stack);
// ImageJ's description of a stack of this many images, as frames in time.
QByteArray imageJDescription(quint64 images);
// The same, deflated (ImageJ's and Fiji's Adobe deflate), integers with
// the horizontal predictor; pages of strips of at most kCompressedStripBytes
// each, each deflated on a worker thread, or of one row a strip where a
// row is wider, each row deflated in pieces of that size on the workers.
Status encodeCompressedTiff(const ImageStack &stack, const QByteArray &description, OutputFile &out);
// The exact size of the uncompressed file, classic or BigTIFF.
quint64 tiffSize(const ImageStack &stack, const QByteArray &description, bool bigTiff);
// Whether the classic form cannot hold the stack.
bool tiffNeedsBigTiff(const ImageStack &stack, const QByteArray &description);
// Writes the stack to out, which is open and empty; fails too when libtiff
// cannot be loaded.
Status encodeTiff(const ImageStack &stack, const QByteArray &description, bool bigTiff, OutputFile &out);

// What the writers of TIFF files (tif, ome) share. refuseTiff refuses,
// before anything is created, a stack that no TIFF at name can hold;
// writeTiffPages then writes it there, deflated when the style asks, with
// the description on its first page.
Status refuseTiff(const RegionView &view, const ImageStack &stack, const QString &name);
Status writeTiffPages(const RegionView &view, const ImageStack &stack, const QByteArray &description,
                      const TextStyle &style, OutputSession &session, const QString &name);

// A number as the file records it: a 2.x header's float32, whose card
// has the fewest digits that read back as that float, or a double.
struct FitsNumber {
    double value = 0;
    bool isFloat = false;
};

// What a FITS header tells beside the data, where the input tells it.
struct FitsCards {
    QString start;                      // DATE-OBS: ISO 8601, UTC, or the date alone
    std::optional<FitsNumber> exposure;     // EXPTIME, s
    std::optional<FitsNumber> temperature;  // CCD-TEMP, degrees Celsius
    bool temperatureIsSetPoint = false;
    QString instrument;                 // INSTRUME
    SensorPlace place;                  // XORGSUBF, YORGSUBF, XBINNING, YBINNING
    // The wavelength in nm of each column: the spectral WCS of axis 1,
    // and the WCS-TAB table when they lie on no straight line.
    const std::vector<double> *wavelengths = nullptr;
    // The FRAMES table, a row per image, where the images carry metadata:
    // its layout, the 1-based number in the file of each image, and the
    // read of an image's metadata, frameMetaSize bytes, asked image after
    // image as FrameMetaCursor::at is (null when the file does not hold
    // them; fails as ImageStack::read does).
    const FooterMetaBlock *frameMeta = nullptr;
    quint64 frameMetaSize = 0;
    std::function<quint64(quint64 image)> frameNumber;
    std::function<Status(quint64 image, const unsigned char **meta)> readFrameMeta;
};

// Bytes of a table's rows formatted at a time.
constexpr std::size_t kFitsTableChunkBytes = 64u << 10;

// Bytes of the data unit read and put in order at a time. The writing
// thread takes the chunks that are ready together in one write, so that
// smaller chunks cost no more calls: they keep the ring of slots small,
// memory that a short file would otherwise touch for the first time.
constexpr std::size_t kFitsChunkBytes = 256u << 10;

// A binary table after the primary HDU: its header as CFITSIO writes it,
// in 2880-byte blocks, and its rows, which are streamed.
struct FitsTable {
    QByteArray header;
    quint64 dataBytes = 0;
    // Each fill is of whole units: a row, or a value of a row's array.
    std::size_t unitBytes = 8;
    // Fills `units` units from unit `first` on, big-endian as FITS stores
    // them.
    std::function<Status(quint64 first, std::size_t units, unsigned char *out)> fill;
};

// FITS: one primary HDU of NAXIS = 3, then the binary tables that the
// cards call for. Headers as CFITSIO writes them, in 2880-byte blocks.
struct FitsFile {
    QByteArray header;  // the primary HDU's
    std::vector<FitsTable> tables;
};

// The file's headers and tables, into *file; fails, for the output at name,
// when CFITSIO cannot be loaded or fails. The cards' pointers and functions
// must outlive the result.
Status fitsFile(const ImageStack &stack, const FitsCards &cards, const QString &name, FitsFile *file);
// The exact size of the file: every header, the data unit and each
// table's rows, each padded to whole blocks. The room check takes this.
quint64 fitsSize(const ImageStack &stack, const FitsFile &file);
// Writes the file to out, which is open and empty.
Status encodeFits(const ImageStack &stack, const FitsFile &file, OutputFile &out);
