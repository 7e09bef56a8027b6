#include "spe/acquisition.h"

#include "spe/calibration.h"
#include "spe/format.h"
#include "spe/header.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

QString headerText(const unsigned char *p, qint64 length)
{
    const auto *text = reinterpret_cast<const char *>(p);
    const void *nul = std::memchr(text, 0, std::size_t(length));
    const qsizetype size = nul ? qsizetype(static_cast<const char *>(nul) - text) : qsizetype(length);
    return QString::fromLatin1(text, size).trimmed();
}

QString firstText(const FooterTexts &texts, QLatin1StringView name)
{
    for (const auto &[key, text] : texts) {
        if (key == name)
            return text;
    }
    return {};
}

// A footer's text that reads as a finite number.
std::optional<double> footerNumber(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The first region of the header's ROI table, where it holds one whose
// place and binning are filled in.
std::optional<SensorPlace> headerRegion(const unsigned char *header)
{
    const qint16 count = qint16(word16(header + kRoiCountOffset));
    if (count < 1 || count > kMaxRois)
        return std::nullopt;
    const unsigned char *const entry = header + kRoiTableOffset;
    const quint16 startx = word16(entry + kRoiStartX);
    const quint16 starty = word16(entry + kRoiStartY);
    const quint16 groupx = word16(entry + kRoiGroupX);
    const quint16 groupy = word16(entry + kRoiGroupY);
    if (startx < 1 || starty < 1 || groupx < 1 || groupy < 1)
        return std::nullopt;
    return SensorPlace{quint64(startx - 1), quint64(starty - 1), quint64(groupx), quint64(groupy)};
}

// The footer's moment of the acquisition: the first DataHistory's Origin
// made the data; the file may have been written later.
QString footerCreated(const FooterAcquisition &acquisition)
{
    const std::pair<const FooterTexts *, QLatin1StringView> places[] = {
        {&acquisition.origin, QLatin1StringView("created")},
        {&acquisition.generalInformation, QLatin1StringView("FileInformation/created")},
    };
    for (const auto &[texts, name] : places) {
        for (const auto &[key, text] : *texts) {
            if (key == name)
                return text;
        }
    }
    return {};
}

}  // namespace

double shortestDouble(float f)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    double d = f;
    std::from_chars(text, end, d);
    return d;
}

// An ISO 8601 date and time, "YYYY-MM-DDThh:mm:ss", with any fraction of a
// second and a zone ("Z" or "+hh:mm") or none, as local and UTC texts of
// the same form, the UTC one ending in "Z". The local text is the moment
// as written, when it is not in UTC; the UTC one needs a zone. The
// fraction is kept as its digits stand.
void isoMoment(const QString &text, QString *local, QString *utc)
{
    // Fields of digits at fixed places: "YYYY-MM-DDThh:mm:ss".
    const auto digits = [&](qsizetype from, qsizetype count) {
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            if (i >= text.size() || text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
                return -1;
            value = 10 * value + (text[i].unicode() - '0');
        }
        return value;
    };
    const auto at = [&](qsizetype i, char c) { return i < text.size() && text[i] == QLatin1Char(c); };
    if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':'))
        return;
    const int fields[] = {digits(0, 4), digits(5, 2), digits(8, 2), digits(11, 2), digits(14, 2), digits(17, 2)};
    if (std::find(std::begin(fields), std::end(fields), -1) != std::end(fields))
        return;
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    qsizetype end = 19;  // of the seconds and their fraction
    if (at(end, '.') && digits(end + 1, 1) >= 0) {
        ++end;
        while (digits(end, 1) >= 0)
            ++end;
    }
    const QString fraction = text.mid(19, end - 19);
    const QStringView zone = QStringView(text).mid(end);
    int offset = 0;  // of the local time from UTC, in seconds
    if (zone.size() == 6 && (zone[0] == QLatin1Char('+') || zone[0] == QLatin1Char('-')) && at(end + 3, ':')) {
        const int hours = digits(end + 1, 2);
        const int minutes = digits(end + 4, 2);
        if (hours < 0 || hours > 14 || minutes < 0 || minutes > 59)
            return;
        offset = (zone[0] == QLatin1Char('+') ? 1 : -1) * (hours * 60 + minutes) * 60;
    } else if (!zone.isEmpty() && zone != QLatin1String("Z")) {
        return;
    }
    if (!date.isValid() || !time.isValid())
        return;
    if (zone != QLatin1String("Z"))
        *local = text.left(end);
    if (zone.isEmpty())
        return;
    constexpr int kDay = 86400;
    const int seconds = time.msecsSinceStartOfDay() / 1000 - offset;
    const int days = seconds < 0 ? -1 : seconds >= kDay ? 1 : 0;
    const QDate utcDate = date.addDays(days);
    if (!utcDate.isValid())
        return;
    *utc = utcDate.toString(Qt::ISODate) + QLatin1Char('T')
           + QTime::fromMSecsSinceStartOfDay((seconds - days * kDay) * 1000).toString(Qt::ISODate) + fraction
           + QLatin1Char('Z');
}


AcquisitionModel headerModel(const unsigned char *header, qint64 held)
{
    AcquisitionModel a;
    // The header parser knows which of these fields were never filled in.
    const Acquisition recorded = parseHeader(header, held).acquisition;
    if (recorded.exposure)
        a.exposure = shortestDouble(*recorded.exposure);
    if (recorded.ccdTemperature)
        a.sensorTemperature = shortestDouble(*recorded.ccdTemperature);
    a.date = recorded.date;
    a.localDateTime = recorded.localDateTime;
    if (!recorded.utcDateTime.isEmpty())
        a.utcDateTime = recorded.utcDateTime + QLatin1Char('Z');
    a.raw.date = headerText(header + kDateOffset, kDateLength);
    a.raw.localTime = headerText(header + kLocalTimeOffset, kTimeLength);
    a.raw.utcTime = headerText(header + kUtcTimeOffset, kTimeLength);
    for (int line = 0; line < kCommentLines; ++line) {
        const QString text = headerText(header + kCommentsOffset + line * kCommentLength, kCommentLength);
        if (!text.isEmpty())
            a.notes.append(text);
    }
    double laser = 0;
    const quint64 bits = word64(header + kLaserPositionOffset);
    std::memcpy(&laser, &bits, sizeof laser);
    if (std::isfinite(laser) && laser > 0)
        a.laserLine = laser;
    if (const std::optional<SensorPlace> place = headerRegion(header))
        a.places.push_back(*place);
    return a;
}

AcquisitionModel footerModel(const Footer &footer, const AcquisitionModel *header)
{
    AcquisitionModel a;
    const FooterAcquisition &texts = footer.acquisition;
    a.raw.generalInformation = texts.generalInformation;
    a.raw.origin = texts.origin;
    a.raw.camera = texts.camera;
    a.raw.exposureTime = texts.exposureTime;
    a.raw.sensorTemperature = texts.sensorTemperature;
    a.cameraModel = firstText(texts.camera, QLatin1StringView("model"));
    a.serialNumber = firstText(texts.camera, QLatin1StringView("serialNumber"));
    a.softwareName = firstText(texts.origin, QLatin1StringView("softwareName"));
    a.softwareVersion = firstText(texts.origin, QLatin1StringView("softwareVersion"));
    isoMoment(footerCreated(texts), &a.localDateTime, &a.utcDateTime);
    // LightField's ExposureTime, under the camera's ShutterTiming, is in ms.
    if (const std::optional<double> ms = footerNumber(texts.exposureTime))
        a.exposure = *ms / 1000;
    a.sensorTemperature = footerNumber(texts.sensorTemperature);
    if (header && !a.exposure)
        a.exposure = header->exposure;
    if (header && !a.sensorTemperature)
        a.sensorTemperature = header->sensorTemperature;
    if (!footer.frame.regions.empty())
        a.laserLine = footerLaserLine(footer, 0);
    a.places = footerPlaces(footer);
    return a;
}

std::vector<SensorPlace> footerPlaces(const Footer &footer)
{
    std::vector<SensorPlace> places;
    const bool onlyRegion = footer.frame.regions.size() == 1;
    for (const FooterRegion &stored : footer.frame.regions) {
        SensorPlace place;
        const FooterSensorMapping *mapping =
            findCalibration(footer.calibrations.sensorMappings, stored.calibrations, onlyRegion);
        if (mapping && mapping->error.isEmpty())
            place = {mapping->x, mapping->y, mapping->xBinning, mapping->yBinning};
        places.push_back(place);
    }
    return places;
}
