#pragma once

// The HDF5 writer: one NAME.h5 for an input, all its chosen regions in
// it, laid out in NeXus groups so that h5py, silx and NeXpy find the
// values, their axis and the frames' time stamps without a recipe:
//
//   /                      @default = "entry"
//   /entry                 NXentry, @default: the first NXdata group
//     title                the input's file name
//     start_time           the acquisition's start, ISO 8601: UTC ("...Z")
//                          where the file tells the zone, else as written;
//                          only where the file records it
//     data  or region_K    NXdata, one per region ("data" for a file of one,
//                          region_1, region_2, ... in the footer's order for
//                          several); @signal = "data", @axes: "time" or ".",
//                          ".", "wavelength" or "."; @..._indices
//       data               frames x height x width, in the file's own type,
//                          chunked (see chunkShapeFor); its
//                          dimensions carry the HDF5 dimension scales below,
//                          which name them for netCDF-4 readers (xarray)
//       time               float64 per frame, s, @long_name, @start: the
//                          exposure starts of /entry/frames, where the
//                          frames record them; the frame dimension's scale
//       frame              else the frame dimension's name alone: a scale
//                          that holds no values, as netCDF-4 marks one
//       y                  the row dimension's name alone
//       wavelength         float64 per stored column, @units = "nm",
//                          @long_name, when the region has a calibration;
//                          the column dimension's scale
//       x                  else the column dimension's name alone
//       raman_shift        float64, @units = "1/cm", @long_name, with a
//                          laser line too; along the column dimension, and
//                          named in the values' @coordinates
//     frames               NXcollection, one value per frame written:
//       frame_number       the frame's 1-based number in the file
//       exposure_started, exposure_ended     s, @start: the moment of tick 0
//       frame_tracking_number
//       gate_delay, gate_width               ns
//       modulation_phase                     degrees
//                          (each only when the file's metadata holds it)
//     instrument           NXinstrument
//       detector           NXdetector: description (the camera model),
//                          serial_number, temperature (degC), count_time (s)
//                          where the file records them; each region's
//                          x_offset, y_offset, x_binning, y_binning, in an
//                          NXdetector_module region_K for several
//     spe                  NXcollection, kept whole:
//       header             the 4100 header bytes, as uint8
//       footer             the 3.0 footer's XML, one string; as uint8, as
//                          the header, when it is not UTF-8 text (UTF-16)

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

#include "spe/metadata.h"
#include "spe/view.h"
#include "sys/outputsession.h"
#include "sys/status.h"

// What the file says beyond each region's values, as plain values, so
// that the writer runs on views held in memory too.
struct H5Content {
    QByteArray header;  // the 4100 header bytes
    QByteArray footer;  // the footer's XML; empty: none
    QString title;      // the input's file name
    QString startTime;  // ISO 8601; empty: the file records none
    // One per view, in the same order.
    struct Region {
        std::optional<std::vector<double>> wavelength;  // nm
        std::optional<std::vector<double>> ramanShift;  // 1/cm
    };
    std::vector<Region> regions;
    // Where each frame's metadata lies; none: the frames group holds the
    // frame numbers alone. It points into a Footer that outlives the write.
    std::optional<FrameMetaLayout> frameMeta;
    QString cameraModel;
    QString serialNumber;
    std::optional<double> temperature;  // degrees Celsius
    std::optional<double> exposure;     // seconds
};

// What a chunk of the data spans, {frames, rows, columns}. Stored as
// they are, as many whole frames as fit kH5PlainChunkBytes, else bands of
// whole rows, or of a row's values when a row alone does not fit; frames
// or rows shared out so that the last chunk reaches as little as it can
// past the end. Compressed, tiles of at most kH5TileBytes, a few hundred
// values wide at most and a band of rows that kH5BandBytes holds across
// the frame tall; a frame that one tile holds whole shares its chunk with
// as many others as fit.
std::array<quint64, 3> chunkShapeFor(const RegionView &view, bool compress);

// An uncompressed chunk at most.
constexpr quint64 kH5PlainChunkBytes = 1u << 20;
// A compressed chunk at most, and at the least where the frame is larger.
constexpr quint64 kH5TileBytes = 256u << 10;
constexpr quint64 kH5LeastTileBytes = 64u << 10;
// The rows that a deflating worker reads at once, every tile across them.
constexpr quint64 kH5BandBytes = 512u << 10;

// Writes NAME.h5 of the views, deflated (level 1, shuffled) when
// `compress` is set.
Status writeH5File(const H5Content &content, const std::vector<RegionView> &views, bool compress,
                   OutputSession &session);
