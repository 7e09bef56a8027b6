#pragma once

// The XML footer of an SPE 3.0 file: what it says of the layout of the
// binary data, and what it adds about the acquisition. It is parsed from
// its text alone, so everything here can be tested without a file; what
// the footer says is checked against the file itself by the layout.

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// One region of interest as the footer lists it, in stored (binned) pixels.
struct FooterRegion {
    quint32 width = 0;
    quint32 height = 0;
    quint64 size = 0;    // bytes of the region's pixels in one frame
    quint64 stride = 0;  // bytes from the region's start to the next region's
    std::vector<QString> calibrations;  // ids of the calibrations that apply
};

// The outer DataBlock of type Frame.
struct FooterFrame {
    quint64 count = 0;
    quint16 dataType = 0;  // the 2.x type code of its pixelFormat: 3, 8 or 0
    quint64 size = 0;      // pixel bytes of one frame, all regions
    quint64 stride = 0;    // bytes from one frame's start to the next's
    QString metaFormat;    // id of the MetaBlock of per-frame metadata, or empty
    std::vector<QString> calibrations;
    std::vector<FooterRegion> regions;  // in the footer's order, never empty
};

// What one per-frame metadata entry holds.
enum class MetaField {
    ExposureStarted,      // a TimeStamp, in ticks
    ExposureEnded,        // a TimeStamp, in ticks
    FrameTrackingNumber,
    GateDelay,            // GateTracking, in ns
    GateWidth,            // GateTracking, in ns
    ModulationPhase,      // ModulationTracking, in degrees
    Other,                // an element this program does not read; only skipped
};

enum class MetaType { Int64, Double };

// One entry of a MetaBlock, as stored after each frame.
struct FooterMetaItem {
    MetaField field = MetaField::Other;
    QString element;            // the element's local name, e.g. "TimeStamp"
    MetaType type = MetaType::Int64;
    quint64 bytes = 8;          // bytes it takes: 8, or what a custom element's stride says
    double resolution = 0;      // time stamps: ticks per second
    QString absoluteTime;       // time stamps: the moment of tick 0, as the footer writes it
};

// A MetaBlock. A block that cannot be read keeps its id and says why in
// `error`; it has no bearing on the pixel values.
struct FooterMetaBlock {
    QString id;
    std::vector<FooterMetaItem> items;  // in the order they are stored
    QString error;
};

// A WavelengthMapping. Its list is empty, with the reason in `error`, when
// the footer's list cannot be read.
struct FooterWavelengthMapping {
    QString id;
    std::vector<double> wavelengths;  // nm, as many as the footer lists
    bool fromErrors = false;          // taken from the pairs of a WavelengthError
    std::optional<double> laserLine;  // nm
    QString error;
};

struct FooterSensorInformation {
    QString id;
    std::optional<quint32> width;
    std::optional<quint32> height;
};

// Where a region lies on the sensor, in unbinned pixels. A mapping whose
// numbers cannot be read says why in `error`.
struct FooterSensorMapping {
    QString id;
    quint64 x = 0;
    quint64 y = 0;
    quint64 width = 0;
    quint64 height = 0;
    quint64 xBinning = 1;  // 1 when the footer does not say
    quint64 yBinning = 1;
    QString error;
};

struct FooterCalibrations {
    std::vector<FooterWavelengthMapping> wavelengthMappings;
    std::vector<FooterSensorInformation> sensors;
    std::vector<FooterSensorMapping> sensorMappings;
};

// Raw text from the parts of the footer that describe the acquisition
// rather than the data, as (name, text) pairs in document order. Nothing
// is converted: the footer's own words and units.
using FooterTexts = std::vector<std::pair<QString, QString>>;

struct FooterAcquisition {
    // Every attribute and every element's text below GeneralInformation,
    // named by its path from there: "FileInformation/created",
    // "FileInformation/Notes".
    FooterTexts generalInformation;
    // The attributes of the first DataHistory's Origin: the software and
    // the creation date.
    FooterTexts origin;
    // The attributes of the first Camera in the experiment settings.
    FooterTexts camera;
    QString exposureTime;       // the text of the first ExposureTime there
    QString sensorTemperature;  // the SetPoint of the first Temperature there
};

struct Footer {
    FooterFrame frame;
    std::vector<FooterMetaBlock> metaBlocks;
    FooterCalibrations calibrations;
    FooterAcquisition acquisition;
};

// Why the Frame block's regions cannot be the shape of a frame (a region
// empty, or its size other than its values', strides below sizes, sizes
// or strides that do not add up to the frame's), or empty when they can.
// parseFooter refuses such a footer with this reason.
QString frameShapeError(const FooterFrame &frame);

// Parses a footer's XML text. Returns false, with the reason in *error,
// when the text is not well-formed XML, holds no Frame block or no region,
// names an unknown pixel format, or does not add up within itself: a
// region whose size is not width * height * bytes per value or that is
// empty, regions whose sizes do not add up to the frame's, a stride
// smaller than its size, or region strides that add up past the frame's.
// Faults in the metadata, calibration and acquisition parts never make
// the footer unusable: they are kept as each part's `error`, or the part
// is left out.
bool parseFooter(const QByteArray &xml, Footer *footer, QString *error);

// The most memory that reading and parsing a footer of `bytes` bytes
// holds at once: the bytes themselves, the parser's two bytes a character
// of what it reads, and what is kept of it, which for a footer of one
// long wavelength list came to six times its size above the bytes.
quint64 footerMemoryCost(quint64 bytes);

// The bytes of the footer that the SPE file at path announces, for its
// cost before it is read; 0 when it announces none, or when the file is
// too small for its footer to cost anything worth counting.
quint64 announcedFooterBytes(const QString &path);

// The first calibration of `list` that `ids` names. When `ids` names none
// of them and `takeSole` is set, the only one `list` holds, if it holds
// one: a footer need not refer to what cannot be meant otherwise. Null
// when there is none.
template <typename T>
const T *findCalibration(const std::vector<T> &list, const std::vector<QString> &ids,
                         bool takeSole)
{
    for (const QString &id : ids) {
        for (const T &item : list) {
            if (item.id == id)
                return &item;
        }
    }
    if (takeSole && list.size() == 1)
        return &list.front();
    return nullptr;
}
