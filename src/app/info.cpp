/*
 * Describes an opened input without printing anything itself: either as a list of summary lines or
 * as its metadata document in compact JSON. The summary is built top to bottom from the layout,
 * the footer and the acquisition model, with small helpers wording the numbers, the per-frame
 * fields and the regions. Warnings are gathered at its start but appended last. The document goes
 * the other way round: its warnings are delivered first, then its text is streamed in pieces
 * through the caller's callback.
 */
#include "app/info.h"

#include <QJsonDocument>
#include <QLocale>

#include <charconv>

#include "spe/framefields.h"
#include "spe/metadata.h"
#include "writers/convert.h"

namespace {

// Gives the shortest text that reads back as the same double, so 532.0 becomes 532 and 0.1 stays
// 0.1.
QString number(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Words the value after the "Frame metadata: " key, so absence is answered with "none" and not
// with an empty text. A reason is added only when frameMetaLayout gave one.
QString frameMetadataLine(const SpeInput &input)
{
    if (!input.footer())
        return QStringLiteral("none");
    QString reason;
    const std::optional<FrameMetaLayout> meta = frameMetaLayout(*input.footer(), &reason);
    if (!meta)
        return reason.isEmpty() ? QStringLiteral("none") : QStringLiteral("none: ") + reason;
    QStringList names;
    for (const FooterMetaItem &item : meta->block->items) {
        const FrameFieldTraits *field = frameFieldOf(item.field);
        // An item with no known field is still listed, under the element name it carries, so the
        // list has one entry for each item of the block.
        names << (field ? QString::fromLatin1(field->words) : item.element);
    }
    return QStringLiteral("%1 (%2 bytes a frame)").arg(names.join(QStringLiteral(", "))).arg(meta->size);
}

// A region's size, and its place and binning where the file tells them
// (place may be null).
QString regionLine(const RegionLayout &region, const SensorPlace *place)
{
    QString line = QStringLiteral("%1 x %2").arg(region.width).arg(region.height);
    // A pair is shown only when both halves are known; one coordinate alone, or one binning factor
    // alone, is left out.
    if (place && place->x && place->y)
        line += QStringLiteral(", at x %1, y %2 on the sensor").arg(*place->x).arg(*place->y);
    if (place && place->xBinning && place->yBinning)
        line += QStringLiteral(", binned %1 x %2").arg(*place->xBinning).arg(*place->yBinning);
    return line;
}

}  // namespace

// Writes *failure unconditionally, so it must not be null.
QStringList inputSummary(const SpeInput &input, Status *failure)
{
    *failure = Status();
    QStringList warnings;
    metadataWarnings(input, &warnings);
    const Layout &layout = input.layout();
    const AcquisitionModel &acquisition = input.acquisitionModel();

    QStringList lines{input.path()};
    // The float32 as its shortest text, as the document has it: 2.2, not
    // the 2.200000047683716 that the float holds.
    char digits[32];
    // to_chars ends its text with no null byte, so the length comes from the end pointer. A
    // float's shortest text fits easily in 32 characters.
    const auto written = std::to_chars(digits, digits + sizeof digits, input.version());
    QString version = QString::fromLatin1(digits, qsizetype(written.ptr - digits));
    // Trimming drops the joining blank when the name or the version is missing; when both are, the
    // text is empty and no parentheses are added.
    const QString software = (acquisition.softwareName + QLatin1Char(' ') + acquisition.softwareVersion).trimmed();
    if (input.footer() && !software.isEmpty())
        version += QStringLiteral(" (%1)").arg(software);
    lines << QStringLiteral("Version: ") + version;
    const QJsonValue typeName = dataTypeName(layout.dataType);
    lines << QStringLiteral("Data type: %1 (%2)")
                 .arg(typeName.isString() ? typeName.toString() : QStringLiteral("unknown, read as int32"))
                 .arg(layout.dataType);
    lines << QStringLiteral("Frames: %1").arg(layout.frames);
    for (std::size_t r = 0; r < layout.regions.size(); ++r) {
        // The model may hold fewer places than the layout has regions; the rest get null, and
        // their lines show the size alone.
        const SensorPlace *place = r < acquisition.places.size() ? &acquisition.places[r] : nullptr;
        lines << QStringLiteral("Region %1: ").arg(r + 1) + regionLine(layout.regions[r], place);
    }
    lines << QStringLiteral("Frame stride: %1 bytes").arg(layout.frameStride);
    lines << QStringLiteral("Frame metadata: ") + frameMetadataLine(input);
    for (std::size_t r = 0; r < input.regionCount(); ++r) {
        QString reason;
        const std::optional<std::vector<double>> axis = input.wavelengths(r, &reason);
        const QString key = input.regionCount() > 1 ? QStringLiteral("Calibration of region %1: ").arg(r + 1)
                                                    : QStringLiteral("Calibration: ");
        // An empty axis is treated like a missing one, because front() and back() below need at
        // least one value.
        if (!axis || axis->empty())
            lines << key + QStringLiteral("none: ") + (reason.isEmpty() ? QStringLiteral("no columns") : reason);
        else
            lines << key + QStringLiteral("%1 nm to %2 nm").arg(number(axis->front()), number(axis->back()));
    }
    // From here on an unknown value leaves out its whole line, where the lines above say "none".
    if (const std::optional<double> laser = input.laserLine(0))
        lines << QStringLiteral("Laser line: %1 nm").arg(number(*laser));
    const QString &model = acquisition.cameraModel;
    const QString &serial = acquisition.serialNumber;
    if (!model.isEmpty() || !serial.isEmpty())
        lines << QStringLiteral("Camera: ") + model + (serial.isEmpty() ? QString() : QStringLiteral(", serial ") + serial);
    if (acquisition.exposure)
        lines << QStringLiteral("Exposure: %1 s").arg(number(*acquisition.exposure));
    if (acquisition.sensorTemperature)
        lines << QStringLiteral("Sensor temperature: %1 C").arg(number(*acquisition.sensorTemperature));
    const QString &local = acquisition.localDateTime;
    const QString &utc = acquisition.utcDateTime;
    // Both times are joined as local, then UTC; one alone stands by itself. The raw date is used
    // only when neither is there.
    if (!local.isEmpty() || !utc.isEmpty())
        lines << QStringLiteral("Date and time: ") + (local.isEmpty() ? utc : utc.isEmpty() ? local : local + QStringLiteral(", ") + utc);
    else if (!acquisition.raw.date.isEmpty())
        lines << QStringLiteral("Date: ") + acquisition.raw.date;
    // Only notices meant for the error stream are repeated; the others are dropped from the
    // summary.
    for (const Notice &notice : input.notices()) {
        if (notice.stream == Notice::Err)
            lines << notice.text;
    }
    lines << warnings;
    return lines;
}

Status inputDocument(const SpeInput &input, const Choice &choice, const std::function<void(const QString &)> &warn,
                     const std::function<void(const char *text, std::size_t size)> &print)
{
    QStringList warnings;
    const MetadataInput in = metadataInput(input, choice, {}, &warnings);
    // Every warning is handed over before the first piece is printed, so none can land in the
    // middle of the document's line.
    for (const QString &warning : warnings)
        warn(warning);
    // print returns nothing, so the sink has no failure to pass on and always answers true.
    const auto take = [&](const char *text, std::size_t size) {
        print(text, size);
        return true;
    };
    // Returned as writeMetadata leaves it. Pieces printed before an error stay printed, so the
    // caller must check the status even after output has appeared.
    Status readError;
    writeMetadata(in, QJsonDocument::Compact, take, &readError);
    return readError;
}
