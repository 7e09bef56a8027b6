#include "writers/writers.h"

#include "spe/framefields.h"
#include "spe/metadata.h"
#include "sys/paths.h"
#include "writers/binary.h"

#include <QBuffer>
#include <QXmlStreamWriter>
#include <QtEndian>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

// An OME-TIFF is a TIFF whose first page describes the whole file in
// OME-XML: Bio-Formats, Fiji, napari and tifffile read the frames from it
// as time points, with each frame's place in time and its exposure. The
// pages are tif's, byte for byte; only the description differs.

namespace {

constexpr QLatin1StringView kOmeNamespace("http://www.openmicroscopy.org/Schemas/OME/2016-06");
constexpr QLatin1StringView kSchemaInstance("http://www.w3.org/2001/XMLSchema-instance");

// What the OME-XML tells of the acquisition, where the file records it.
struct OmeAcquisition {
    std::optional<double> exposure;  // seconds, the same for every frame
    QString start;                   // ISO 8601, with "Z" where in UTC
    // The frames' metadata and its ExposureStarted entry, where the file
    // stores one.
    std::optional<FrameMetaLayout> frameMeta;
    const FooterMetaItem *started = nullptr;
    quint64 startedAt = 0;  // its bytes' place in a frame's metadata
};

// The facts of the acquisition, from the input's model of it, and where
// the frames store their exposure starts.
OmeAcquisition omeAcquisitionOf(const SpeInput &input)
{
    OmeAcquisition a;
    const AcquisitionModel &model = input.acquisitionModel();
    a.exposure = model.exposure;
    a.start = model.utcDateTime.isEmpty() ? model.localDateTime : model.utcDateTime;
    const Footer *footer = input.footer();
    if (!footer)
        return a;
    QString unused;
    a.frameMeta = frameMetaLayout(*footer, &unused);
    if (!a.frameMeta)
        return a;
    quint64 at = 0;
    for (const FooterMetaItem &item : a.frameMeta->block->items) {
        if (const FrameFieldTraits *field = frameFieldOf(item.field); field && field->omeAttribute) {
            a.started = &item;
            a.startedAt = at;
            break;
        }
        at += item.bytes;
    }
    return a;
}

// The exposure start of a frame in seconds, from its metadata bytes (null
// where the file lacks them).
std::optional<double> exposureStart(const OmeAcquisition &a, const unsigned char *meta)
{
    if (!meta)
        return std::nullopt;
    const unsigned char *p = meta + a.startedAt;
    const double ticks = a.started->type == MetaType::Int64 ? double(qFromLittleEndian<qint64>(p))
                                                            : qFromLittleEndian<double>(p);
    const double seconds = ticks / a.started->resolution;
    if (!std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

// OME's name of the samples' type.
QLatin1StringView omePixelType(ValueType type)
{
    switch (type) {
    case ValueType::UInt8:
        return QLatin1StringView("uint8");
    case ValueType::Int16:
        return QLatin1StringView("int16");
    case ValueType::UInt16:
        return QLatin1StringView("uint16");
    case ValueType::UInt32:
        return QLatin1StringView("uint32");
    case ValueType::Float32:
        return QLatin1StringView("float");
    case ValueType::Float64:
        return QLatin1StringView("double");
    case ValueType::Int32:
        break;
    }
    return QLatin1StringView("int32");
}

QString number(double v)
{
    char text[32];
    return QString::fromLatin1(text, std::to_chars(text, text + sizeof text, v).ptr - text);
}

// XML 1.0 holds no control character but tab and line ends, even escaped,
// nor a lone surrogate: a file name may hold any of them.
QString xmlText(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            clean += c;
            clean += text[++i];
        } else if (c.isSurrogate() || (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
                   || c.unicode() >= 0xfffe) {
            clean += QChar::ReplacementCharacter;
        } else {
            clean += c;
        }
    }
    return clean;
}

// The OME-XML of one region's file: one Image of SizeT frames, one plane
// each, in the schema's order of elements (AcquisitionDate before Pixels;
// Channel, TiffData, then the planes). A failed read of a frame's
// metadata stops it.
Status omeXml(const RegionView &view, const OmeAcquisition &a, QByteArray *xml)
{
    // The device the writer writes to, which the planes' text goes to as
    // well.
    QBuffer device(xml);
    device.open(QIODevice::WriteOnly);
    QXmlStreamWriter w(&device);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartDocument();
    w.writeDefaultNamespace(kOmeNamespace);
    w.writeNamespace(kSchemaInstance, QStringLiteral("xsi"));
    w.writeStartElement(kOmeNamespace, QStringLiteral("OME"));
    w.writeAttribute(kSchemaInstance, QStringLiteral("schemaLocation"),
                     kOmeNamespace + QLatin1StringView(" ") + kOmeNamespace + QLatin1StringView("/ome.xsd"));
    w.writeAttribute(QStringLiteral("Creator"), QStringLiteral("ravelcam " RAVELCAM_VERSION));
    w.writeStartElement(QStringLiteral("Image"));
    w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Image:0"));
    w.writeAttribute(QStringLiteral("Name"), xmlText(fileNameOf(view.inputPath())));
    if (!a.start.isEmpty())
        w.writeTextElement(QStringLiteral("AcquisitionDate"), a.start);

    const QString frames = QString::number(view.frames());
    w.writeStartElement(QStringLiteral("Pixels"));
    w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Pixels:0"));
    w.writeAttribute(QStringLiteral("DimensionOrder"), QStringLiteral("XYZCT"));
    w.writeAttribute(QStringLiteral("Type"), omePixelType(view.type()));
    w.writeAttribute(QStringLiteral("SignificantBits"), QString::number(8 * view.bytesPerValue()));
    w.writeAttribute(QStringLiteral("BigEndian"), QStringLiteral("false"));
    w.writeAttribute(QStringLiteral("Interleaved"), QStringLiteral("false"));
    w.writeAttribute(QStringLiteral("SizeX"), QString::number(view.width()));
    w.writeAttribute(QStringLiteral("SizeY"), QString::number(view.height()));
    w.writeAttribute(QStringLiteral("SizeZ"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("SizeC"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("SizeT"), frames);
    w.writeEmptyElement(QStringLiteral("Channel"));
    w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Channel:0:0"));
    w.writeAttribute(QStringLiteral("SamplesPerPixel"), QStringLiteral("1"));
    w.writeEmptyElement(QStringLiteral("TiffData"));
    w.writeAttribute(QStringLiteral("IFD"), QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("PlaneCount"), frames);

    const QString exposure = a.exposure ? number(*a.exposure) : QString();
    // A plane's exposure start, where its metadata has one.
    std::optional<FrameMetaCursor> metadata;
    if (a.started)
        metadata.emplace(view, a.frameMeta->size);
    const auto startOf = [&](quint32 k, std::optional<double> *start) {
        if (!a.started)
            return Status();
        const unsigned char *meta = nullptr;
        if (Status s = metadata->at(k, &meta); !s.ok())
            return s;
        *start = exposureStart(a, meta);
        return Status();
    };
    // The writer costs thousands of instructions a plane, most of them in
    // the little writes it makes to the device. Every plane but the first
    // is written as its text, which, its attributes all numbers, needs no
    // escapes: what comes before each plane's attributes and their form
    // are the writer's own for the first, and taken only where the text
    // made of the first plane is what the writer wrote of it.
    const QByteArray exposureText = exposure.toLatin1();
    std::string text;  // of a plane: the lead, then its attributes
    const auto planeText = [&](std::size_t from, quint32 k, const std::optional<double> &start) {
        char digits[32];
        const auto put = [&](const char *literal) { text += literal; };
        const auto putNumber = [&](auto v) {
            text.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
        };
        text.resize(from);
        put(" TheZ=\"0\" TheT=\"");
        putNumber(k);
        put("\" TheC=\"0\"");
        if (start) {
            put(" DeltaT=\"");
            putNumber(*start);
            put("\" DeltaTUnit=\"s\"");
        }
        if (a.exposure) {
            put(" ExposureTime=\"");
            text.append(exposureText.constData(), std::size_t(exposureText.size()));
            put("\" ExposureTimeUnit=\"s\"");
        }
        return std::string_view(text).substr(from);
    };
    // The end of the element before a plane, and the plane's name.
    std::size_t lead = 0;
    bool byText = false;
    for (quint32 k = 0; k < view.frames(); ++k) {
        std::optional<double> start;
        if (Status s = startOf(k, &start); !s.ok())
            return s;
        if (byText) {
            planeText(lead, k, start);
            device.write(text.data(), qint64(text.size()));
            continue;
        }
        const qint64 before = device.pos();
        w.writeEmptyElement(QStringLiteral("Plane"));
        const qint64 named = device.pos();
        w.writeAttribute(QStringLiteral("TheZ"), QStringLiteral("0"));
        w.writeAttribute(QStringLiteral("TheT"), QString::number(k));
        w.writeAttribute(QStringLiteral("TheC"), QStringLiteral("0"));
        if (start) {
            w.writeAttribute(QStringLiteral("DeltaT"), number(*start));
            w.writeAttribute(QStringLiteral("DeltaTUnit"), QStringLiteral("s"));
        }
        if (a.exposure) {
            w.writeAttribute(QStringLiteral("ExposureTime"), exposure);
            w.writeAttribute(QStringLiteral("ExposureTimeUnit"), QStringLiteral("s"));
        }
        if (k == 0 && QByteArrayView(*xml).sliced(named) == QByteArrayView(planeText(0, k, start))) {
            text.assign(xml->constData() + before, std::size_t(named - before));
            lead = text.size();
            byText = QByteArrayView(text.data(), qsizetype(lead)).endsWith("<Plane");
        }
    }
    w.writeEndDocument();
    return {};
}

Status writeOmeRegion(const RegionView &view, const OmeAcquisition &a, const TextStyle &style,
                      OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".ome.tif"));
    const ImageStack stack = imageStackOf(view);
    if (Status s = refuseTiff(view, stack, name); !s.ok())
        return s;
    // The XML grows with the frames, a plane each: what cannot fit even
    // without it is refused before it is made, as tif refuses it.
    const quint64 pages = tiffSize(stack, QByteArray(), tiffNeedsBigTiff(stack, QByteArray()));
    const quint64 least = style.compress ? pages - stack.images * stack.imageBytes() : pages;
    if (Status s = session.checkRoom(name, least, 1); !s.ok())
        return s;
    QByteArray xml;
    if (Status s = omeXml(view, a, &xml); !s.ok())
        return s;
    return writeTiffPages(view, stack, xml, style, session, name);
}

}  // namespace

// An OME-TIFF for each region, as tif writes its pages.
Status writeOme(const SpeInput &input, const std::vector<RegionView> &regions, const TextStyle &style,
                OutputSession &session)
{
    const OmeAcquisition a = omeAcquisitionOf(input);
    for (const RegionView &view : regions) {
        if (Status s = writeOmeRegion(view, a, style, session); !s.ok())
            return s;
    }
    return {};
}
