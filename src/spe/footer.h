#pragma once

// The XML footer of an SPE 3.0 file: what it says of the layout of the
// binary data, and what it adds about the acquisition. It is parsed from
// its text alone, so everything here can be tested without a file; what
// the footer says is checked against the file itself by the layout.

#include <QByteArray>
#include <QString>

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

struct Footer {
    FooterFrame frame;
};

// Parses a footer's XML text. Returns false, with the reason in *error,
// when the text is not well-formed XML, holds no Frame block or no region,
// names an unknown pixel format, or does not add up within itself: a
// region whose size is not width * height * bytes per value, regions whose
// sizes do not add up to the frame's, or a stride smaller than its size.
bool parseFooter(const QByteArray &xml, Footer *footer, QString *error);
