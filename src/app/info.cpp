#include "app/info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include "spe/metadata.h"
#include "writers/convert.h"

namespace {

QString number(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// The document without any frame's metadata, which a summary does not show.
Status documentOf(const SpeInput &input, QStringList *warnings, QJsonObject *root)
{
    Choice noFrames;
    noFrames.frames = std::vector<FrameRun>();
    QJsonDocument document;
    const Status built = metadataDocument(input, noFrames, {}, warnings, &document);
    *root = document.object();
    return built;
}

QString fieldName(MetaField field)
{
    switch (field) {
    case MetaField::ExposureStarted:
        return QStringLiteral("exposure started");
    case MetaField::ExposureEnded:
        return QStringLiteral("exposure ended");
    case MetaField::FrameTrackingNumber:
        return QStringLiteral("frame tracking number");
    case MetaField::GateDelay:
        return QStringLiteral("gate delay");
    case MetaField::GateWidth:
        return QStringLiteral("gate width");
    case MetaField::ModulationPhase:
        return QStringLiteral("modulation phase");
    case MetaField::Other:
        break;
    }
    return {};
}

QString frameMetadataLine(const SpeInput &input)
{
    if (!input.footer())
        return QStringLiteral("none");
    QString reason;
    const std::optional<FrameMetaLayout> meta = frameMetaLayout(*input.footer(), &reason);
    if (!meta)
        return reason.isEmpty() ? QStringLiteral("none") : QStringLiteral("none: ") + reason;
    QStringList names;
    for (const FooterMetaItem &item : meta->block->items)
        names << (item.field == MetaField::Other ? item.element : fieldName(item.field));
    return QStringLiteral("%1 (%2 bytes a frame)").arg(names.join(QStringLiteral(", "))).arg(meta->size);
}

QString regionLine(const QJsonObject &region)
{
    QString line = QStringLiteral("%1 x %2").arg(region.value(QLatin1String("width")).toInteger())
                       .arg(region.value(QLatin1String("height")).toInteger());
    if (region.contains(QLatin1String("x")) && region.contains(QLatin1String("y"))) {
        line += QStringLiteral(", at x %1, y %2 on the sensor")
                    .arg(region.value(QLatin1String("x")).toInteger())
                    .arg(region.value(QLatin1String("y")).toInteger());
    }
    if (region.contains(QLatin1String("xBinning")) && region.contains(QLatin1String("yBinning"))) {
        line += QStringLiteral(", binned %1 x %2")
                    .arg(region.value(QLatin1String("xBinning")).toInteger())
                    .arg(region.value(QLatin1String("yBinning")).toInteger());
    }
    return line;
}

// A text of the footer's attributes, or of the header: as the document has it.
QString text(const QJsonObject &object, const char *key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return number(v.toDouble());
    if (v.isArray() && !v.toArray().isEmpty())
        return text(QJsonObject{{QLatin1String("first"), v.toArray().first()}}, "first");
    return {};
}

}  // namespace

QStringList inputSummary(const SpeInput &input, Status *failure)
{
    QStringList warnings;
    QJsonObject root;
    *failure = documentOf(input, &warnings, &root);
    if (!failure->ok())
        return {};
    const Layout &layout = input.layout();
    const QJsonObject acquisition = root.value(QLatin1String("acquisition")).toObject();
    const QJsonObject origin = acquisition.value(QLatin1String("origin")).toObject();
    const QJsonObject camera = acquisition.value(QLatin1String("camera")).toObject();

    QStringList lines{input.path()};
    // As the document has it, which reads the float32 as its shortest text:
    // 2.2, not the 2.200000047683716 that the float holds.
    QString version = text(root, "version");
    const QString software = (text(origin, "softwareName") + QLatin1Char(' ') + text(origin, "softwareVersion")).trimmed();
    if (input.footer() && !software.isEmpty())
        version += QStringLiteral(" (%1)").arg(software);
    lines << QStringLiteral("Version: ") + version;
    const QJsonValue typeName = root.value(QLatin1String("dataTypeName"));
    lines << QStringLiteral("Data type: %1 (%2)")
                 .arg(typeName.isString() ? typeName.toString() : QStringLiteral("unknown, read as int32"))
                 .arg(layout.dataType);
    lines << QStringLiteral("Frames: %1").arg(layout.frames);
    const QJsonArray regions = root.value(QLatin1String("regions")).toArray();
    for (qsizetype r = 0; r < regions.size(); ++r)
        lines << QStringLiteral("Region %1: ").arg(r + 1) + regionLine(regions[r].toObject());
    lines << QStringLiteral("Frame stride: %1 bytes").arg(layout.frameStride);
    lines << QStringLiteral("Frame metadata: ") + frameMetadataLine(input);
    for (std::size_t r = 0; r < input.regionCount(); ++r) {
        QString reason;
        const std::optional<std::vector<double>> axis = input.wavelengths(r, &reason);
        const QString key = input.regionCount() > 1 ? QStringLiteral("Calibration of region %1: ").arg(r + 1)
                                                    : QStringLiteral("Calibration: ");
        if (!axis || axis->empty())
            lines << key + QStringLiteral("none: ") + (reason.isEmpty() ? QStringLiteral("no columns") : reason);
        else
            lines << key + QStringLiteral("%1 nm to %2 nm").arg(number(axis->front()), number(axis->back()));
    }
    if (const std::optional<double> laser = input.laserLine(0))
        lines << QStringLiteral("Laser line: %1 nm").arg(number(*laser));
    const QString model = text(camera, "model");
    const QString serial = text(camera, "serialNumber");
    if (!model.isEmpty() || !serial.isEmpty())
        lines << QStringLiteral("Camera: ") + model + (serial.isEmpty() ? QString() : QStringLiteral(", serial ") + serial);
    if (const QString exposure = text(acquisition, "exposureTime"); !exposure.isEmpty())
        lines << QStringLiteral("Exposure: ") + exposure + (input.footer() ? QStringLiteral(" ms") : QStringLiteral(" s"));
    if (const QString temperature = text(acquisition, "sensorTemperature"); !temperature.isEmpty())
        lines << QStringLiteral("Sensor temperature: ") + temperature + QStringLiteral(" C");
    const QString local = text(acquisition, "localDateTime");
    const QString utc = text(acquisition, "utcDateTime");
    const QString date = text(acquisition, "date");
    if (!local.isEmpty() || !utc.isEmpty())
        lines << QStringLiteral("Date and time: ") + (local.isEmpty() ? utc : utc.isEmpty() ? local : local + QStringLiteral(", ") + utc);
    else if (!date.isEmpty())
        lines << QStringLiteral("Date: ") + date;
    for (const Notice &notice : input.notices()) {
        if (notice.stream == Notice::Err)
            lines << notice.text;
    }
    lines << warnings;
    return lines;
}

QByteArray inputDocument(const SpeInput &input, QStringList *warnings, Status *failure)
{
    QJsonDocument document;
    *failure = metadataDocument(input, Choice(), {}, warnings, &document);
    return failure->ok() ? document.toJson(QJsonDocument::Compact) : QByteArray();
}
