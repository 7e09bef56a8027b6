/*
 * Converts small SPE files built in memory and checks the OME-TIFFs that come out, reading them
 * with libtiff and the XML inside with Qt's stream reader. A test builds a fixture, converts it
 * with or without compression, and stops if the run's status is not zero. readOmeTiff then gathers
 * the pages and the first description, and parseXml turns that description into a tree of Element
 * values. The tests compare page bytes with the bytes that went into the fixture, and the tree
 * with literal texts. The helpers only record expectation failures and carry on, so a broken
 * output reaches the tests as an empty result.
 */
#include <gtest/gtest.h>

#include <QXmlStreamReader>
#include <QtEndian>

#include <tiffio.h>

#include <cstring>
#include <limits>

#include "support/fixture.h"

namespace {

// What libtiff reads back of an OME-TIFF: the first page's description,
// whether a later page has one, and every page's decoded samples.
struct OmeTiff {
    // Stays false when libtiff cannot open the path, which tells an unreadable file from one whose
    // contents are wrong.
    bool opened = false;
    QByteArray description;
    bool laterDescription = false;
    std::vector<QByteArray> pages;
    std::vector<std::pair<quint32, quint32>> shapes;  // width, height
};

// Walks the directories in file order, so pages[i] and shapes[i] describe the same page.
OmeTiff readOmeTiff(const QString &path)
{
    OmeTiff file;
    TIFF *tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return file;
    file.opened = true;
    // TIFFOpen has already loaded the first directory, so the body runs before the first
    // TIFFReadDirectory, which returns 0 after the last page and ends the loop.
    do {
        // libtiff keeps ownership of this text and may release it when the next directory is read,
        // so it is copied into a QByteArray within the same pass.
        char *description = nullptr;
        const bool has = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1;
        // pages gains its entry at the end of each pass, so it is empty only while the first page
        // is handled; pushing earlier would send the first description to the other branch.
        if (file.pages.empty())
            file.description = has ? QByteArray(description) : QByteArray();
        else
            file.laterDescription = file.laterDescription || has;
        // A missing tag leaves its zero in place, and the comparison of shapes then fails instead
        // of reading an unset value.
        quint32 width = 0, height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        file.shapes.emplace_back(width, height);
        QByteArray samples;
        for (quint32 s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            // TIFFStripSize gives the decoded size of a full strip. The last strip of a page may
            // hold fewer rows, so only the n bytes actually decoded are kept below.
            QByteArray strip(qsizetype(TIFFStripSize(tif)), '\0');
            const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), strip.size());
            // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
            // returning void. A failed read gives -1, and left() then adds nothing, so the page
            // also comes out short.
            EXPECT_GE(n, 0) << "strip " << s;
            samples += strip.left(qsizetype(n));
        }
        file.pages.push_back(samples);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return file;
}

// An element of the XML, with what it holds.
struct Element {
    QString ns;
    QString name;
    QXmlStreamAttributes attributes;
    QString text;
    // A vector may be declared here although Element is still incomplete, which C++17 permits for
    // std::vector.
    std::vector<Element> children;

    // A missing attribute reads as an empty string, the same as one present but empty; has() tells
    // the two apart.
    QString attribute(const char *key) const { return attributes.value(QLatin1String(key)).toString(); }
    bool has(const char *key) const { return attributes.hasAttribute(QLatin1String(key)); }
    // Keeps document order and repeats, so one comparison checks which children exist, how many
    // there are and their sequence.
    QStringList childNames() const
    {
        QStringList names;
        for (const Element &c : children)
            names << c.name;
        return names;
    }
    // Searches direct children only. The pointers lead into this element's own vector, so they
    // last only while this element lives and its children are unchanged.
    std::vector<const Element *> all(const char *child) const
    {
        std::vector<const Element *> found;
        for (const Element &c : children) {
            if (c.name == QLatin1String(child))
                found.push_back(&c);
        }
        return found;
    }
    // A missing child gives a shared empty element, so chained lookups such as
    // first("Image").first("Pixels") end in failed comparisons rather than a crash. Otherwise the
    // reference points into this element and must not outlive it.
    const Element &first(const char *child) const
    {
        static const Element none;
        const std::vector<const Element *> found = all(child);
        return found.empty() ? none : *found.front();
    }
};

// The document's root; an error fails the test.
Element parseXml(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    // A stack of the elements not yet closed. The nameless one at the bottom collects the root as
    // its child, so back() is valid even outside the root.
    std::vector<Element> open{Element()};
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            Element e;
            e.ns = reader.namespaceUri().toString();
            e.name = reader.name().toString();
            e.attributes = reader.attributes();
            open.push_back(std::move(e));
        } else if (reader.isCharacters() && !reader.isWhitespace()) {
            // Appended, because the reader may deliver one run of text in several pieces.
            // Whitespace between elements never gets here, so indentation does not count as text.
            open.back().text += reader.text();
        } else if (reader.isEndElement()) {
            // The element is moved out before pop_back destroys its slot; after the pop, back() is
            // its parent, which takes it as the next child.
            Element done = std::move(open.back());
            open.pop_back();
            open.back().children.push_back(std::move(done));
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    // XML that breaks off leaves elements open on the stack, and an empty description leaves no
    // root. Both give an empty Element, whose name and children match nothing expected.
    if (open.size() != 1 || open.front().children.size() != 1)
        return {};
    return open.front().children.front();
}

constexpr const char *kOme = "http://www.openmicroscopy.org/Schemas/OME/2016-06";

// Gives the four bytes of the single in little-endian order whatever the host's order; the array
// must have its full size before qToLittleEndian writes into it.
QByteArray floatBytes(float f)
{
    QByteArray b(4, '\0');
    qToLittleEndian(f, b.data());
    return b;
}

// The same for a 64-bit integer, the form of both metadata fields that lightFieldFile puts after a
// frame.
QByteArray le64(qint64 v)
{
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

struct TypeCase {
    const char *type;  // OME's name
    SpeFixture file;
};

// Three frames of 4 x 2 values of every type, each type's extremes among
// them, with an exposure of 0.1 s and the moment of the acquisition.
std::vector<TypeCase> typeCases()
{
    // Must equal frames times xdim times ydim as the lambda below sets them: 24 values, 8 to a
    // frame.
    const std::size_t n = 3 * 4 * 2;
    // The local time is 14:30:15 and the UTC time 13:30:15, so the expected date text shows that
    // the UTC field was used.
    const auto file = [](quint16 code) {
        return SpeFixture()
            .frames(3)
            .xdim(4)
            .ydim(2)
            .dataType(code)
            .headerBytes(kExposureOffset, floatBytes(0.1f))
            .headerBytes(kDateOffset, "20Dec2024")
            .headerBytes(kLocalTimeOffset, "143015")
            .headerBytes(kUtcTimeOffset, "133015");
    };
    // Negative zero, a subnormal, NaN and infinity would show a value changed on its way through
    // arithmetic or text. The seven fall in the first frame, and 7.25 fills the other 17 places.
    std::vector<float> floats{-1.5f, 3.0e38f, -0.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 0.1f};
    floats.resize(n, 7.25f);
    // 1e300 and 4.9e-324 do not fit a single, so a detour through float would lose them.
    std::vector<double> doubles{-1.5, 1e300, -0.0, 4.9e-324, std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::infinity(), 0.1};
    doubles.resize(n, -3.5);
    return {
        {"uint8", file(kTypeUInt8).values(valuesOf(0, 255, n))},
        {"int16", file(kTypeInt16).values(valuesOf(-32768, 32767, n))},
        {"uint16", file(kTypeUInt16).values(valuesOf(0, 65535, n))},
        {"int32", file(kTypeInt32).values(valuesOf(-2147483648LL, 2147483647LL, n))},
        {"uint32", file(kTypeUInt32).values(valuesOf(0, 4294967295LL, n))},
        {"float", file(kTypeFloat32).floats(floats)},
        {"double", file(kTypeFloat64).doubles(doubles)},
    };
}

// Options come first, then the two positional arguments; more lets a test add its own, such as a
// choice of frames.
Conversion convertOme(const SpeFixture &file, bool compress, std::vector<QByteArray> more = {})
{
    std::vector<QByteArray> args = more;
    if (compress)
        args.push_back("--compress");
    args.insert(args.end(), {"IN", "ome"});
    return convertWith(file, args);
}

TEST(OmeWriter, DescribesEveryTypeAndKeepsEveryValue)
{
    for (const bool compress : {false, true}) {
        for (const TypeCase &c : typeCases()) {
            SCOPED_TRACE(testing::Message() << c.type << (compress ? ", compressed" : ""));
            const Conversion conv = convertOme(c.file, compress);
            ASSERT_EQ(conv.run.status, 0) << conv.run.err;
            // The whole directory is compared, input included, so a leftover or additional output
            // file fails too.
            EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.ome.tif"), QStringLiteral("run1.spe")}));
            const OmeTiff tiff = readOmeTiff(conv.dir->file(QStringLiteral("run1.ome.tif")));
            ASSERT_TRUE(tiff.opened);
            // Fatal, since the loop below indexes pages and shapes by frame.
            ASSERT_EQ(tiff.pages.size(), 3u);
            const QByteArray pixels = c.file.bytes().mid(kHeaderSize);
            for (int f = 0; f < 3; ++f) {
                EXPECT_EQ(tiff.shapes[f], (std::pair<quint32, quint32>{4, 2}));
                // Bytes are compared, not numbers: a NaN matches itself and -0 differs from 0. For
                // uint16 the 48 bytes split into 16 a frame, so frame 1 is bytes 16 to 31.
                EXPECT_TRUE(tiff.pages[f] == pixels.mid(f * pixels.size() / 3, pixels.size() / 3)) << "frame " << f;
            }
            EXPECT_FALSE(tiff.laterDescription);

            // Checked on the raw bytes, because the parsed tree does not keep the XML declaration.
            EXPECT_TRUE(tiff.description.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
            const Element ome = parseXml(tiff.description);
            EXPECT_EQ(ome.name, QStringLiteral("OME"));
            EXPECT_EQ(ome.ns, QLatin1String(kOme));
            EXPECT_EQ(ome.childNames(), QStringList{QStringLiteral("Image")});
            const Element &image = ome.first("Image");
            EXPECT_EQ(image.attribute("ID"), QStringLiteral("Image:0"));
            EXPECT_EQ(image.attribute("Name"), QStringLiteral("run1.spe"));
            EXPECT_EQ(image.childNames(), (QStringList{QStringLiteral("AcquisitionDate"), QStringLiteral("Pixels")}));
            EXPECT_EQ(image.first("AcquisitionDate").text, QStringLiteral("2024-12-20T13:30:15Z"));
            const Element &pixels3 = image.first("Pixels");
            const std::pair<const char *, QString> expected[] = {
                {"ID", QStringLiteral("Pixels:0")}, {"DimensionOrder", QStringLiteral("XYZCT")},
                {"Type", QLatin1String(c.type)},   {"BigEndian", QStringLiteral("false")},
                {"SizeX", QStringLiteral("4")},    {"SizeY", QStringLiteral("2")},
                {"SizeZ", QStringLiteral("1")},    {"SizeC", QStringLiteral("1")},
                {"SizeT", QStringLiteral("3")},
            };
            for (const auto &[key, value] : expected)
                EXPECT_EQ(pixels3.attribute(key), value) << key;
            // The schema's order: channels, then where the planes lie, then the planes.
            EXPECT_EQ(pixels3.childNames(), (QStringList{QStringLiteral("Channel"), QStringLiteral("TiffData"),
                                                         QStringLiteral("Plane"), QStringLiteral("Plane"),
                                                         QStringLiteral("Plane")}));
            EXPECT_EQ(pixels3.first("Channel").attribute("ID"), QStringLiteral("Channel:0:0"));
            EXPECT_EQ(pixels3.first("Channel").attribute("SamplesPerPixel"), QStringLiteral("1"));
            // A single TiffData covers the whole file: it starts at the first directory and counts
            // three planes, one for each page.
            EXPECT_EQ(pixels3.first("TiffData").attribute("IFD"), QStringLiteral("0"));
            EXPECT_EQ(pixels3.first("TiffData").attribute("PlaneCount"), QStringLiteral("3"));
            // The list of child names above has already been compared with three planes, one for
            // each value of SizeT.
            const std::vector<const Element *> planes = pixels3.all("Plane");
            for (std::size_t t = 0; t < planes.size(); ++t) {
                EXPECT_EQ(planes[t]->attribute("TheZ"), QStringLiteral("0"));
                EXPECT_EQ(planes[t]->attribute("TheC"), QStringLiteral("0"));
                EXPECT_EQ(planes[t]->attribute("TheT"), QString::number(t));
                // The header holds the single 0.1f; written as a double with all its digits it
                // would read 0.10000000149011612.
                EXPECT_EQ(planes[t]->attribute("ExposureTime"), QStringLiteral("0.1"));
                EXPECT_EQ(planes[t]->attribute("ExposureTimeUnit"), QStringLiteral("s"));
                // A 2.x file stores no frame's start.
                EXPECT_FALSE(planes[t]->has("DeltaT"));
            }
        }
    }
}

// A LightField file of three frames of three values, each frame's exposure
// start in its metadata (0.5 s, 1 s, 1.5 s), an exposure of 250 ms and the
// moment it was made.
SpeFixture lightFieldFile()
{
    // Each frame is 22 bytes: three 16-bit values (1, 2, 3, then 11, 12, 13, then 21, 22, 23)
    // followed by 16 bytes of metadata.
    QByteArray frames;
    for (int f = 0; f < 3; ++f) {
        for (int i = 1; i <= 3; ++i) {
            const quint16 v = qToLittleEndian(quint16(10 * f + i));
            frames.append(reinterpret_cast<const char *>(&v), 2);
        }
        // The start comes first and the frame number second, the order in which the footer's
        // entries declare them. At 1000000 ticks a second, 500000 is 0.5 s.
        frames += le64(500000 * (f + 1)) + le64(f + 1);
    }
    const QByteArray entries =
        R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                      absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
           <FrameTrackingNumber type="Int64" bitDepth="64"/>)";
    const QByteArray children =
        R"(<DataHistories><DataHistory><Origin software="LightField" created="2024-05-02T10:15:00.1234567+02:00">
             <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
               <Camera model="PIXIS: 100BR">
                 <ShutterTiming><ExposureTime>250</ExposureTime></ShutterTiming>
               </Camera>
             </Cameras></Devices></Experiment>
           </Origin></DataHistory></DataHistories>)";
    // The last argument is the metadata's size per frame and has to match the two 8-byte fields
    // appended above.
    return SpeFixture().raw(frames).footer(spectrumFooter(3, {{3, 1, {}}}, children, entries, 16));
}

TEST(OmeWriter, FramesTakeTheirExposureStartsAndTheFootersExposure)
{
    const struct {
        const char *name;
        std::vector<QByteArray> args;
        // Its length is also the number of pages, planes and SizeT expected.
        std::vector<const char *> deltaT;  // of the planes written
    } cases[] = {
        {"every frame", {}, {"0.5", "1", "1.5"}},
        {"frames chosen", {"--frames=1,3"}, {"0.5", "1.5"}},
        {"one frame", {"--frames=2"}, {"1"}},
    };
    for (const bool compress : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (compress ? ", compressed" : ""));
            const Conversion conv = convertOme(lightFieldFile(), compress, c.args);
            ASSERT_EQ(conv.run.status, 0) << conv.run.err;
            const OmeTiff tiff = readOmeTiff(conv.dir->file(QStringLiteral("run1.ome.tif")));
            ASSERT_EQ(tiff.pages.size(), c.deltaT.size());
            // A copy, not a reference: the root returned by parseXml is a temporary that is gone
            // after this statement, and first() points into it.
            const Element image = parseXml(tiff.description).first("Image");
            // 10:15 at an offset of +02:00 is 08:15 in UTC, and all seven decimals of the seconds
            // survive.
            EXPECT_EQ(image.first("AcquisitionDate").text, QStringLiteral("2024-05-02T08:15:00.1234567Z"));
            const Element &pixels = image.first("Pixels");
            EXPECT_EQ(pixels.attribute("SizeT"), QString::number(c.deltaT.size()));
            EXPECT_EQ(pixels.attribute("Type"), QStringLiteral("uint16"));
            EXPECT_EQ(pixels.first("TiffData").attribute("PlaneCount"), QString::number(c.deltaT.size()));
            const std::vector<const Element *> planes = pixels.all("Plane");
            ASSERT_EQ(planes.size(), c.deltaT.size());
            for (std::size_t t = 0; t < planes.size(); ++t) {
                // Planes are numbered anew in the output while DeltaT keeps the source frame's
                // time: with frames 1 and 3 chosen, TheT 1 goes with 1.5 s.
                EXPECT_EQ(planes[t]->attribute("TheT"), QString::number(t));
                EXPECT_EQ(planes[t]->attribute("DeltaT"), QLatin1String(c.deltaT[t]));
                EXPECT_EQ(planes[t]->attribute("DeltaTUnit"), QStringLiteral("s"));
                EXPECT_EQ(planes[t]->attribute("ExposureTime"), QStringLiteral("0.25"));
                EXPECT_EQ(planes[t]->attribute("ExposureTimeUnit"), QStringLiteral("s"));
            }
        }
    }
}

// The fixture sets neither exposure nor date, and such attributes must then be absent, not present
// with a zero or an empty text.
TEST(OmeWriter, WhatTheFileDoesNotRecordIsLeftOut)
{
    const Conversion conv = convert(SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4, 5, 6}),
                                    "ome");
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    const OmeTiff tiff = readOmeTiff(conv.dir->file(QStringLiteral("run1.ome.tif")));
    const Element image = parseXml(tiff.description).first("Image");
    EXPECT_EQ(image.childNames(), QStringList{QStringLiteral("Pixels")});
    const std::vector<const Element *> planes = image.first("Pixels").all("Plane");
    ASSERT_EQ(planes.size(), 2u);
    for (const Element *plane : planes) {
        for (const char *absent : {"DeltaT", "DeltaTUnit", "ExposureTime", "ExposureTimeUnit"})
            EXPECT_FALSE(plane->has(absent)) << absent;
    }
}

TEST(OmeWriter, EveryRegionIsAFileOfItsOwn)
{
    // A frame holds the 8 values of the 4 x 2 region and then the 3 of the second, 22 bytes
    // together. The 1000 added for the second frame makes a mix-up of frames visible.
    QByteArray frames;
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < 4 * 2 + 3; ++i) {
            const quint16 v = qToLittleEndian(quint16(1000 * f + i));
            frames.append(reinterpret_cast<const char *>(&v), 2);
        }
    }
    const SpeFixture file = SpeFixture().raw(frames).footer(spectrumFooter(2, {{4, 2, {}}, {3, 1, {}}}, {}));
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const Conversion conv = convertOme(file, compress);
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1_roi1.ome.tif"),
                                             QStringLiteral("run1_roi2.ome.tif")}));
        const struct {
            const char *name;
            quint32 width, height;
            // Counted in values, not bytes; the second region starts at 8, after the 4 x 2 values
            // of the first.
            int first;  // of the region's values in a frame
        } regions[] = {{"run1_roi1.ome.tif", 4, 2, 0}, {"run1_roi2.ome.tif", 3, 1, 8}};
        for (const auto &r : regions) {
            SCOPED_TRACE(r.name);
            const OmeTiff tiff = readOmeTiff(conv.dir->file(QLatin1String(r.name)));
            ASSERT_EQ(tiff.pages.size(), 2u);
            for (int f = 0; f < 2; ++f) {
                const qsizetype bytes = 2 * qsizetype(r.width * r.height);
                // Region 2 of frame 1 starts at byte 22 + 2 * 8 = 38 and takes 6 bytes, the values
                // 1008 to 1010. libtiff returns samples in the host's byte order while frames is
                // little-endian, so the match relies on a little-endian host.
                EXPECT_TRUE(tiff.pages[f] == frames.mid(f * 22 + 2 * r.first, bytes)) << "frame " << f;
            }
            const Element ome = parseXml(tiff.description);
            const Element &pixels = ome.first("Image").first("Pixels");
            EXPECT_EQ(pixels.attribute("SizeX"), QString::number(r.width));
            EXPECT_EQ(pixels.attribute("SizeY"), QString::number(r.height));
            EXPECT_EQ(pixels.attribute("SizeT"), QStringLiteral("2"));
            EXPECT_EQ(pixels.all("Plane").size(), 2u);
        }
    }
}

TEST(OmeWriter, TheInputsNameIsEscaped)
{
    const SpeFixture file = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2});
    // The name mixes characters that XML must escape with one it cannot hold at all. The hex
    // escape ends at the dot, which is no hex digit.
    const Conversion conv = convert(file, "ome", {}, "a&b <\"c\"> \x01.spe");
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    // The file on disk keeps the control character; only the name inside the XML has it replaced.
    const OmeTiff tiff = readOmeTiff(conv.dir->file(QStringLiteral("a&b <\"c\"> \x01.ome.tif")));
    ASSERT_TRUE(tiff.opened);
    // XML holds no control character, even escaped.
    EXPECT_EQ(parseXml(tiff.description).first("Image").attribute("Name"),
              QStringLiteral("a&b <\"c\"> \uFFFD.spe"));
}

}  // namespace
