/*
 * Turns small synthetic camera files into FITS and checks the result from two sides: CFITSIO reads
 * back image, cards and tables, and raw byte comparisons pin the stored form that a reader would
 * hide. Most tests build an SpeFixture, pass it to convert or convertWith, and then open run1.fits
 * from the resulting directory. The free functions in the first half look only at the primary HDU,
 * while OpenFits in the second half keeps a current HDU, so its calls depend on the last move. The
 * disk-full test skips the conversion and drives fitsFile and encodeFits itself.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QtEndian>

#include <fitsio.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "support/fixture.h"
#include "writers/binary.h"

namespace {

// FITS headers and data units are padded to multiples of 2880 bytes, which is 36 cards of 80. The
// tests also use this as the offset of the first sample, which holds only while the primary header
// fits into one block.
constexpr qsizetype kBlock = 2880;

// What CFITSIO itself reads back of a file's primary HDU.
struct FitsContent {
    // CFITSIO's status. When the open fails it is non-zero and the other fields keep their
    // defaults, so tests assert on it before they look at the rest.
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    // Fastest axis first: columns, rows, frames.
    LONGLONG axes[3] = {};
    // Empty means that the card is absent, which differs from a card holding 0. The same goes for
    // bscale.
    std::optional<double> bzero;
    std::optional<double> bscale;
    std::vector<double> values;  // every sample, physical, as doubles
};

// Reads a numeric card of the current HDU. A missing card is a normal answer and gives nullopt,
// while any other error fails the running test under the key's name.
std::optional<double> keyValue(fitsfile *file, const char *key)
{
    // CFITSIO calls do nothing while the status they get is positive. A status of its own keeps a
    // missing card here from blocking the caller's later reads.
    int status = 0;
    double value = 0;
    fits_read_key(file, TDOUBLE, key, &value, nullptr, &status);
    if (status == KEY_NO_EXIST)
        return std::nullopt;
    EXPECT_EQ(status, 0) << key;
    return value;
}

// Opens the file anew for each card, so it needs no handle and starts at the primary header. An
// error from the open stays in status, makes the read a no-op and is reported by the check at the
// end.
std::optional<QByteArray> keyText(const QString &path, const char *key)
{
    fitsfile *file = nullptr;
    int status = 0;
    fits_open_file(&file, QFile::encodeName(path).constData(), READONLY, &status);
    char value[FLEN_VALUE] = {};
    fits_read_key(file, TSTRING, key, value, nullptr, &status);
    // Closing gets its own status, so that the result of the read is still there to tell a missing
    // card from a real error.
    int closing = 0;
    fits_close_file(file, &closing);
    if (status == KEY_NO_EXIST)
        return std::nullopt;
    EXPECT_EQ(status, 0) << key;
    return QByteArray(value);
}

// Reads the whole primary image into memory. A failed open returns early, since the calls below
// need a valid handle.
FitsContent readFits(const QString &path)
{
    FitsContent c;
    fitsfile *file = nullptr;
    fits_open_file(&file, QFile::encodeName(path).constData(), READONLY, &c.status);
    if (c.status)
        return c;
    fits_get_img_paramll(file, 3, &c.bitpix, &c.naxis, c.axes, &c.status);
    c.bzero = keyValue(file, "BZERO");
    c.bscale = keyValue(file, "BSCALE");
    // The product is 0 when the file has no frames. The values then stay empty and the pixel read
    // is skipped.
    const LONGLONG n = c.axes[0] * c.axes[1] * c.axes[2];
    c.values.resize(std::size_t(n));
    // CFITSIO counts pixels from 1 on each axis. Its read applies BZERO and BSCALE, so a stored
    // -32768 with BZERO 32768 comes back as 0. The null pointer for the null value turns the null
    // check off, so special float values arrive as they are.
    LONGLONG first[3] = {1, 1, 1};
    if (n > 0)
        fits_read_pixll(file, TDOUBLE, first, n, nullptr, c.values.data(), nullptr, &c.status);
    int closing = 0;
    fits_close_file(file, &closing);
    return c;
}

// Takes the low 32 bits as an IEEE float, so 0xbfc00000 gives -1.5. The bits are copied with
// memcpy because reading them through a cast pointer would be undefined behaviour. Widening to
// double loses nothing.
double asFloat(std::int64_t bits)
{
    float f;
    const quint32 b = quint32(bits);
    std::memcpy(&f, &b, sizeof f);
    return double(f);
}

// The 64-bit counterpart of asFloat: the whole integer is the bit pattern.
double asDouble(std::int64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Runs one 5 x 2 x 3 stack per sample type. Comparing sample i with input value i also proves that
// the writer keeps the order of the samples.
TEST(FitsWriter, EveryTypeReadsBackExactly)
{
    struct Case {
        const char *name;
        quint16 code;
        // Numbers for the integer types, but raw bit patterns for float32 and float64, so that one
        // vector type can carry -0.0 and infinities unchanged.
        std::vector<std::int64_t> values;
        int bitpix;
        std::optional<double> bzero;
        // The data unit's first sample as FITS stores it, big-endian.
        QByteArray firstStored;
    };
    // 30 samples: 3 frames of 5 columns and 2 rows.
    const std::size_t n = 3 * 5 * 2;
    std::vector<std::int64_t> floatBits;
    // Values that a detour through arithmetic or text could damage: a negative, one near the
    // largest float, negative zero, a subnormal, infinity and a fraction with no exact binary
    // form.
    for (const float f : {-1.5f, 3.0e38f, -0.0f, 1e-40f, std::numeric_limits<float>::infinity(), 0.1f}) {
        quint32 b;
        std::memcpy(&b, &f, sizeof b);
        floatBits.push_back(b);
    }
    // Fills the remaining 24 places with ordinary values that differ from each other: 100000, then
    // about 99999.63, and so on.
    for (std::size_t i = 0; floatBits.size() < n; ++i) {
        const float f = float(i) * -0.37f + 1e5f;
        quint32 b;
        std::memcpy(&b, &f, sizeof b);
        floatBits.push_back(b);
    }
    std::vector<std::int64_t> doubleBits;
    // The same kinds of value for doubles; 4.9e-324 is the smallest subnormal.
    for (const double d : {-1.5, 1e300, -0.0, 4.9e-324, -std::numeric_limits<double>::infinity(), 0.1}) {
        quint64 b;
        std::memcpy(&b, &d, sizeof b);
        doubleBits.push_back(std::int64_t(b));
    }
    for (std::size_t i = 0; doubleBits.size() < n; ++i) {
        const double d = double(i) * -0.37 + 1e5;
        quint64 b;
        std::memcpy(&b, &d, sizeof b);
        doubleBits.push_back(std::int64_t(b));
    }
    // The uint16 and int16 rows both expect 8000 as the first stored bytes. 0 - 32768 and a plain
    // -32768 look the same in the data unit, and only the BZERO card tells them apart. The two
    // 32-bit integer rows pair up in the same way.
    const Case cases[] = {
        {"uint8", 6, valuesOf(0, 255, n), 8, std::nullopt, QByteArray::fromHex("00")},
        {"float64", 5, doubleBits, -64, std::nullopt, QByteArray::fromHex("bff8000000000000")},
        {"uint16", 3, valuesOf(0, 65535, n), 16, 32768, QByteArray::fromHex("8000")},
        {"int16", 2, valuesOf(-32768, 32767, n), 16, std::nullopt, QByteArray::fromHex("8000")},
        {"int32", 1, valuesOf(-2147483648LL, 2147483647LL, n), 32, std::nullopt, QByteArray::fromHex("80000000")},
        {"uint32", 8, valuesOf(0, 4294967295LL, n), 32, 2147483648.0, QByteArray::fromHex("80000000")},
        {"float32", 0, floatBits, -32, std::nullopt, QByteArray::fromHex("bfc00000")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv =
            convert(SpeFixture().frames(3).xdim(5).ydim(2).dataType(c.code).values(c.values), "fits");
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        const QString path = conv.dir->file(QStringLiteral("run1.fits"));
        const FitsContent fits = readFits(path);
        // Stops here on a failed read, because the sizes and samples below would mean nothing.
        ASSERT_EQ(fits.status, 0);
        EXPECT_EQ(fits.bitpix, c.bitpix);
        EXPECT_EQ(fits.naxis, 3);
        EXPECT_EQ(fits.axes[0], 5);
        EXPECT_EQ(fits.axes[1], 2);
        EXPECT_EQ(fits.axes[2], 3);
        EXPECT_EQ(fits.bzero, c.bzero);
        // BSCALE is expected only together with BZERO, and then as 1.
        EXPECT_EQ(fits.bscale, c.bzero ? std::optional<double>(1.0) : std::nullopt);
        // Must hold before the loop, which indexes fits.values up to n.
        ASSERT_EQ(fits.values.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            // Code 0 is float32 and code 5 is float64, whose values are bit patterns and have to
            // be decoded first. A double holds each 32-bit integer exactly, so the comparison
            // below can be exact.
            const double expected = c.code == 0 ? asFloat(c.values[i])
                                     : c.code == 5 ? asDouble(c.values[i])
                                                   : double(c.values[i]);
            EXPECT_EQ(fits.values[i], expected) << "sample " << i;
            // -0.0 == 0.0 is true, so the sign bit has to be compared on its own to notice a lost
            // negative zero.
            EXPECT_EQ(std::signbit(fits.values[i]), std::signbit(expected)) << "sample " << i;
        }
        const QByteArray bytes = conv.output("run1.fits");
        EXPECT_EQ(bytes.size() % kBlock, 0);
        // Checks the stored byte order directly; reading through CFITSIO alone would not show what
        // lies in the file.
        EXPECT_EQ(bytes.mid(kBlock, c.firstStored.size()), c.firstStored);
    }
}

TEST(FitsWriter, EveryRegionIsACubeOfItsOwn)
{
    // Two regions of a 3.0 file, 4 x 2 and 3 x 1, 16 bytes of metadata
    // after each frame; frame f's value p is 100 f + p in the first, 1000
    // more in the second.
    std::vector<std::int64_t> all;
    // What each output file should hold, while all has the same values in the input's interleaved
    // order.
    std::vector<double> regions[2];
    // Each frame stores the whole first region and then the whole second one. Frame 2 is 200 to
    // 207 followed by 1200 to 1202, so a sample that lands in the wrong region or frame is visible
    // from its value.
    for (int f = 0; f < 3; ++f) {
        for (int p = 0; p < 8; ++p) {
            all.push_back(100 * f + p);
            regions[0].push_back(100 * f + p);
        }
        for (int p = 0; p < 3; ++p) {
            all.push_back(1000 + 100 * f + p);
            regions[1].push_back(1000 + 100 * f + p);
        }
    }
    const Conversion conv = convert(SpeFixture().frameCount32(3).dataType(kTypeUInt16).values(all)
                                        .metadata(11, 16).footer(footerXml(3, kTypeUInt16, {{4, 2}, {3, 1}}, 16)),
                                    "fits");
    EXPECT_EQ(conv.run.status, 0) << conv.run.err;
    // The exact listing, input included, also proves that no plain run1.fits is written when there
    // are several regions.
    EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1_roi1.fits"),
                                         QStringLiteral("run1_roi2.fits")}));
    // Columns, rows, frames. The second region has one row, and that axis of length 1 must still
    // be there.
    const LONGLONG shapes[2][3] = {{4, 2, 3}, {3, 1, 3}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k + 1);
        const FitsContent fits = readFits(conv.dir->file(QStringLiteral("run1_roi%1.fits").arg(k + 1)));
        ASSERT_EQ(fits.status, 0);
        EXPECT_EQ(fits.bitpix, 16);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(fits.axes[a], shapes[k][a]) << "axis " << a + 1;
        EXPECT_EQ(fits.values, regions[k]);
    }
}

TEST(FitsWriter, CameraAndRegionPlacesFromTheFooter)
{
    // Two regions of one frame, 4 x 2 and 3 x 1, each with its place on
    // the sensor, and the camera that took them.
    QByteArray xml = footerXml(1, kTypeUInt16, {{4, 2}, {3, 1}});
    // The two regions are told apart by their byte sizes: 4 x 2 x 2 bytes is 16 and 3 x 1 x 2
    // bytes is 6. replace does nothing when its text is not found, so these strings must match
    // what footerXml writes.
    xml.replace("size=\"16\" stride=\"16\"/>", "size=\"16\" stride=\"16\" calibrations=\"3\"/>");
    xml.replace("size=\"6\" stride=\"6\"/>", "size=\"6\" stride=\"6\" calibrations=\"4\"/>");
    // Puts the new elements in front of the closing tag and writes that tag again, which keeps the
    // XML well formed. The mappings agree with the region sizes: 8 sensor columns in bins of 2
    // give 4, and 4 sensor rows in bins of 4 give 1.
    xml.replace("</SpeFormat>", R"(  <Calibrations>
    <SensorMapping id="3" x="10" y="20" width="8" height="2" xBinning="2" yBinning="1"/>
    <SensorMapping id="4" x="0" y="7" width="3" height="4" xBinning="1" yBinning="4"/>
  </Calibrations>
  <DataHistories><DataHistory><Origin software="LightField">
    <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
      <Camera model="PIXIS: 400B" serialNumber="0815"/>
    </Cameras></Devices></Experiment>
  </Origin></DataHistory></DataHistories>
</SpeFormat>)");
    // 8 samples of the first region plus 3 of the second.
    std::vector<std::int64_t> values(11, 7);
    const Conversion conv = convert(SpeFixture().frameCount32(1).dataType(kTypeUInt16).values(values).footer(xml),
                                    "fits");
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    EXPECT_EQ(conv.run.err, QByteArray());
    // The expected x, y, x binning and y binning for each file. The four numbers of the first
    // region differ, so swapped cards would be noticed.
    const std::pair<const char *, std::array<double, 4>> regions[] = {
        {"run1_roi1.fits", {10, 20, 2, 1}},
        {"run1_roi2.fits", {0, 7, 1, 4}},
    };
    for (const auto &[name, place] : regions) {
        SCOPED_TRACE(name);
        const QString path = conv.dir->file(QLatin1String(name));
        EXPECT_EQ(keyText(path, "INSTRUME"), QByteArray("PIXIS: 400B"));
        fitsfile *f = nullptr;
        int status = 0;
        fits_open_file(&f, QFile::encodeName(path).constData(), READONLY, &status);
        ASSERT_EQ(status, 0);
        // Comparing an optional with a number is false when the optional is empty, so a missing
        // card fails here too, even where the expected value is 0.
        EXPECT_EQ(keyValue(f, "XORGSUBF"), place[0]);
        EXPECT_EQ(keyValue(f, "YORGSUBF"), place[1]);
        EXPECT_EQ(keyValue(f, "XBINNING"), place[2]);
        EXPECT_EQ(keyValue(f, "YBINNING"), place[3]);
        fits_close_file(f, &status);
    }
    // A 2.x file has none of them.
    const Conversion old = convert(SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({1}), "fits");
    const QString path = old.dir->file(QStringLiteral("run1.fits"));
    EXPECT_EQ(keyText(path, "INSTRUME"), std::nullopt);
    EXPECT_EQ(keyText(path, "XBINNING"), std::nullopt);
}

// Each triple takes the lowest value, the middle and the highest, to show both ends of the shift
// and the point that becomes zero.
TEST(FitsWriter, UnsignedDataIsShiftedIntoTheSignedRange)
{
    // The BZERO cards as CFITSIO writes them, and the stored samples: v - BZERO, big-endian.
    const Conversion u16 =
        convert(SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({0, 32768, 65535}), "fits");
    const QByteArray a = u16.output("run1.fits");
    // The search is limited to the header block, so sample bytes cannot match by chance. The text
    // is a whole 80-character card, comment and padding included.
    EXPECT_TRUE(a.left(kBlock).contains(
        "BZERO   =                32768 / offset data range to that of unsigned short    "));
    EXPECT_TRUE(a.left(kBlock).contains("BSCALE  =                    1 /"));
    // 0 becomes -32768 (8000), 32768 becomes 0 (0000) and 65535 becomes 32767 (7fff).
    EXPECT_EQ(a.mid(kBlock, 6), QByteArray::fromHex("80000000" "7fff"));

    const Conversion u32 = convert(
        SpeFixture().frames(1).xdim(3).ydim(1).dataType(8).values({0, 2147483648LL, 4294967295LL}), "fits");
    const QByteArray b = u32.output("run1.fits");
    EXPECT_TRUE(b.left(kBlock).contains(
        "BZERO   =           2147483648 / offset data range to that of unsigned long     "));
    // The same with 32 bits: the three values become -2147483648, 0 and 2147483647.
    EXPECT_EQ(b.mid(kBlock, 12), QByteArray::fromHex("80000000" "00000000" "7fffffff"));

    // Signed data is stored as it is, without a shift. 258 is 0x0102, whose two bytes differ, so a
    // wrong byte order would show.
    const Conversion i16 =
        convert(SpeFixture().frames(1).xdim(2).ydim(1).dataType(2).values({-2, 258}), "fits");
    const QByteArray c = i16.output("run1.fits");
    EXPECT_FALSE(c.left(kBlock).contains("BZERO"));
    EXPECT_EQ(c.mid(kBlock, 4), QByteArray::fromHex("fffe" "0102"));
}

// A float as it lies in the input's header: little-endian, whatever the byte order of the machine
// that runs the test.
QByteArray floatBytes(float f)
{
    QByteArray b(4, '\0');
    qToLittleEndian(f, b.data());
    return b;
}

TEST(FitsWriter, AcquisitionCardsWhereTheHeaderHasThem)
{
    struct Case {
        const char *name;
        // An empty field leaves the fixture's own header bytes in place.
        QByteArray exposure, date, temperature;  // header fields, or empty
        // An empty optional means that the card must be absent, not merely blank or zero.
        std::optional<QByteArray> dateObs;
        std::optional<double> exptime, ccdTemp;
    };
    // Header fields are judged one by one: a bad one loses its own card and leaves the others
    // alone. The negative exposure, for example, gives no EXPTIME, while the 21.5 degrees beside
    // it still appear as CCD-TEMP. 2020 was a leap year, and 30 February is still refused.
    const Case cases[] = {
        {"all three", floatBytes(0.25f), "02May2024", floatBytes(-70.0f), "2024-05-02", 0.25, -70.0},
        {"month in capitals", {}, QByteArray("31DEC1999"), {}, "1999-12-31", std::nullopt, std::nullopt},
        {"header never filled in", {}, {}, {}, std::nullopt, std::nullopt, std::nullopt},
        {"no such day", {}, "30Feb2020", {}, std::nullopt, std::nullopt, std::nullopt},
        {"no such month", {}, "02Mai2024", {}, std::nullopt, std::nullopt, std::nullopt},
        {"not the date's form", {}, "2024-05-02", {}, std::nullopt, std::nullopt, std::nullopt},
        {"exposure and temperature not numbers", floatBytes(std::nanf("")), {},
         floatBytes(std::numeric_limits<float>::infinity()), std::nullopt, std::nullopt, std::nullopt},
        {"negative exposure", floatBytes(-1.0f), {}, floatBytes(21.5f), std::nullopt, std::nullopt, 21.5},
        {"short exposure", floatBytes(1e-4f), {}, {}, std::nullopt, double(1e-4f), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpeFixture file = SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({5});
        if (!c.exposure.isEmpty())
            file.headerBytes(kExposureOffset, c.exposure);
        if (!c.date.isEmpty())
            file.headerBytes(kDateOffset, c.date);
        if (!c.temperature.isEmpty())
            file.headerBytes(kCcdTemperatureOffset, c.temperature);
        const Conversion conv = convert(file, "fits");
        ASSERT_EQ(conv.run.status, 0);
        const QString path = conv.dir->file(QStringLiteral("run1.fits"));
        EXPECT_EQ(keyText(path, "DATE-OBS"), c.dateObs);
        EXPECT_EQ(keyText(path, "ORIGIN"), QByteArray("ravelcam"));
        fitsfile *f = nullptr;
        int status = 0;
        fits_open_file(&f, QFile::encodeName(path).constData(), READONLY, &status);
        ASSERT_EQ(status, 0);
        const std::optional<double> exptime = keyValue(f, "EXPTIME");
        const std::optional<double> ccdTemp = keyValue(f, "CCD-TEMP");
        fits_close_file(f, &status);
        // Both must be present or both absent; this also makes it valid to dereference c.exptime
        // below.
        ASSERT_EQ(exptime.has_value(), c.exptime.has_value());
        // Compared as floats because the card is decimal text: the double made from 1e-4f need not
        // come back to the last digit, but it must round to the same float. The temperatures used
        // here are exact in binary and can be compared directly.
        if (exptime)
            EXPECT_EQ(float(*exptime), float(*c.exptime));
        EXPECT_EQ(ccdTemp, c.ccdTemp);
    }
}

// The header has one date, which belongs to the local time, and times as six digits, hhmmss. The
// card gets a time only when the header has the UTC one.
TEST(FitsWriter, DateObsKeepsTheUtcTime)
{
    struct Case {
        const char *name;
        QByteArray local, utc;  // header texts, or empty
        QByteArray card;
    };
    // In the third case the local clock shows 00:30 on 20 December while UTC shows 23:30. That is
    // one hour behind across midnight, so the UTC date is the 19th. With the UTC time alone there
    // is nothing to compare, and the header's date is kept.
    const Case cases[] = {
        {"both times", "143015", "133015",
         "DATE-OBS= '2024-12-20T13:30:15' / UTC date and time of the acquisition          "},
        {"UTC alone", {}, "133015",
         "DATE-OBS= '2024-12-20T13:30:15' / UTC date and time of the acquisition          "},
        {"UTC the day before", "003000", "233000",
         "DATE-OBS= '2024-12-19T23:30:00' / UTC date and time of the acquisition          "},
        // A local time read as UTC would be hours off: the date alone.
        {"local alone", "143015", {},
         "DATE-OBS= '2024-12-20'         / date of the acquisition                        "},
        {"no times", {}, {},
         "DATE-OBS= '2024-12-20'         / date of the acquisition                        "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpeFixture file = SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({5});
        file.headerBytes(kDateOffset, "20Dec2024");
        if (!c.local.isEmpty())
            file.headerBytes(kLocalTimeOffset, c.local);
        if (!c.utc.isEmpty())
            file.headerBytes(kUtcTimeOffset, c.utc);
        const Conversion conv = convert(file, "fits");
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const QByteArray header = conv.output("run1.fits").left(kBlock);
        // Guards the table above: a card typed with the wrong number of blanks is reported as such
        // and not as a fault of the writer.
        ASSERT_EQ(c.card.size(), 80);
        const qsizetype at = header.indexOf("DATE-OBS=");
        ASSERT_GE(at, 0);
        // Cards start at multiples of 80 bytes, so any other position would mean that the text was
        // found inside another card.
        EXPECT_EQ(at % 80, 0);
        EXPECT_EQ(header.mid(at, 80), c.card);
        // The hand-checked header must also be one that CFITSIO accepts.
        EXPECT_EQ(readFits(conv.dir->file(QStringLiteral("run1.fits"))).status, 0);
    }
}

// Covers the rounding to blocks on both sides of a block's edge, and the case without data.
TEST(FitsWriter, SizeIsWholeBlocksKnownBeforeWriting)
{
    struct Case {
        quint16 frames, xdim, ydim, dataType;
        qsizetype size;
    };
    // 720 x 2 samples of 2 bytes fill one block exactly and must not add an empty one. 721 x 2 are
    // 2884 bytes and need a second. In the last row 2457600 / 2880 truncates to 853, and the extra
    // kBlock stands for the partly filled block, so the file has 855 blocks with its header.
    const Case cases[] = {
        {1, 1, 1, 3, 2 * kBlock},
        {0, 4, 4, 3, kBlock},              // no frames: a header and no data unit
        {3, 5, 2, 1, 2 * kBlock},
        {1, 720, 2, 3, 2 * kBlock},        // 2880 bytes of data exactly
        {1, 721, 2, 3, 3 * kBlock},
        {2, 640, 480, 0, kBlock + 2457600 / kBlock * kBlock + kBlock},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " x " << c.xdim << " x " << c.ydim);
        // The cast comes first so that the whole product is computed in size_t. It is 0 for the
        // case without frames.
        const std::size_t n = std::size_t(c.frames) * c.xdim * c.ydim;
        const Conversion conv = convert(SpeFixture().frames(c.frames).xdim(c.xdim).ydim(c.ydim)
                                            .dataType(c.dataType).values(std::vector<std::int64_t>(n, 1)),
                                        "fits");
        ASSERT_EQ(conv.run.status, 0);
        const QByteArray bytes = conv.output("run1.fits");
        EXPECT_EQ(bytes.size(), c.size);
        // The padding after the data is zeros.
        const qsizetype data = kBlock + qsizetype(n) * (c.dataType == 3 ? 2 : 4);
        // Type 3 has 2-byte samples and the other types in this table have 4. Without frames the
        // data ends where the file ends, and both sides are empty.
        EXPECT_EQ(bytes.mid(data), QByteArray(c.size - data, '\0'));
        const FitsContent fits = readFits(conv.dir->file(QStringLiteral("run1.fits")));
        EXPECT_EQ(fits.status, 0);
        // A stack without frames keeps its third axis, with length 0.
        EXPECT_EQ(fits.axes[2], c.frames);
    }
}

// One frame is 1500 x 1000 x 2 = 3000000 bytes, so the samples have to survive being moved in
// several pieces.
TEST(FitsWriter, FramesLargerThanOneChunk)
{
    std::vector<std::int64_t> values(2 * 1500 * 1000);
    // The factor is odd, so the sequence runs through all 65536 values before it repeats.
    // Neighbours always differ, and a shift by a few samples would be noticed.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i * 40503 % 65536);
    const Conversion conv =
        convert(SpeFixture().frames(2).xdim(1500).ydim(1000).dataType(3).values(values), "fits");
    ASSERT_EQ(conv.run.status, 0);
    const FitsContent fits = readFits(conv.dir->file(QStringLiteral("run1.fits")));
    ASSERT_EQ(fits.status, 0);
    ASSERT_EQ(fits.values.size(), values.size());
    // Mismatches are counted and checked once, because a check per sample could print three
    // million failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
        wrong += fits.values[i] != double(values[i]);
    EXPECT_EQ(wrong, 0u);
}

// Calls the encoder directly, so that the disk fills up in the middle of the writing and not in a
// check made beforehand.
TEST(FitsWriter, DiskFullPartWayIsReportedAndLeavesNothing)
{
    SmallDisk disk("64k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    ImageStack stack;
    // 200 x 100 x 3 samples of 2 bytes are 120000 bytes, nearly twice what the 64k disk can hold.
    stack.width = 200;
    stack.height = 100;
    stack.images = 3;
    stack.sample = traitsOf(ValueType::UInt16);
    // count is in samples, so 2 * count bytes are filled. The source never fails, which leaves the
    // output as the only origin of an error.
    stack.read = [](quint64, quint64, std::size_t count, unsigned char *out) {
        std::memset(out, 1, 2 * count);
        return Status();
    };
    FitsFile file;
    const Status made = fitsFile(stack, FitsCards(), QStringLiteral("full.fits"), &file);
    ASSERT_TRUE(made.ok()) << made.message();
    // The header is complete before a file is opened, and its size enters the total below.
    ASSERT_EQ(file.header.size(), kBlock);
    EXPECT_TRUE(file.tables.empty());
    // 120000 bytes round up to 42 blocks, which is 120960, with one block of header in front.
    EXPECT_EQ(fitsSize(stack, file), quint64(kBlock + 120960));

    const QString path = disk.file(QStringLiteral("full.fits"));
    OutputFile out;
    ASSERT_TRUE(out.open(path, FileId(), QString()).ok());
    const Status encoded = encodeFits(stack, file, out);
    EXPECT_EQ(encoded.errnum(), ENOSPC);
    EXPECT_EQ(encoded.message(), QStringLiteral("Cannot write %1: No space left on device").arg(path));
    // The listing that follows shows that discard has removed the partly written file.
    out.discard();
    EXPECT_EQ(listDir(disk.path()), QStringList());
}

}  // namespace

namespace {

// A FITS file opened by CFITSIO for the tests below, closed at the end.
class OpenFits {
public:
    // A failed open does not throw; it is left in status, which most tests assert before they go
    // on.
    explicit OpenFits(const QString &path)
    {
        fits_open_file(&file, QFile::encodeName(path).constData(), READONLY, &status);
    }
    ~OpenFits()
    {
        int closing = 0;
        // The handle is still null when the open failed, and then there is nothing to close.
        if (file)
            fits_close_file(file, &closing);
    }
    // The destructor closes the handle, so a copy would close it a second time.
    OpenFits(const OpenFits &) = delete;
    OpenFits &operator=(const OpenFits &) = delete;

    // The count includes the primary HDU, so 1 means that there is no extension.
    int hdus()
    {
        int n = 0;
        fits_get_num_hdus(file, &n, &status);
        return n;
    }
    // Makes the named table the current HDU for text, number and column until the next move. The 0
    // accepts any EXTVER. CFITSIO takes a non-const name but does not change it. The local status
    // lets a missing table return false without blocking later calls.
    bool moveTo(const char *extname)
    {
        int s = 0;
        fits_movnam_hdu(file, BINARY_TBL, const_cast<char *>(extname), 0, &s);
        return s == 0;
    }
    // Needed after moveTo before cards of the image are read again. HDUs are numbered from 1.
    void primary() { fits_movabs_hdu(file, 1, nullptr, &status); }
    // Reads from the current HDU. Unlike keyText, it gives nullopt for any error, not just for a
    // missing card.
    std::optional<QByteArray> text(const char *key)
    {
        char value[FLEN_VALUE] = {};
        int s = 0;
        fits_read_key(file, TSTRING, key, value, nullptr, &s);
        return s == 0 ? std::optional<QByteArray>(value) : std::nullopt;
    }
    std::optional<double> number(const char *key)
    {
        double value = 0;
        int s = 0;
        fits_read_key(file, TDOUBLE, key, &value, nullptr, &s);
        return s == 0 ? std::optional<double>(value) : std::nullopt;
    }
    // Column `name` of the current table, every element of every row.
    template <typename T>
    std::vector<T> column(const char *name, int type)
    {
        // T and type must name the same representation, such as double with TDOUBLE, because
        // CFITSIO fills the buffer through an untyped pointer. One status runs through all the
        // calls: if the column is missing, the later ones do nothing, rows and repeat stay 0, and
        // the single check at the end reports it.
        int c = 0;
        int s = 0;
        fits_get_colnum(file, CASEINSEN, const_cast<char *>(name), &c, &s);
        LONGLONG rows = 0;
        fits_get_num_rowsll(file, &rows, &s);
        int typecode = 0;
        LONGLONG repeat = 0;
        LONGLONG width = 0;
        fits_get_coltypell(file, c, &typecode, &repeat, &width, &s);
        // repeat is the number of elements per row. A wavelength table has one row with many, the
        // frames table many rows with one.
        std::vector<T> values(std::size_t(rows * repeat));
        if (!values.empty())
            fits_read_col(file, type, c, 1, 1, rows * repeat, nullptr, values.data(), nullptr, &s);
        EXPECT_EQ(s, 0) << name;
        return values;
    }

    fitsfile *file = nullptr;
    int status = 0;
};

// The axis that txt -w writes on its first row of `width` columns, each
// column's wavelength read back.
std::vector<double> textAxis(const SpeFixture &file, std::size_t width)
{
    // The text output serves as the reference for the FITS axis, so both writers must agree on the
    // wavelengths.
    const Conversion conv = convertWith(file, {"-w", "IN", "txt"});
    EXPECT_EQ(conv.run.status, 0) << conv.run.err;
    std::vector<double> axis;
    const QList<QByteArray> lines = conv.output("run1.txt").split('\n');
    // Later lines repeat the axis for further rows and frames, so reading stops after width
    // values.
    for (const QByteArray &line : lines) {
        if (!line.isEmpty() && axis.size() < width)
            axis.push_back(std::strtod(line.left(line.indexOf(' ')).constData(), nullptr));
    }
    return axis;
}

// One frame with a single row of 2-byte samples, hence 2 * width bytes. The sample values do not
// matter to the tests that use it.
SpeFixture spectrum(quint32 width, const QByteArray &children, const QByteArray &regionCalibrations = {})
{
    return SpeFixture().raw(QByteArray(2 * int(width), '\1'))
        .footer(spectrumFooter(1, {{width, 1, regionCalibrations}}, children));
}

// list holds comma-separated wavelengths. The mapping's id is w, the name a region can refer to in
// its calibrations.
QByteArray wavelengthList(const char *list)
{
    return QByteArray("<Calibrations><WavelengthMapping id=\"w\"><Wavelength>") + list
           + "</Wavelength></WavelengthMapping></Calibrations>";
}

// An evenly spaced axis fits into the cards alone. Any other goes into a table extension that the
// cards point to.
TEST(FitsWriter, CalibratedColumnsCarryTheirWavelengthsAsAWcs)
{
    struct Case {
        const char *name;
        SpeFixture file;
        std::size_t width;
        // Whether a start and a step describe the axis. This decides which of the two forms the
        // test expects.
        bool linear;
    };
    // 2 frames of 6 x 3 make the 36 values.
    const SpeFixture plain2x = SpeFixture().frames(2).xdim(6).ydim(3).dataType(3).values(valuesOf(0, 65535, 36));
    // A sensor of 8 columns, read in bins of 2 from column 2 on.
    const QByteArray binned =
        "<Calibrations><WavelengthMapping id=\"w\"><Wavelength>500,501,502,503,504,505,506,507</Wavelength>"
        "</WavelengthMapping><SensorInformation id=\"i\" width=\"8\" height=\"1\"/>"
        "<SensorMapping id=\"m\" x=\"2\" y=\"0\" width=\"6\" height=\"1\" xBinning=\"2\" yBinning=\"1\"/>"
        "</Calibrations>";
    // A constant axis and a single column count as not linear: the one would need a step of 0 and
    // the other has no step at all, so both get a table. The list 600, 600.5, 601.25, 602.125 has
    // steps of 0.5, 0.75 and 0.875.
    const Case cases[] = {
        {"2.x, a line", calibrated(plain2x, {399.75, 0.25}), 6, true},
        {"2.x, a cubic", calibrated(plain2x, {400, 0.25, -1e-4, 3e-7}), 6, false},
        {"3.0, a line", spectrum(4, wavelengthList("600,600.5,601,601.5")), 4, true},
        {"3.0, a list", spectrum(4, wavelengthList("600,600.5,601.25,602.125")), 4, false},
        // Two spectra glued at their overlap: the axis turns back.
        {"3.0, glued", spectrum(6, wavelengthList("600,601,602,601.5,602.5,603.5")), 6, false},
        {"3.0, constant", spectrum(3, wavelengthList("600,600,600")), 3, false},
        {"3.0, one column", spectrum(1, wavelengthList("632.8")), 1, false},
        {"3.0, binned", spectrum(3, binned, "w,i,m"), 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> expected = textAxis(c.file, c.width);
        ASSERT_EQ(expected.size(), c.width);
        // Keeps expected.front() below valid.
        ASSERT_FALSE(expected.empty());
        const Conversion conv = convert(c.file, "fits");
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.run.err, QByteArray());
        OpenFits f(conv.dir->file(QStringLiteral("run1.fits")));
        ASSERT_EQ(f.status, 0);
        EXPECT_EQ(f.text("CUNIT1"), QByteArray("nm"));
        // Both forms count from the first column, so column k has the offset k - 1.
        EXPECT_EQ(f.number("CRPIX1"), 1.0);
        if (c.linear) {
            EXPECT_EQ(f.text("CTYPE1"), QByteArray("WAVE"));
            // A missing card becomes 0 and fails the comparison below, where dereferencing an
            // empty optional would be undefined.
            const double start = f.number("CRVAL1").value_or(0);
            const double step = f.number("CDELT1").value_or(0);
            EXPECT_EQ(start, expected.front());
            // Column k + 1 lies at start + k * step: for the 3.0 line the fourth is 600 + 3 * 0.5
            // = 601.5. The small tolerance allows for rounding in the product.
            for (std::size_t k = 0; k < expected.size(); ++k)
                EXPECT_NEAR(start + double(k) * step, expected[k], 1e-9) << "column " << k + 1;
            EXPECT_EQ(f.hdus(), 1);
            EXPECT_EQ(f.text("PS1_0"), std::nullopt);
        } else {
            // In the -TAB form the cards only give an index into a table. With CRPIX1, CRVAL1 and
            // CDELT1 all 1, the index is the column number itself. PS1_0 names the extension,
            // PS1_1 its column, and PV1_3 the axis within the coordinate array.
            EXPECT_EQ(f.text("CTYPE1"), QByteArray("WAVE-TAB"));
            EXPECT_EQ(f.number("CRVAL1"), 1.0);
            EXPECT_EQ(f.number("CDELT1"), 1.0);
            EXPECT_EQ(f.text("PS1_0"), QByteArray("WCS-TAB"));
            EXPECT_EQ(f.text("PS1_1"), QByteArray("WAVELENGTH"));
            EXPECT_EQ(f.number("PV1_3"), 1.0);
            EXPECT_EQ(f.hdus(), 2);
            ASSERT_TRUE(f.moveTo("WCS-TAB"));
            // The whole axis is one array in one row, not a row per wavelength. TDIM1 gives its
            // shape, one coordinate by the number of columns, for example (1,6).
            EXPECT_EQ(f.number("NAXIS2"), 1.0);
            EXPECT_EQ(f.text("TDIM1"), "(1," + QByteArray::number(qulonglong(expected.size())) + ")");
            EXPECT_EQ(f.text("TUNIT1"), QByteArray("nm"));
            EXPECT_EQ(f.column<double>("WAVELENGTH", TDOUBLE), expected);
        }
        // The image is as it was: axis 1 the columns.
        f.primary();
        // Without the move back to the primary HDU this would read the table's NAXIS1, its row
        // width in bytes: 48 instead of 6 for six wavelengths.
        EXPECT_EQ(f.number("NAXIS1"), double(expected.size()));
    }
}

// The three inputs are a 2.x file without calibration, one with coefficients but false as the last
// argument of calibrated, and a 3.0 file whose footer has no wavelength mapping.
TEST(FitsWriter, NoCalibrationNoWcs)
{
    const SpeFixture cases[] = {
        SpeFixture().frames(1).xdim(4).ydim(1).dataType(3).values({1, 2, 3, 4}),
        calibrated(SpeFixture().frames(1).xdim(4).ydim(1).dataType(3).values({1, 2, 3, 4}), {400, 1}, false),
        spectrum(4, {}),
    };
    for (const SpeFixture &file : cases) {
        const Conversion conv = convert(file, "fits");
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const QByteArray bytes = conv.output("run1.fits");
        // The whole file is searched, not just the first block, so cards in an extension would be
        // found as well.
        EXPECT_FALSE(bytes.contains("CTYPE1")) << bytes.left(kBlock).constData();
        EXPECT_FALSE(bytes.contains("XTENSION"));
        // Header and one block for 8 bytes of samples; an extension would add at least one more.
        EXPECT_EQ(bytes.size(), 2 * kBlock);
    }
}

// The per-frame metadata of a LightField file: every field, little-endian.
QByteArray le64(qint64 v)
{
    // The overload is chosen by the argument's type, and a plain int would be ambiguous between
    // this and the double one. That is why the callers write qint64(...) around their integers.
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le64(double v)
{
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The order here is the order of the bytes after each frame, so lightFieldFrame must write its
// values in the same sequence. Seven fields of 8 bytes make the 56 that lightFieldFile passes on.
// A resolution of 1000000 means ticks of a microsecond.
const QByteArray kEveryField =
    R"(<FrameTrackingNumber type="Int64" bitDepth="64"/>
       <TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                  absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
       <TimeStamp event="ExposureEnded" type="Double" bitDepth="64" resolution="1000000"/>
       <Custom type="Int64" bitDepth="64"/>
       <GateTracking component="Delay" type="Double" bitDepth="64"/>
       <GateTracking component="Width" type="Int64" bitDepth="64"/>
       <ModulationTracking component="Phase" type="Double" bitDepth="64"/>)";

// Frame f (from 0): two values, then its metadata, or none.
QByteArray lightFieldFrame(int f, bool withMetadata = true)
{
    // Two 2-byte samples, each byte holding the frame's number.
    QByteArray bytes(4, char(f));
    if (withMetadata) {
        // Frame 0 starts at 500000 ticks, or 0.5 s, and ends at 750000, or 0.75 s. The -1 fills
        // the Custom field, which gets no column in the FITS table but must be stepped over for
        // the gate values to come out right.
        bytes += le64(qint64(100 + f)) + le64(qint64(500000) * (f + 1)) + le64(750000.0 + 1e6 * f) + le64(qint64(-1))
                 + le64(20.5 + f) + le64(qint64(5 * f)) + le64(90.25);
    }
    return bytes;
}

// With lastHasMetadata false the file stops right after the last frame's samples, and the time
// zone is taken out of the footer as well. Both effects are checked by the same test.
SpeFixture lightFieldFile(int frames, bool lastHasMetadata = true)
{
    QByteArray raw;
    for (int f = 0; f < frames; ++f)
        raw += lightFieldFrame(f, f + 1 < frames || lastHasMetadata);
    QByteArray entries = kEveryField;
    if (!lastHasMetadata)
        entries.replace("+02:00", "");
    return SpeFixture().raw(raw).footer(spectrumFooter(quint64(frames), {{2, 1, {}}}, {}, entries, 56));
}

// Checks the table's layout through its cards and then its contents column by column.
TEST(FitsWriter, FramesTableHoldsEachWrittenFramesMetadata)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> options;
        // The --frames option counts from 1, so its 2,4 are frames 1 and 3 here.
        std::vector<int> frames;  // from 0, in the file
    };
    const Case cases[] = {
        {"every frame", {}, {0, 1, 2, 3}},
        {"some frames", {"--frames=2,4"}, {1, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QByteArray> args = c.options;
        args.insert(args.end(), {"IN", "fits"});
        const Conversion conv = convertWith(lightFieldFile(4), args);
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.run.err, QByteArray());
        OpenFits f(conv.dir->file(QStringLiteral("run1.fits")));
        ASSERT_EQ(f.status, 0);
        EXPECT_EQ(f.hdus(), 2);
        ASSERT_TRUE(f.moveTo("FRAMES"));
        // Seven columns: the frame's number and the six known fields, without the Custom one.
        const char *const names[] = {"FRAME", "TRACKNUM", "EXPSTART", "EXPEND", "GATEDEL", "GATEWID", "MODPHASE"};
        // A null stands for a column that must have no TUNIT card.
        const char *const units[] = {nullptr, nullptr, "s", "s", "ns", "ns", "deg"};
        // K is a 64-bit integer and D a double. EXPSTART comes from an Int64 field but is D
        // because ticks are turned into seconds, while the gate width stays the integer it was.
        const char *const forms[] = {"K", "K", "D", "D", "D", "K", "D"};
        EXPECT_EQ(f.number("TFIELDS"), 7.0);
        for (int k = 0; k < 7; ++k) {
            const QByteArray n = QByteArray::number(k + 1);
            EXPECT_EQ(f.text(("TTYPE" + n).constData()), QByteArray(names[k]));
            EXPECT_EQ(f.text(("TFORM" + n).constData()), QByteArray(forms[k]));
            EXPECT_EQ(f.text(("TUNIT" + n).constData()),
                      units[k] ? std::optional<QByteArray>(units[k]) : std::nullopt);
        }
        std::vector<qint64> number, tracking, width;
        std::vector<double> started, ended, delay, phase;
        // FRAME is the number in the input, not the row: the selection 2,4 gives 2 and 4. Frame 3,
        // counted from 0, should show a start of 2.0 s and an end of 3.75 s.
        for (const int frame : c.frames) {
            number.push_back(frame + 1);
            tracking.push_back(100 + frame);
            started.push_back(0.5 * (frame + 1));
            ended.push_back(0.75 + frame);
            delay.push_back(20.5 + frame);
            width.push_back(5 * frame);
            phase.push_back(90.25);
        }
        // 10:15:00 at +02:00 is 08:15:00 in UTC, and all seven decimals of the second are kept.
        EXPECT_EQ(f.text("DATEREF"), QByteArray("2024-05-02T08:15:00.1234567"));
        EXPECT_EQ(f.text("TIMESYS"), QByteArray("UTC"));
        EXPECT_EQ(f.column<qint64>("FRAME", TLONGLONG), number);
        EXPECT_EQ(f.column<qint64>("TRACKNUM", TLONGLONG), tracking);
        EXPECT_EQ(f.column<double>("EXPSTART", TDOUBLE), started);
        EXPECT_EQ(f.column<double>("EXPEND", TDOUBLE), ended);
        EXPECT_EQ(f.column<double>("GATEDEL", TDOUBLE), delay);
        EXPECT_EQ(f.column<qint64>("GATEWID", TLONGLONG), width);
        EXPECT_EQ(f.column<double>("MODPHASE", TDOUBLE), phase);
    }
}

TEST(FitsWriter, FrameWithoutItsMetadataHasNullsInItsRow)
{
    // The footer cuts the last frame's metadata off.
    const Conversion conv = convert(lightFieldFile(2, false), "fits");
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    OpenFits f(conv.dir->file(QStringLiteral("run1.fits")));
    ASSERT_TRUE(f.moveTo("FRAMES"));
    // Integer columns have no NaN, so TNULL names the stored value that means missing. The
    // smallest 64-bit integer is a power of two and therefore exact as a double.
    EXPECT_EQ(f.number("TNULL2"), double(std::numeric_limits<qint64>::min()));
    // A tick 0 without a zone is no UTC moment.
    EXPECT_EQ(f.text("DATEREF"), std::nullopt);
    EXPECT_EQ(f.column<qint64>("FRAME", TLONGLONG), (std::vector<qint64>{1, 2}));
    const std::vector<qint64> tracking = f.column<qint64>("TRACKNUM", TLONGLONG);
    ASSERT_EQ(tracking.size(), 2u);
    // Only the first value is compared; the second is the null, which is checked through its flag
    // further down.
    EXPECT_EQ(tracking[0], 100);
    const std::vector<double> started = f.column<double>("EXPSTART", TDOUBLE);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0], 0.5);
    // In a floating-point column the missing value is NaN itself.
    EXPECT_TRUE(std::isnan(started[1]));
    // CFITSIO reads the null as its own null value, which is 0 here.
    int anyNull = 0;
    int s = 0;
    int column = 0;
    // Calls CFITSIO directly because column returns values only, without telling which of them are
    // null. The file is still at the FRAMES table from moveTo.
    fits_get_colnum(f.file, CASEINSEN, const_cast<char *>("TRACKNUM"), &column, &s);
    char nulls[2] = {};
    LONGLONG values[2] = {};
    // Sets one flag per element: 0 for the tracking number of the first frame, 1 for the missing
    // one of the second.
    fits_read_colnull(f.file, TLONGLONG, column, 1, 1, 2, values, nulls, &anyNull, &s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(nulls[0], 0);
    EXPECT_EQ(nulls[1], 1);
}

TEST(FitsWriter, AcquisitionCardsFromAFooter)
{
    // The moment lies 15 minutes after midnight at +02:00, so its UTC date is the day before. The
    // blanks around the set point must not keep it from being read as a number.
    const QByteArray children =
        R"(<DataHistories><DataHistory><Origin software="LightField" created="2024-05-02T00:15:00.1234567+02:00">
             <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
               <Camera model="PIXIS: 100BR">
                 <Sensor><Temperature><SetPoint> -70.5 </SetPoint></Temperature></Sensor>
                 <ShutterTiming><ExposureTime>250.5</ExposureTime></ShutterTiming>
               </Camera>
             </Cameras></Devices></Experiment>
           </Origin></DataHistory></DataHistories>)";
    const Conversion conv = convert(spectrum(2, children), "fits");
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    const QByteArray header = conv.output("run1.fits").left(kBlock);
    // 00:15 at +02:00 is 22:15 UTC on 1 May. The exposure of 250.5 is in milliseconds and becomes
    // 0.2505 s.
    const QByteArray cards[] = {
        "DATE-OBS= '2024-05-01T22:15:00.1234567' / UTC date and time of the acquisition  ",
        "EXPTIME =               0.2505 / [s] exposure time                              ",
        "CCD-TEMP=                -70.5 / [C] detector temperature set point             ",
    };
    for (const QByteArray &card : cards) {
        // A wrongly typed expectation should fail here, not in the search.
        ASSERT_EQ(card.size(), 80);
        const qsizetype at = header.indexOf(card);
        EXPECT_GE(at, 0) << card.constData();
        EXPECT_EQ(at % 80, 0);
    }
    // Without a zone the moment is local: the date alone.
    QByteArray local = children;
    // The same moment now keeps the local date, 2 May, and loses its time.
    local.replace("+02:00", "");
    const Conversion noZone = convert(spectrum(2, local), "fits");
    EXPECT_TRUE(noZone.output("run1.fits").left(kBlock).contains(
        "DATE-OBS= '2024-05-02'         / date of the acquisition                        "));
}

// Each extension adds a header and its own padded data, and the size announced before writing must
// include them.
TEST(FitsWriter, SizeCountsEveryTable)
{
    // 2000 columns of a cubic: a table of 16000 bytes after 4000 of values;
    // and four frames' metadata.
    const SpeFixture wide = calibrated(SpeFixture().frames(1).xdim(2000).ydim(1).dataType(3)
                                           .values(std::vector<std::int64_t>(2000, 1)),
                                       {400, 0.1, 1e-6, 1e-9});
    const struct {
        const char *name;
        SpeFixture file;
        qsizetype size;
    } cases[] = {
        {"wavelength table", wide, kBlock + 2 * kBlock + kBlock + 6 * kBlock},
        {"frames table", lightFieldFile(4), kBlock + kBlock + kBlock + kBlock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "fits");
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.output("run1.fits").size(), c.size);
    }
    // The room check asks for all of it: 28800 bytes, of which the image's
    // two blocks fit.
    SmallDisk disk("64k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // 40 KiB of the 64 are taken, and the input file goes onto the same disk. What is left is
    // below 28800 bytes but above the 8640 of the header and image, so the run is refused only if
    // the table is counted too.
    writeFile(disk.file(QStringLiteral("filler")), QByteArray(40 << 10, 'x'));
    const QString input = wide.writeTo(disk.file(QStringLiteral("wide.spe")));
    const RunResult r = runRavelcam({input.toLocal8Bit(), "fits"});
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(r.err.startsWith("Cannot write " + disk.file(QStringLiteral("wide.fits")).toLocal8Bit()
                                 + ": it needs at least 28800 bytes, but only "))
        << r.err;
    // The refusal leaves no output file behind, not even an empty one.
    EXPECT_FALSE(exists(disk.file(QStringLiteral("wide.fits"))));
}

}  // namespace
