#pragma once

// The metadata sidecar: one JSON document per input that tells what the
// file says beside its values. Built from plain values, so that it knows
// nothing of how the file is read. Its shape (QJsonObject writes the keys
// of an object sorted; a key shown with "?" is left out when not known):
//
//   {
//     "file": "run1.spe",             the input's name as given
//     "path": "data/run1.spe",        its path as given, or as the walk found it
//     "version": 3,                   the header's file version
//     "dataType": 3,                  the type code of the values
//     "dataTypeName": "uint16",       its name (dataTypeName), or null
//     "frames": 20,
//     "regions": [                    one object per region, in file order;
//                                     with chosen regions, per chosen one,
//       { "region"?: 2,               with its number from 1
//         "width": 1340, "height": 1, stored (binned) pixels
//         "x"?: 0, "y"?: 10,          from the region's SensorMapping (or a
//         "xBinning"?: 1,             2.x header's ROI table), in unbinned
//                                     sensor pixels counted from 0
//         "yBinning"?: 100,
//         "outputs": ["run1.txt"] }   the files written for the region
//     ],
//     "wavelength": [ [500.0, ...] or null ],  nm per stored column, per listed region
//     "laserLine"?: 785.0,            nm: --laser's, else the file's
//     "frameMetadata": null or [      one entry per frame, null for a frame
//                                     whose metadata the file does not hold;
//                                     with chosen frames, one object for each,
//                                     with its "frame" from 1, also when the
//                                     file stores no metadata
//       {
//         "exposureStarted"?: 0.5,    seconds: ticks / resolution
//         "exposureEnded"?: 0.6,
//         "absoluteTime"?: "2024-05-02T10:15:00.1234567+02:00",  tick 0
//         "frameTrackingNumber"?: 1,
//         "gateDelay"?: 20,           ns
//         "gateWidth"?: 5,            ns
//         "modulationPhase"?: 90      degrees
//       }
//     ],
//     "acquisition": { ... }          see acquisitionObject
//   }
//
// An Int64 field gives a JSON integer, exact to 64 bits; a Double field,
// and every seconds value, a JSON number written as the shortest text that
// reads back as the same double. A Double that is not a number is null.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "spe/acquisition.h"
#include "spe/footer.h"
#include "spe/view.h"

struct MetadataRegion {
    quint32 width = 0;
    quint32 height = 0;
    std::optional<quint64> x;
    std::optional<quint64> y;
    std::optional<quint64> xBinning;
    std::optional<quint64> yBinning;
    QStringList outputs;
    std::optional<std::vector<double>> wavelength;
    std::optional<quint64> number = std::nullopt;  // from 1, given when regions were chosen
};

// Where the per-frame metadata lies in each frame, and what it holds.
struct FrameMetaLayout {
    const FooterMetaBlock *block = nullptr;  // points into the Footer it came from
    quint64 offset = 0;  // bytes from the frame's start: past the regions' strides
    quint64 size = 0;    // bytes of one frame's metadata
};

// The layout of the metadata that the footer's Frame block names. Null
// with an empty reason when the frame names none; null with the reason
// when the block is missing or unreadable, or does not fit in the bytes
// the frame's stride leaves after its regions. The result points into
// `footer`, which must outlive it.
std::optional<FrameMetaLayout> frameMetaLayout(const Footer &footer, QString *reason);

// The regions as the footer gives them: their stored size and, where a
// SensorMapping that is named by the region (or the only one, for the
// only region) can be read, their place and binning. No outputs, no axis.
std::vector<MetadataRegion> footerRegions(const Footer &footer);

// The names of the type codes, as numpy calls the types: "float32",
// "int32", "int16", "uint16", "float64", "uint8", "uint32"; null for any
// other code, whose values are read as int32 only for want of a better
// guess.
QJsonValue dataTypeName(quint16 code);

// The "acquisition" object, from the model (spe/acquisition.h); a key the
// file does not fill in is left out:
//   "exposureTime":         s, a number
//   "sensorTemperature":    degrees Celsius, a number
//   "localDateTime":        "2024-12-20T14:30:15", local, without a zone
//   "utcDateTime":          "2024-12-20T13:30:15Z", UTC
// and the raw texts they come from, as the file writes them:
//   "exposureTimeRaw":      3.0: the footer's ExposureTime text (ms)
//   "sensorTemperatureRaw": 3.0: the sensor temperature's SetPoint text
//   "generalInformation":   3.0: {"FileInformation/created": "...", ...}
//   "origin", "camera":     3.0: the first Origin's and Camera's attributes
//   "date":                 2.x: "20Dec2024"
//   "localTime", "utcTime": 2.x: "143015"
//   "notes":                2.x: the comment lines that hold text
// A footer's text given twice is kept as a list of its texts.
QJsonObject acquisitionObject(const AcquisitionModel &acquisition);

// Finds how many of the frames of runs (ascending and apart), from the
// first, the file holds the metadata of in full, *whole, and puts their
// metadata into *bytes, FrameMetaLayout::size bytes each, one after the
// other: what the file holds, however large a size it declares. The frames
// of a batch, and of the gaps between them, are asked together, so that
// frames close together are read at once. A failure ends the list.
using FrameMetaReader = std::function<Status(const std::vector<FrameRun> &runs, QByteArray *bytes, quint64 *whole)>;

struct MetadataInput {
    QString file;
    QString path;
    float version = 0;
    quint16 dataType = 0;
    quint64 frames = 0;
    std::vector<MetadataRegion> regions;
    std::optional<double> laserLine;
    // Without a layout, "frameMetadata" is null and readFrameMeta is not
    // called.
    std::optional<FrameMetaLayout> frameMeta;
    FrameMetaReader readFrameMeta;
    // The frames to list, from 0, each with its 1-based "frame" number;
    // none: every frame, without.
    std::optional<std::vector<FrameRun>> chosenFrames;
    AcquisitionModel acquisition;
};

// What the footer alone gives: dataType, frames, regions (footerRegions),
// the laser line of the first region's mapping, frameMeta (frameMetaLayout,
// whose reason lands in *metaReason) and the acquisition. The caller adds
// the file, the path, the version, each region's outputs and axis, and
// readFrameMeta.
// The result points into `footer`, which must outlive it.
MetadataInput metadataFromFooter(const Footer &footer, QString *metaReason);

// The document, whole, in memory: for a few frames. A frame that cannot
// be read ends the list; the failure lands in *readError (success when all
// were read).
QJsonDocument buildMetadata(const MetadataInput &input, Status *readError = nullptr);

// Where writeMetadata puts the document, a piece at a time, in order;
// false stops it.
using MetadataSink = std::function<bool(const char *text, std::size_t size)>;
// About the bytes of one piece.
constexpr qsizetype kMetadataPiece = qsizetype(1) << 20;

// Writes the document of buildMetadata, byte for byte as QJsonDocument
// writes it in `format`, to sink, reading and writing one frame's entry
// after the other: what it holds does not grow with the frames, and a file
// of millions of them costs the time its text takes to write. Returns
// false when it stopped: at a frame that could not be read, its failure in
// *readError; else (*readError is a success) at a piece that sink refused.
bool writeMetadata(const MetadataInput &input, QJsonDocument::JsonFormat format, const MetadataSink &sink,
                   Status *readError);
