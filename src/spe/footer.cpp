#include "spe/footer.h"

#include "spe/format.h"
#include "spe/framefields.h"
#include "spe/header.h"
#include "sys/paths.h"

#include <QStringView>
#include <QXmlStreamReader>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

namespace {

// isOurs() compares this whole with the element's namespace, so an element of the right name under
// another namespace, or under none, does not match.
const QLatin1StringView kNamespace("http://www.princetoninstruments.com/spe/2009");

// Bounds on what a hostile footer can make this program hold. A sensor or
// a glued spectrum is some ten thousand columns wide; a MetaBlock has a
// handful of entries; the descriptive parts have a few dozen texts, a few
// levels deep.
constexpr qsizetype kMaxListValues = qsizetype(1) << 22;
// One entry more gives the block an error and empties it; the rest of the footer is still used.
constexpr std::size_t kMaxMetaItems = 256;
// Texts past this number are dropped without a fault.
constexpr std::size_t kMaxTexts = 1024;
// In UTF-16 units, so at most 128 KiB for one text.
constexpr qsizetype kMaxTextLength = 65536;
constexpr std::size_t kMaxTextDepth = 16;

// What no camera writes, refused before the XML is parsed at all: the
// parser compares each attribute with every other of its element, so one
// element of 80,000 attributes took it over a minute, and it goes through
// every element whether this program uses it or not. A footer holds a few
// thousand elements, each of a dozen attributes or so, a few levels deep,
// and lists of ids of a few entries; the wavelength lists above are the
// longest texts. The comparisons of all elements together are bounded
// too, so that many elements just under the bound cost no more than
// their bytes.
constexpr std::size_t kMaxAttributes = 256;
// 256 elements of 256 attributes use this up, as 256 * 256 * 256 is 2^24. An element of 12
// attributes adds 144.
constexpr quint64 kMaxAttributePairs = quint64(1) << 24;
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxElements = std::size_t(1) << 20;
constexpr std::size_t kMaxAttributeListValues = 65536;
// Four times the bound of parseWavelengthList(), so a list a little over that bound still reaches
// it and costs only its mapping, not the whole footer.
constexpr std::size_t kMaxTextListValues = std::size_t(4) * kMaxListValues;

// The reason to refuse the footer unparsed, or an empty string. Only
// counts: whether it is well-formed is the parser's to tell, and what is
// not would fail there all the same. The scan takes the bytes as text,
// comments, CDATA, processing instructions, declarations, end tags and
// start tags, and each kind of markup is one step that counts what it
// holds against the bounds above.
class PreScan
{
public:
    explicit PreScan(const QByteArray &xml) : p(xml.constData()), end(p + xml.size()) {}

    QString refusal()
    {
        QString why;
        while (why.isEmpty() && p < end) {
            if (*p != '<') {
                why = scanText();
            } else if (at("<!--")) {
                skipPast(p + 4, "-->");
            } else if (at("<![CDATA[")) {
                why = scanCdata();
            } else {
                // Any other markup ends the text a list could run through.
                textCommas = 0;
                if (at("<?"))
                    skipPast(p + 2, "?>");
                else if (at("<!"))
                    skipDeclaration();
                else if (at("</"))
                    scanEndTag();
                else
                    why = scanStartTag();
            }
        }
        return why;
    }

private:
    bool at(const char *prefix) const
    {
        const std::size_t n = std::strlen(prefix);
        return std::size_t(end - p) >= n && std::memcmp(p, prefix, n) == 0;
    }

    // Moves past the first `closing` at or after `from`, or to the end.
    void skipPast(const char *from, const char *closing)
    {
        const std::size_t n = std::strlen(closing);
        const char *q = from;
        while (q < end && (std::size_t(end - q) < n || std::memcmp(q, closing, n) != 0))
            ++q;
        p = q < end ? q + n : end;
    }

    // The values of the text's lists, counted by their commas.
    QString countTextList(const char *from, const char *to)
    {
        for (const char *q = from; q < to; ++q) {
            if (*q == ',' && ++textCommas > kMaxTextListValues)
                return QStringLiteral("the footer holds a list of more than %1 values").arg(kMaxTextListValues);
        }
        return {};
    }

    // Text up to the next markup.
    QString scanText()
    {
        const char *const from = p;
        p = static_cast<const char *>(std::memchr(p, '<', std::size_t(end - p)));
        if (!p)
            p = end;
        return countTextList(from, p);
    }

    // Its text is text like any other, lists and all.
    QString scanCdata()
    {
        const char *const from = p + 9;
        skipPast(from, "]]>");
        return countTextList(from, p);
    }

    // A declaration; its internal subset is bracketed.
    void skipDeclaration()
    {
        int brackets = 0;
        char quote = 0;
        for (++p; p < end; ++p) {
            if (quote) {
                quote = *p == quote ? 0 : quote;
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
            } else if (*p == '[') {
                ++brackets;
            } else if (*p == ']') {
                --brackets;
            } else if (*p == '>' && brackets <= 0) {
                ++p;
                return;
            }
        }
    }

    void scanEndTag()
    {
        if (depth > 0)
            --depth;
        skipPast(p + 2, ">");
    }

    QString scanStartTag()
    {
        if (QString why = countElement(); !why.isEmpty())
            return why;
        std::size_t attributes = 0;
        bool closed = false;
        if (QString why = scanAttributes(&attributes, &closed); !why.isEmpty())
            return why;
        if (QString why = countAttributePairs(attributes); !why.isEmpty())
            return why;
        return closed ? QString() : descend();
    }

    QString countElement()
    {
        if (++elements > kMaxElements)
            return QStringLiteral("the footer holds more than %1 elements").arg(kMaxElements);
        return {};
    }

    // The attributes of a start tag, counted by their '=' outside quotes,
    // and the values of each one's list by their commas; up to its '>'.
    QString scanAttributes(std::size_t *attributes, bool *closed)
    {
        std::size_t valueCommas = 0;
        char quote = 0;
        for (++p; p < end; ++p) {
            if (quote) {
                if (*p == quote)
                    quote = 0;
                else if (*p == ',' && ++valueCommas > kMaxAttributeListValues)
                    return QStringLiteral("an attribute of the footer holds a list of more than %1 values")
                        .arg(kMaxAttributeListValues);
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
                valueCommas = 0;
            } else if (*p == '=') {
                if (++*attributes > kMaxAttributes)
                    return QStringLiteral("an element of the footer has more than %1 attributes").arg(kMaxAttributes);
            } else if (*p == '>') {
                *closed = p[-1] == '/';
                ++p;
                break;
            }
        }
        return {};
    }

    // The parser compares each attribute with every other of its element.
    QString countAttributePairs(std::size_t attributes)
    {
        pairs += quint64(attributes) * attributes;
        if (pairs > kMaxAttributePairs)
            return QStringLiteral("the footer holds more attributes than %1 elements of %2 attributes each")
                .arg(kMaxAttributePairs / (kMaxAttributes * kMaxAttributes))
                .arg(kMaxAttributes);
        return {};
    }

    QString descend()
    {
        if (++depth > kMaxDepth)
            return QStringLiteral("the footer's elements lie more than %1 deep").arg(kMaxDepth);
        return {};
    }

    const char *p;
    const char *const end;
    std::size_t depth = 0;
    std::size_t elements = 0;
    quint64 pairs = 0;
    std::size_t textCommas = 0;  // since the last markup other than a comment or CDATA
};

bool finiteNumber(QStringView text, double *value)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// A comma-separated list of wavelengths, or of "wavelength error" pairs of
// which only the wavelength is kept. Returns the reason it cannot be read,
// or an empty string.
QString parseWavelengthList(QStringView text, bool pairs, std::vector<double> *values)
{
    // There is one item more than commas, so an empty text or a trailing comma yields an empty
    // item, which is reported as no number. Counting first bounds the memory that reserve() asks
    // for.
    const qsizetype count = text.count(QLatin1Char(',')) + 1;
    if (count > kMaxListValues)
        return QStringLiteral("the wavelength list holds more than %1 values").arg(kMaxListValues);
    values->reserve(std::size_t(count));
    qsizetype start = 0;
    for (qsizetype i = 1; i <= count; ++i) {
        qsizetype end = text.indexOf(QLatin1Char(','), start);
        if (end < 0)
            end = text.size();
        const QStringView item = text.sliced(start, end - start).trimmed();
        // After the last item this lies past the end of the text, but the loop is over by then.
        start = end + 1;
        QStringView number = item;
        if (pairs) {
            qsizetype blank = 0;
            while (blank < item.size() && !item[blank].isSpace())
                ++blank;
            number = item.first(blank);
            double error = 0;
            if (!finiteNumber(item.sliced(blank), &error))
                return QStringLiteral("wavelength pair %1 is not two numbers: \"%2\"").arg(i).arg(item.left(40));
        }
        double v = 0;
        if (!finiteNumber(number, &v))
            return QStringLiteral("wavelength %1 is not a number: \"%2\"").arg(i).arg(item.left(40));
        values->push_back(v);
    }
    return {};
}

// Reads the whole document even after a first fault in what it says, so
// that text which is not XML at all is always reported as such: the XML
// fault is the one that explains the other.
class FooterParser {
public:
    explicit FooterParser(const QByteArray &xml) : reader(xml) {}

    // To be called once for each parser, as the reader is used up and result is moved out. *footer
    // is left alone on failure, and *error on success.
    bool parse(Footer *footer, QString *error);

private:
    bool isOurs(QLatin1StringView localName) const
    {
        return reader.namespaceUri() == kNamespace && reader.name() == localName;
    }
    void fail(const QString &reason)
    {
        // The first fault is kept, since later ones may only follow from it.
        if (problem.isEmpty())
            problem = reason;
    }

    // The read functions start on an element's start tag and return on its end tag, so that the
    // parent's loop goes on with the next sibling. readRegion() and readMetaItem() only look at
    // attributes and leave the skipping to their callers.
    void readSpeFormat();
    void readDataFormat();
    void readFrame();
    void readRegion();
    void readMetaFormat();
    void readMetaBlock();
    QString readMetaItem(FooterMetaItem *item);
    void readCalibrations();
    void readWavelengthMapping();
    void readSensorInformation();
    void readSensorMapping();
    void readGeneralInformation();
    void readDataHistories();
    QString readText();

    // The unsigned attribute `name` of the element at hand; on a fault,
    // names the element as `owner` ("the Frame block", "region 2").
    bool unsignedAttribute(QLatin1StringView name, const QString &owner, quint64 max,
                           quint64 *value);
    std::vector<QString> idList(QLatin1StringView name) const;

    QXmlStreamReader reader;
    QString problem;
    Footer result;
    bool frameSeen = false;
    // Stays 0 until a known pixel format is found.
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
        // The full stop goes because the sentence continues with the line number.
        QString reason = reader.errorString();
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        *error = QStringLiteral("the footer is not well-formed XML: %1 at line %2")
                     .arg(reason)
                     .arg(reader.lineNumber());
        return false;
    }
    // A root of another kind has already set problem, which explains the missing Frame better.
    if (problem.isEmpty() && !frameSeen)
        fail(QStringLiteral("the footer holds no Frame block"));
    // Checked once the whole footer is read, since the sums need every region.
    if (problem.isEmpty()) {
        if (const QString shape = frameShapeError(result.frame); !shape.isEmpty())
            fail(shape);
    }
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    *footer = std::move(result);
    return true;
}

void FooterParser::readSpeFormat()
{
    // The blocks may come in any order, because ids are only stored here and looked up after
    // parsing.
    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("DataFormat")))
            readDataFormat();
        else if (isOurs(QLatin1StringView("MetaFormat")))
            readMetaFormat();
        else if (isOurs(QLatin1StringView("Calibrations")))
            readCalibrations();
        else if (isOurs(QLatin1StringView("GeneralInformation")))
            readGeneralInformation();
        else if (isOurs(QLatin1StringView("DataHistories")))
            readDataHistories();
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
        // The footer names pixel formats; the rest of the program knows
        // the 2.x type codes, which say the same.
        for (const ValueTraits &type : kValueTypes) {
            if (type.pixelFormat && name == QLatin1StringView(type.pixelFormat)) {
                frame.dataType = type.code;
                bytesPerValue = quint32(type.bytes);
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
    // The region is not stored yet, so its number from 1 is the count so far plus 1.
    const QString owner = QStringLiteral("region %1").arg(result.frame.regions.size() + 1);
    quint64 width = 0;
    quint64 height = 0;
    unsignedAttribute(QLatin1StringView("width"), owner, std::numeric_limits<quint32>::max(),
                      &width);
    unsignedAttribute(QLatin1StringView("height"), owner, std::numeric_limits<quint32>::max(),
                      &height);
    // No bits are lost, as both maxima above are those of 32 bits. A failed attribute leaves 0,
    // which never reaches frameShapeError(), since parse() leaves that check out once problem is
    // set.
    region.width = quint32(width);
    region.height = quint32(height);
    unsignedAttribute(QLatin1StringView("size"), owner, std::numeric_limits<quint64>::max(),
                      &region.size);
    unsignedAttribute(QLatin1StringView("stride"), owner, std::numeric_limits<quint64>::max(),
                      &region.stride);
    region.calibrations = idList(QLatin1StringView("calibrations"));
    result.frame.regions.push_back(std::move(region));
}

}  // namespace

// Compares the regions' sizes and strides with each other and with the frame's, and returns the
// first disagreement, or an empty string. Two regions of 1024 x 128 values of 2 bytes take 262144
// bytes each, so the frame's size must be 524288 and its stride at least that, or more if the
// regions' own strides add up to more.
QString frameShapeError(const FooterFrame &frame)
{
    const quint64 bytesPerValue = quint64(bytesPerValueOf(frame.dataType));
    if (frame.regions.empty()) {
        return QStringLiteral("the Frame block holds no region");
    }
    quint64 sizes = 0;
    quint64 strides = 0;
    for (std::size_t i = 0; i < frame.regions.size(); ++i) {
        const FooterRegion &region = frame.regions[i];
        const QString owner = QStringLiteral("region %1").arg(i + 1);
        // An empty region would pass the checks below with a size of 0.
        if (region.width == 0 || region.height == 0) {
            return QStringLiteral("%1 is empty (%2 x %3)").arg(owner).arg(region.width).arg(region.height);
        }
        quint64 bytes = 0;
        // Width times height, of 32 bits each, always fits in 64 bits; only the factor
        // bytesPerValue can overflow.
        if (__builtin_mul_overflow(quint64(region.width) * region.height, bytesPerValue, &bytes)) {
            return QStringLiteral("%1 is too large (%2 x %3)").arg(owner).arg(region.width).arg(region.height);
        }
        if (bytes != region.size) {
            return QStringLiteral("%1's size is %2, but %3 x %4 values of %5 bytes take %6")
                     .arg(owner)
                     .arg(region.size)
                     .arg(region.width)
                     .arg(region.height)
                     .arg(bytesPerValue)
                     .arg(bytes);
        }
        if (region.stride < region.size) {
            return QStringLiteral("%1's stride %2 is smaller than its size %3")
                     .arg(owner)
                     .arg(region.stride)
                     .arg(region.size);
        }
        // The sums are tested at each step: one that wrapped round could match the frame's size by
        // accident.
        if (__builtin_add_overflow(sizes, region.size, &sizes)
            || __builtin_add_overflow(strides, region.stride, &strides)) {
            return QStringLiteral("the regions' sizes do not fit in 64 bits");
        }
    }
    if (sizes != frame.size) {
        return QStringLiteral("the regions' sizes add up to %1, but the frame's size is %2")
                 .arg(sizes)
                 .arg(frame.size);
    }
    if (frame.stride < frame.size) {
        return QStringLiteral("the frame's stride %1 is smaller than its size %2")
                 .arg(frame.stride)
                 .arg(frame.size);
    }
    // Region r starts after the strides of the regions before it, so
    // strides past the frame's would reach into the next frame.
    if (strides > frame.stride) {
        return QStringLiteral("the regions' strides add up to %1, past the frame's stride %2")
            .arg(strides)
            .arg(frame.stride);
    }
    return {};
}

namespace {

void FooterParser::readMetaFormat()
{
    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("MetaBlock")))
            readMetaBlock();
        else
            reader.skipCurrentElement();
    }
}

// A fault empties the whole block instead of dropping one entry: entries are reached by stepping
// over those before them, so one of unknown size would shift all that follow.
void FooterParser::readMetaBlock()
{
    FooterMetaBlock block;
    block.id = reader.attributes().value(QLatin1StringView("id")).toString();
    while (reader.readNextStartElement()) {
        if (!block.error.isEmpty()) {
            reader.skipCurrentElement();
            continue;
        }
        // Tested before the entry is read, so the 257th is the first to be refused.
        if (block.items.size() == kMaxMetaItems) {
            block.error = QStringLiteral("the metadata block holds more than %1 entries").arg(kMaxMetaItems);
            block.items.clear();
            reader.skipCurrentElement();
            continue;
        }
        FooterMetaItem item;
        const QString reason = readMetaItem(&item);
        if (reason.isEmpty()) {
            block.items.push_back(std::move(item));
        } else {
            // Built before items is cleared, because the entry's number comes from the size of
            // items.
            block.error = QStringLiteral("metadata entry %1 (%2) %3")
                              .arg(block.items.size() + 1)
                              .arg(reader.name())
                              .arg(reason);
            block.items.clear();
        }
        reader.skipCurrentElement();
    }
    result.metaBlocks.push_back(std::move(block));
}

// Returns why the entry cannot be read, or an empty string.
QString FooterParser::readMetaItem(FooterMetaItem *item)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    item->element = reader.name().toString();
    bool known = false;
    for (const FrameFieldTraits &meta : kFrameFields) {
        if (reader.namespaceUri() != kNamespace)
            break;
        if (reader.name() != QLatin1StringView(meta.element))
            continue;
        known = true;
        if (!meta.attribute
            || attributes.value(QLatin1StringView(meta.attribute)) == QLatin1StringView(meta.value)) {
            item->field = meta.field;
            break;
        }
    }
    if (!known) {
        // Another program's entry: only its size matters, to step over it.
        if (attributes.hasAttribute(QLatin1StringView("stride"))) {
            bool ok = false;
            item->bytes = attributes.value(QLatin1StringView("stride")).toULongLong(&ok);
            if (!ok || item->bytes == 0)
                return QStringLiteral("has an unreadable stride");
        }
        return {};
    }
    if (item->field == MetaField::Other)
        return QStringLiteral("has no known event or component");
    const QStringView type = attributes.value(QLatin1StringView("type"));
    if (type == QLatin1StringView("Int64"))
        item->type = MetaType::Int64;
    else if (type == QLatin1StringView("Double"))
        item->type = MetaType::Double;
    else
        return QStringLiteral("has the type \"%1\"").arg(type);
    if (attributes.hasAttribute(QLatin1StringView("bitDepth"))
        && attributes.value(QLatin1StringView("bitDepth")).trimmed() != QLatin1StringView("64")) {
        return QStringLiteral("has the bit depth \"%1\"").arg(attributes.value(QLatin1StringView("bitDepth")));
    }
    if (frameFieldOf(item->field)->kind == FrameFieldKind::Seconds) {
        if (!finiteNumber(attributes.value(QLatin1StringView("resolution")), &item->resolution)
            || item->resolution <= 0) {
            return QStringLiteral("has no usable resolution");
        }
        item->absoluteTime = attributes.value(QLatin1StringView("absoluteTime")).toString();
    }
    return {};
}

// Entries are stored as they come, faulty ones included, so that a later lookup can say why one
// cannot be used.
void FooterParser::readCalibrations()
{
    while (reader.readNextStartElement()) {
        if (isOurs(QLatin1StringView("WavelengthMapping")))
            readWavelengthMapping();
        else if (isOurs(QLatin1StringView("SensorInformation")))
            readSensorInformation();
        else if (isOurs(QLatin1StringView("SensorMapping")))
            readSensorMapping();
        else
            reader.skipCurrentElement();
    }
}

void FooterParser::readWavelengthMapping()
{
    FooterWavelengthMapping mapping;
    const QXmlStreamAttributes attributes = reader.attributes();
    mapping.id = attributes.value(QLatin1StringView("id")).toString();
    double laser = 0;
    // A laser line that is missing, unreadable or not above 0 leaves laserLine unset and is no
    // fault, as the wavelengths can be used without it.
    if (finiteNumber(attributes.value(QLatin1StringView("laserLine")), &laser) && laser > 0)
        mapping.laserLine = laser;
    bool listSeen = false;
    while (reader.readNextStartElement()) {
        const bool plain = isOurs(QLatin1StringView("Wavelength"));
        const bool pairs = isOurs(QLatin1StringView("WavelengthError"));
        // The first list of either kind wins; further ones are skipped unread.
        if (listSeen || (!plain && !pairs)) {
            reader.skipCurrentElement();
            continue;
        }
        listSeen = true;
        mapping.fromErrors = pairs;
        // This leaves the reader on the element's end tag, so no skip is needed.
        const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements);
        mapping.error = parseWavelengthList(text, pairs, &mapping.wavelengths);
        // Drops the values read before the fault, so that no partial list is kept beside an error.
        if (!mapping.error.isEmpty())
            mapping.wavelengths = {};
    }
    if (!listSeen)
        mapping.error = QStringLiteral("the wavelength mapping holds no list");
    result.calibrations.wavelengthMappings.push_back(std::move(mapping));
}

void FooterParser::readSensorInformation()
{
    FooterSensorInformation sensor;
    const QXmlStreamAttributes attributes = reader.attributes();
    sensor.id = attributes.value(QLatin1StringView("id")).toString();
    bool ok = false;
    const quint64 width = attributes.value(QLatin1StringView("width")).toULongLong(&ok);
    // Otherwise width stays unset, and footerWavelengths() then refuses a list that is not as long
    // as the region is wide.
    if (ok && width > 0 && width <= std::numeric_limits<quint32>::max())
        sensor.width = quint32(width);
    const quint64 height = attributes.value(QLatin1StringView("height")).toULongLong(&ok);
    if (ok && height > 0 && height <= std::numeric_limits<quint32>::max())
        sensor.height = quint32(height);
    result.calibrations.sensors.push_back(std::move(sensor));
    reader.skipCurrentElement();
}

void FooterParser::readSensorMapping()
{
    FooterSensorMapping mapping;
    const QXmlStreamAttributes attributes = reader.attributes();
    mapping.id = attributes.value(QLatin1StringView("id")).toString();
    struct Field {
        QLatin1StringView name;
        quint64 *value;
        bool required;
    };
    // The pointers lead into mapping, so it may be moved away only after the loop.
    const Field fields[] = {
        {QLatin1StringView("x"), &mapping.x, true},
        {QLatin1StringView("y"), &mapping.y, true},
        {QLatin1StringView("width"), &mapping.width, true},
        {QLatin1StringView("height"), &mapping.height, true},
        {QLatin1StringView("xBinning"), &mapping.xBinning, false},
        {QLatin1StringView("yBinning"), &mapping.yBinning, false},
    };
    // Sensor coordinates are far below 32 bits; keeping them there keeps
    // every sum of them exact.
    for (const Field &field : fields) {
        // A missing binning keeps the value that mapping started with. The loop goes on after a
        // fault, but the first one is kept.
        if (!attributes.hasAttribute(field.name)) {
            if (field.required && mapping.error.isEmpty())
                mapping.error = QStringLiteral("the sensor mapping has no %1").arg(field.name);
            continue;
        }
        bool ok = false;
        const quint64 v = attributes.value(field.name).toULongLong(&ok);
        if (!ok || v > std::numeric_limits<quint32>::max()) {
            if (mapping.error.isEmpty()) {
                mapping.error = QStringLiteral("the sensor mapping's %1 is not a valid number: \"%2\"")
                                    .arg(field.name, attributes.value(field.name));
            }
            continue;
        }
        *field.value = v;
    }
    // footerWavelengths() divides by xBinning and relies on this error to keep 0 away.
    if (mapping.error.isEmpty() && (mapping.xBinning == 0 || mapping.yBinning == 0))
        mapping.error = QStringLiteral("the sensor mapping has a binning of 0");
    result.calibrations.sensorMappings.push_back(std::move(mapping));
    reader.skipCurrentElement();
}

// The element's own text, without that of its children, trimmed and cut
// to a sensible length.
QString FooterParser::readText()
{
    QString text;
    // The number of open child elements. The end tag met at 0 is the element's own, and the reader
    // is left there.
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth-- == 0)
                break;
        } else if (token == QXmlStreamReader::Characters && depth == 0
                   && text.size() < kMaxTextLength) {
            text += reader.text().left(kMaxTextLength - text.size());
        }
    }
    return text.trimmed();
}

void FooterParser::readGeneralInformation()
{
    // Shared by all GeneralInformation elements of the footer, so kMaxTexts bounds them together.
    FooterTexts &texts = result.acquisition.generalInformation;
    // Paths of the open elements, without GeneralInformation itself. Past
    // kMaxTextDepth nothing is kept: each path holds the one above it, so
    // deep nesting would cost the square of its depth.
    std::vector<QString> paths;
    // Counts the open elements below the depth that is kept. While it is above 0, end tags lower
    // it instead of popping paths, so the two stay in step.
    int ignoredDepth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (ignoredDepth > 0 || paths.size() == kMaxTextDepth) {
                ++ignoredDepth;
                continue;
            }
            // Names are joined by slashes: an attribute c of an element b inside a is stored under
            // "a/b/c".
            QString path = paths.empty() ? QString() : paths.back() + QLatin1Char('/');
            path += reader.name();
            for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                // Only attributes without a namespace are kept. Past the bound the walk still goes
                // on, to reach the closing end tag.
                if (texts.size() < kMaxTexts && attribute.namespaceUri().isEmpty()) {
                    texts.emplace_back(path + QLatin1Char('/') + attribute.name().toString(),
                                       attribute.value().left(kMaxTextLength).toString());
                }
            }
            paths.push_back(std::move(path));
        } else if (token == QXmlStreamReader::Characters && ignoredDepth == 0 && !paths.empty()
                   && !reader.isWhitespace() && texts.size() < kMaxTexts) {
            // Text split by a child element comes as two texts of one path.
            texts.emplace_back(paths.back(), reader.text().left(kMaxTextLength).trimmed().toString());
        } else if (token == QXmlStreamReader::EndElement) {
            if (ignoredDepth > 0)
                --ignoredDepth;
            else if (paths.empty())
                break;
            else
                paths.pop_back();
        }
    }
}

// The Origin of the first DataHistory names the software and the date;
// the experiment settings below it use their own namespace, so their
// elements are known by local name alone.
void FooterParser::readDataHistories()
{
    FooterAcquisition &acquisition = result.acquisition;
    bool originSeen = false;
    bool cameraSeen = false;
    bool exposureSeen = false;
    bool temperatureSeen = false;
    // The number of open elements below DataHistories when a start tag is met, so direct children
    // see a depth one above that of their parent.
    int depth = 0;
    int temperatureDepth = -1;  // depth of the open sensor Temperature element
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (depth-- == 0)
                break;
            // Temperature itself has closed. Met at depth 3, it sets temperatureDepth to 4; its
            // children's end tags return to 4 and its own to 3. One without a SetPoint thus makes
            // room for the next.
            if (depth < temperatureDepth)
                temperatureDepth = -1;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = reader.name();
        // The first Origin is taken, even if it has no attributes; the same holds for Camera
        // below.
        if (!originSeen && isOurs(QLatin1StringView("Origin"))) {
            originSeen = true;
            for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                acquisition.origin.emplace_back(attribute.name().toString(),
                                                attribute.value().left(kMaxTextLength).toString());
            }
        } else if (!cameraSeen && name == QLatin1StringView("Camera")) {
            cameraSeen = true;
            for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                acquisition.camera.emplace_back(attribute.name().toString(),
                                                attribute.value().left(kMaxTextLength).toString());
            }
        } else if (!exposureSeen && name == QLatin1StringView("ExposureTime")) {
            exposureSeen = true;
            acquisition.exposureTime = readText();
            // readText() has already taken the end tag, so depth must not be raised.
            continue;
        } else if (!temperatureSeen && temperatureDepth < 0 && name == QLatin1StringView("Temperature")) {
            temperatureDepth = depth + 1;
        } else if (!temperatureSeen && temperatureDepth == depth && name == QLatin1StringView("SetPoint")) {
            // The depths are equal only for a direct child of Temperature; a SetPoint anywhere
            // else is passed over.
            temperatureSeen = true;
            acquisition.sensorTemperature = readText();
            continue;
        }
        ++depth;
    }
}

// Looks at the element the reader is on, so it must be called before the reader moves. On a fault
// *value is left alone and keeps what the caller put there.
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
    // A missing attribute gives no ids, and "1, 2,,3" gives three: blanks around ids and empty
    // items are dropped.
    const QStringView text = reader.attributes().value(name);
    for (QStringView id : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        id = id.trimmed();
        if (!id.isEmpty())
            ids.push_back(id.toString());
    }
    return ids;
}

}  // namespace

// A rough figure in proportion to the size: 1 MiB of footer counts as 8 MiB.
quint64 footerMemoryCost(quint64 bytes)
{
    return 8 * bytes;
}

// A result of 0 means nothing to count: the file is small, cannot be read or announces no footer
// inside it. No error is reported from here.
quint64 announcedFooterBytes(const QString &path)
{
    // A footer below this costs less than a conversion's own buffers,
    // and files this small are most of a batch: one stat decides.
    constexpr quint64 kCounted = 1u << 20;
    const QByteArray name = encodePath(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0 || quint64(st.st_size) < quint64(kHeaderSize) + kCounted)
        return 0;
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char bytes[kHeaderSize];
    // Only the header is read; after a short read its length goes on to parseHeader().
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    if (got <= 0)
        return 0;
    const SpeHeader header = parseHeader(bytes, got);
    const quint64 size = quint64(st.st_size);
    // The footer is taken to run to the end of the file: 10,000,000 bytes with an offset of
    // 6,000,000 give 4,000,000. An offset at or past the end gives 0, as the subtraction would
    // wrap or leave nothing.
    return header.announcesFooter() && header.footerOffset < size ? size - header.footerOffset : 0;
}

bool parseFooter(const QByteArray &xml, Footer *footer, QString *error)
{
    if (QString why = PreScan(xml).refusal(); !why.isEmpty()) {
        *error = std::move(why) + QStringLiteral(", which no camera writes");
        return false;
    }
    return FooterParser(xml).parse(footer, error);
}
