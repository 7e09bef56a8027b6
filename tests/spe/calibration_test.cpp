/*
 * Checks how a wavelength axis is worked out for the columns of a region, either from an XML
 * footer or from the calibration polynomial in a binary header, and how wavelengths become Raman
 * shifts. The footer tests describe regions and calibrations as data, have footerWith() build and
 * parse a document from them, and pass the result to the functions under test. The header tests
 * write fields into a zeroed header through a small chaining builder. Accepted input is compared
 * with axes worked out by hand, refused input with the message given to the user.
 */
#include <gtest/gtest.h>

#include <QtEndian>

#include <vector>

#include "spe/calibration.h"
#include "support/fixture.h"

namespace {

// One row of pixels in the frame. Height is not a member because footerWith() writes 1 for it.
struct Region {
    int width;
    // Copied into the region's calibrations attribute as it stands; "" names none and leaves the
    // region to the frame's mapping "w" or to an unnamed one.
    const char *calibrations;  // the ids it names
};

// A footer of uint16 regions of one row each, the Frame block naming the
// wavelength mapping "w", and these calibrations.
Footer footerWith(const std::vector<Region> &regions, const QByteArray &calibrations)
{
    QByteArray blocks;
    quint64 size = 0;
    for (const Region &r : regions) {
        // A uint16 pixel takes two bytes and the region is a single row, so size and stride are
        // the same number: width 4 gives 8 for both.
        const QByteArray bytes = QByteArray::number(2 * r.width);
        blocks += "<DataBlock type=\"Region\" width=\"" + QByteArray::number(r.width)
                  + "\" height=\"1\" size=\"" + bytes + "\" stride=\"" + bytes + "\" calibrations=\""
                  + r.calibrations + "\"/>";
        // The frame's size is the sum of its regions, laid end to end: two regions of width 2 give
        // 4 + 4 = 8 bytes.
        size += 2 * r.width;
    }
    // Taken only after the loop, since the Frame element that encloses the regions states the
    // total of them all.
    const QByteArray total = QByteArray::number(size);
    // The calibrations go in unescaped, so a caller must pass well-formed elements. Sensor
    // information and sensor mappings go in the same place as wavelength mappings.
    const QByteArray xml =
        "<SpeFormat xmlns=\"http://www.princetoninstruments.com/spe/2009\"><DataFormat>"
        "<DataBlock type=\"Frame\" count=\"1\" pixelFormat=\"MonochromeUnsigned16\" size=\"" + total
        + "\" stride=\"" + total + "\" calibrations=\"w\">" + blocks
        + "</DataBlock></DataFormat><Calibrations>" + calibrations + "</Calibrations></SpeFormat>";
    Footer footer;
    QString error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(parseFooter(xml, &footer, &error)) << error;
    return footer;
}

// Sensor columns 0 to 9 saw 600, 601.5, 603, ... nm.
const QByteArray kSensorOfTen =
    "<WavelengthMapping id=\"w\"><Wavelength>600,601.5,603,604.5,606,607.5,609,610.5,612,613.5"
    "</Wavelength></WavelengthMapping><SensorInformation id=\"s\" width=\"10\" height=\"4\"/>";

// Region counts from 0. A refusal is recorded as a failure together with its reason, and the empty
// axis returned then lets the caller's comparison go on without reading an empty optional.
std::vector<double> axisOf(const Footer &footer, std::size_t region)
{
    QString reason;
    const std::optional<std::vector<double>> axis = footerWavelengths(footer, region, &reason);
    EXPECT_TRUE(axis) << reason;
    return axis.value_or(std::vector<double>{});
}

TEST(FooterWavelengths, WorkedExamples)
{
    struct Case {
        const char *name;
        std::vector<Region> regions;
        QByteArray calibrations;
        // An index from 0, while the messages count regions from 1.
        std::size_t region;
        std::vector<double> axis;
    };
    // With a sensor mapping, column i of the region is the mean of xBinning sensor columns
    // starting at x + i * xBinning. For x = 2 and bins of 2, the first is (603 + 604.5) / 2 =
    // 603.75. The yBinning of 4 in one case must not change the result.
    const Case cases[] = {
        {"a list as wide as the region", {{3, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>500.25,500.5,500.75</Wavelength></WavelengthMapping>)",
         0, {500.25, 500.5, 500.75}},
        {"pairs as wide as the region", {{2, ""}},
         R"(<WavelengthMapping id="w"><WavelengthError>700 0.1,700.5 0.2</WavelengthError></WavelengthMapping>)",
         0, {700, 700.5}},
        {"a glued spectrum wider than the sensor", {{4, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>1,2,3,4</Wavelength></WavelengthMapping>
            <SensorInformation width="2"/>)",
         0, {1, 2, 3, 4}},
        {"the sensor's columns from x", {{4, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="3" y="0" width="4" height="1"/>)",
         0, {604.5, 606, 607.5, 609}},
        {"binning 2: the mean of each pair", {{3, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="2" y="0" width="6" height="1" xBinning="2"/>)",
         0, {603.75, 606.75, 609.75}},
        {"binning 3: the mean of each three", {{3, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="1" y="0" width="9" height="1" xBinning="3" yBinning="4"/>)",
         0, {603, 607.5, 612}},
        {"the second of two regions, by its own mapping", {{2, "a"}, {2, "b"}},
         kSensorOfTen + R"(<SensorMapping id="a" x="0" y="0" width="2" height="1"/>
                           <SensorMapping id="b" x="8" y="0" width="2" height="1"/>)",
         1, {612, 613.5}},
        {"zero order: at and below 0 nm, as the file holds it", {{4, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>-124.5,-3,0,41.25</Wavelength></WavelengthMapping>)",
         0, {-124.5, -3, 0, 41.25}},
        {"the only mapping of the only region, unnamed", {{2, ""}},
         kSensorOfTen + R"(<SensorMapping id="m" x="5" y="0" width="2" height="1"/>)",
         0, {607.5, 609}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = footerWith(c.regions, c.calibrations);
        // Exact equality is meant: the expected values are whole numbers, halves and quarters,
        // which a double holds without rounding.
        EXPECT_EQ(axisOf(footer, c.region), c.axis);
    }
}

TEST(FooterWavelengths, NoAxisWhenItDoesNotFit)
{
    struct Case {
        const char *name;
        std::vector<Region> regions;
        QByteArray calibrations;
        const char *reason;
    };
    // Two limits are easy to miss. A mapping from column 8 that is 3 wide would need columns 8 to
    // 10, but a sensor of 10 ends at 9. And the test for a wavelength above zero looks at the
    // binned axis, not the list: -5 and 3 have the mean -1, so the axis is refused although 3 is
    // positive.
    const Case cases[] = {
        {"no calibration", {{2, ""}}, "", "the footer has no wavelength mapping for region 1"},
        {"a mapping nobody names, beside another", {{2, ""}},
         R"(<WavelengthMapping id="x"><Wavelength>1,2</Wavelength></WavelengthMapping>
            <WavelengthMapping id="y"><Wavelength>3,4</Wavelength></WavelengthMapping>)",
         "the footer has no wavelength mapping for region 1"},
        {"an unreadable list", {{2, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>1,two</Wavelength></WavelengthMapping>)",
         "wavelength 2 is not a number: \"two\""},
        {"a list shorter than the region, no sensor", {{3, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>1,2</Wavelength></WavelengthMapping>)",
         "the wavelength list holds 2 values, but region 1 is 3 wide"},
        {"a list neither region- nor sensor-wide", {{3, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>1,2,3,4</Wavelength></WavelengthMapping>
            <SensorInformation width="5"/>)",
         "the wavelength list holds 4 values, but region 1 is 3 wide on a sensor 5 wide"},
        {"sensor-wide, but where is the region", {{2, ""}, {2, ""}}, kSensorOfTen,
         "the wavelength list is as wide as the sensor, but region 1 has no sensor mapping"},
        {"an unreadable mapping", {{2, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="1" width="2" height="1"/>)",
         "the sensor mapping has no y"},
        {"a mapping of another width", {{2, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="0" y="0" width="6" height="1" xBinning="2"/>)",
         "region 1 is 2 wide, but its sensor mapping covers 6 columns from 0 in bins of 2, on a "
         "sensor 10 wide"},
        {"a mapping past the sensor", {{3, "m"}},
         kSensorOfTen + R"(<SensorMapping id="m" x="8" y="0" width="3" height="1"/>)",
         "region 1 is 3 wide, but its sensor mapping covers 3 columns from 8 in bins of 1, on a "
         "sensor 10 wide"},
        {"no wavelength above zero", {{2, ""}},
         R"(<WavelengthMapping id="w"><Wavelength>0,-3</Wavelength></WavelengthMapping>)",
         "none of its 2 wavelengths lies above 0 nm"},
        {"a negative mean alone", {{1, "m"}},
         R"(<WavelengthMapping id="w"><Wavelength>-5,3</Wavelength></WavelengthMapping>
            <SensorInformation width="2"/><SensorMapping id="m" x="0" y="0" width="2" height="1" xBinning="2"/>)",
         "none of its 1 wavelengths lies above 0 nm"},

    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Footer footer = footerWith(c.regions, c.calibrations);
        // Declared anew for each case, so that a message left by the one before cannot pass for
        // this one's.
        QString reason;
        EXPECT_FALSE(footerWavelengths(footer, 0, &reason));
        // The whole text is compared, so a refusal for the wrong reason fails too.
        EXPECT_EQ(reason, QLatin1StringView(c.reason));
    }
}

TEST(FooterWavelengths, LaserLineOfTheRegionsMapping)
{
    // Region 0 names "r", which must win over the frame's "w". Region 1 names nothing and falls
    // back to "w".
    const Footer footer = footerWith(
        {{2, "r"}, {2, ""}},
        R"(<WavelengthMapping id="r" laserLine="532.1"><Wavelength>540,541</Wavelength></WavelengthMapping>
           <WavelengthMapping id="w"><Wavelength>600,601</Wavelength></WavelengthMapping>)");
    EXPECT_EQ(footerLaserLine(footer, 0), 532.1);
    // Mapping "w" has no laser line, and the one of "r" must not be lent to a region that does not
    // use it.
    EXPECT_EQ(footerLaserLine(footer, 1), std::nullopt);
    EXPECT_EQ(axisOf(footer, 0), (std::vector<double>{540, 541}));
    EXPECT_EQ(axisOf(footer, 1), (std::vector<double>{600, 601}));
}

TEST(RamanShift, FromTheLaserLine)
{
    // The shift is 1e7 / laser - 1e7 / wavelength, so a wavelength shorter than the laser's, such
    // as 400 against 500, comes out negative.
    QString reason;
    // 1e7/500 = 20000 cm^-1; 1e7/625 = 16000; 1e7/400 = 25000.
    const auto shifts = ramanShifts({500, 625, 400, 520}, 500, &reason);
    ASSERT_TRUE(shifts) << reason;
    // Must stop the test here, as the lines below index four elements.
    ASSERT_EQ(shifts->size(), 4u);
    EXPECT_EQ((*shifts)[0], 0);
    EXPECT_EQ((*shifts)[1], 4000);
    EXPECT_EQ((*shifts)[2], -5000);
    // 20000 - 19230.769230769...
    EXPECT_NEAR((*shifts)[3], 769.23076923077, 1e-9);
    // Refusing values at or below zero would not be enough: NaN compares false with everything,
    // and 1e7 / infinity is 0, which would give finite shifts.
    for (double laser : {0.0, -532.0, qQNaN(), qInf()}) {
        SCOPED_TRACE(laser);
        EXPECT_FALSE(ramanShifts({500}, laser, &reason));
        EXPECT_TRUE(reason.startsWith(QLatin1StringView("the laser line "))) << reason;
    }
    // Near zero order the shift has no meaning.
    EXPECT_FALSE(ramanShifts({500, 0, -12.5}, 532, &reason));
    // One bad wavelength refuses the whole list. The message names the first, counting columns
    // from 1, so the 0 in column 2 is reported and not the -12.5 after it.
    EXPECT_EQ(reason, QLatin1StringView("the wavelength of column 2 is 0 nm, at or below 0, where no Raman shift "
                                        "is defined"));
}

// A 2.x header with an x calibration polynomial.
class Polynomial {
public:
    // The setters write straight into the header and return the object for chaining; where two
    // write the same byte, the later call wins.
    Polynomial &valid(unsigned char v)
    {
        header[kCalibValidOffset] = v;
        return *this;
    }
    Polynomial &unit(unsigned char v)
    {
        header[kPolynomUnitOffset] = v;
        return *this;
    }
    // Constant term first. The order follows from the count, so {400, 0.5, 0.25} stores order 2;
    // the list must hold at least one coefficient.
    Polynomial &coefficients(const std::vector<double> &c)
    {
        header[kPolynomOrderOffset] = (unsigned char)(c.size() - 1);
        // Coefficients are stored as consecutive 8-byte little-endian doubles, whatever the byte
        // order of the machine running the test.
        for (std::size_t k = 0; k < c.size(); ++k)
            qToLittleEndian(c[k], header.data() + kPolynomCoeffOffset + 8 * k);
        return *this;
    }
    // Call it after coefficients(), which sets the order as well. This is how a case gets an order
    // that disagrees with its coefficients.
    Polynomial &order(unsigned char v)
    {
        header[kPolynomOrderOffset] = v;
        return *this;
    }
    // Points into this object, so it may be used only while the object lives.
    const unsigned char *bytes() const { return header.data(); }

private:
    // All zeros means not marked valid, order 0 and a constant term of 0; the cases that leave a
    // setter out depend on this.
    std::vector<unsigned char> header = std::vector<unsigned char>(kHeaderSize, 0);
};

TEST(HeaderWavelengths, WorkedExamples)
{
    struct Case {
        const char *name;
        Polynomial header;
        std::vector<double> axis;
    };
    // Columns count from 1, not 0: the order 3 case starts at 500 - 2 + 0.5 + 0.125 = 498.625. A
    // valid byte of 255 must be accepted just as 1 is.
    const Case cases[] = {
        // 400 + 0.5 i + 0.25 i^2 at i = 1, 2, 3, 4.
        {"order 2", Polynomial().valid(1).coefficients({400, 0.5, 0.25}), {400.75, 402, 403.75, 406}},
        // 500 - 2 i + 0.5 i^2 + 0.125 i^3.
        {"order 3", Polynomial().valid(1).unit(3).coefficients({500, -2, 0.5, 0.125}),
         {498.625, 499, 501.875, 508}},
        {"order 0", Polynomial().valid(1).coefficients({632.75}), {632.75, 632.75, 632.75, 632.75}},
        // Coefficients past the order are not part of the polynomial.
        {"stale coefficients past the order",
         Polynomial().valid(255).coefficients({400, 0.5, 0.25, 1e6, 1e6}).order(1),
         {400.5, 401, 401.5, 402}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString reason;
        const auto axis = headerWavelengths(c.header.bytes(), 4, &reason);
        // Ends the whole test, not just this case, because the next line reads the axis.
        ASSERT_TRUE(axis) << reason;
        EXPECT_EQ(*axis, c.axis);
    }
}

TEST(HeaderWavelengths, NoAxisWhenNotACalibration)
{
    struct Case {
        const char *name;
        Polynomial header;
        const char *reason;
    };
    // Stricter than the footer, which keeps values at or below zero if one lies above: here the
    // first such column refuses the axis. With 3 - i, columns 1 and 2 give 2 and 1, and column 3
    // gives 0 and is named.
    const Case cases[] = {
        {"not marked valid", Polynomial().coefficients({400, 0.5, 0.25}),
         "the header's wavelength calibration is not marked valid"},
        {"in pixels", Polynomial().valid(1).unit(kPolynomUnitPixels).coefficients({0, 1}),
         "the header's calibration gives pixels, not wavelengths"},
        {"order 6", Polynomial().valid(1).coefficients({400, 1}).order(6),
         "the header's calibration polynomial has order 6, above 5"},
        {"no coefficients", Polynomial().valid(1), "the wavelength of column 1 is 0, not a wavelength"},
        {"falls below zero", Polynomial().valid(1).coefficients({3, -1}),
         "the wavelength of column 3 is 0, not a wavelength"},
        {"not a number", Polynomial().valid(1).coefficients({qQNaN()}),
         "the wavelength of column 1 is nan, not a wavelength"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString reason;
        EXPECT_FALSE(headerWavelengths(c.header.bytes(), 4, &reason));
        EXPECT_EQ(reason, QLatin1StringView(c.reason));
    }
}

}  // namespace
