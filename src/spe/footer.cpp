#include "spe/footer.h"

#include <QStringView>
#include <QXmlStreamReader>

#include <limits>

namespace {

const QLatin1StringView kNamespace("http://www.princetoninstruments.com/spe/2009");

// The footer names pixel formats; the rest of the program knows the 2.x
// type codes, which say the same for these three.
struct PixelFormat {
    QLatin1StringView name;
    quint16 dataType;
    quint32 bytes;
};

constexpr PixelFormat kPixelFormats[] = {
    {QLatin1StringView("MonochromeUnsigned16"), 3, 2},
    {QLatin1StringView("MonochromeUnsigned32"), 8, 4},
    {QLatin1StringView("MonochromeFloating32"), 0, 4},
};

// Reads the whole document even after a first fault in what it says, so
// that text which is not XML at all is always reported as such: the XML
// fault is the one that explains the other.
class FooterParser {
public:
    explicit FooterParser(const QByteArray &xml) : reader(xml) {}

    bool parse(Footer *footer, QString *error);

private:
    bool isOurs(QLatin1StringView localName) const
    {
        return reader.namespaceUri() == kNamespace && reader.name() == localName;
    }
    void fail(const QString &reason)
    {
        if (problem.isEmpty())
            problem = reason;
    }

    void readSpeFormat();
    void readDataFormat();
    void readFrame();
    void readRegion();
    void checkLayout();

    // The unsigned attribute `name` of the element at hand; on a fault,
    // names the element as `owner` ("the Frame block", "region 2").
    bool unsignedAttribute(QLatin1StringView name, const QString &owner, quint64 max,
                           quint64 *value);
    std::vector<QString> idList(QLatin1StringView name) const;

    QXmlStreamReader reader;
    QString problem;
    Footer result;
    bool frameSeen = false;
    quint32 bytesPerValue = 0;
};

bool FooterParser::parse(Footer *footer, QString *error)
{
    if (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("SpeFormat"))) {
            readSpeFormat();
        } else {
            fail(QStringLiteral("the footer's root element is not an SPE 3.0 SpeFormat"));
            reader.skipCurrentElement();
        }
    }
    // Whatever follows the root element must still be well-formed.
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError()) {
        QString reason = reader.errorString();
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        *error = QStringLiteral("the footer is not well-formed XML: %1 at line %2")
                     .arg(reason)
                     .arg(reader.lineNumber());
        return false;
    }
    if (problem.isEmpty() && !frameSeen)
        fail(QStringLiteral("the footer holds no Frame block"));
    if (problem.isEmpty())
        checkLayout();
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    *footer = std::move(result);
    return true;
}

void FooterParser::readSpeFormat()
{
    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("DataFormat")))
            readDataFormat();
        else
            reader.skipCurrentElement();
    }
}

void FooterParser::readDataFormat()
{
    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("DataBlock"))
            && reader.attributes().value(QLatin1StringView("type")) == QLatin1StringView("Frame")) {
            readFrame();
        } else {
            reader.skipCurrentElement();
        }
    }
}

void FooterParser::readFrame()
{
    if (frameSeen) {
        fail(QStringLiteral("the footer holds more than one Frame block"));
        reader.skipCurrentElement();
        return;
    }
    frameSeen = true;
    FooterFrame &frame = result.frame;
    const QString owner = QStringLiteral("the Frame block");
    unsignedAttribute(QLatin1StringView("count"), owner, std::numeric_limits<quint64>::max(),
                      &frame.count);
    const QXmlStreamAttributes attributes = reader.attributes();
    if (!attributes.hasAttribute(QLatin1StringView("pixelFormat"))) {
        fail(QStringLiteral("the Frame block has no pixelFormat"));
    } else {
        const QStringView name = attributes.value(QLatin1StringView("pixelFormat"));
        for (const PixelFormat &format : kPixelFormats) {
            if (name == format.name) {
                frame.dataType = format.dataType;
                bytesPerValue = format.bytes;
            }
        }
        if (bytesPerValue == 0)
            fail(QStringLiteral("the pixel format \"%1\" is not supported").arg(name));
    }
    unsignedAttribute(QLatin1StringView("size"), owner, std::numeric_limits<quint64>::max(),
                      &frame.size);
    unsignedAttribute(QLatin1StringView("stride"), owner, std::numeric_limits<quint64>::max(),
                      &frame.stride);
    frame.metaFormat = attributes.value(QLatin1StringView("metaFormat")).toString();
    frame.calibrations = idList(QLatin1StringView("calibrations"));

    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("DataBlock"))
            && reader.attributes().value(QLatin1StringView("type")) == QLatin1StringView("Region")) {
            readRegion();
        }
        reader.skipCurrentElement();
    }
}

void FooterParser::readRegion()
{
    FooterRegion region;
    const QString owner = QStringLiteral("region %1").arg(result.frame.regions.size() + 1);
    quint64 width = 0;
    quint64 height = 0;
    unsignedAttribute(QLatin1StringView("width"), owner, std::numeric_limits<quint32>::max(),
                      &width);
    unsignedAttribute(QLatin1StringView("height"), owner, std::numeric_limits<quint32>::max(),
                      &height);
    region.width = quint32(width);
    region.height = quint32(height);
    unsignedAttribute(QLatin1StringView("size"), owner, std::numeric_limits<quint64>::max(),
                      &region.size);
    unsignedAttribute(QLatin1StringView("stride"), owner, std::numeric_limits<quint64>::max(),
                      &region.stride);
    region.calibrations = idList(QLatin1StringView("calibrations"));
    result.frame.regions.push_back(std::move(region));
}

// Checked once the whole footer is read, since the sums need every region.
void FooterParser::checkLayout()
{
    const FooterFrame &frame = result.frame;
    if (frame.regions.empty()) {
        fail(QStringLiteral("the Frame block holds no region"));
        return;
    }
    quint64 sizes = 0;
    quint64 strides = 0;
    for (std::size_t i = 0; i < frame.regions.size(); ++i) {
        const FooterRegion &region = frame.regions[i];
        const QString owner = QStringLiteral("region %1").arg(i + 1);
        if (region.width == 0 || region.height == 0) {
            fail(QStringLiteral("%1 is empty (%2 x %3)").arg(owner).arg(region.width).arg(region.height));
            return;
        }
        quint64 bytes = 0;
        if (__builtin_mul_overflow(quint64(region.width) * region.height, bytesPerValue, &bytes)) {
            fail(QStringLiteral("%1 is too large (%2 x %3)").arg(owner).arg(region.width).arg(region.height));
            return;
        }
        if (bytes != region.size) {
            fail(QStringLiteral("%1's size is %2, but %3 x %4 values of %5 bytes take %6")
                     .arg(owner)
                     .arg(region.size)
                     .arg(region.width)
                     .arg(region.height)
                     .arg(bytesPerValue)
                     .arg(bytes));
            return;
        }
        if (region.stride < region.size) {
            fail(QStringLiteral("%1's stride %2 is smaller than its size %3")
                     .arg(owner)
                     .arg(region.stride)
                     .arg(region.size));
            return;
        }
        if (__builtin_add_overflow(sizes, region.size, &sizes)
            || __builtin_add_overflow(strides, region.stride, &strides)) {
            fail(QStringLiteral("the regions' sizes do not fit in 64 bits"));
            return;
        }
    }
    if (sizes != frame.size) {
        fail(QStringLiteral("the regions' sizes add up to %1, but the frame's size is %2")
                 .arg(sizes)
                 .arg(frame.size));
        return;
    }
    if (frame.stride < frame.size) {
        fail(QStringLiteral("the frame's stride %1 is smaller than its size %2")
                 .arg(frame.stride)
                 .arg(frame.size));
        return;
    }
    // Region r starts after the strides of the regions before it, so
    // strides past the frame's would reach into the next frame.
    if (strides > frame.stride) {
        fail(QStringLiteral("the regions' strides add up to %1, past the frame's stride %2")
                 .arg(strides)
                 .arg(frame.stride));
    }
}

bool FooterParser::unsignedAttribute(QLatin1StringView name, const QString &owner, quint64 max,
                                     quint64 *value)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    if (!attributes.hasAttribute(name)) {
        fail(QStringLiteral("%1 has no %2").arg(owner, name));
        return false;
    }
    const QStringView text = attributes.value(name);
    bool ok = false;
    const quint64 v = text.toULongLong(&ok);
    if (!ok || v > max) {
        fail(QStringLiteral("%1's %2 is not a valid number: \"%3\"").arg(owner, name, text));
        return false;
    }
    *value = v;
    return true;
}

std::vector<QString> FooterParser::idList(QLatin1StringView name) const
{
    std::vector<QString> ids;
    const QStringView text = reader.attributes().value(name);
    for (QStringView id : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        id = id.trimmed();
        if (!id.isEmpty())
            ids.push_back(id.toString());
    }
    return ids;
}

}  // namespace

bool parseFooter(const QByteArray &xml, Footer *footer, QString *error)
{
    return FooterParser(xml).parse(footer, error);
}
