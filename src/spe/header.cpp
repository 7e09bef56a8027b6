#include "spe/header.h"

#include <QByteArray>
#include <QDate>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A float32 field that holds a value; a zero is a field never filled in,
// and a field the file holds only in part reads as 0.
std::optional<float> recordedFloat(const unsigned char *header, qint64 offset, qint64 held)
{
    if (held < offset + 4)
        return std::nullopt;
    const float value = float32At(header + offset);
    if (!std::isfinite(value) || value == 0)
        return std::nullopt;
    return value;
}

// "DDMMMYYYY", the month as its English abbreviation in any letter case.
QDate parseHeaderDate(const QByteArray &text)
{
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    const auto digits = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = 10 * value + (text[i] - '0');
        }
        return value;
    };
    if (text.size() != 9)
        return {};
    const int day = digits(0, 2);
    const int year = digits(5, 4);
    const QByteArray month = text.mid(2, 3).toLower();
    for (int m = 0; m < 12; ++m) {
        if (month == kMonths[m] && day >= 0 && year >= 0)
            return QDate(year, m + 1, day);
    }
    return {};
}

Acquisition acquisitionFrom(const unsigned char *header, qint64 held)
{
    Acquisition a;
    if (const std::optional<float> exposure = recordedFloat(header, kExposureOffset, held); exposure && *exposure > 0)
        a.exposure = exposure;
    a.ccdTemperature = recordedFloat(header, kCcdTemperatureOffset, held);
    if (held >= kDateOffset + kDateLength) {
        const char *const text = reinterpret_cast<const char *>(header + kDateOffset);
        const QDate date = parseHeaderDate(QByteArray(text, qsizetype(::strnlen(text, kDateLength))));
        if (date.isValid())
            a.date = date.toString(Qt::ISODate);
    }
    return a;
}

}  // namespace

SpeHeader parseHeader(const unsigned char *bytes, qint64 held)
{
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, bytes, std::size_t(std::clamp<qint64>(held, 0, kHeaderSize)));

    SpeHeader h;
    const quint16 frameWord = word16(header + kFrameCountOffset);
    // A count the file holds only in part reads as 0, as a pixel would.
    h.longFrameCount = held >= kFrameCount32Offset + 4 ? qint32(word32(header + kFrameCount32Offset)) : 0;
    if (frameWord == kFrameCountInLongField)
        h.frames = h.longFrameCount >= 1 ? quint32(h.longFrameCount) : 1;
    else
        h.frames = frameWord;
    h.xdim = word16(header + kXdimOffset);
    h.dataType = word16(header + kDataTypeOffset);
    h.typeHeld = held >= kDataTypeOffset + 2;
    h.ydim = word16(header + kYdimOffset);
    h.footerOffset = word64(header + kFooterOffsetOffset);
    h.version = float32At(header + kVersionOffset);
    h.acquisition = acquisitionFrom(header, held);
    return h;
}
