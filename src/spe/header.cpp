#include "spe/header.h"

#include <QByteArray>
#include <QDate>
#include <QTime>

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

// "HHMMSS", blanks around it allowed; a text field the file holds only in
// part is not recorded.
QTime headerTime(const unsigned char *header, qint64 offset, qint64 held)
{
    if (held < offset + kTimeLength)
        return {};
    const char *const text = reinterpret_cast<const char *>(header + offset);
    const QByteArray time = QByteArray(text, qsizetype(::strnlen(text, kTimeLength))).trimmed();
    if (time.size() != 6)
        return {};
    int parts[3] = {};
    for (int i = 0; i < 6; ++i) {
        if (time[i] < '0' || time[i] > '9')
            return {};
        parts[i / 2] = 10 * parts[i / 2] + (time[i] - '0');
    }
    return QTime(parts[0], parts[1], parts[2]);
}

QString isoDateTime(const QDate &date, const QTime &time)
{
    return date.toString(Qt::ISODate) + QLatin1Char('T') + time.toString(Qt::ISODate);
}

// The UTC date of the moment whose local date and time are date and local,
// and whose UTC time is utc. Offsets run from -12 h to +14 h, so the
// difference of the two clocks names two offsets a day apart when it lies
// from -12 h to -10 h or from +12 h to +14 h. The offset taken lies above
// -11 h and up to +13 h, which of each pair is the one where labs are
// (+13 h in New Zealand's summer rather than -11 h, -10 h in Hawaii
// rather than +14 h).
QDate utcDateOf(const QDate &date, const QTime &local, const QTime &utc)
{
    constexpr int kHour = 3600;
    const int difference = utc.secsTo(local);  // local minus UTC, same day
    if (difference > 13 * kHour)
        return date.addDays(1);
    if (difference <= -11 * kHour)
        return date.addDays(-1);
    return date;
}

Acquisition acquisitionFrom(const unsigned char *header, qint64 held)
{
    Acquisition a;
    if (const std::optional<float> exposure = recordedFloat(header, kExposureOffset, held); exposure && *exposure > 0)
        a.exposure = exposure;
    a.ccdTemperature = recordedFloat(header, kCcdTemperatureOffset, held);
    QDate date;
    if (held >= kDateOffset + kDateLength) {
        const char *const text = reinterpret_cast<const char *>(header + kDateOffset);
        date = parseHeaderDate(QByteArray(text, qsizetype(::strnlen(text, kDateLength))));
        if (date.isValid())
            a.date = date.toString(Qt::ISODate);
    }
    if (date.isValid()) {
        const QTime local = headerTime(header, kLocalTimeOffset, held);
        const QTime utc = headerTime(header, kUtcTimeOffset, held);
        if (local.isValid())
            a.localDateTime = isoDateTime(date, local);
        if (utc.isValid())
            a.utcDateTime = isoDateTime(local.isValid() ? utcDateOf(date, local, utc) : date, utc);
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
