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
#include <cmath>
#include <cstring>
#include <string>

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

namespace {

// Every member of the document but "frameMetadata", which only the frames
// make long.
QJsonObject metadataRoot(const MetadataInput &input)
{
    QJsonObject root;
    root.insert(QLatin1StringView("file"), input.file);
    root.insert(QLatin1StringView("version"), shortestDouble(input.version));
    root.insert(QLatin1StringView("dataType"), input.dataType);
    root.insert(QLatin1StringView("dataTypeName"), dataTypeName(input.dataType));
    root.insert(QLatin1StringView("frames"), qint64(input.frames));

    QJsonArray regions;
    QJsonArray wavelengths;
    for (const MetadataRegion &region : input.regions) {
        QJsonObject object;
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
    root.insert(QLatin1StringView("acquisition"), input.acquisition);
    return root;
}

constexpr QLatin1StringView kFrameMetadata("frameMetadata");

// The frames' metadata is read this many bytes at a time.
constexpr quint64 kMetaBatchBytes = quint64(256) << 10;

// Gives visit each frame to list, in order (the chosen ones, or all of
// them), with its metadata bytes, or without (held false) when the file
// holds them only in part. Stops at the first visit that returns false, or
// read that fails: 0, or what the read failed of.
template <typename Visit>
int forEachFrame(const MetadataInput &input, Visit visit, bool *stopped)
{
    *stopped = false;
    const quint64 size = input.frameMeta->size;
    const quint64 batch = std::max<quint64>(1, kMetaBatchBytes / std::max<quint64>(size, 1));
    QByteArray bytes;
    const auto run = [&](quint64 first, quint64 count) {
        while (count > 0) {
            const quint64 k = std::min(batch, count);
            quint64 whole = 0;
            if (const int error = input.readFrameMeta(first, k, &bytes, &whole))
                return error;
            const auto *held = reinterpret_cast<const unsigned char *>(bytes.constData());
            for (quint64 j = 0; j < whole; ++j) {
                if (!visit(first + j, held + j * size, true)) {
                    *stopped = true;
                    return 0;
                }
            }
            // The frame that the file holds only in part, asked again on
            // its own; the next may be whole (not in a file, which ends).
            const quint64 done = whole < k ? whole + 1 : k;
            if (whole < k && !visit(first + whole, nullptr, false)) {
                *stopped = true;
                return 0;
            }
            first += done;
            count -= done;
        }
        return 0;
    };
    if (!input.chosenFrames)
        return run(0, input.frames);
    for (const FrameRun &chosen : *input.chosenFrames) {
        if (const int error = run(chosen.first, chosen.count); error != 0 || *stopped)
            return error;
    }
    return 0;
}

}  // namespace

QJsonDocument buildMetadata(const MetadataInput &input, int *readError)
{
    QJsonObject root = metadataRoot(input);
    int error = 0;
    if (input.frameMeta && input.readFrameMeta) {
        const quint64 size = input.frameMeta->size;
        QJsonArray frames;
        bool stopped = false;
        error = forEachFrame(
            input,
            [&](quint64 f, const unsigned char *bytes, bool held) {
                const QByteArray view =
                    held ? QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(size)) : QByteArray();
                const QJsonValue entry = frameEntry(*input.frameMeta->block, view, size);
                if (!input.chosenFrames) {
                    frames.append(entry);
                    return true;
                }
                QJsonObject numbered = entry.isObject() ? entry.toObject() : QJsonObject();
                numbered.insert(QLatin1StringView("frame"), qint64(f) + 1);
                frames.append(numbered);
                return true;
            },
            &stopped);
        root.insert(kFrameMetadata, frames);
    } else {
        root.insert(kFrameMetadata, QJsonValue::Null);
    }
    if (readError)
        *readError = error;
    return QJsonDocument(root);
}

namespace {

// The text of a JSON number as QJsonDocument writes a double: an integer
// that a double holds exactly as an integer, anything else as its
// shortest text, and no number as null.
void appendDouble(std::string *text, double d)
{
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (!std::isfinite(d)) {
        text->append("null");
    } else if (std::fabs(d) <= kExactIntegers && std::trunc(d) == d) {
        char digits[24];
        text->append(digits, std::to_chars(digits, digits + sizeof digits, qint64(d)).ptr - digits);
    } else {
        const QByteArray shortest = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        text->append(shortest.constData(), std::size_t(shortest.size()));
    }
}

void appendInteger(std::string *text, qint64 v)
{
    char digits[24];
    text->append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
}

// What a frame's entry holds, as frameEntry makes it, written as
// QJsonDocument writes that object: its members sorted by key. A field
// that the block names twice is its last, as the object's insert keeps;
// the absolute time is that of the first time stamp that gives one.
class EntryText {
public:
    EntryText(const FrameMetaLayout &layout, bool numbered, QJsonDocument::JsonFormat format)
        : numbered(numbered), compact(format == QJsonDocument::Compact)
    {
        const auto put = [&](const char *name, Kind kind, const FooterMetaItem *item, quint64 at) {
            for (Member &m : members) {
                if (m.name == name) {
                    m = Member{name, kind, item, at, {}};
                    return;
                }
            }
            members.push_back(Member{name, kind, item, at, {}});
        };
        quint64 at = 0;
        QString absoluteTime;
        for (const FooterMetaItem &item : layout.block->items) {
            switch (item.field) {
            case MetaField::ExposureStarted:
            case MetaField::ExposureEnded:
                put(item.field == MetaField::ExposureStarted ? "exposureStarted" : "exposureEnded", Kind::Seconds,
                    &item, at);
                if (absoluteTime.isEmpty())
                    absoluteTime = item.absoluteTime;
                break;
            case MetaField::FrameTrackingNumber:
                put("frameTrackingNumber", Kind::Value, &item, at);
                break;
            case MetaField::GateDelay:
                put("gateDelay", Kind::Value, &item, at);
                break;
            case MetaField::GateWidth:
                put("gateWidth", Kind::Value, &item, at);
                break;
            case MetaField::ModulationPhase:
                put("modulationPhase", Kind::Value, &item, at);
                break;
            case MetaField::Other:
                break;
            }
            at += item.bytes;
        }
        if (!absoluteTime.isEmpty()) {
            // Qt's own escaping of the text: ["..."] less its brackets.
            const QByteArray text = QJsonDocument(QJsonArray{absoluteTime}).toJson(QJsonDocument::Compact);
            members.push_back(
                Member{"absoluteTime", Kind::Text, nullptr, 0, text.mid(1, text.size() - 2).toStdString()});
        }
        if (numbered)
            members.push_back(Member{"frame", Kind::Frame, nullptr, 0, {}});
        std::sort(members.begin(), members.end(),
                  [](const Member &a, const Member &b) { return std::strcmp(a.name, b.name) < 0; });
        for (Member &m : members)
            m.prefix = (compact ? "\"" : "            \"") + std::string(m.name) + (compact ? "\":" : "\": ");
    }

    // Frame f's entry, at its place in the array, from its metadata bytes.
    void append(std::string *text, quint64 f, const unsigned char *p, bool held) const
    {
        const char *const open = compact ? "{" : "        {\n";
        const char *const close = compact ? "}" : "\n        }";
        const char *const separator = compact ? "," : ",\n";
        if (!held && !numbered) {
            text->append(compact ? "null" : "        null");
            return;
        }
        text->append(open);
        bool first = true;
        for (const Member &m : members) {
            if (!held && m.kind != Kind::Frame)
                continue;
            if (!first)
                text->append(separator);
            first = false;
            text->append(m.prefix);
            switch (m.kind) {
            case Kind::Seconds:
                appendDouble(text, seconds(*m.item, p + m.at));
                break;
            case Kind::Value:
                if (m.item->type == MetaType::Int64)
                    appendInteger(text, qFromLittleEndian<qint64>(p + m.at));
                else
                    appendDouble(text, qFromLittleEndian<double>(p + m.at));
                break;
            case Kind::Text:
                text->append(m.text);
                break;
            case Kind::Frame:
                appendInteger(text, qint64(f) + 1);
                break;
            }
        }
        if (first && !compact)
            text->append("        }");
        else
            text->append(close);
    }

private:
    enum class Kind { Seconds, Value, Text, Frame };
    struct Member {
        const char *name;
        Kind kind;
        const FooterMetaItem *item;
        quint64 at;  // of its bytes in the frame's metadata
        std::string text;  // Kind::Text: the value as written
        std::string prefix = {};  // the key as written
    };

    bool numbered;
    bool compact;
    std::vector<Member> members;
};

// The members of an object as QJsonDocument writes them at the top level,
// without the braces around them.
QByteArray membersText(const QJsonObject &object, QJsonDocument::JsonFormat format)
{
    QByteArray text = QJsonDocument(object).toJson(format);
    if (format == QJsonDocument::Compact)
        return text.mid(1, text.size() - 2);
    // "{\n" members "\n}\n", or "{\n}\n" for none.
    text = text.mid(2, text.size() - 4);
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

}  // namespace

bool writeMetadata(const MetadataInput &input, QJsonDocument::JsonFormat format, const MetadataSink &sink,
                   int *readError)
{
    *readError = 0;
    const bool compact = format == QJsonDocument::Compact;
    const char *const separator = compact ? "," : ",\n";
    // The members sort by key, and "frameMetadata" goes between those
    // before it and those after.
    const QJsonObject root = metadataRoot(input);
    QJsonObject before;
    QJsonObject after;
    for (auto it = root.begin(); it != root.end(); ++it)
        (it.key() < kFrameMetadata ? before : after).insert(it.key(), it.value());

    // The piece being made, written out whenever it is full.
    std::string text = compact ? "{" : "{\n";
    text.reserve(std::size_t(kMetadataPiece) + 4096);
    if (!before.isEmpty())
        text += (membersText(before, format) + separator).toStdString();
    text += compact ? "\"frameMetadata\":" : "    \"frameMetadata\": ";
    if (input.frameMeta && input.readFrameMeta) {
        const EntryText entries(*input.frameMeta, input.chosenFrames.has_value(), format);
        text += compact ? "[" : "[\n";
        bool first = true;
        bool stopped = false;
        const auto list = [&](quint64 f, const unsigned char *bytes, bool held) {
            if (!first)
                text += separator;
            first = false;
            entries.append(&text, f, bytes, held);
            if (text.size() < std::size_t(kMetadataPiece))
                return true;
            const bool taken = sink(text.data(), text.size());
            text.clear();
            return taken;
        };
        *readError = forEachFrame(input, list, &stopped);
        if (*readError != 0 || stopped)
            return false;
        if (!compact)
            text += first ? "    ]" : "\n    ]";
        else
            text += ']';
    } else {
        text += "null";
    }
    if (!after.isEmpty())
        text += (separator + membersText(after, format)).toStdString();
    text += compact ? "}" : "\n}\n";
    return sink(text.data(), text.size());
}
