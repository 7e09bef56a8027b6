#include <gtest/gtest.h>

#include "spe/footer.h"
#include "support/fixture.h"

namespace {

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
    return speFormat("<DataFormat><DataBlock type=\"Frame\" " + frameAttributes + ">" + regions
                     + "</DataBlock></DataFormat>");
}

// One region of 4 x 2 uint16 values, 16 bytes, in a frame of its own.
QByteArray oneRegion(const QByteArray &frameAttributes, const QByteArray &regionAttributes)
{
    return frameFooter(frameAttributes,
                       "<DataBlock type=\"Region\" " + regionAttributes + "/>");
}

const QByteArray kFrame = R"(count="2" pixelFormat="MonochromeUnsigned16" size="16" stride="24")";
const QByteArray kRegion = R"(count="1" width="4" height="2" size="16" stride="16")";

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
    EXPECT_EQ(frame.dataType, 3);
    EXPECT_EQ(frame.size, 140u);
    EXPECT_EQ(frame.stride, 156u);
    EXPECT_EQ(frame.metaFormat, QStringLiteral("1"));
    EXPECT_EQ(frame.calibrations, std::vector<QString>{QStringLiteral("1")});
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
    EXPECT_TRUE(frame.metaFormat.isEmpty());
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
    EXPECT_EQ(footer.frame.count, 4000000000u);
    EXPECT_EQ(footer.frame.size, 17179869184u);
    EXPECT_EQ(footer.frame.stride, 17179869192u);
    EXPECT_EQ(footer.frame.regions[0].width, 65536u);
}

TEST(Footer, RejectsWhatCannotBeUsed)
{
    struct Case {
        const char *name;
        QByteArray xml;
        const char *reason;
    };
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
        footer.frame.count = 12345;
        QString error;
        EXPECT_FALSE(parseFooter(c.xml, &footer, &error));
        EXPECT_TRUE(error.startsWith(QLatin1StringView(c.reason))) << error;
        // A footer that cannot be used leaves nothing half-filled behind.
        EXPECT_EQ(footer.frame.count, 12345u);
    }
}

}  // namespace
