#pragma once

// The 4100-byte header, parsed from its bytes alone.

#include <QString>

#include <optional>

#include "spe/format.h"

// What the header tells of the acquisition, where it tells it. The fields
// of a header that was never filled in hold zeros, and a zero exposure,
// temperature or date is taken as not recorded.
struct Acquisition {
    QString date;                         // ISO 8601, YYYY-MM-DD
    // ISO 8601, YYYY-MM-DDThh:mm:ss, without a zone: the date with the
    // local time, and the moment in UTC. The header's date is the local
    // one; the UTC date is taken from it by the difference between the two
    // times, read as an offset from -11 h (exclusive) to +13 h (inclusive).
    // Without the local time, the UTC time is taken to fall on the date.
    QString localDateTime;
    QString utcDateTime;
    std::optional<float> exposure;        // seconds
    std::optional<float> ccdTemperature;  // degrees Celsius
};

struct SpeHeader {
    quint32 frames = 0;    // after the 65535 and 32-bit count rules
    qint32 longFrameCount = 0;  // the count at 1446 as it stands
    quint16 xdim = 0;
    quint16 ydim = 0;
    quint16 dataType = 0;
    bool typeHeld = false;  // the file holds the data type word in full
    float version = 0;
    quint64 footerOffset = 0;
    Acquisition acquisition;

    quint32 size() const { return quint32(xdim) * ydim; }
    // Whether the fields say that an XML footer describes the data. The
    // footer must still be found within the file.
    bool announcesFooter() const { return version >= kFooterVersion && footerOffset >= quint64(kHeaderSize); }
};

// Parses the first `held` bytes of a header (at most kHeaderSize); the
// bytes beyond them read as 0, as the file does not hold them.
SpeHeader parseHeader(const unsigned char *bytes, qint64 held);
