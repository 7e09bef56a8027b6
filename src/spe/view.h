#pragma once

// What a writer sees of one region of an input: its shape, the type of its
// values, its axis and what the file tells of it, and the reads. A view is
// a small value, handed out by the input and copied freely; it reads
// through a source that must outlive it. A view narrowed to some of the
// frames reads as though the file held those frames alone, so no writer
// can tell the difference.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "spe/format.h"
#include "spe/header.h"
#include "sys/status.h"

// The failure of a read of the file at path that found it holding fewer
// bytes than it did when it was opened.
[[gnu::cold]] Status shrankFailure(const QString &path);

struct FrameRun;

// Where one region's values come from: a file, or memory in the tests.
// Safe to read on several threads at once. Each read is told the path that
// its view names the input by, for the failure it returns.
class RegionSource {
public:
    virtual ~RegionSource() = default;
    // The bytes of n values of a frame, from value p of the region on, as
    // the file holds them; p + n does not pass the region's values. Values
    // that the file does not hold in full read as zero bytes.
    virtual Status readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out,
                           const QString &path) const = 0;
    // The same for n values of `width` bytes that run on from value p of a
    // frame into the frames after it, frameValues (the region's values) of
    // each, one after the other, as though the file held the region alone.
    // A source that can read several frames at once overrides it: frames
    // of a few values would cost a call each otherwise.
    virtual Status readAcross(quint64 frame, quint64 p, std::size_t n, quint64 frameValues, std::size_t width,
                              unsigned char *out, const QString &path) const;
    // The frame's metadata bytes, or none when the file holds them only in
    // part or holds none.
    virtual Status readFrameMeta(quint64 frame, QByteArray *bytes, const QString &path) const;
    // The metadata of the frames of runs (n of them, ascending, apart and
    // none empty), `size` bytes a frame, one after the other in *bytes,
    // for as many of those frames, from the first, as the source holds it
    // of in full: *whole of them. A source that reads frames close
    // together at once overrides it: metadata of a few bytes would cost a
    // call a frame.
    virtual Status readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes,
                                     quint64 *whole, const QString &path) const;
    // Bytes from one frame's values to the next's, when a read of adjacent
    // frames at once costs little more than their values alone; 0 when each
    // frame is read on its own.
    virtual quint64 spanStride() const { return 0; }
    // The values of `count` whole frames from `frame` on, frame j's at
    // out + j * spanStride(), as readRaw gives them; what lies between them
    // is what the file holds there. Only for a source whose spanStride()
    // is not 0.
    virtual Status readSpan(quint64 frame, quint64 count, unsigned char *out, const QString &path) const;
};

// Where a region lies on the sensor, in unbinned pixels from 0, and its
// binning, as far as a 3.0 footer tells them.
struct SensorPlace {
    std::optional<quint64> x;
    std::optional<quint64> y;
    std::optional<quint64> xBinning;
    std::optional<quint64> yBinning;
};

struct Footer;

// What the file says of the acquisition and of the region beside its values.
struct RegionFacts {
    Acquisition acquisition;  // what the 2.x header tells
    QString cameraModel;      // what a usable footer tells
    SensorPlace place;
    // The calibration's wavelength in nm of each stored column, whether or
    // not an axis was asked of the text formats; null when there is none.
    std::shared_ptr<const std::vector<double>> wavelengths;
    // The footer that the values are read by, or null; the input that
    // holds it outlives its views.
    const Footer *footer = nullptr;
    // What the file says of its acquisition (spe/acquisition.h), or null
    // for a view of no input; the input outlives its views.
    const struct AcquisitionModel *model = nullptr;
};

// Frames [first, first + count) of a view, from 0.
struct FrameRun {
    quint32 first = 0;
    quint32 count = 0;
};

class RegionView {
public:
    RegionView() = default;
    // A view of every frame of a region; source must outlive the view and
    // its copies.
    RegionView(const RegionSource *source, ValueType type, quint32 width, quint32 height, quint32 frames);

    quint32 width() const { return columns; }
    quint32 height() const { return rows; }
    // Values per frame.
    quint32 size() const { return quint32(quint64(columns) * rows); }
    quint32 frames() const { return frameCount; }
    quint64 valueCount() const { return quint64(frameCount) * size(); }
    ValueType type() const { return valueType; }
    int bytesPerValue() const { return bytesOf(valueType); }

    // Region k (from 0) of `count`, for the output names and the messages.
    std::size_t region() const { return index; }
    std::size_t regionCount() const { return regions; }
    // The input path, and the path with the region's place among several.
    const QString &inputPath() const { return path; }
    QString label() const;

    // The wavelength or Raman shift of each column, or null for none.
    const std::vector<double> *axis() const { return columnAxis; }
    const RegionFacts &facts() const { return regionFacts; }

    // The 1-based number in the file of the view's frame k.
    quint64 frameNumber(quint64 k) const { return fileFrame(k) + 1; }
    // The same region, with only these of its frames: runs of this view's
    // frames, ascending, apart and within frames().
    RegionView withFrames(const std::vector<FrameRun> &runs) const;
    // The same, frame by frame (ascending, each below frames()).
    RegionView withFrameList(const std::vector<quint32> &chosen) const;

    // The bytes of n values from index first on, index i being value
    // i % size() of frame i / size(); little-endian, as the file holds them.
    Status readRaw(quint64 first, std::size_t n, unsigned char *out) const;
    // The same, decoded (see ValueKind); scratch holds 8 * n bytes.
    Status readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const;
    // Frames of this view from k on, at most count of them, that follow
    // each other in the file; at least 1 for k below frames().
    quint64 adjacentFrames(quint64 k, quint64 count) const;
    // Bytes from one frame's values to the next's in what readFrameSpan
    // gives; see RegionSource::spanStride.
    quint64 spanStride() const { return source ? source->spanStride() : 0; }
    // The values of frames [k, k + count), whole, frame j's at
    // out + j * spanStride(); the frames must be adjacent in the file.
    Status readFrameSpan(quint64 k, quint64 count, unsigned char *out) const
    {
        return source->readSpan(fileFrame(k), count, out, path);
    }
    // Frame k's per-frame metadata; see RegionSource.
    Status readFrameMeta(quint64 k, QByteArray *bytes) const { return source->readFrameMeta(fileFrame(k), bytes, path); }
    // The metadata of frames [k, k + count), `size` bytes each, in *bytes,
    // for the first *whole of them, which the file holds it of in full;
    // see RegionSource::readFrameMetaRuns. FrameMetaCursor reads a view's
    // frames so, a bounded batch at a time.
    Status readFrameMetaRun(quint64 k, quint64 count, quint64 size, QByteArray *bytes, quint64 *whole) const;

    // Set by whoever hands the view out.
    void setPlace(QString inputPath, std::size_t region, std::size_t regionCount);
    void setAxis(const std::vector<double> *axis) { columnAxis = axis; }
    void setFacts(RegionFacts facts) { regionFacts = std::move(facts); }

private:
    // The runs of the file's frames that a narrowed view reads, and the
    // view's index of each run's first frame.
    struct Runs {
        std::vector<FrameRun> inFile;
        std::vector<quint64> starts;
    };

    quint64 fileFrame(quint64 k) const;

    const RegionSource *source = nullptr;
    ValueType valueType = ValueType::Int32;
    quint32 columns = 0;
    quint32 rows = 0;
    quint32 frameCount = 0;
    // Null: every frame of the file, in order.
    std::shared_ptr<const Runs> chosenFrames;
    QString path;
    std::size_t index = 0;
    std::size_t regions = 1;
    const std::vector<double> *columnAxis = nullptr;
    RegionFacts regionFacts;
};

// The per-frame metadata of a view's frames as a writer asks for it, frame
// after frame: a batch of frames from the one asked on is read at once, so
// that a file's frames cost a read of about a mebibyte each rather than
// one a frame, and what it holds stays bounded whatever the frames. Not
// for several threads at once.
class FrameMetaCursor {
public:
    // size: the bytes of a frame's metadata (FrameMetaLayout::size). The
    // view must outlive the cursor.
    FrameMetaCursor(const RegionView &view, quint64 size);
    // Frame k's metadata, `size` bytes, into *meta, or null when the file
    // holds it only in part; valid until the next call. k is below the
    // view's frames(); cheapest when frames are asked in ascending order.
    Status at(quint64 k, const unsigned char **meta);

private:
    const RegionView *view;
    quint64 size;
    quint64 batch;
    QByteArray bytes;
    // Frames [first, first + whole) are in bytes; frame first + whole, if
    // below first + count, has none.
    quint64 first = 0;
    quint64 whole = 0;
    quint64 count = 0;
};

// Decodes n values of a type from their bytes into out[0], out[step], ...;
// see ValueKind for what the 64 bits of each hold.
void decodeValues(ValueType type, const unsigned char *bytes, std::size_t n, quint64 *out,
                  std::size_t step);

// Decodes `count` positions of `rows` slices that lie `stride` bytes apart,
// position by position: out[i * rows + r] is slice r's value i. Its stores
// run straight on, where decoding slice after slice stores to a new cache
// line each time.
void decodeAcross(ValueType type, const unsigned char *bytes, std::size_t stride, std::size_t rows,
                  std::size_t count, quint64 *out);
