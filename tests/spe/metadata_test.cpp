/*
 * Checks the JSON metadata that goes with a conversion. Footers are parsed from XML and turned by
 * metadataFromFooter into a MetadataInput, which the tests complete with names, outputs and a
 * reader of frame metadata; buildMetadata then makes a document of it. The reader can be made only
 * once the frame metadata's layout is known, as its size says how many bytes a whole frame has.
 * writeMetadata gives the same document to a sink in pieces, and the joined pieces must match the
 * document's text byte for byte. Other tests pass the model of a footer or header straight to
 * acquisitionObject.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "spe/metadata.h"
#include "support/fixture.h"

namespace {

// Reports a failed parse without ending the test, since a fatal assertion cannot stand in a
// function that returns a value. The caller then goes on with whatever footer there is.
Footer parsed(const QByteArray &xml)
{
    Footer footer;
    QString error;
    EXPECT_TRUE(parseFooter(xml, &footer, &error)) << error;
    return footer;
}

// One region of 4 x 2 uint16 values, then the frame's metadata, of this
// MetaBlock, up to the frame's stride.
QByteArray metaFooter(int regionStride, int frameStride, const QByteArray &entries,
                      const QByteArray &metaFormat = "1")
{
    // The frame and its one region both have 16 bytes of values. What regionStride has above 16 is
    // padding, and the metadata gets what lies between regionStride and frameStride. An empty
    // metaFormat means a frame without metadata.
    const QByteArray frameSize = "16";
    return "<SpeFormat xmlns=\"http://www.princetoninstruments.com/spe/2009\"><DataFormat>"
           "<DataBlock type=\"Frame\" count=\"3\" pixelFormat=\"MonochromeUnsigned16\" size=\"16\" "
           "stride=\"" + QByteArray::number(frameStride) + "\" metaFormat=\"" + metaFormat + "\">"
           "<DataBlock type=\"Region\" width=\"4\" height=\"2\" size=\"" + frameSize + "\" stride=\""
           + QByteArray::number(regionStride) + "\"/></DataBlock></DataFormat>"
           "<MetaFormat><MetaBlock id=\"1\">" + entries + "</MetaBlock></MetaFormat></SpeFormat>";
}

// The entries lie one after the other, 8 bytes each but for the 16 of Humidity: the exposure's
// start at 0 and end at 8, Humidity at 16, the tracking number at 32, then delay, width and phase
// at 40, 48 and 56. Together they take 64 bytes, so after 16 bytes of values the frame's stride
// must be at least 80.
const QByteArray kEveryField =
    R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                  absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
       <TimeStamp event="ExposureEnded" type="Double" bitDepth="64" resolution="1000000"/>
       <Humidity stride="16"/>
       <FrameTrackingNumber type="Int64" bitDepth="64"/>
       <GateTracking component="Delay" type="Double" bitDepth="64"/>
       <GateTracking component="Width" type="Int64" bitDepth="64"/>
       <ModulationTracking component="Phase" type="Double" bitDepth="64"/>)";

// Per-frame metadata bytes, one 8-byte entry after the other.
class MetaBytes {
public:
    // Written little-endian whatever the machine's own order. The calls must follow the order of
    // the MetaBlock's entries, because the bytes carry no names.
    MetaBytes &int64(qint64 v)
    {
        char b[8];
        qToLittleEndian(v, b);
        bytes.append(b, 8);
        return *this;
    }
    MetaBytes &float64(double v)
    {
        char b[8];
        qToLittleEndian(v, b);
        bytes.append(b, 8);
        return *this;
    }
    // Stands in for an entry such as Humidity, which only moves the following ones on. Its bytes
    // are not zeros, so a field read from the wrong place would show.
    MetaBytes &filler(int n)
    {
        bytes.append(n, '\xee');
        return *this;
    }
    QByteArray bytes;
};

// A reader of frames' metadata from each frame's bytes, as a file gives
// them: whole up to the first frame that it holds only in part.
FrameMetaReader metaOf(quint64 size, std::function<QByteArray(quint64)> frame)
{
    // Both captures are copies, because the reader outlives this call. The caller's function is
    // copied with them, but what that one refers to must live as long as the reader is used.
    return [size, frame](const std::vector<FrameRun> &runs, QByteArray *bytes, quint64 *whole) {
        bytes->clear();
        *whole = 0;
        for (const FrameRun &run : runs) {
            // The end of a run is added up in 64 bits, so that it cannot wrap. The count of whole
            // frames goes up only after a frame's bytes were appended, and it runs on across the
            // runs.
            for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f, ++*whole) {
                const QByteArray one = frame(f);
                // A short frame ends the reading at once, yet with success: only the count tells
                // the caller that frames are missing. Frames after it are not asked for, even if
                // they would be whole.
                if (quint64(one.size()) < size)
                    return Status();
                *bytes += one.left(qsizetype(size));
            }
        }
        return Status();
    };
}

TEST(FrameMetaLayout, WhereTheMetadataLies)
{
    struct Case {
        const char *name;
        QByteArray xml;
        bool found;
        quint64 offset;
        quint64 size;
        const char *reason;
    };
    // The metadata starts after the region's stride, not its size: with a padded region of 20
    // bytes it is at 20. With a stride of 30 only 14 bytes are left for the 64 needed. In the last
    // row 2^64 - 1 plus 8 would wrap to 7 and seem to fit into the 8 bytes left, so the sum has to
    // stay at its largest.
    const Case cases[] = {
        {"every field", metaFooter(16, 80, kEveryField), true, 16, 64, ""},
        {"after a padded region", metaFooter(20, 36, "<FrameTrackingNumber type=\"Int64\"/>"), true,
         20, 8, ""},
        {"filling the frame exactly", metaFooter(16, 24, "<FrameTrackingNumber type=\"Int64\"/>"), true,
         16, 8, ""},
        {"no metadata", metaFooter(16, 16, "", ""), false, 0, 0, ""},
        {"a block that is not there", metaFooter(16, 24, "", "2"), false, 0, 0,
         "the footer has no metadata block \"2\""},
        {"an unreadable block", metaFooter(16, 24, "<FrameTrackingNumber type=\"Int16\"/>"), false, 0,
         0, "metadata entry 1 (FrameTrackingNumber) has the type \"Int16\""},
        {"more than the stride leaves", metaFooter(16, 30, kEveryField), false, 0, 0,
         "the metadata takes 64 bytes, but each frame leaves 14 after its regions"},
        {"a custom stride past 64 bits",
         metaFooter(16, 24, "<A stride=\"18446744073709551615\"/><FrameTrackingNumber type=\"Int64\"/>"),
         false, 0, 0,
         "the metadata takes 18446744073709551615 bytes, but each frame leaves 8 after its regions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = parsed(c.xml);
        // Starts with a text so that the call is seen to clear it. A frame without metadata gives
        // no layout and no reason either, as nothing is wrong with it.
        QString reason = QStringLiteral("stale");
        const std::optional<FrameMetaLayout> layout = frameMetaLayout(footer, &reason);
        EXPECT_EQ(layout.has_value(), c.found);
        EXPECT_EQ(reason, QLatin1StringView(c.reason));
        if (layout) {
            // The layout points into the footer and does not copy the block, so the footer must
            // outlive it.
            EXPECT_EQ(layout->block, &footer.metaBlocks[0]);
            EXPECT_EQ(layout->offset, c.offset);
            EXPECT_EQ(layout->size, c.size);
        }
    }
}

// Takes the document through its text and back, so that the tests see what a reader of the written
// JSON would. If the text cannot be parsed, the object returned is empty.
QJsonObject roundTrip(const QJsonDocument &document)
{
    QJsonParseError error;
    const QJsonDocument back = QJsonDocument::fromJson(document.toJson(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString();
    return back.object();
}

TEST(Metadata, OneRegionWithEveryFieldType)
{
    const Footer footer = parsed(metaFooter(16, 80, kEveryField));
    QString reason;
    MetadataInput input = metadataFromFooter(footer, &reason);
    ASSERT_TRUE(input.frameMeta) << reason;
    input.file = QStringLiteral("run1.spe");
    input.version = 3.0f;
    input.regions[0].outputs = QStringList{QStringLiteral("run1.txt")};
    // 2^53 + 1, which a double cannot hold.
    const qint64 tracking = 9007199254740993;
    // Each row follows the order of kEveryField. Times are counts of ticks at 1000000 a second, so
    // 1500000 is 1.5 s. The third row has 8 of its 64 bytes.
    const QByteArray frames[] = {
        MetaBytes().int64(1500000).float64(2250000).filler(16).int64(tracking).float64(12.5)
            .int64(5).float64(90.5).bytes,
        MetaBytes().int64(-250000).float64(1).filler(16).int64(2).float64(qQNaN()).int64(-7)
            .float64(0).bytes,
        // The file ends within the third frame's metadata.
        MetaBytes().int64(1).bytes,
    };
    std::vector<quint64> asked;
    // The function refers to asked and frames, which must live until buildMetadata has run. Noting
    // each frame shows below that it was asked for once and in order.
    input.readFrameMeta = metaOf(input.frameMeta->size, [&](quint64 f) {
        asked.push_back(f);
        return frames[f];
    });

    const QJsonDocument document = buildMetadata(input);
    EXPECT_EQ(asked, (std::vector<quint64>{0, 1, 2}));
    // The text itself is searched, because a number read back as a double would hide a tracking
    // number that had been rounded to 9007199254740992.
    const QByteArray compact = document.toJson(QJsonDocument::Compact);
    EXPECT_TRUE(compact.contains("\"exposureStarted\":1.5,")) << compact;
    EXPECT_TRUE(compact.contains("\"frameTrackingNumber\":9007199254740993,")) << compact;
    EXPECT_TRUE(compact.contains("\"version\":3,")) << compact;

    const QJsonObject root = roundTrip(document);
    EXPECT_EQ(root.value(QLatin1StringView("file")).toString(), QStringLiteral("run1.spe"));
    EXPECT_EQ(root.value(QLatin1StringView("version")).toDouble(), 3.0);
    EXPECT_EQ(root.value(QLatin1StringView("dataType")).toInteger(), 3);
    EXPECT_EQ(root.value(QLatin1StringView("frames")).toInteger(), 3);
    // A laser line that is not known is left out, not written as null.
    EXPECT_FALSE(root.contains(QLatin1StringView("laserLine")));
    const QJsonArray regions = root.value(QLatin1StringView("regions")).toArray();
    ASSERT_EQ(regions.size(), 1);
    const QJsonObject region = regions[0].toObject();
    EXPECT_EQ(region.value(QLatin1StringView("width")).toInteger(), 4);
    EXPECT_EQ(region.value(QLatin1StringView("height")).toInteger(), 2);
    // The footer does not say where the region lies.
    EXPECT_FALSE(region.contains(QLatin1StringView("x")));
    EXPECT_FALSE(region.contains(QLatin1StringView("xBinning")));
    EXPECT_EQ(region.value(QLatin1StringView("outputs")).toArray(), QJsonArray{QStringLiteral("run1.txt")});
    // The list has one entry for each region, so a region without an axis is a null and not a gap.
    EXPECT_EQ(root.value(QLatin1StringView("wavelength")).toArray(), QJsonArray{QJsonValue::Null});
    EXPECT_TRUE(root.value(QLatin1StringView("acquisition")).toObject().isEmpty());

    const QJsonArray meta = root.value(QLatin1StringView("frameMetadata")).toArray();
    ASSERT_EQ(meta.size(), 3);
    const QJsonObject first = meta[0].toObject();
    // Six fields of the frame and the absolute time. Humidity has no entry, though its bytes count
    // for where the others lie.
    EXPECT_EQ(first.size(), 7);
    EXPECT_EQ(first.value(QLatin1StringView("exposureStarted")).toDouble(), 1.5);
    EXPECT_EQ(first.value(QLatin1StringView("exposureEnded")).toDouble(), 2.25);
    EXPECT_EQ(first.value(QLatin1StringView("absoluteTime")).toString(),
              QStringLiteral("2024-05-02T10:15:00.1234567+02:00"));
    EXPECT_EQ(first.value(QLatin1StringView("frameTrackingNumber")).toInteger(), tracking);
    EXPECT_EQ(first.value(QLatin1StringView("gateDelay")).toDouble(), 12.5);
    EXPECT_EQ(first.value(QLatin1StringView("gateWidth")).toInteger(), 5);
    EXPECT_EQ(first.value(QLatin1StringView("modulationPhase")).toDouble(), 90.5);
    const QJsonObject second = meta[1].toObject();
    // A time before the starting point is negative: -250000 ticks are -0.25 s. The end, stored as
    // the double 1, is one tick.
    EXPECT_EQ(second.value(QLatin1StringView("exposureStarted")).toDouble(), -0.25);
    EXPECT_EQ(second.value(QLatin1StringView("exposureEnded")).toDouble(), 1e-6);
    EXPECT_EQ(second.value(QLatin1StringView("frameTrackingNumber")).toInteger(), 2);
    // JSON has no way to write a NaN, so the key stays with a null.
    EXPECT_TRUE(second.value(QLatin1StringView("gateDelay")).isNull());
    EXPECT_EQ(second.value(QLatin1StringView("gateWidth")).toInteger(), -7);
    EXPECT_EQ(second.value(QLatin1StringView("modulationPhase")).toDouble(), 0.0);
    // The frame that is cut gets a null in its place, so that entry i is still frame i.
    EXPECT_TRUE(meta[2].isNull());
}

TEST(Metadata, TwoRegionsWithTheirPlacesAndAxes)
{
    // The regions name their SensorMapping by id, "3" and "4", and the frame names its
    // WavelengthMapping "w". The values take 16 + 8 = 24 bytes of the stride of 32, which leaves
    // room for one double of metadata.
    const Footer footer = parsed(R"(<SpeFormat xmlns="http://www.princetoninstruments.com/spe/2009">
  <DataFormat>
    <DataBlock type="Frame" count="2" pixelFormat="MonochromeFloating32" size="24" stride="32" metaFormat="m" calibrations="w">
      <DataBlock type="Region" width="2" height="2" size="16" stride="16" calibrations="3"/>
      <DataBlock type="Region" width="2" height="1" size="8" stride="8" calibrations="4"/>
    </DataBlock>
  </DataFormat>
  <MetaFormat><MetaBlock id="m"><FrameTrackingNumber type="Double" bitDepth="64"/></MetaBlock></MetaFormat>
  <Calibrations>
    <SensorMapping id="3" x="0" y="0" width="2" height="4" xBinning="1" yBinning="2"/>
    <SensorMapping id="4" x="20" y="10" width="4" height="1" xBinning="2"/>
    <WavelengthMapping id="w" laserLine="532"><Wavelength>1</Wavelength></WavelengthMapping>
  </Calibrations>
  <GeneralInformation><FileInformation created="2024-05-02"><Notes>n1</Notes><Notes>n2</Notes></FileInformation></GeneralInformation>
</SpeFormat>)");
    QString reason;
    MetadataInput input = metadataFromFooter(footer, &reason);
    ASSERT_TRUE(input.frameMeta) << reason;
    EXPECT_EQ(input.frameMeta->offset, 24u);
    input.file = QStringLiteral("two.spe");
    input.version = 3.0f;
    // Ends the test if there are fewer regions, as the lines below index both of them.
    ASSERT_EQ(input.regions.size(), 2u);
    input.regions[0].outputs = QStringList{QStringLiteral("two_roi1.csv")};
    // Only the first region gets an axis, so the second one's entry has to come out as null.
    input.regions[0].wavelength = std::vector<double>{532.25, 532.5};
    input.regions[1].outputs = QStringList{QStringLiteral("two_roi2.csv")};
    // Frame f gives 10.25 * (f + 1), so 10.25 and 20.5, which doubles hold exactly. A frame mixed
    // up with the other would show.
    input.readFrameMeta = metaOf(input.frameMeta->size, [](quint64 f) { return MetaBytes().float64(10.25 * double(f + 1)).bytes; });

    const QJsonObject root = roundTrip(buildMetadata(input));
    EXPECT_EQ(root.value(QLatin1StringView("dataType")).toInteger(), 0);
    EXPECT_EQ(root.value(QLatin1StringView("laserLine")).toDouble(), 532.0);
    const QJsonArray regions = root.value(QLatin1StringView("regions")).toArray();
    ASSERT_EQ(regions.size(), 2);
    struct Expected {
        qint64 width, height, x, y, xBinning, yBinning;
        const char *output;
    };
    // The second mapping gives no yBinning, which then counts as 1.
    const Expected expected[] = {
        {2, 2, 0, 0, 1, 2, "two_roi1.csv"},
        {2, 1, 20, 10, 2, 1, "two_roi2.csv"},
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject region = regions[i].toObject();
        EXPECT_EQ(region.value(QLatin1StringView("width")).toInteger(), expected[i].width);
        EXPECT_EQ(region.value(QLatin1StringView("height")).toInteger(), expected[i].height);
        // The -1 is what a missing key gives, and so tells it from a region that does start at 0.
        EXPECT_EQ(region.value(QLatin1StringView("x")).toInteger(-1), expected[i].x);
        EXPECT_EQ(region.value(QLatin1StringView("y")).toInteger(-1), expected[i].y);
        EXPECT_EQ(region.value(QLatin1StringView("xBinning")).toInteger(), expected[i].xBinning);
        EXPECT_EQ(region.value(QLatin1StringView("yBinning")).toInteger(), expected[i].yBinning);
        EXPECT_EQ(region.value(QLatin1StringView("outputs")).toArray(),
                  QJsonArray{QLatin1StringView(expected[i].output)});
    }
    const QJsonArray wavelength = root.value(QLatin1StringView("wavelength")).toArray();
    ASSERT_EQ(wavelength.size(), 2);
    EXPECT_EQ(wavelength[0].toArray(), (QJsonArray{532.25, 532.5}));
    EXPECT_TRUE(wavelength[1].isNull());
    const QJsonArray meta = root.value(QLatin1StringView("frameMetadata")).toArray();
    ASSERT_EQ(meta.size(), 2);
    EXPECT_EQ(meta[0].toObject().value(QLatin1StringView("frameTrackingNumber")).toDouble(), 10.25);
    EXPECT_EQ(meta[1].toObject().value(QLatin1StringView("frameTrackingNumber")).toDouble(), 20.5);
    // Texts from nested elements are stored flat, under the path of their names, such as
    // "FileInformation/created".
    const QJsonObject general = root.value(QLatin1StringView("acquisition"))
                                    .toObject()
                                    .value(QLatin1StringView("generalInformation"))
                                    .toObject();
    EXPECT_EQ(general.value(QLatin1StringView("FileInformation/created")).toString(),
              QStringLiteral("2024-05-02"));
    // A text given twice is a list of both.
    EXPECT_EQ(general.value(QLatin1StringView("FileInformation/Notes")).toArray(),
              (QJsonArray{QStringLiteral("n1"), QStringLiteral("n2")}));
}

TEST(Metadata, WithoutFrameMetadata)
{
    // Filled in by hand as for a file without a footer. There is no layout of frame metadata and
    // no reader, so none may be called.
    MetadataInput input;
    input.file = QStringLiteral("old.spe");
    input.path = QStringLiteral("runs/old.spe");
    input.version = 2.2f;
    input.dataType = 1;
    input.frames = 5;
    input.regions.resize(1);
    input.regions[0].width = 1340;
    input.regions[0].height = 1;
    const QJsonObject root = roundTrip(buildMetadata(input));
    // With no metadata at all the whole value is null, unlike a cut frame, which is a null within
    // the list.
    EXPECT_TRUE(root.value(QLatin1StringView("frameMetadata")).isNull());
    // The float 2.2 as the 2.2 that it is written as, not 2.2000000476837158.
    EXPECT_EQ(root.value(QLatin1StringView("version")).toDouble(), 2.2);
    EXPECT_EQ(root.value(QLatin1StringView("frames")).toInteger(), 5);
    // A QJsonObject keeps its keys sorted, hence the alphabetical order here. Comparing the full
    // list also shows that no other key, such as laserLine, is written.
    const QStringList keys = {
        QStringLiteral("acquisition"),   QStringLiteral("dataType"), QStringLiteral("dataTypeName"),
        QStringLiteral("file"),          QStringLiteral("frameMetadata"), QStringLiteral("frames"),
        QStringLiteral("path"),          QStringLiteral("regions"),  QStringLiteral("version"),
        QStringLiteral("wavelength"),
    };
    EXPECT_EQ(root.keys(), keys);
    EXPECT_EQ(root.value(QLatin1StringView("path")), QStringLiteral("runs/old.spe"));
    EXPECT_EQ(root.value(QLatin1StringView("dataTypeName")), QStringLiteral("int32"));
}

TEST(Metadata, DataTypeNames)
{
    // The codes are not consecutive: 4 and 7 have no name, nor has anything above 8. Such a code
    // gives null, while the number is still written in dataType.
    const std::pair<quint16, QJsonValue> cases[] = {
        {0, QStringLiteral("float32")}, {1, QStringLiteral("int32")},  {2, QStringLiteral("int16")},
        {3, QStringLiteral("uint16")},  {5, QStringLiteral("float64")}, {6, QStringLiteral("uint8")},
        {8, QStringLiteral("uint32")},  {4, QJsonValue::Null},          {7, QJsonValue::Null},
        {9, QJsonValue::Null},          {65535, QJsonValue::Null},
    };
    for (const auto &[code, name] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(dataTypeName(code), name);
        MetadataInput input;
        input.dataType = code;
        // Present for every code, null or not.
        const QJsonObject root = roundTrip(buildMetadata(input));
        EXPECT_TRUE(root.contains(QLatin1StringView("dataTypeName")));
        EXPECT_EQ(root.value(QLatin1StringView("dataTypeName")), name);
    }
}

// The sidecar's acquisition object of a footer that says only this.
QJsonObject footerObject(const FooterAcquisition &acquisition)
{
    Footer footer;
    footer.acquisition = acquisition;
    return acquisitionObject(footerModel(footer));
}

TEST(Metadata, FooterMomentInIso8601)
{
    struct Case {
        const char *name;
        FooterTexts origin, general;
        QJsonValue local, utc;  // Undefined: left out
    };
    // The two places a moment can stand in: the Origin's own "created", and the one of
    // FileInformation among the general texts, which is looked up by its path.
    const auto created = [](const char *text) { return FooterTexts{{QStringLiteral("created"), QString::fromLatin1(text)}}; };
    const auto fileCreated = [](const char *text) {
        return FooterTexts{{QStringLiteral("FileInformation/created"), QString::fromLatin1(text)}};
    };
    // Looking up a missing key gives Undefined and not null, so comparing with this checks that
    // the key was left out.
    const QJsonValue none = QJsonValue::Undefined;
    // UTC is the local time less the offset, with the date carried along: 05:00 on 1 March at
    // +13:45 is 15:15 on the day before, the 29th in the leap year 2024. A "Z" gives only UTC,
    // whereas "+00:00" is an offset like others and gives both times. A text that breaks the form
    // in one place gives neither time, not the part that could be read.
    const Case cases[] = {
        {"offset east", created("2024-05-02T10:15:00.1234567+02:00"), {},
         QStringLiteral("2024-05-02T10:15:00.1234567"), QStringLiteral("2024-05-02T08:15:00.1234567Z")},
        {"offset west, UTC the next day", created("2024-12-31T20:30:15-05:00"), {},
         QStringLiteral("2024-12-31T20:30:15"), QStringLiteral("2025-01-01T01:30:15Z")},
        {"offset east, UTC the day before", created("2024-03-01T05:00:00+13:45"), {},
         QStringLiteral("2024-03-01T05:00:00"), QStringLiteral("2024-02-29T15:15:00Z")},
        {"UTC: no local time", created("2024-05-02T08:15:00Z"), {}, none, QStringLiteral("2024-05-02T08:15:00Z")},
        {"no zone: no UTC time", {}, fileCreated("2024-05-02T10:15:00"), QStringLiteral("2024-05-02T10:15:00"),
         none},
        {"the Origin before the file", created("2024-05-02T10:15:00+00:00"), fileCreated("2024-06-01T00:00:00Z"),
         QStringLiteral("2024-05-02T10:15:00"), QStringLiteral("2024-05-02T10:15:00Z")},
        {"a date alone", created("2024-05-02"), {}, none, none},
        {"no such day", created("2024-02-30T10:15:00+02:00"), {}, none, none},
        {"no such hour", created("2024-05-02T24:15:00+02:00"), {}, none, none},
        {"no such zone", created("2024-05-02T10:15:00+02:60"), {}, none, none},
        {"blank instead of T", created("2024-05-02 10:15:00"), {}, none, none},
        {"trailing text", created("2024-05-02T10:15:00+02:00 CEST"), {}, none, none},
        {"a point without a fraction", created("2024-05-02T10:15:00.+02:00"), {}, none, none},
        {"a short zone", created("2024-05-02T10:15:00+02"), {}, none, none},
        {"signs in the fields", created("2024-+5-02T10:15:00Z"), {}, none, none},
        {"cut short", created("2024-05-02T10:15:0"), {}, none, none},
        {"none", {}, {}, none, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FooterAcquisition a;
        a.origin = c.origin;
        a.generalInformation = c.general;
        const QJsonObject object = footerObject(a);
        EXPECT_EQ(object.value(QLatin1StringView("localDateTime")), c.local);
        EXPECT_EQ(object.value(QLatin1StringView("utcDateTime")), c.utc);
    }
}

TEST(Metadata, FooterAcquisition)
{
    FooterAcquisition a;
    a.origin = {{QStringLiteral("software"), QStringLiteral("LightField")}};
    a.camera = {{QStringLiteral("model"), QStringLiteral("PIXIS")},
                {QStringLiteral("serialNumber"), QStringLiteral("0815")}};
    // A number is written twice, converted and as the text it came from. "100.5" ms thus appears
    // as 0.1005 and, under the Raw key, unchanged.
    a.exposureTime = QStringLiteral("100.5");
    a.sensorTemperature = QStringLiteral("-75");
    const QJsonObject object = footerObject(a);
    // The groups and numbers that the footer does not have are left out, and a footer that says
    // nothing gives an empty object.
    EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("camera"), QStringLiteral("exposureTime"),
                                          QStringLiteral("exposureTimeRaw"), QStringLiteral("origin"),
                                          QStringLiteral("sensorTemperature"), QStringLiteral("sensorTemperatureRaw")}));
    EXPECT_EQ(object.value(QLatin1StringView("origin")).toObject().value(QLatin1StringView("software")),
              QStringLiteral("LightField"));
    EXPECT_EQ(object.value(QLatin1StringView("camera")).toObject().value(QLatin1StringView("serialNumber")),
              QStringLiteral("0815"));
    // The numbers in s and degrees Celsius, the texts as the footer has them (ms).
    EXPECT_EQ(object.value(QLatin1StringView("exposureTime")), 0.1005);
    EXPECT_EQ(object.value(QLatin1StringView("exposureTimeRaw")), QStringLiteral("100.5"));
    EXPECT_EQ(object.value(QLatin1StringView("sensorTemperature")), -75);
    EXPECT_EQ(object.value(QLatin1StringView("sensorTemperatureRaw")), QStringLiteral("-75"));
    EXPECT_TRUE(footerObject(FooterAcquisition()).isEmpty());
}

TEST(Metadata, HeaderAcquisition)
{
    // One buffer serves the first two models below; the second is made after the date has been
    // overwritten.
    std::vector<unsigned char> header(kHeaderSize, 0);
    // Copies the characters without their closing NUL. The zeros already in the buffer end each
    // text, as long as it is shorter than its field.
    auto text = [&](int offset, const char *s) { std::memcpy(header.data() + offset, s, std::strlen(s)); };
    // The offsets are written out as numbers, so they do not follow a change in the program's own
    // constants; such a change makes the test fail.
    qToLittleEndian(0.1f, header.data() + 10);
    qToLittleEndian(-70.5f, header.data() + 36);
    text(20, "02May2024");
    text(172, "101500");
    text(179, "081500");
    // The lines of notes are 80 bytes apart. This is the first of them, and the ones at 360 and
    // 440 are the third and fourth; the second, at 280, stays blank and is left out of the list.
    // Blanks around a line are trimmed.
    text(200, "  first note  ");
    // The byte 0xe9 is the Latin-1 code of the accented e, and on its own is not valid UTF-8. The
    // text must be decoded as Latin-1 to give the character expected below.
    text(360, "third\xe9");
    // Text after a NUL is not part of the line.
    text(440, "x");
    // Byte 441 is still 0, which ends the line after "x".
    text(442, "hidden");
    QJsonObject object = acquisitionObject(headerModel(header.data()));
    EXPECT_EQ(object.value(QLatin1StringView("exposureTime")).toDouble(), 0.1);
    EXPECT_EQ(object.value(QLatin1StringView("sensorTemperature")).toDouble(), -70.5);
    EXPECT_EQ(object.value(QLatin1StringView("date")), QStringLiteral("02May2024"));
    EXPECT_EQ(object.value(QLatin1StringView("localTime")), QStringLiteral("101500"));
    EXPECT_EQ(object.value(QLatin1StringView("utcTime")), QStringLiteral("081500"));
    // Put together from the date "02May2024" and the time "101500". The UTC moment uses the same
    // date with its own time.
    EXPECT_EQ(object.value(QLatin1StringView("localDateTime")), QStringLiteral("2024-05-02T10:15:00"));
    EXPECT_EQ(object.value(QLatin1StringView("utcDateTime")), QStringLiteral("2024-05-02T08:15:00Z"));
    EXPECT_EQ(object.value(QLatin1StringView("notes")).toArray(),
              (QJsonArray{QStringLiteral("first note"), QString::fromUtf8("third\u00e9"), QStringLiteral("x")}));

    // A date that fills its field has no NUL to end it.
    text(20, "0123456789ABC");
    // Of the 13 characters only the 10 of the date's field may come back; reading on to the next
    // NUL would return them all.
    object = acquisitionObject(headerModel(header.data()));
    EXPECT_EQ(object.value(QLatin1StringView("date")), QStringLiteral("0123456789"));

    const std::vector<unsigned char> empty(kHeaderSize, 0);
    object = acquisitionObject(headerModel(empty.data()));
    // Fields never filled in are not recorded as zeros.
    EXPECT_TRUE(object.isEmpty()) << QJsonDocument(object).toJson().constData();
}

}  // namespace

namespace {

// The document as writeMetadata gives it, its pieces joined.
QByteArray streamed(const MetadataInput &input, QJsonDocument::JsonFormat format, int *pieces = nullptr)
{
    QByteArray text;
    int count = 0;
    Status readError;
    // The sink is given a pointer and a size, not a text that ends in NUL. It returns true to have
    // more; false would stop the writing.
    const bool written = writeMetadata(
        input, format,
        [&](const char *piece, std::size_t size) {
            text.append(piece, qsizetype(size));
            ++count;
            return true;
        },
        &readError);
    EXPECT_TRUE(written);
    EXPECT_TRUE(readError.ok());
    // Only callers that want to know into how many pieces the text was cut pass a pointer.
    if (pieces)
        *pieces = count;
    return text;
}

// The bytes of frame f's metadata: in each 8-byte place, in turn, a double
// of the kinds whose text differs (integers up to 2^53 and past it, the
// shortest fractions, tiny, huge, no number) or an integer of 64 bits.
QByteArray variedMeta(quint64 size, quint64 f)
{
    // With NaN and the infinities this also covers the doubles that JSON cannot write as numbers.
    const double doubles[] = {0.0, -0.0, 1.0, -3.0, 0.1, 1.5e-7, 123456789.125, 9007199254740992.0,
                              9007199254740994.0, 1e16, 1e21, -2.5e-310, 1e300, qQNaN(), qInf(), -qInf()};
    const qint64 integers[] = {0, 1, -1, 9007199254740993, std::numeric_limits<qint64>::max(),
                               std::numeric_limits<qint64>::min(), 1000000};
    QByteArray bytes;
    // Goes on while 8 more bytes fit. The choice ignores the type of the field that lies there, so
    // a field of integers may get a double's bits and the reverse; every 64-bit pattern can be
    // read as either.
    for (quint64 i = 0; quint64(bytes.size()) + 8 <= size; ++i) {
        char b[8];
        // One place in three holds an integer, and which one moves on with the frame. The steps 7
        // and 5 share no factor with the 16 doubles and 7 integers, so from frame to frame a place
        // works its way through the whole table.
        if ((f + i) % 3 == 2)
            qToLittleEndian(integers[(f * 5 + i) % std::size(integers)], b);
        else
            qToLittleEndian(doubles[(f * 7 + i * 3) % std::size(doubles)], b);
        bytes.append(b, 8);
    }
    // Fills up what 8-byte places leave over, so that the frame has exactly the size asked for and
    // counts as whole.
    bytes.append(qsizetype(size) - bytes.size(), '\xee');
    return bytes;
}

TEST(Metadata, WrittenAsItIsMadeByteForByteAsTheDocument)
{
    // Keys come out of order and twice, and an object can hold each of them only once. What is
    // written directly must settle on the same value and order as the document. The moment holds a
    // quote, a backslash, a line feed and characters beyond ASCII, whose escaping must agree too.
    const QByteArray duplicates =
        R"(<TimeStamp event="ExposureEnded" type="Int64" bitDepth="64" resolution="1000"/>
           <Humidity stride="16"/>
           <TimeStamp event="ExposureStarted" type="Double" bitDepth="64" resolution="3"/>
           <TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="7"
                      absoluteTime="2024-&quot;\/&#10;&#x85;&#xe9;&#x2028;"/>
           <FrameTrackingNumber type="Int64" bitDepth="64"/>
           <FrameTrackingNumber type="Double" bitDepth="64"/>)";
    struct Case {
        const char *name;
        QByteArray entries;  // none: no frame metadata
        int frameStride;
        quint64 frames;
        quint64 cut;  // the first frame the file does not hold whole
        std::optional<std::vector<FrameRun>> chosen;
    };
    // As the first cut frame, a number above those asked for, so that none is cut.
    const quint64 kAll = ~quint64(0);
    // Chosen frames are runs of a first frame, counted from 0, and a count: {5, 3} is frames 5 to
    // 7, of which a cut at 6 leaves only frame 5. An unset choice means all the frames, an empty
    // list means none. The rows with 12000 frames and more are there to make the text too long for
    // one piece.
    const Case cases[] = {
        {"every field", kEveryField, 80, 3, kAll, std::nullopt},
        {"every field, across many pieces", kEveryField, 80, 12000, kAll, std::nullopt},
        {"the last frames cut", kEveryField, 80, 9, 5, std::nullopt},
        {"chosen frames, some cut", kEveryField, 80, 9, 6, std::vector<FrameRun>{{0, 1}, {2, 1}, {5, 3}}},
        {"chosen frames across many pieces", kEveryField, 80, 15000, kAll, std::vector<FrameRun>{{7, 14000}}},
        {"no frame chosen", kEveryField, 80, 9, kAll, std::vector<FrameRun>{}},
        {"fields twice, the moment escaped", duplicates, 80, 20, 18, std::nullopt},
        {"only a field of its own: empty entries", R"(<Humidity stride="8"/>)", 24, 4, 3, std::nullopt},
        {"only a field of its own, chosen", R"(<Humidity stride="8"/>)", 24, 4, 3, std::vector<FrameRun>{{1, 3}}},
        {"no frames", kEveryField, 80, 0, kAll, std::nullopt},
        {"no frame metadata", {}, 16, 5, kAll, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = parsed(metaFooter(16, c.frameStride, c.entries.isEmpty() ? QByteArray("<X/>") : c.entries,
                                                c.entries.isEmpty() ? QByteArray() : QByteArray("1")));
        QString reason;
        MetadataInput input = metadataFromFooter(footer, &reason);
        // Both ways round: a case with entries must have a layout, and one without must not.
        ASSERT_EQ(input.frameMeta.has_value(), !c.entries.isEmpty()) << reason;
        // The quotes in the name have to be escaped in both texts.
        input.file = QStringLiteral("run \"1\".spe");
        input.version = 3.0f;
        // Replaces the count of 3 that the footer gives; the reader below makes up the bytes of as
        // many frames as are asked for.
        input.frames = c.frames;
        input.regions[0].outputs = QStringList{QStringLiteral("run1.txt")};
        input.regions[0].wavelength = std::vector<double>{500.5, 501, 1e-9};
        input.laserLine = 785;
        input.chosenFrames = c.chosen;
        if (input.frameMeta) {
            const quint64 size = input.frameMeta->size;
            const quint64 cut = c.cut;
            // Captured by value, because size and cut are gone when the reader is called after
            // this block. A frame from the cut on is one byte short, the least that makes it
            // partial.
            input.readFrameMeta = metaOf(size, [size, cut](quint64 f) {
                return f < cut ? variedMeta(size, f) : variedMeta(size, f).left(qsizetype(size) - 1);
            });
        }
        // Built once and compared in both formats. The reader keeps no state, so buildMetadata and
        // writeMetadata get the same bytes from it.
        const QJsonDocument document = buildMetadata(input);
        for (const auto format : {QJsonDocument::Indented, QJsonDocument::Compact}) {
            SCOPED_TRACE(format == QJsonDocument::Compact ? "compact" : "indented");
            int pieces = 0;
            const QByteArray text = streamed(input, format, &pieces);
            const QByteArray expected = document.toJson(format);
            EXPECT_EQ(text.size(), expected.size());
            // Compared as a condition, because a failed EXPECT_EQ would print both texts, which
            // are long for thousands of frames. The message gives the first differing position and
            // the start of the text instead.
            EXPECT_TRUE(text == expected) << "first difference at " << [&] {
                qsizetype i = 0;
                while (i < text.size() && i < expected.size() && text[i] == expected[i])
                    ++i;
                return i;
            }() << ": " << text.mid(0, 3000);
            if (c.frames >= 12000)
                EXPECT_GT(pieces, 1);
        }
    }
}

TEST(Metadata, WritingStopsAtARefusedPieceAndAtAFailedRead)
{
    const Footer footer = parsed(metaFooter(16, 80, kEveryField));
    QString reason;
    MetadataInput input = metadataFromFooter(footer, &reason);
    ASSERT_TRUE(input.frameMeta) << reason;
    // At 64 bytes a frame this is 1280000 bytes of metadata, so the writing takes more than one
    // read and can fail with part of the text already given.
    input.frames = 20000;
    const quint64 size = input.frameMeta->size;
    const FrameMetaReader whole = metaOf(size, [&](quint64 f) { return variedMeta(size, f); });
    input.readFrameMeta = whole;
    // Made while the reader still works, to compare later with what was written before the
    // failure.
    const QByteArray document = buildMetadata(input).toJson();

    {
        SCOPED_TRACE("the sink refuses its first piece");
        int calls = 0;
        // Holds an old failure, which the call must clear: a sink that refuses is not a read
        // error, and the caller tells the two apart by this status.
        Status readError = Status::failure(QStringLiteral("in.spe"), QStringLiteral("left from before"));
        EXPECT_FALSE(writeMetadata(
            input, QJsonDocument::Indented,
            [&](const char *, std::size_t) {
                ++calls;
                return false;
            },
            &readError));
        // After a false the sink must not be called again.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(readError.ok());
    }
    {
        SCOPED_TRACE("frame 15000 cannot be read");
        std::vector<quint64> asked;
        input.readFrameMeta = [&](const std::vector<FrameRun> &runs, QByteArray *bytes, quint64 *read) {
            // Noted before the check, so that the request that fails is on the list too. Looking
            // at front() needs at least one run.
            asked.push_back(runs.front().first);
            // The end of a run is exclusive: a request that ends at 15000 stops with frame 14999
            // and is answered, and one that goes further fails as a whole.
            if (quint64(runs.back().first) + runs.back().count > 15000)
                return Status::cannot("read", QStringLiteral("in.spe"), errnoText(EIO), EIO);
            return whole(runs, bytes, read);
        };
        QByteArray text;
        Status readError;
        EXPECT_FALSE(writeMetadata(
            input, QJsonDocument::Indented,
            [&](const char *piece, std::size_t n) {
                text.append(piece, qsizetype(n));
                return true;
            },
            &readError));
        // The reader's own error number comes through, not just the fact that writing stopped.
        EXPECT_EQ(readError.errnum(), EIO);
        // Nothing more is asked, and what was given is how the document
        // begins.
        EXPECT_LT(asked.back(), 15000u);
        EXPECT_FALSE(text.isEmpty());
        EXPECT_TRUE(document.startsWith(text));
        // Building the document in memory reports the same failure, through its optional second
        // argument.
        Status buildError;
        buildMetadata(input, &buildError);
        EXPECT_EQ(buildError.errnum(), EIO);
    }
}

}  // namespace
