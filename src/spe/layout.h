#pragma once

// Where the values of a file lie: "value p of region r in frame f" as a
// byte offset, and how many of a run of values the file holds in full.
// Pure arithmetic over what the header or the footer says and the file's
// size, so that it can be tested without a file.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "spe/footer.h"
#include "spe/header.h"

struct RegionLayout {
    quint32 width = 0;
    quint32 height = 0;
    quint64 offset = 0;  // bytes from the start of a frame to the region's first value

    quint64 values() const { return quint64(width) * height; }
};

class Layout {
public:
    // The 2.x reading: one region of xdim * ydim values, frames back to
    // back, data up to the end of the file.
    static Layout fromHeader(const SpeHeader &header, quint64 fileSize);
    // The footer's reading, checked against the file whose data ends at
    // footerOffset. False, with the reason, when the frames it describes
    // do not fit before the footer or cannot be represented here.
    static bool fromFooter(const Footer &footer, quint64 footerOffset, Layout *layout,
                           QString *reason);

    quint32 frames = 0;
    quint16 dataType = 0;
    quint64 frameStride = 0;  // bytes from one frame's start to the next's
    quint64 dataEnd = 0;      // the first byte past the values
    std::vector<RegionLayout> regions;  // never empty

    int bytesPerValue() const { return bytesPerValueOf(dataType); }
    // The byte offset of value p of region r in frame f.
    quint64 offsetOf(quint64 frame, std::size_t region, quint64 p) const;
    // How many of the n values from value p of region r in frame f on the
    // file holds in full; p + n must not pass the region's end. Never
    // overflows, whatever the frame.
    quint64 heldRun(quint64 frame, std::size_t region, quint64 p, quint64 n) const;
    // The values of region r, over every frame, that the file holds in full.
    quint64 heldValues(std::size_t region) const;

    // Bytes of a frame outside its regions (its metadata): the offset of
    // byte `at` of frame f, and how many of the n bytes from there on the
    // file holds. For a frame below `frames` and at + n within the stride.
    quint64 frameByteOffset(quint64 frame, quint64 at) const;
    quint64 heldBytes(quint64 frame, quint64 at, quint64 n) const;
};

// The layout to read a file by. A file whose header announces a footer is
// read by the footer, when footerXml (the bytes from the footer offset to
// the end of the file, or null when they were too many to read) is
// usable; otherwise by its header, and *fallback tells why the footer was
// not used. *fallback stays empty for a 2.x file. When the layout is the
// footer's and `used` is given, *used receives the parsed footer, whose
// calibrations and metadata the layout does not keep.
Layout chooseLayout(const SpeHeader &header, quint64 fileSize, const QByteArray *footerXml,
                    QString *fallback, std::optional<Footer> *used = nullptr);
