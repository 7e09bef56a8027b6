#include "spe/metadata.h"

#include "spe/header.h"

#include "spe/calibration.h"

#include <QDate>
#include <QJsonArray>
#include <QTime>
#include <QJsonValue>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

QString headerText(const unsigned char *p, qint64 length)
{
    const auto *text = reinterpret_cast<const char *>(p);
    const void *nul = std::memchr(text, 0, std::size_t(length));
    const qsizetype size = nul ? qsizetype(static_cast<const char *>(nul) - text) : qsizetype(length);
    return QString::fromLatin1(text, size).trimmed();
}

// A float as the double that its shortest text reads as, so that a 2.x
// header's 2.2 is 2.2 in the JSON and not 2.2000000476837158.
double shortestDouble(float f)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    double d = f;
    std::from_chars(text, end, d);
    return d;
}

QJsonObject textsObject(const FooterTexts &texts)
{
    QJsonObject object;
    for (const auto &[name, text] : texts) {
        const QJsonValue seen = object.value(name);
        if (seen.isUndefined()) {
            object.insert(name, text);
        } else {
            QJsonArray list = seen.isArray() ? seen.toArray() : QJsonArray{seen};
            list.append(text);
            object.insert(name, list);
        }
    }
    return object;
}

QJsonValue entryValue(const FooterMetaItem &item, const unsigned char *p)
{
    if (item.type == MetaType::Int64)
        return qFromLittleEndian<qint64>(p);
    return qFromLittleEndian<double>(p);
}

double seconds(const FooterMetaItem &item, const unsigned char *p)
{
    const double ticks = item.type == MetaType::Int64 ? double(qFromLittleEndian<qint64>(p))
                                                      : qFromLittleEndian<double>(p);
    return ticks / item.resolution;
}

QJsonValue frameEntry(const FooterMetaBlock &block, const QByteArray &bytes, quint64 size)
{
    if (quint64(bytes.size()) < size)
        return QJsonValue::Null;
    QJsonObject entry;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    for (const FooterMetaItem &item : block.items) {
        switch (item.field) {
        case MetaField::ExposureStarted:
        case MetaField::ExposureEnded:
            entry.insert(item.field == MetaField::ExposureStarted ? QLatin1StringView("exposureStarted")
                                                                  : QLatin1StringView("exposureEnded"),
                         seconds(item, p));
            if (!item.absoluteTime.isEmpty() && !entry.contains(QLatin1StringView("absoluteTime")))
                entry.insert(QLatin1StringView("absoluteTime"), item.absoluteTime);
            break;
        case MetaField::FrameTrackingNumber:
            entry.insert(QLatin1StringView("frameTrackingNumber"), entryValue(item, p));
            break;
        case MetaField::GateDelay:
            entry.insert(QLatin1StringView("gateDelay"), entryValue(item, p));
            break;
        case MetaField::GateWidth:
            entry.insert(QLatin1StringView("gateWidth"), entryValue(item, p));
            break;
        case MetaField::ModulationPhase:
            entry.insert(QLatin1StringView("modulationPhase"), entryValue(item, p));
            break;
        case MetaField::Other:
            break;
        }
        p += item.bytes;
    }
    return entry;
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

void insertMoment(QJsonObject *object, const QString &local, const QString &utc)
{
    if (!local.isEmpty())
        object->insert(QLatin1StringView("localDateTime"), local);
    if (!utc.isEmpty())
        object->insert(QLatin1StringView("utcDateTime"), utc);
}

}  // namespace

QJsonValue dataTypeName(quint16 code)
{
    const ValueTraits *type = traitsOfCode(code);
    return type ? QJsonValue(QLatin1StringView(type->name)) : QJsonValue(QJsonValue::Null);
}

std::optional<FrameMetaLayout> frameMetaLayout(const Footer &footer, QString *reason)
{
    const FooterFrame &frame = footer.frame;
    reason->clear();
    if (frame.metaFormat.isEmpty())
        return std::nullopt;
    const FooterMetaBlock *block = nullptr;
    for (const FooterMetaBlock &candidate : footer.metaBlocks) {
        if (candidate.id == frame.metaFormat) {
            block = &candidate;
            break;
        }
    }
    if (!block) {
        *reason = QStringLiteral("the footer has no metadata block \"%1\"").arg(frame.metaFormat);
        return std::nullopt;
    }
    if (!block->error.isEmpty()) {
        *reason = block->error;
        return std::nullopt;
    }
    FrameMetaLayout layout;
    layout.block = block;
    // parseFooter has checked that the regions' strides fit in the frame's.
    for (const FooterRegion &region : frame.regions)
        layout.offset += region.stride;
    for (const FooterMetaItem &item : block->items) {
        if (__builtin_add_overflow(layout.size, item.bytes, &layout.size)) {
            layout.size = ~quint64(0);
            break;
        }
    }
    const quint64 room = frame.stride - layout.offset;
    if (layout.size > room) {
        *reason = QStringLiteral("the metadata takes %1 bytes, but each frame leaves %2 after its regions")
                      .arg(layout.size)
                      .arg(room);
        return std::nullopt;
    }
    return layout;
}

std::vector<MetadataRegion> footerRegions(const Footer &footer)
{
    std::vector<MetadataRegion> regions;
    const bool onlyRegion = footer.frame.regions.size() == 1;
    for (const FooterRegion &stored : footer.frame.regions) {
        MetadataRegion region;
        region.width = stored.width;
        region.height = stored.height;
        const FooterSensorMapping *place =
            findCalibration(footer.calibrations.sensorMappings, stored.calibrations, onlyRegion);
        if (place && place->error.isEmpty()) {
            region.x = place->x;
            region.y = place->y;
            region.xBinning = place->xBinning;
            region.yBinning = place->yBinning;
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

QJsonObject footerAcquisition(const FooterAcquisition &acquisition)
{
    QJsonObject object;
    const std::pair<QLatin1StringView, const FooterTexts *> parts[] = {
        {QLatin1StringView("generalInformation"), &acquisition.generalInformation},
        {QLatin1StringView("origin"), &acquisition.origin},
        {QLatin1StringView("camera"), &acquisition.camera},
    };
    for (const auto &[name, texts] : parts) {
        if (!texts->empty())
            object.insert(name, textsObject(*texts));
    }
    if (!acquisition.exposureTime.isEmpty())
        object.insert(QLatin1StringView("exposureTime"), acquisition.exposureTime);
    if (!acquisition.sensorTemperature.isEmpty())
        object.insert(QLatin1StringView("sensorTemperature"), acquisition.sensorTemperature);
    QString local;
    QString utc;
    isoMoment(footerCreated(acquisition), &local, &utc);
    insertMoment(&object, local, utc);
    return object;
}

QJsonObject headerAcquisition(const unsigned char *header)
{
    QJsonObject object;
    // The header parser knows which of these fields were never filled in.
    const Acquisition recorded = parseHeader(header, kHeaderSize).acquisition;
    if (recorded.exposure)
        object.insert(QLatin1StringView("exposureTime"), shortestDouble(*recorded.exposure));
    if (recorded.ccdTemperature)
        object.insert(QLatin1StringView("sensorTemperature"), shortestDouble(*recorded.ccdTemperature));
    const std::pair<QLatin1StringView, QString> texts[] = {
        {QLatin1StringView("date"), headerText(header + kDateOffset, kDateLength)},
        {QLatin1StringView("localTime"), headerText(header + kLocalTimeOffset, kTimeLength)},
        {QLatin1StringView("utcTime"), headerText(header + kUtcTimeOffset, kTimeLength)},
    };
    for (const auto &[name, text] : texts) {
        if (!text.isEmpty())
            object.insert(name, text);
    }
    insertMoment(&object, recorded.localDateTime,
                 recorded.utcDateTime.isEmpty() ? QString() : recorded.utcDateTime + QLatin1Char('Z'));
    QJsonArray notes;
    for (int line = 0; line < kCommentLines; ++line) {
        const QString text = headerText(header + kCommentsOffset + line * kCommentLength, kCommentLength);
        if (!text.isEmpty())
            notes.append(text);
    }
    if (!notes.isEmpty())
        object.insert(QLatin1StringView("notes"), notes);
    return object;
}

MetadataInput metadataFromFooter(const Footer &footer, QString *metaReason)
{
    MetadataInput input;
    input.dataType = footer.frame.dataType;
    input.frames = footer.frame.count;
    input.regions = footerRegions(footer);
    if (!footer.frame.regions.empty())
        input.laserLine = footerLaserLine(footer, 0);
    input.frameMeta = frameMetaLayout(footer, metaReason);
    input.acquisition = footerAcquisition(footer.acquisition);
    return input;
}

QJsonDocument buildMetadata(const MetadataInput &input)
{
    QJsonObject root;
    root.insert(QLatin1StringView("file"), input.file);
    root.insert(QLatin1StringView("path"), input.path);
    root.insert(QLatin1StringView("version"), shortestDouble(input.version));
    root.insert(QLatin1StringView("dataType"), input.dataType);
    root.insert(QLatin1StringView("dataTypeName"), dataTypeName(input.dataType));
    root.insert(QLatin1StringView("frames"), qint64(input.frames));

    QJsonArray regions;
    QJsonArray wavelengths;
    for (const MetadataRegion &region : input.regions) {
        QJsonObject object;
        if (region.number)
            object.insert(QLatin1StringView("region"), qint64(*region.number));
        object.insert(QLatin1StringView("width"), qint64(region.width));
        object.insert(QLatin1StringView("height"), qint64(region.height));
        const std::pair<QLatin1StringView, const std::optional<quint64> *> places[] = {
            {QLatin1StringView("x"), &region.x},
            {QLatin1StringView("y"), &region.y},
            {QLatin1StringView("xBinning"), &region.xBinning},
            {QLatin1StringView("yBinning"), &region.yBinning},
        };
        for (const auto &[name, value] : places) {
            if (*value)
                object.insert(name, qint64(**value));
        }
        object.insert(QLatin1StringView("outputs"), QJsonArray::fromStringList(region.outputs));
        regions.append(object);

        if (region.wavelength) {
            QJsonArray axis;
            for (double w : *region.wavelength)
                axis.append(w);
            wavelengths.append(axis);
        } else {
            wavelengths.append(QJsonValue::Null);
        }
    }
    root.insert(QLatin1StringView("regions"), regions);
    root.insert(QLatin1StringView("wavelength"), wavelengths);
    if (input.laserLine)
        root.insert(QLatin1StringView("laserLine"), *input.laserLine);

    if (input.frameMeta && input.readFrameMeta) {
        QJsonArray frames;
        if (input.chosenFrames) {
            for (const FrameRun &run : *input.chosenFrames) {
                for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f) {
                    const QJsonValue entry =
                        frameEntry(*input.frameMeta->block, input.readFrameMeta(f), input.frameMeta->size);
                    QJsonObject numbered = entry.isObject() ? entry.toObject() : QJsonObject();
                    numbered.insert(QLatin1StringView("frame"), qint64(f) + 1);
                    frames.append(numbered);
                }
            }
        } else {
            for (quint64 f = 0; f < input.frames; ++f)
                frames.append(frameEntry(*input.frameMeta->block, input.readFrameMeta(f), input.frameMeta->size));
        }
        root.insert(QLatin1StringView("frameMetadata"), frames);
    } else if (input.chosenFrames) {
        // A file that stores no metadata still tells which frames were written.
        QJsonArray frames;
        for (const FrameRun &run : *input.chosenFrames) {
            for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f)
                frames.append(QJsonObject{{QLatin1StringView("frame"), qint64(f) + 1}});
        }
        root.insert(QLatin1StringView("frameMetadata"), frames);
    } else {
        root.insert(QLatin1StringView("frameMetadata"), QJsonValue::Null);
    }
    root.insert(QLatin1StringView("acquisition"), input.acquisition);
    return QJsonDocument(root);
}
