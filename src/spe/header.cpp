#include "spe/header.h"

#include <algorithm>
#include <cstring>

SpeHeader parseHeader(const unsigned char *bytes, qint64 held)
{
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, bytes, std::size_t(std::clamp<qint64>(held, 0, kHeaderSize)));

    SpeHeader h;
    const quint16 frameWord = word16(header + kFrameCountOffset);
    if (frameWord == kFrameCountInLongField) {
        // A count the file holds only in part reads as 0, as a pixel would.
        const qint32 count = held >= kFrameCount32Offset + 4
                                 ? qint32(word32(header + kFrameCount32Offset))
                                 : 0;
        h.frames = count >= 1 ? quint32(count) : 1;
    } else {
        h.frames = frameWord;
    }
    h.xdim = word16(header + kXdimOffset);
    h.dataType = word16(header + kDataTypeOffset);
    h.typeHeld = held >= kDataTypeOffset + 2;
    h.ydim = word16(header + kYdimOffset);
    h.footerOffset = word64(header + kFooterOffsetOffset);
    h.version = float32At(header + kVersionOffset);
    return h;
}
