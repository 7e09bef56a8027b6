#pragma once

// The SPE file on disk, as Princeton Instruments cameras write it. Every
// number is little-endian; offsets are bytes from the start of the file.
//
// Both versions begin with the same 4100-byte header, of which only these
// fields matter here:
//
//   offset  size  meaning
//       10     4  2.x: exposure time in seconds, a float32
//       20    10  2.x: date of the acquisition, "DDMMMYYYY" and a NUL
//       34     2  frame count; 65535 means "see the 32-bit count at 1446",
//                 which is what real 2.x and 3.0 files always store
//       36     4  2.x: detector temperature in degrees Celsius, a float32
//       42     2  xdim, values per row
//      108     2  data type code (the kType constants below)
//      172     7  2.x: local time of the acquisition, "HHMMSS" and a NUL
//      179     7  2.x: UTC time of the acquisition, "HHMMSS" and a NUL
//      200   400  2.x: five comment lines of 80 characters, NUL-padded
//      656     2  ydim, rows per frame
//      678     8  3.0: offset of the XML footer; 0 in 2.x files
//     1446     4  frame count, signed; values below 1 mean one frame
//     1510     2  2.x: NumROI, regions in the table below, an int16; 0: none
//     1512    12  2.x: each region (up to 10): six u16, startx, endx,
//                 groupx, starty, endy, groupy; see the constants
//     1992     4  file version, a float32: 3.0, or 2.x (or 0) in old files
//     3098     1  2.x x calibration: calib_valid, nonzero when it holds
//     3100     1  polynom_unit; 1 means the polynomial gives pixels
//     3101     1  polynom_order, at most 5
//     3263    48  polynom_coeff, six float64, the constant term first;
//                 column i, counted from 1, saw sum of coeff[k] * i^k nm
//     3311     8  2.x: laser_position, a float64, the laser line in nm for
//                 Raman work; 0 means none
//
// 2.x (WinView, WinSpec): the frames follow the header back to back, each
// xdim * ydim values, row after row; nothing follows the last frame.
//
// 3.0 (LightField): the binary data follows the header, and an XML footer
// follows the data and describes it; the 2.x fields above are kept for old
// software only and are wrong for several regions (xdim = ydim = 0) and for
// spectra glued wider than the sensor (xdim is the sensor's width). Frame f
// starts at 4100 + f * stride, where stride is the footer's frame stride;
// inside a frame come the regions of interest one after the other, each at
// the sum of the strides of the regions before it, and after them may come
// per-frame metadata and padding. The data ends where the footer begins.
//
// A file may be shorter than its header says. Missing header bytes read
// as 0, and every pixel value the file does not hold in full reads as 0.

#include <QtGlobal>

#include <cstring>

#include "spe/valuetype.h"

constexpr qint64 kHeaderSize = 4100;
constexpr qint64 kExposureOffset = 10;
constexpr qint64 kDateOffset = 20;
constexpr qint64 kDateLength = 10;
constexpr qint64 kFrameCountOffset = 34;
constexpr qint64 kCcdTemperatureOffset = 36;
constexpr qint64 kXdimOffset = 42;
constexpr qint64 kDataTypeOffset = 108;
constexpr qint64 kLocalTimeOffset = 172;
constexpr qint64 kUtcTimeOffset = 179;
constexpr qint64 kTimeLength = 7;
constexpr qint64 kCommentsOffset = 200;
constexpr int kCommentLines = 5;
constexpr qint64 kCommentLength = 80;
constexpr qint64 kYdimOffset = 656;
constexpr qint64 kFooterOffsetOffset = 678;
constexpr qint64 kFrameCount32Offset = 1446;
constexpr qint64 kVersionOffset = 1992;
constexpr qint64 kCalibValidOffset = 3098;
constexpr qint64 kPolynomUnitOffset = 3100;
constexpr qint64 kPolynomOrderOffset = 3101;
constexpr qint64 kPolynomCoeffOffset = 3263;
constexpr unsigned char kPolynomUnitPixels = 1;
constexpr qint64 kLaserPositionOffset = 3311;
// The 2.x table of regions: the count, then per region k (from 0) six
// u16 from kRoiTableOffset + kRoiEntryBytes * k. Places count from 1 on
// the sensor, in unbinned pixels: startx and endx are the first and last
// sensor column, starty and endy the first and last row, both included;
// groupx and groupy are the binning, sensor columns and rows a stored
// pixel sums. Sensor column startx is column startx - 1 counted from 0,
// as a 3.0 footer's SensorMapping counts (a file that the 3.0 software
// converted from 2.x gives x="0" where the header says startx 1).
constexpr qint64 kRoiCountOffset = 1510;
constexpr qint64 kRoiTableOffset = 1512;
constexpr qint64 kRoiEntryBytes = 12;
constexpr int kMaxRois = 10;
constexpr qint64 kRoiStartX = 0;  // bytes into an entry
constexpr qint64 kRoiGroupX = 4;
constexpr qint64 kRoiStartY = 6;
constexpr qint64 kRoiGroupY = 10;
constexpr int kMaxPolynomOrder = 5;
constexpr quint16 kFrameCountInLongField = 65535;
// Files of this version and later describe their data in the footer.
constexpr float kFooterVersion = 3.0f;

// Data type codes of the header word at 108, as the table of types has them.
constexpr quint16 kTypeFloat32 = traitsOf(ValueType::Float32).code;
constexpr quint16 kTypeInt32 = traitsOf(ValueType::Int32).code;
constexpr quint16 kTypeInt16 = traitsOf(ValueType::Int16).code;
constexpr quint16 kTypeUInt16 = traitsOf(ValueType::UInt16).code;
constexpr quint16 kTypeFloat64 = traitsOf(ValueType::Float64).code;
constexpr quint16 kTypeUInt8 = traitsOf(ValueType::UInt8).code;
constexpr quint16 kTypeUInt32 = traitsOf(ValueType::UInt32).code;

// The one place that knows the file's byte order.
inline quint16 word16(const unsigned char *p)
{
    return quint16(p[0] | p[1] << 8);
}

inline quint32 word32(const unsigned char *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

inline quint64 word64(const unsigned char *p)
{
    return quint64(word32(p)) | quint64(word32(p + 4)) << 32;
}

inline float float32At(const unsigned char *p)
{
    const quint32 bits = word32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Stores v at p in the file's byte order, in `bytes` bytes.
inline void putWord(unsigned char *p, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}
