/*
 * Feeds parseFooter XML footers and checks both the Footer it fills and the reason it gives on
 * failure. Small helpers nest the text: speFormat adds the root, frameFooter and oneRegion build
 * the frame layout, and withParts puts other sections behind a layout that is already valid. Tests
 * of readable input go through parsed, while the two tests of refused footers call parseFooter
 * directly. A fault in the XML or the frame layout fails the whole parse, whereas a fault in a
 * metadata block, wavelength mapping or sensor mapping is kept in that entry's error member and
 * the parse still succeeds. The tests share nothing but constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>

#include "spe/footer.h"
#include "support/fixture.h"

namespace {

// These numbers depend on each other, so change them together. Regions of 10 x 4 and 6 x 5 values
// of 2 bytes take 80 and 60 bytes, which add up to the frame's size of 140. The stride of 156
// leaves 16 bytes more, just what the two 64-bit entries of MetaBlock 1 take. The sensor mappings
// match the regions too: 8 rows binned by 2 give the 4 rows of the first region, and 12 columns
// binned by 2 give the 6 columns of the second.
const QByteArray kExample = R"(<?xml version="1.0" encoding="utf-8"?>
<SpeFormat version="3.0" xmlns="http://www.princetoninstruments.com/spe/2009">
  <DataFormat>
    <DataBlock type="Frame" count="3" pixelFormat="MonochromeUnsigned16" size="140" stride="156"
               metaFormat="1" calibrations="1">
      <DataBlock type="Region" count="1" width="10" height="4" size="80" stride="80" calibrations="3"/>
      <DataBlock type="Region" count="1" width="6" height="5" size="60" stride="60" calibrations="4"/>
    </DataBlock>
  </DataFormat>
  <MetaFormat>
    <MetaBlock id="1">
      <TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                 absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
      <FrameTrackingNumber type="Int64" bitDepth="64"/>
    </MetaBlock>
  </MetaFormat>
  <Calibrations>
    <WavelengthMapping id="1"><Wavelength xml:space="preserve">500.0,500.5,501.0,...</Wavelength></WavelengthMapping>
    <SensorInformation id="2" width="40" height="20" orientation="Normal"/>
    <SensorMapping id="3" x="0" y="0" width="10" height="8" xBinning="1" yBinning="2"/>
    <SensorMapping id="4" x="20" y="10" width="12" height="5" xBinning="2" yBinning="1"/>
  </Calibrations>
</SpeFormat>
)";

// A footer around this body: the root element and its namespace.
QByteArray speFormat(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SpeFormat version=\"3.0\" xmlns=\"http://www.princetoninstruments.com/spe/2009\">"
           + body + "</SpeFormat>";
}

// A footer whose Frame block has these attributes and holds these regions.
QByteArray frameFooter(const QByteArray &frameAttributes, const QByteArray &regions)
{
    // The attributes are pasted in as they come, so a caller can leave one out, give it twice or
    // give it a bad value. Nothing is escaped or checked here.
    return speFormat("<DataFormat><DataBlock type=\"Frame\" " + frameAttributes + ">" + regions
                     + "</DataBlock></DataFormat>");
}

// One region of 4 x 2 uint16 values, 16 bytes, in a frame of its own.
QByteArray oneRegion(const QByteArray &frameAttributes, const QByteArray &regionAttributes)
{
    // The region is written as an empty element with no child elements. A caller has to keep the
    // frame's size equal to the region's, unless that disagreement is what it wants to test.
    return frameFooter(frameAttributes,
                       "<DataBlock type=\"Region\" " + regionAttributes + "/>");
}

// With kRegion this makes a valid layout: the size of 16 is the one region's size, and the stride
// of 24 leaves 8 bytes after it. Many refusal cases swap out just one of the two strings and need
// the other to stay valid, or a different check would fire first.
const QByteArray kFrame = R"(count="2" pixelFormat="MonochromeUnsigned16" size="16" stride="24")";
// 4 x 2 values of 2 bytes take the 16 bytes given as size. Paired with a 4-byte pixel format the
// same region is wrong, since it would take 32, and one refusal case uses it that way.
const QByteArray kRegion = R"(count="1" width="4" height="2" size="16" stride="16")";

// For input that has to parse. EXPECT_TRUE is used because gtest's ASSERT macros return without a
// value and so cannot stand in a function that returns a Footer. On a failed parse the reason is
// printed and the test goes on with whatever the footer holds.
Footer parsed(const QByteArray &xml)
{
    Footer footer;
    QString error;
    EXPECT_TRUE(parseFooter(xml, &footer, &error)) << error;
    return footer;
}

TEST(Footer, TheFormatExample)
{
    const Footer footer = parsed(kExample);
    const FooterFrame &frame = footer.frame;
    EXPECT_EQ(frame.count, 3u);
    // The numeric code for MonochromeUnsigned16; the next test goes through the other formats.
    EXPECT_EQ(frame.dataType, 3);
    EXPECT_EQ(frame.size, 140u);
    EXPECT_EQ(frame.stride, 156u);
    // References between blocks are kept as text, here and in the calibration lists, so an id is
    // compared as a string and not as a number.
    EXPECT_EQ(frame.metaFormat, QStringLiteral("1"));
    EXPECT_EQ(frame.calibrations, std::vector<QString>{QStringLiteral("1")});
    // ASSERT rather than EXPECT, because the lines below index into the vector: with fewer regions
    // the test has to stop here instead of reading past the end.
    ASSERT_EQ(frame.regions.size(), 2u);
    EXPECT_EQ(frame.regions[0].width, 10u);
    EXPECT_EQ(frame.regions[0].height, 4u);
    EXPECT_EQ(frame.regions[0].size, 80u);
    EXPECT_EQ(frame.regions[0].stride, 80u);
    EXPECT_EQ(frame.regions[0].calibrations, std::vector<QString>{QStringLiteral("3")});
    EXPECT_EQ(frame.regions[1].width, 6u);
    EXPECT_EQ(frame.regions[1].height, 5u);
    EXPECT_EQ(frame.regions[1].size, 60u);
    EXPECT_EQ(frame.regions[1].stride, 60u);
    EXPECT_EQ(frame.regions[1].calibrations, std::vector<QString>{QStringLiteral("4")});
}

TEST(Footer, PixelFormatsGiveTheirTypeCodes)
{
    struct Case {
        const char *format;
        int bytes;
        quint16 dataType;
    };
    const Case cases[] = {
        {"MonochromeUnsigned16", 2, 3},
        {"MonochromeUnsigned32", 4, 8},
        {"MonochromeFloating32", 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // The layout has to add up for each format, or the parse would fail before the type code
        // could be checked. The 4 x 2 region holds 8 values, so the size is 16 bytes for the
        // 2-byte format and 32 for the 4-byte ones.
        const QByteArray size = QByteArray::number(8 * c.bytes);
        const Footer footer = parsed(oneRegion(
            "count=\"1\" pixelFormat=\"" + QByteArray(c.format) + "\" size=\"" + size
                + "\" stride=\"" + size + "\"",
            "width=\"4\" height=\"2\" size=\"" + size + "\" stride=\"" + size + "\""));
        EXPECT_EQ(footer.frame.dataType, c.dataType);
        EXPECT_EQ(footer.frame.size, quint64(8 * c.bytes));
    }
}

// The same footer as the example's layout, with its parts and attributes
// shuffled, and elements the converter does not know everywhere.
TEST(Footer, AnyOrderAndForeignElements)
{
    // Several decoys would give wrong numbers if elements were matched by name alone. A DataFormat
    // nested in Origin has a count of 99, one in a foreign namespace has a count of 7, and a
    // Thumbnail block stands before the Frame block. Inside the frame, a Comment and a foreign
    // DataBlock must not count as regions. The second real region has no count and a child
    // element, and is accepted all the same.
    const QByteArray xml = speFormat(R"(
  <Calibrations><SensorMapping id="3" x="0" y="0" width="10" height="8" xBinning="1" yBinning="2"/></Calibrations>
  <DataHistories><DataHistory><Origin software="LightField">
    <DataFormat><DataBlock type="Frame" count="99" pixelFormat="MonochromeUnsigned32" size="4" stride="4"/></DataFormat>
  </Origin></DataHistory></DataHistories>
  <other:DataFormat xmlns:other="urn:not-spe">
    <other:DataBlock type="Frame" count="7" pixelFormat="MonochromeUnsigned16" size="2" stride="2"/>
  </other:DataFormat>
  <DataFormat>
    <DataBlock type="Thumbnail" width="2"/>
    <DataBlock calibrations=" 1 , 2 " stride="156" lastChanged="never" size="140" type="Frame"
               pixelFormat="MonochromeUnsigned16" count="3">
      <Comment>not a region</Comment>
      <DataBlock stride="80" size="80" height="4" width="10" type="Region" count="1" colour="blue"/>
      <other:DataBlock xmlns:other="urn:not-spe" type="Region" width="1" height="1" size="2" stride="2"/>
      <DataBlock height="5" type="Region" width="6" stride="60" size="60"><Extra/></DataBlock>
    </DataBlock>
  </DataFormat>
  <MetaFormat/>
)");
    const Footer footer = parsed(xml);
    const FooterFrame &frame = footer.frame;
    EXPECT_EQ(frame.count, 3u);
    EXPECT_EQ(frame.dataType, 3);
    EXPECT_EQ(frame.size, 140u);
    EXPECT_EQ(frame.stride, 156u);
    // The frame names no metaFormat, and the empty MetaFormat element further down does not supply
    // one.
    EXPECT_TRUE(frame.metaFormat.isEmpty());
    // The attribute reads " 1 , 2 ", so the list is split at the comma and the blanks around each
    // id are dropped. The parentheses around the vector are needed because the preprocessor would
    // otherwise take the comma inside the braces as one between macro arguments.
    EXPECT_EQ(frame.calibrations, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("2")}));
    ASSERT_EQ(frame.regions.size(), 2u);
    EXPECT_EQ(frame.regions[0].width, 10u);
    EXPECT_EQ(frame.regions[1].width, 6u);
    EXPECT_EQ(frame.regions[1].height, 5u);
    EXPECT_TRUE(frame.regions[1].calibrations.empty());
}

TEST(Footer, LargeNumbersAndSpaces)
{
    // 65536 x 65536 uint32 values: 16 GiB a frame, more than 32 bits hold.
    const Footer footer = parsed(oneRegion(
        R"(count=" 4000000000 " pixelFormat="MonochromeUnsigned32" size="17179869184" stride="17179869192")",
        R"(width="65536" height="65536" size="17179869184" stride="17179869184")"));
    // The blanks around the count are ignored. The value fits an unsigned 32-bit integer but is
    // past the signed limit of 2147483647.
    EXPECT_EQ(footer.frame.count, 4000000000u);
    // 65536 x 65536 x 4 is 2^34. In 32-bit arithmetic that product would wrap to 0.
    EXPECT_EQ(footer.frame.size, 17179869184u);
    // Eight more than the size, so a parser that mixed up the two attributes would be caught.
    EXPECT_EQ(footer.frame.stride, 17179869192u);
    EXPECT_EQ(footer.frame.regions[0].width, 65536u);
}

// Some cases break more than one rule and so fix the order of the checks. In "second region wrong"
// the sizes 16 and 9 add up to 25, which also misses the frame's 24, yet the message about region
// 2 is expected. In the case named for an XML fault, the DataFormat has no Frame block, but the
// unclosed element is reported instead. Moving a check in parseFooter can therefore change these
// messages.
TEST(Footer, RejectsWhatCannotBeUsed)
{
    struct Case {
        const char *name;
        // The whole footer as bytes. The case that starts with a zero byte passes its length of 4
        // explicitly, since a plain C string would end at that first byte and give an empty
        // footer.
        QByteArray xml;
        // Only the start of the expected message. Several entries stop before a detail that comes
        // from the XML parser or depends on the input, such as the line at which the half example
        // breaks off.
        const char *reason;
    };
    // The large numbers sit at overflow edges. 18446744073709551616 is 2^64, one past the largest
    // 64-bit count, and 4294967296 is 2^32, one past the largest width. 4294967295 squared still
    // fits in 64 bits, but times 4 bytes it does not. In the wrap-around case each region takes
    // 4294967295 x 1073741824 x 4 = 2^64 - 2^32 bytes, which fits; only the sum of the two does
    // not, so the addition needs a check of its own.
    const Case cases[] = {
        {"empty", "", "the footer is not well-formed XML: Premature end of document at line 1"},
        {"cut short", kExample.left(kExample.size() / 2),
         "the footer is not well-formed XML: Premature end of document at line "},
        {"mismatched tags", speFormat("<DataFormat></Data>"),
         "the footer is not well-formed XML: Opening and ending tag mismatch at line 2"},
        {"garbage after the root", kExample + "<SpeFormat/>",
         "the footer is not well-formed XML: Extra content at end of document"},
        {"attribute twice", oneRegion(kFrame + " count=\"2\"", kRegion),
         "the footer is not well-formed XML: Attribute "},
        {"undeclared prefix", speFormat("<x:DataFormat/>"), "the footer is not well-formed XML: "},
        {"not XML at all", QByteArray("\x00\x01\x02\x03", 4), "the footer is not well-formed XML: "},
        {"XML fault wins over a layout fault", speFormat("<DataFormat></DataFormat><a>"),
         "the footer is not well-formed XML"},
        {"another root", "<Footer/>", "the footer's root element is not an SPE 3.0 SpeFormat"},
        {"root without the namespace", "<SpeFormat version=\"3.0\"/>",
         "the footer's root element is not an SPE 3.0 SpeFormat"},
        {"no DataFormat", speFormat("<Calibrations/>"), "the footer holds no Frame block"},
        {"no Frame block", speFormat("<DataFormat><DataBlock type=\"Region\"/></DataFormat>"),
         "the footer holds no Frame block"},
        {"two Frame blocks",
         speFormat("<DataFormat><DataBlock type=\"Frame\" " + kFrame + "><DataBlock type=\"Region\" "
                   + kRegion + "/></DataBlock><DataBlock type=\"Frame\" " + kFrame
                   + "/></DataFormat>"),
         "the footer holds more than one Frame block"},
        {"no region", frameFooter(kFrame, ""), "the Frame block holds no region"},
        {"no count", oneRegion(R"(pixelFormat="MonochromeUnsigned16" size="16" stride="16")", kRegion),
         "the Frame block has no count"},
        {"count not a number", oneRegion(R"(count="two" pixelFormat="MonochromeUnsigned16" size="16" stride="16")", kRegion),
         "the Frame block's count is not a valid number: \"two\""},
        {"negative count", oneRegion(R"(count="-1" pixelFormat="MonochromeUnsigned16" size="16" stride="16")", kRegion),
         "the Frame block's count is not a valid number: \"-1\""},
        {"count in 65 bits", oneRegion(R"(count="18446744073709551616" pixelFormat="MonochromeUnsigned16" size="16" stride="16")", kRegion),
         "the Frame block's count is not a valid number"},
        {"no pixel format", oneRegion(R"(count="1" size="16" stride="16")", kRegion),
         "the Frame block has no pixelFormat"},
        {"unknown pixel format", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned8" size="16" stride="16")", kRegion),
         "the pixel format \"MonochromeUnsigned8\" is not supported"},
        {"pixel format in other case", oneRegion(R"(count="1" pixelFormat="monochromeunsigned16" size="16" stride="16")", kRegion),
         "the pixel format \"monochromeunsigned16\" is not supported"},
        {"no frame size", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" stride="16")", kRegion),
         "the Frame block has no size"},
        {"no frame stride", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" size="16")", kRegion),
         "the Frame block has no stride"},
        {"frame size in hex", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" size="0x10" stride="16")", kRegion),
         "the Frame block's size is not a valid number: \"0x10\""},
        {"frame stride below size", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" size="16" stride="15")", kRegion),
         "the frame's stride 15 is smaller than its size 16"},
        {"region without width", oneRegion(kFrame, R"(height="2" size="16" stride="16")"),
         "region 1 has no width"},
        {"region without height", oneRegion(kFrame, R"(width="4" size="16" stride="16")"),
         "region 1 has no height"},
        {"region without size", oneRegion(kFrame, R"(width="4" height="2" stride="16")"),
         "region 1 has no size"},
        {"region without stride", oneRegion(kFrame, R"(width="4" height="2" size="16")"),
         "region 1 has no stride"},
        {"region width in 33 bits", oneRegion(kFrame, R"(width="4294967296" height="2" size="16" stride="16")"),
         "region 1's width is not a valid number: \"4294967296\""},
        {"region width a fraction", oneRegion(kFrame, R"(width="4.0" height="2" size="16" stride="16")"),
         "region 1's width is not a valid number: \"4.0\""},
        {"empty region", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" size="0" stride="0")",
                                   R"(width="0" height="2" size="0" stride="0")"),
         "region 1 is empty (0 x 2)"},
        {"region size off by one", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned16" size="15" stride="16")",
                                             R"(width="4" height="2" size="15" stride="16")"),
         "region 1's size is 15, but 4 x 2 values of 2 bytes take 16"},
        {"region size for another format", oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned32" size="16" stride="16")", kRegion),
         "region 1's size is 16, but 4 x 2 values of 4 bytes take 32"},
        {"region too large for 64 bits",
         oneRegion(R"(count="1" pixelFormat="MonochromeUnsigned32" size="16" stride="16")",
                   R"(width="4294967295" height="4294967295" size="16" stride="16")"),
         "region 1 is too large (4294967295 x 4294967295)"},
        {"region stride below size", oneRegion(kFrame, R"(width="4" height="2" size="16" stride="8")"),
         "region 1's stride 8 is smaller than its size 16"},
        {"sizes fall short of the frame's",
         frameFooter(R"(count="1" pixelFormat="MonochromeUnsigned16" size="40" stride="40")",
                     "<DataBlock type=\"Region\" " + kRegion + "/>"
                     "<DataBlock type=\"Region\" width=\"2\" height=\"2\" size=\"8\" stride=\"8\"/>"),
         "the regions' sizes add up to 24, but the frame's size is 40"},
        {"second region wrong",
         frameFooter(R"(count="1" pixelFormat="MonochromeUnsigned16" size="24" stride="24")",
                     "<DataBlock type=\"Region\" " + kRegion + "/>"
                     "<DataBlock type=\"Region\" width=\"2\" height=\"2\" size=\"9\" stride=\"9\"/>"),
         "region 2's size is 9, but 2 x 2 values of 2 bytes take 8"},
        {"region strides past the frame's",
         frameFooter(R"(count="1" pixelFormat="MonochromeUnsigned16" size="24" stride="28")",
                     "<DataBlock type=\"Region\" width=\"4\" height=\"2\" size=\"16\" stride=\"20\"/>"
                     "<DataBlock type=\"Region\" width=\"2\" height=\"2\" size=\"8\" stride=\"12\"/>"),
         "the regions' strides add up to 32, past the frame's stride 28"},
        {"sizes that wrap around 64 bits",
         frameFooter(R"(count="1" pixelFormat="MonochromeUnsigned32" size="0" stride="0")",
                     "<DataBlock type=\"Region\" width=\"4294967295\" height=\"1073741824\" "
                     "size=\"18446744069414584320\" stride=\"18446744069414584320\"/>"
                     "<DataBlock type=\"Region\" width=\"4294967295\" height=\"1073741824\" "
                     "size=\"18446744069414584320\" stride=\"18446744069414584320\"/>"),
         "the regions' sizes do not fit in 64 bits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Footer footer;
        // A marker value that no case has as its count. Finding it unchanged after the call shows
        // that the caller's footer was not written to, even when the fault came late, as in the
        // check of the regions' sums.
        footer.frame.count = 12345;
        QString error;
        EXPECT_FALSE(parseFooter(c.xml, &footer, &error));
        EXPECT_TRUE(error.startsWith(QLatin1StringView(c.reason))) << error;
        // A footer that cannot be used leaves nothing half-filled behind.
        EXPECT_EQ(footer.frame.count, 12345u);
    }
}

// A footer with a layout that adds up and this after its DataFormat.
QByteArray withParts(const QByteArray &parts)
{
    // The layout is the valid pair kFrame and kRegion, so whatever a test finds wrong comes from
    // the parts it added.
    return speFormat("<DataFormat><DataBlock type=\"Frame\" " + kFrame + "><DataBlock type=\"Region\" "
                     + kRegion + "/></DataBlock></DataFormat>" + parts);
}

TEST(FooterMetadata, TheFormatExample)
{
    const Footer footer = parsed(kExample);
    ASSERT_EQ(footer.metaBlocks.size(), 1u);
    const FooterMetaBlock &block = footer.metaBlocks[0];
    EXPECT_EQ(block.id, QStringLiteral("1"));
    EXPECT_TRUE(block.error.isEmpty()) << block.error;
    // Stops the test before the two items are indexed if the count is off.
    ASSERT_EQ(block.items.size(), 2u);
    EXPECT_EQ(block.items[0].field, MetaField::ExposureStarted);
    EXPECT_EQ(block.items[0].type, MetaType::Int64);
    // A bit depth of 64 comes out as 8 bytes; items carry their length in bytes, not bits.
    EXPECT_EQ(block.items[0].bytes, 8u);
    EXPECT_EQ(block.items[0].resolution, 1000000.0);
    EXPECT_EQ(block.items[0].absoluteTime, QStringLiteral("2024-05-02T10:15:00.1234567+02:00"));
    EXPECT_EQ(block.items[1].field, MetaField::FrameTrackingNumber);
    EXPECT_EQ(block.items[1].type, MetaType::Int64);
}

// Covers the field kinds that the format example does not have, along with what is assumed when
// attributes are left out. The items must come out in document order, not sorted or grouped by
// kind. Entries the parser does not recognise keep their place and their byte count, because
// dropping one would lose the bytes it takes up.
TEST(FooterMetadata, EveryFieldInStoredOrder)
{
    const Footer footer = parsed(withParts(R"(
  <MetaFormat>
    <MetaBlock id="7">
      <ModulationTracking component="Phase" type="Double" bitDepth="64"/>
      <TimeStamp type="Double" event="ExposureEnded" resolution="1e9" bitDepth="64"/>
      <Humidity stride="16" unit="percent"/>
      <GateTracking component="Width" type="Int64"/>
      <other:GateTracking xmlns:other="urn:not-spe" component="Delay" type="Int64"/>
      <GateTracking component="Delay" type="Double" bitDepth="64"/>
      <FrameTrackingNumber type="Int64" bitDepth="64"/>
    </MetaBlock>
    <MetaBlock id="8"/>
  </MetaFormat>)"));
    ASSERT_EQ(footer.metaBlocks.size(), 2u);
    const FooterMetaBlock &block = footer.metaBlocks[0];
    EXPECT_EQ(block.id, QStringLiteral("7"));
    EXPECT_TRUE(block.error.isEmpty()) << block.error;
    struct Expected {
        MetaField field;
        const char *element;
        MetaType type;
        // Humidity's 16 comes from its stride attribute. The Width entry and the foreign
        // GateTracking give neither bit depth nor stride and count as 8.
        quint64 bytes;
    };
    // Humidity has no type and is taken as Int64. The foreign GateTracking has a component of
    // Delay but stays Other, because its namespace is not the footer's; its element name is still
    // kept, without the prefix.
    const Expected expected[] = {
        {MetaField::ModulationPhase, "ModulationTracking", MetaType::Double, 8},
        {MetaField::ExposureEnded, "TimeStamp", MetaType::Double, 8},
        {MetaField::Other, "Humidity", MetaType::Int64, 16},
        {MetaField::GateWidth, "GateTracking", MetaType::Int64, 8},
        {MetaField::Other, "GateTracking", MetaType::Int64, 8},
        {MetaField::GateDelay, "GateTracking", MetaType::Double, 8},
        {MetaField::FrameTrackingNumber, "FrameTrackingNumber", MetaType::Int64, 8},
    };
    // Has to hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(block.items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(block.items[i].field, expected[i].field);
        EXPECT_EQ(block.items[i].element, QLatin1StringView(expected[i].element));
        EXPECT_EQ(block.items[i].type, expected[i].type);
        EXPECT_EQ(block.items[i].bytes, expected[i].bytes);
    }
    EXPECT_EQ(block.items[1].resolution, 1e9);
    // Unlike the resolution, the absolute time of a TimeStamp may be missing without making the
    // block unreadable.
    EXPECT_TRUE(block.items[1].absoluteTime.isEmpty());
    // A block without entries is kept as an empty one, so its id can still be found.
    EXPECT_TRUE(footer.metaBlocks[1].items.empty());
}

// A MetaBlock that cannot be read is kept with its reason; the values do
// not depend on it, so the footer stays usable.
TEST(FooterMetadata, UnreadableBlocksKeepTheirReason)
{
    // 257 entries that are each valid, one more than a block may hold. Only their number can be
    // the fault.
    QByteArray many;
    for (int i = 0; i < 257; ++i)
        many += "<FrameTrackingNumber type=\"Int64\"/>";
    struct Case {
        const char *name;
        // The children of one MetaBlock. Entries are counted from 1 in the messages: the case with
        // a valid FrameTrackingNumber before the bad TimeStamp expects "metadata entry 2".
        QByteArray entries;
        const char *reason;
    };
    // The type and the bit depth are checked separately: Int64 with a bit depth of 32 is refused
    // although the type alone would pass. A missing type is reported as an empty one for a known
    // element, while Humidity may go without. A resolution of zero is treated like a missing one,
    // as it could not serve as a divisor.
    const Case cases[] = {
        {"32-bit type", R"(<FrameTrackingNumber type="Int32" bitDepth="32"/>)",
         "metadata entry 1 (FrameTrackingNumber) has the type \"Int32\""},
        {"no type", R"(<FrameTrackingNumber bitDepth="64"/>)",
         "metadata entry 1 (FrameTrackingNumber) has the type \"\""},
        {"bit depth 32", R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="32" resolution="1"/>)",
         "metadata entry 1 (TimeStamp) has the bit depth \"32\""},
        {"time stamp without resolution", R"(<FrameTrackingNumber type="Int64"/><TimeStamp event="ExposureStarted" type="Int64"/>)",
         "metadata entry 2 (TimeStamp) has no usable resolution"},
        {"resolution zero", R"(<TimeStamp event="ExposureEnded" type="Int64" resolution="0"/>)",
         "metadata entry 1 (TimeStamp) has no usable resolution"},
        {"resolution not a number", R"(<TimeStamp event="ExposureEnded" type="Int64" resolution="fast"/>)",
         "metadata entry 1 (TimeStamp) has no usable resolution"},
        {"unknown event", R"(<TimeStamp event="ReadoutStarted" type="Int64" resolution="1"/>)",
         "metadata entry 1 (TimeStamp) has no known event or component"},
        {"unknown component", R"(<GateTracking component="Gain" type="Int64"/>)",
         "metadata entry 1 (GateTracking) has no known event or component"},
        {"custom stride not a number", R"(<Humidity stride="wide"/>)",
         "metadata entry 1 (Humidity) has an unreadable stride"},
        {"custom stride zero", R"(<Humidity stride="0"/>)",
         "metadata entry 1 (Humidity) has an unreadable stride"},
        {"too many entries", many, "the metadata block holds more than 256 entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // parsed expects success here too: the bad block must not make the footer fail.
        const Footer footer =
            parsed(withParts("<MetaFormat><MetaBlock id=\"1\">" + c.entries + "</MetaBlock></MetaFormat>"));
        ASSERT_EQ(footer.metaBlocks.size(), 1u);
        EXPECT_EQ(footer.metaBlocks[0].error, QLatin1StringView(c.reason));
        // All or nothing: in the case where the second entry is bad, the first one, which was
        // valid, is gone as well.
        EXPECT_TRUE(footer.metaBlocks[0].items.empty());
    }
}

TEST(FooterCalibrations, TheFormatExample)
{
    const Footer footer = parsed(kExample);
    const FooterCalibrations &calibrations = footer.calibrations;
    ASSERT_EQ(calibrations.wavelengthMappings.size(), 1u);
    // The example abbreviates its list with "...", which is no number.
    EXPECT_EQ(calibrations.wavelengthMappings[0].id, QStringLiteral("1"));
    EXPECT_EQ(calibrations.wavelengthMappings[0].error,
              QStringLiteral("wavelength 4 is not a number: \"...\""));
    // The three numbers before the "..." were readable but are not kept, so a mapping with an
    // error never gives a list that is too short for its sensor.
    EXPECT_TRUE(calibrations.wavelengthMappings[0].wavelengths.empty());
    ASSERT_EQ(calibrations.sensors.size(), 1u);
    EXPECT_EQ(calibrations.sensors[0].id, QStringLiteral("2"));
    EXPECT_EQ(calibrations.sensors[0].width, 40u);
    EXPECT_EQ(calibrations.sensors[0].height, 20u);
    ASSERT_EQ(calibrations.sensorMappings.size(), 2u);
    // Mappings keep their document order. This is the one the second region refers to by id, and
    // its two binning factors differ, so swapped axes would show up.
    const FooterSensorMapping &second = calibrations.sensorMappings[1];
    EXPECT_EQ(second.id, QStringLiteral("4"));
    EXPECT_EQ(second.x, 20u);
    EXPECT_EQ(second.y, 10u);
    EXPECT_EQ(second.width, 12u);
    EXPECT_EQ(second.height, 5u);
    EXPECT_EQ(second.xBinning, 2u);
    EXPECT_EQ(second.yBinning, 1u);
    EXPECT_TRUE(second.error.isEmpty());
    // The first mapping bins the other axis, which covers yBinning with a value other than the
    // default of 1.
    EXPECT_EQ(calibrations.sensorMappings[0].yBinning, 2u);
}

TEST(FooterCalibrations, WavelengthLists)
{
    struct Case {
        const char *name;
        QByteArray mapping;
        std::vector<double> wavelengths;
        // True when the list came from WavelengthError pairs, false when it came from a plain
        // Wavelength element.
        bool fromErrors;
        // Empty when the attribute is missing, is no number or is zero. None of these is an error:
        // the wavelengths remain usable without it.
        std::optional<double> laserLine;
    };
    // Only the first number of a pair is a wavelength, so "500 0.01" gives 500. Blanks, tabs and
    // line breaks around an item are ignored, and exponents are read: 5.005e2 is 500.5. When a
    // mapping has both kinds of list, the first in the document is used and the other is not
    // merged in; elements before it that are no list, such as Note, are passed over.
    const Case cases[] = {
        {"plain", R"(<WavelengthMapping id="1"><Wavelength>500,500.5,501.25</Wavelength></WavelengthMapping>)",
         {500, 500.5, 501.25}, false, {}},
        {"blanks and line ends", "<WavelengthMapping id=\"1\"><Wavelength xml:space=\"preserve\">\n"
                                 "  5.005e2 ,\t501,\n 1e3  </Wavelength></WavelengthMapping>",
         {500.5, 501, 1000}, false, {}},
        {"one value", R"(<WavelengthMapping id="1"><Wavelength>633</Wavelength></WavelengthMapping>)",
         {633}, false, {}},
        {"pairs", R"(<WavelengthMapping id="1" laserLine="785.0"><WavelengthError>500 0.01,500.5 0.02, 501 0.5</WavelengthError></WavelengthMapping>)",
         {500, 500.5, 501}, true, 785.0},
        {"the first list wins", R"(<WavelengthMapping id="1"><Note/><Wavelength>1,2</Wavelength><WavelengthError>3 0</WavelengthError></WavelengthMapping>)",
         {1, 2}, false, {}},
        {"laser line not a number", R"(<WavelengthMapping id="1" laserLine="green"><Wavelength>1</Wavelength></WavelengthMapping>)",
         {1}, false, {}},
        {"laser line zero", R"(<WavelengthMapping id="1" laserLine="0"><Wavelength>1</Wavelength></WavelengthMapping>)",
         {1}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = parsed(withParts("<Calibrations>" + c.mapping + "</Calibrations>"));
        ASSERT_EQ(footer.calibrations.wavelengthMappings.size(), 1u);
        const FooterWavelengthMapping &mapping = footer.calibrations.wavelengthMappings[0];
        EXPECT_TRUE(mapping.error.isEmpty()) << mapping.error;
        // Compared exactly. Whole numbers, halves and quarters have exact double values, so no
        // tolerance is needed; a value such as 500.1 would be subject to rounding.
        EXPECT_EQ(mapping.wavelengths, c.wavelengths);
        EXPECT_EQ(mapping.fromErrors, c.fromErrors);
        EXPECT_EQ(mapping.laserLine, c.laserLine);
    }
}

TEST(FooterCalibrations, ListsThatCannotBeRead)
{
    // One value more than a list may hold; the text is 8 MiB, which a
    // footer can hold, but no sensor is that wide.
    QByteArray huge(2 * ((1 << 22) + 1) - 1, ',');
    // Turns every second comma into a digit, giving "1,1,...,1". With 2 x 4194305 - 1 = 8388609
    // characters there are 4194305 ones and 4194304 commas, so the text begins and ends with a
    // number and no item is empty.
    for (qsizetype i = 0; i < huge.size(); i += 2)
        huge[i] = '1';
    struct Case {
        const char *name;
        QByteArray mapping;
        const char *reason;
    };
    // Every comma separates items, so "500,5;501,5" splits into "500", "5;501" and "5", and item 2
    // is the first bad one. An empty list counts as one empty item, and a trailing comma adds an
    // empty item at the end. Words for not-a-number and infinity are refused, as is 1e999, which
    // is beyond the range of a double. The huge list passes the whole footer's limit of 16777216
    // values and fails only the lower limit for one mapping.
    const Case cases[] = {
        {"a word", "<Wavelength>500,five hundred</Wavelength>", "wavelength 2 is not a number: \"five hundred\""},
        {"decimal comma", "<Wavelength>500,5;501,5</Wavelength>", "wavelength 2 is not a number: \"5;501\""},
        {"empty item", "<Wavelength>500,,501</Wavelength>", "wavelength 2 is not a number: \"\""},
        {"trailing comma", "<Wavelength>500,501,</Wavelength>", "wavelength 3 is not a number: \"\""},
        {"empty list", "<Wavelength></Wavelength>", "wavelength 1 is not a number: \"\""},
        {"not a number", "<Wavelength>500,nan</Wavelength>", "wavelength 2 is not a number: \"nan\""},
        {"infinite", "<Wavelength>inf</Wavelength>", "wavelength 1 is not a number: \"inf\""},
        {"overflow", "<Wavelength>1e999</Wavelength>", "wavelength 1 is not a number: \"1e999\""},
        {"pair without error", "<WavelengthError>500 0.1,501</WavelengthError>",
         "wavelength pair 2 is not two numbers: \"501\""},
        {"pair with a word", "<WavelengthError>500 small</WavelengthError>",
         "wavelength pair 1 is not two numbers: \"500 small\""},
        {"pair of three", "<WavelengthError>500 1 2</WavelengthError>",
         "wavelength pair 1 is not two numbers: \"500 1 2\""},
        {"no list", "<Polynomial>1 2 3</Polynomial>", "the wavelength mapping holds no list"},
        {"huge", "<Wavelength>" + huge + "</Wavelength>", "the wavelength list holds more than 4194304 values"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = parsed(withParts("<Calibrations><WavelengthMapping id=\"1\">" + c.mapping
                                               + "</WavelengthMapping></Calibrations>"));
        ASSERT_EQ(footer.calibrations.wavelengthMappings.size(), 1u);
        EXPECT_EQ(footer.calibrations.wavelengthMappings[0].error, QLatin1StringView(c.reason));
        // No partial list is kept, even where the first items were good, as in "500,501,".
        EXPECT_TRUE(footer.calibrations.wavelengthMappings[0].wavelengths.empty());
    }
}

TEST(FooterCalibrations, SensorMappings)
{
    struct Case {
        const char *name;
        QByteArray attributes;
        const char *error;
        // Checked in the failing cases too. It stays at the default of 1 when the fault lies in x,
        // y or width, and is 0 when the attribute itself says 0.
        quint64 xBinning;
    };
    // Binning is optional and counts as 1 when left out, whereas a missing x is an error. A
    // binning of 0 is a readable number but refused on its own, since it could not divide a width
    // or height.
    const Case cases[] = {
        {"binning given", R"(x="1" y="2" width="3" height="4" xBinning="3" yBinning="4")", "", 3},
        {"binning left out", R"(x="1" y="2" width="3" height="4")", "", 1},
        {"no x", R"(y="2" width="3" height="4")", "the sensor mapping has no x", 1},
        {"negative y", R"(x="1" y="-2" width="3" height="4")",
         "the sensor mapping's y is not a valid number: \"-2\"", 1},
        {"width in 33 bits", R"(x="1" y="2" width="4294967296" height="4")",
         "the sensor mapping's width is not a valid number: \"4294967296\"", 1},
        {"binning zero", R"(x="1" y="2" width="3" height="4" xBinning="0")",
         "the sensor mapping has a binning of 0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = parsed(
            withParts("<Calibrations><SensorMapping id=\"9\" " + c.attributes + "/></Calibrations>"));
        ASSERT_EQ(footer.calibrations.sensorMappings.size(), 1u);
        const FooterSensorMapping &mapping = footer.calibrations.sensorMappings[0];
        EXPECT_EQ(mapping.id, QStringLiteral("9"));
        EXPECT_EQ(mapping.error, QLatin1StringView(c.error));
        EXPECT_EQ(mapping.xBinning, c.xBinning);
        // With an error set, the position and extent are not to be relied on, so they are compared
        // only for the readable mappings. The attributes of those are the distinct numbers 1 to 4,
        // which would reveal two swapped fields.
        if (mapping.error.isEmpty()) {
            EXPECT_EQ(mapping.x, 1u);
            EXPECT_EQ(mapping.y, 2u);
            EXPECT_EQ(mapping.width, 3u);
            EXPECT_EQ(mapping.height, 4u);
        }
    }
}

TEST(FooterAcquisitionTexts, GeneralInformationAndTheExperiment)
{
    // Most values have a competitor that must lose. There are a second DataHistory and a second
    // Camera, an ExposureTime of 1 outside the camera, a set point of 5 under Cooler, and one of
    // -100 nested in Limits ahead of the right one. The Experiment element switches to a different
    // default namespace, so its children are not in the footer's own.
    const Footer footer = parsed(withParts(R"(
  <DataHistories>
    <DataHistory>
      <Origin software="LightField" softwareVersion="6.1" created="2024-05-02T10:15:00+02:00">
        <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009">
          <Devices><Cameras>
            <Camera model="PIXIS: 400B" serialNumber="0815">
              <Sensor><Temperature><Limits><SetPoint>-100</SetPoint></Limits>
                <Status>Locked</Status><SetPoint> -75 </SetPoint></Temperature></Sensor>
              <Cooler><Temperature><SetPoint>5</SetPoint></Temperature></Cooler>
              <ShutterTiming><ExposureTime>100.5</ExposureTime></ShutterTiming>
            </Camera>
            <Camera model="second"/>
          </Cameras></Devices>
          <ExposureTime>1</ExposureTime>
        </Experiment>
      </Origin>
    </DataHistory>
    <DataHistory><Origin software="Later"/></DataHistory>
  </DataHistories>
  <GeneralInformation>
    <FileInformation created="2024-05-02T10:15:00.1234567+02:00" lastModified="2024-05-03">
      <Notes>first &amp; <b>bold</b> second</Notes>
    </FileInformation>
    <Creator>  lab 3  </Creator>
  </GeneralInformation>)"));
    const FooterAcquisition &a = footer.acquisition;
    // Paths start below GeneralInformation. An element's attributes come before its text, and text
    // is trimmed and has its entities resolved. The child element b splits the text of Notes in
    // two, so the same path occurs twice and the order carries meaning; a map keyed by path would
    // lose one of the halves.
    const FooterTexts general = {
        {QStringLiteral("FileInformation/created"), QStringLiteral("2024-05-02T10:15:00.1234567+02:00")},
        {QStringLiteral("FileInformation/lastModified"), QStringLiteral("2024-05-03")},
        {QStringLiteral("FileInformation/Notes"), QStringLiteral("first &")},
        {QStringLiteral("FileInformation/Notes/b"), QStringLiteral("bold")},
        {QStringLiteral("FileInformation/Notes"), QStringLiteral("second")},
        {QStringLiteral("Creator"), QStringLiteral("lab 3")},
    };
    EXPECT_EQ(a.generalInformation, general);
    // Attributes of the first Origin only, in document order. The Experiment inside it adds
    // nothing to this list.
    const FooterTexts origin = {
        {QStringLiteral("software"), QStringLiteral("LightField")},
        {QStringLiteral("softwareVersion"), QStringLiteral("6.1")},
        {QStringLiteral("created"), QStringLiteral("2024-05-02T10:15:00+02:00")},
    };
    EXPECT_EQ(a.origin, origin);
    // Just the Camera element's own attributes; the settings nested in it are not listed here.
    const FooterTexts camera = {
        {QStringLiteral("model"), QStringLiteral("PIXIS: 400B")},
        {QStringLiteral("serialNumber"), QStringLiteral("0815")},
    };
    EXPECT_EQ(a.camera, camera);
    // The camera's own value, kept as the text in the file and not converted to a number.
    EXPECT_EQ(a.exposureTime, QStringLiteral("100.5"));
    // The first Temperature's own set point, not one nested deeper in it.
    EXPECT_EQ(a.sensorTemperature, QStringLiteral("-75"));
}

TEST(FooterAcquisitionTexts, NoneWhenAbsent)
{
    // The example has neither GeneralInformation nor DataHistories. parsed also checks that
    // leaving them out is no error.
    const Footer footer = parsed(kExample);
    EXPECT_TRUE(footer.acquisition.generalInformation.empty());
    EXPECT_TRUE(footer.acquisition.origin.empty());
    EXPECT_TRUE(footer.acquisition.camera.empty());
    EXPECT_TRUE(footer.acquisition.exposureTime.isEmpty());
    EXPECT_TRUE(footer.acquisition.sensorTemperature.isEmpty());
}

TEST(FooterAcquisitionTexts, HostileTextsAreBounded)
{
    // Forty nested elements, each with its level as an attribute value, so the result shows
    // exactly where the descent stopped. The text "bottom" lies on the deepest level and must not
    // appear.
    QByteArray deep;
    for (int i = 0; i < 40; ++i)
        deep += "<L a=\"" + QByteArray::number(i) + "\">";
    deep += "bottom";
    for (int i = 0; i < 40; ++i)
        deep += "</L>";
    QByteArray many;
    // Each N holds its own index, which makes it possible to tell below which of them was the last
    // to be kept.
    for (int i = 0; i < 2000; ++i)
        many += "<N>" + QByteArray::number(i) + "</N>";
    const QByteArray longText(100000, 'x');
    const Footer footer = parsed(withParts("<GeneralInformation>" + deep + "<Long>" + longText + "</Long>"
                                           + many + "</GeneralInformation>"));
    const FooterTexts &texts = footer.acquisition.generalInformation;
    // The total is capped at 1024 entries, made up of 16 attributes, 1 long text and 1007 of the
    // 2000 numbers. Going over a cap cuts the result short and does not fail the parse.
    ASSERT_EQ(texts.size(), 1024u);
    // Sixteen levels are kept, with their attributes; the text below them is not.
    QString path = QStringLiteral("L");
    // The expected path grows by one level each time round: "L/a" for 0, "L/L/a" for 1 and so on.
    // Levels 16 to 39 leave no entry, so the next one is Long.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts[i].first, path + QStringLiteral("/a"));
        EXPECT_EQ(texts[i].second, QString::number(i));
        path += QStringLiteral("/L");
    }
    EXPECT_EQ(texts[16].first, QStringLiteral("Long"));
    // The text of 100000 characters is cut to 65536 instead of being dropped.
    EXPECT_EQ(texts[16].second.size(), 65536);
    EXPECT_EQ(texts[17], (std::pair{QStringLiteral("N"), QStringLiteral("0")}));
    // The numbers start at index 17, so index 1023 holds 1023 - 17 = 1006. The entries that come
    // first are kept and the rest are left out.
    EXPECT_EQ(texts[1023].second, QStringLiteral("1006"));
}

}  // namespace

namespace {

QByteArray repeated(const QByteArray &piece, int times)
{
    QByteArray all;
    // Reserving the full length up front avoids repeated reallocation; the longest text built here
    // is over 32 MiB.
    all.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

// An element of `count` distinct attributes.
QByteArray element(const char *name, int count)
{
    QByteArray e = QByteArray("<") + name;
    // The names are numbered because XML forbids the same attribute twice in an element. With
    // repeated names the footer would be refused as malformed rather than for its number of
    // attributes.
    for (int i = 0; i < count; ++i)
        e += " a" + QByteArray::number(i) + "=\"\"";
    return e + "/>";
}

}  // namespace

// What no camera writes is refused before it is parsed, whether or not the
// parser would use it: one element of 80,000 attributes once stalled the
// parser for over a minute. Each bound is far above what real files hold;
// a footer just within them all is read.
TEST(FooterParser, RefusesWhatNoCameraWritesBeforeParsing)
{
    // A valid layout, so that the added part alone decides whether the footer is read.
    const QByteArray body = "<DataFormat><DataBlock type=\"Frame\" " + kFrame + "><DataBlock type=\"Region\" "
                            + kRegion + "/></DataBlock></DataFormat>";
    // This list has 65536 commas and is used on both sides of the limit: as it stands it is read
    // at the end of this test, and with one more ",1" it is refused.
    const QByteArray calibrationList = "1" + repeated(",1", 65536);
    struct Case {
        const char *name;
        QByteArray extra;  // after the DataFormat
        const char *reason;
    };
    // Each case aims at one limit while staying within those checked before it. The 257 elements
    // of 256 attributes are allowed one by one, but together have 65792 attributes, over the 256 x
    // 256 = 65536 allowed. The million empty elements are siblings and so add only one level of
    // depth. The list in the Wavelength text is refused for the footer as a whole, unlike the
    // shorter one that only makes its mapping unreadable.
    const Case cases[] = {
        {"80000 attributes", element("Unused", 80000),
         "an element of the footer has more than 256 attributes, which no camera writes"},
        {"257 attributes", element("Unused", 257),
         "an element of the footer has more than 256 attributes, which no camera writes"},
        {"many elements of 256 attributes", repeated(element("Unused", 256), 257),
         "the footer holds more attributes than 256 elements of 256 attributes each, which no camera writes"},
        {"257 levels deep", repeated("<a>", 257) + repeated("</a>", 257),
         "the footer's elements lie more than 256 deep, which no camera writes"},
        {"more than 2^20 elements", repeated("<a/>", (1 << 20) + 1),
         "the footer holds more than 1048576 elements, which no camera writes"},
        {"a list of ids of 65537", "<Calibrations><SensorMapping id=\"" + calibrationList + ",1\"/></Calibrations>",
         "an attribute of the footer holds a list of more than 65536 values, which no camera writes"},
        {"a text list of 2^24 + 1", "<Calibrations><WavelengthMapping id=\"1\"><Wavelength>1"
                                        + repeated(",1", (1 << 24) + 1) + "</Wavelength></WavelengthMapping></Calibrations>",
         "the footer holds a list of more than 16777216 values, which no camera writes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Footer footer;
        QString error;
        // The added parts are well-formed, so a failure here comes from a limit and not from
        // broken XML.
        EXPECT_FALSE(parseFooter(speFormat(body + c.extra), &footer, &error));
        // Compared in full and not just by its start: these messages hold no text that comes from
        // the XML parser.
        EXPECT_EQ(error, QString::fromLatin1(c.reason));
    }

    // Just within every bound, comments and CDATA and quoted '>' and '='
    // aside.
    const QByteArray within = element("Unused", 256) + repeated(element("Few", 16), 1000)
                              + repeated("<a>", 250) + repeated("</a>", 250)
                              + "<!-- a=b c=d <e f=g> --><Note x=\"a=b>c\">" + "<![CDATA[<x y=z/>]]></Note>"
                              + "<Calibrations><SensorMapping id=\"" + calibrationList
                              + "\"/></Calibrations>";
    // A fresh footer and error for the accepted input, separate from those in the loop. Its Unused
    // and Few elements have 256 + 1000 x 16 = 16256 attributes, and the 250 nested elements make
    // 251 levels with the root.
    Footer footer;
    QString error;
    // The comment, the CDATA section and the quoted attribute value contain signs that look like
    // markup but are plain text by the rules of XML. The check before parsing has to let them
    // pass.
    EXPECT_TRUE(parseFooter(speFormat(body + within), &footer, &error)) << error;
    // The frame layout was read as usual, and none of the added elements was taken for a region.
    EXPECT_EQ(footer.frame.regions.size(), 1u);
}
