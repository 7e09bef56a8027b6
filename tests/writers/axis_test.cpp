// The wavelength and Raman-shift axis as the first value of the txt, csv
// and asc lines: from a 2.x header's polynomial and from a 3.0 footer's
// list, worked out by hand, and every refusal.

#include <gtest/gtest.h>

#include <QDir>
#include <QtEndian>

#include <vector>

#include "support/fixture.h"

namespace {

// Columns 1, 2, 3 saw 500.75, 502 and 503.75 nm: 500 + 0.5 i + 0.25 i^2.
SpeFixture orderTwo()
{
    // Values run frame by frame: 1, 2, 3 belong to frame 1 and 4, 5, 6 to frame 2, so the txt line
    // of column 1 ends in 1 and 4. The coefficients are listed from the constant upwards.
    return calibrated(SpeFixture().frames(2).xdim(3).ydim(1).dataType(3).values({1, 2, 3, 4, 5, 6}),
                      {500, 0.5, 0.25});
}

// A 3.0 file of one frame of one uint16 row of these values, its footer
// holding these calibrations; the Frame block names the mapping "w".
SpeFixture footerSpectrum(const std::vector<std::int64_t> &values, const QByteArray &calibrations,
                          const QByteArray &regionCalibrations = {})
{
    // The region is as wide as there are values. regionCalibrations names the region's sensor
    // mapping by its id, such as "m"; left empty, the region refers to none.
    return SpeFixture().dataType(3).values(values).footer(spectrumFooter(
        1, {{quint32(values.size()), 1, regionCalibrations}},
        "<Calibrations>" + calibrations + "</Calibrations>", {}, 0, "w"));
}

// Sensor columns 0 to 9 saw 600, 601.5, 603, ... nm.
const QByteArray kSensorOfTen =
    "<WavelengthMapping id=\"w\"><Wavelength>600,601.5,603,604.5,606,607.5,609,610.5,612,613.5"
    "</Wavelength></WavelengthMapping><SensorInformation id=\"s\" width=\"10\" height=\"4\"/>";

// The complete expected text of each format, line ends included. A txt line is the axis value and
// then one value per frame, separated by spaces. A csv line puts a running index and a semicolon
// before the axis. An asc file holds the values of a single frame.
struct Outputs {
    QByteArray txt;
    QByteArray csv;
    std::vector<QByteArray> asc;  // one per frame
};

// Converts into all three text formats with these options and compares.
void expectOutputs(const SpeFixture &file, const std::vector<QByteArray> &options,
                   const Outputs &expected, const QByteArray &newline = "unix")
{
    const std::pair<QByteArray, const QByteArray *> tables[] = {{"txt", &expected.txt},
                                                                {"csv", &expected.csv}};
    for (const auto &[format, text] : tables) {
        SCOPED_TRACE(format.constData());
        std::vector<QByteArray> args = options;
        // The options go first, then the input, the format and the newline style, so a caller
        // passes only what differs between its cases.
        args.insert(args.end(), {"IN", format, newline});
        const Conversion conv = convertWith(file, args);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output(("run1." + format).constData()), *text);
    }
    std::vector<QByteArray> args = options;
    args.insert(args.end(), {"IN", "asc", newline});
    const Conversion conv = convertWith(file, args);
    EXPECT_EQ(conv.run.status, 0);
    for (std::size_t f = 0; f < expected.asc.size(); ++f) {
        // The fixed zeros fit frames 1 to 9 only; a case with ten frames or more would need the
        // number padded to four digits instead.
        const QByteArray name = "run1_000" + QByteArray::number(f + 1) + ".asc";
        EXPECT_EQ(conv.output(name.constData()), expected.asc[f]) << name;
    }
}

TEST(Axis, HeaderPolynomialInEveryTextFormat)
{
    SCOPED_TRACE("order 2");
    expectOutputs(orderTwo(), {"-w"},
                  {"500.75 1 4\n502 2 5\n503.75 3 6\n", "1;500.75,1,4\n2;502,2,5\n3;503.75,3,6\n",
                   {"500.75 1\n502 2\n503.75 3\n", "500.75 4\n502 5\n503.75 6\n"}});
    expectOutputs(orderTwo(), {"--wavelength"},
                  {"500.75 1 4\r\n502 2 5\r\n503.75 3 6\r\n",
                   "1;500.75,1,4\r\n2;502,2,5\r\n3;503.75,3,6\r\n",
                   {"500.75 1\r\n502 2\r\n503.75 3\r\n", "500.75 4\r\n502 5\r\n503.75 6\r\n"}},
                  "dos");

    // Columns 1 and 2 saw 401.125 and 403 nm: 400 + i + i^3 / 8. Each
    // row of the image starts again at column 1.
    SCOPED_TRACE("order 3, two rows");
    const SpeFixture image = calibrated(
        SpeFixture().frames(1).xdim(2).ydim(2).dataType(3).values({10, 20, 30, 40}), {400, 1, 0, 0.125});
    // The csv index runs on from 1 to 4 through both rows while the axis starts again at 401.125,
    // so the two must not be derived from the same counter.
    expectOutputs(image, {"-w"},
                  {"401.125 10\n403 20\n401.125 30\n403 40\n",
                   "1;401.125,10\n2;403,20\n3;401.125,30\n4;403,40\n",
                   {"401.125 10\n403 20\n401.125 30\n403 40\n"}});
}

TEST(Axis, FooterListsInEveryTextFormat)
{
    struct Case {
        const char *name;
        QByteArray calibrations;
        QByteArray regionCalibrations;
        // Its length also sets the width of the region: the loop below makes one pixel value for
        // each entry.
        std::vector<QByteArray> axis;  // nm of each column, as written
    };
    // A list as wide as the region is used as it stands. A sensor-wide one is cut by the region's
    // mapping, whose x counts from 0: x=2 starts at 603. With binning, a column gets the mean of
    // its sensor columns: (603 + 604.5) / 2 = 603.75, and (600 + 601.5 + 603) / 3 = 601.5. Of
    // WavelengthError pairs the first number is the wavelength.
    const Case cases[] = {
        {"a list as wide as the region",
         R"(<WavelengthMapping id="w"><Wavelength>600,600.5,601</Wavelength></WavelengthMapping>)", {},
         {"600", "600.5", "601"}},
        {"a sensor-wide list, the region from column 2",
         kSensorOfTen + R"(<SensorMapping id="m" x="2" y="0" width="3" height="1"/>)", "m",
         {"603", "604.5", "606"}},
        {"binning 2", kSensorOfTen + R"(<SensorMapping id="m" x="2" y="0" width="4" height="1" xBinning="2"/>)",
         "m", {"603.75", "606.75"}},
        {"binning 3", kSensorOfTen + R"(<SensorMapping id="m" x="0" y="0" width="9" height="1" xBinning="3"/>)",
         "m", {"601.5", "606", "610.5"}},
        {"WavelengthError pairs",
         R"(<WavelengthMapping id="w"><WavelengthError>700 0.1,700.5 0.2</WavelengthError></WavelengthMapping>)",
         {}, {"700", "700.5"}},
        {"a value that only 17 digits tell",
         R"(<WavelengthMapping id="w"><Wavelength>0.30000000000000004,512.1</Wavelength></WavelengthMapping>)",
         {}, {"0.30000000000000004", "512.1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> values;
        Outputs expected;
        expected.asc.resize(1);
        for (std::size_t i = 0; i < c.axis.size(); ++i) {
            // Pixel values start at 7 and the csv index at 1, so in these short rows a line that
            // had the two mixed up could not pass.
            const QByteArray v = QByteArray::number(quint64(7 + i));
            values.push_back(std::int64_t(7 + i));
            expected.txt += c.axis[i] + ' ' + v + '\n';
            expected.csv += QByteArray::number(quint64(i + 1)) + ';' + c.axis[i] + ',' + v + '\n';
            // With a single frame the asc text is the same as the txt text.
            expected.asc[0] += c.axis[i] + ' ' + v + '\n';
        }
        expectOutputs(footerSpectrum(values, c.calibrations, c.regionCalibrations), {"-w"}, expected);
    }
}

// The width alone decides the number of lines. With no frames there is no value to follow, and the
// comma that would lead to one is left out as well.
TEST(Axis, WithoutFramesACsvLineHoldsTheIndexAndTheAxis)
{
    const SpeFixture empty = calibrated(SpeFixture().frames(0).xdim(3).ydim(1).dataType(3), {500, 0.5, 0.25});
    const Conversion conv = convertWith(empty, {"-w", "IN", "csv"});
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.output("run1.csv"), "1;500.75\n2;502\n3;503.75\n");
}

// The shift is 1e7 / laser - 1e7 / wavelength. For a laser at 500 nm the three columns give 20000
// - 20000 = 0, 20000 - 16000 = 4000 and 20000 - 10000 = 10000. The 2.x and the 3.0 file hold the
// same wavelengths, so one set of expected outputs serves both.
TEST(Axis, RamanShiftFromEitherLaserLine)
{
    // Columns 1, 2, 3 saw 500, 625 and 1000 nm (625 - 250 i + 125 i^2):
    // 1e7 / 500 = 20000, 1e7 / 625 = 16000 and 1e7 / 1000 = 10000 cm^-1.
    const SpeFixture header = calibrated(
        SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({1, 2, 3}), {625, -250, 125});
    const SpeFixture footer = footerSpectrum(
        {1, 2, 3}, R"(<WavelengthMapping id="w" laserLine="500"><Wavelength>500,625,1000</Wavelength></WavelengthMapping>)");
    const Outputs at500 = {"0 1\n4000 2\n10000 3\n", "1;0,1\n2;4000,2\n3;10000,3\n",
                           {"0 1\n4000 2\n10000 3\n"}};
    {
        SCOPED_TRACE("--laser, 2.x");
        // This header gives no laser line of its own, so the option is the only source.
        expectOutputs(header, {"-r", "--laser=500"}, at500);
    }
    {
        SCOPED_TRACE("the footer's laserLine");
        expectOutputs(footer, {"--raman"}, at500);
    }
    // A 2.x header's laser_position, a float64 at 3311; 0 there is none.
    const auto laserAt = [&](double nm) {
        // The value is stored in little-endian order whatever the host's own is. Each call patches
        // a copy, so the shared header fixture stays without a laser line.
        QByteArray bytes(8, '\0');
        qToLittleEndian(nm, bytes.data());
        return SpeFixture(header).headerBytes(3311, bytes);
    };
    {
        SCOPED_TRACE("the 2.x header's laser_position");
        expectOutputs(laserAt(500), {"-r"}, at500);
    }
    {
        SCOPED_TRACE("--laser before the header's");
        // Had the header's 625 won, column 1 would read 16000 - 20000 = -4000 instead of 0.
        expectOutputs(laserAt(625), {"-r", "--laser=500"}, at500);
    }
    {
        SCOPED_TRACE("a header's laser_position of 0");
        const Conversion none = convertWith(laserAt(0), {"-r", "IN", "txt"});
        // A position of 0 must count as absent; taken as a wavelength, it would lead to a division
        // by zero.
        EXPECT_EQ(none.run.status, 253);
        EXPECT_EQ(none.run.err, QFile::encodeName(none.input)
                                    + " holds no laser line for the Raman shift; --laser=NM gives it\n");
    }
    {
        SCOPED_TRACE("--laser before the footer's");
        // Here the option, given as two arguments, overrides the footer's 500. Against 625 nm the
        // columns become 16000 - 20000 = -4000, 0 and 16000 - 10000 = 6000; a wavelength shorter
        // than the laser's gives a negative shift, which is written like any other.
        expectOutputs(footer, {"-r", "--laser", "625"},
                      {"-4000 1\n0 2\n6000 3\n", "1;-4000,1\n2;0,2\n3;6000,3\n", {"-4000 1\n0 2\n6000 3\n"}});
    }
}

// Wavelengths at or below 0 are acceptable as plain numbers but not as divisors, so the same file
// converts with -w and is refused with -r.
TEST(Axis, ZeroOrderIsWrittenAsTheFileHoldsItWithOneWarning)
{
    const SpeFixture file = footerSpectrum(
        {1, 2, 3}, R"(<WavelengthMapping id="w" laserLine="532"><Wavelength>-124.5,0,88.25</Wavelength></WavelengthMapping>)");
    const Conversion wavelength = convertWith(file, {"-w", "IN", "txt"});
    EXPECT_EQ(wavelength.run.status, 0) << wavelength.run.err;
    EXPECT_EQ(wavelength.output("run1.txt"), "-124.5 1\n0 2\n88.25 3\n");
    // Two columns are affected, -124.5 and 0, yet the error stream holds a single line that names
    // the lowest. The exit status stays 0, as a warning is no failure.
    EXPECT_EQ(wavelength.run.err, "Warning: " + QFile::encodeName(wavelength.input)
                                      + ": part of its wavelength axis lies at 0 nm or below, down to -124.5 nm; "
                                        "it is written as the file holds it\n");
    const Conversion raman = convertWith(file, {"-r", "IN", "txt"});
    EXPECT_EQ(raman.run.status, 253);
    // The first column that cannot be converted is the one named, counted from 1. The file has a
    // laser line, so the wavelength is the sole ground for the refusal.
    EXPECT_EQ(raman.run.err, "Cannot convert " + QFile::encodeName(raman.input)
                                 + ": the wavelength of column 1 is -124.5 nm, at or below 0, where no Raman shift "
                                   "is defined\n");
    // Only the input is there: the usable third column must not leave a partial table behind.
    EXPECT_EQ(raman.files(), QStringList{QStringLiteral("run1.spe")});
}

TEST(Axis, TwoRegionsEachByItsOwnMapping)
{
    const QByteArray calibrations = "<Calibrations>" + kSensorOfTen
                                    + R"(<SensorMapping id="a" x="0" y="0" width="2" height="1"/>
                                         <SensorMapping id="b" x="8" y="0" width="2" height="1"/>)"
                                    + "</Calibrations>";
    // The values are shared out region by region: 1 and 2 go to region "a", at sensor columns 0
    // and 1, and 3 and 4 to region "b", at columns 8 and 9, where the sensor list reads 612 and
    // 613.5.
    const SpeFixture file = SpeFixture().dataType(3).values({1, 2, 3, 4}).footer(
        spectrumFooter(1, {{2, 1, "a"}, {2, 1, "b"}}, calibrations, {}, 0, "w"));
    const Conversion conv = convertWith(file, {"-w", "IN", "txt"});
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.output("run1_roi1.txt"), "600 1\n601.5 2\n");
    EXPECT_EQ(conv.output("run1_roi2.txt"), "612 3\n613.5 4\n");

    // A region without an axis fails the whole file.
    const SpeFixture half = SpeFixture().dataType(3).values({1, 2, 3, 4}).footer(
        spectrumFooter(1, {{2, 1, "a"}, {2, 1, "c"}}, calibrations, {}, 0, "w"));
    // Region 2 refers to "c", an id that no mapping has. Region 1 could be written, but the
    // listing below shows that its file does not appear either, so every region's axis has to be
    // known before an output is committed.
    const Conversion failed = convertWith(half, {"-w", "IN", "csv"});
    EXPECT_EQ(failed.run.status, 253);
    EXPECT_EQ(failed.run.err, failed.input.toLocal8Bit()
                                  + " holds no wavelength calibration: the wavelength list is as wide as "
                                    "the sensor, but region 2 has no sensor mapping\n");
    EXPECT_EQ(failed.files(), sortedNames({"run1.spe"}));
}

TEST(Axis, RefusedConversionsWriteNothing)
{
    const QByteArray noMapping = "<SensorInformation id=\"s\" width=\"10\"/>";
    struct Case {
        const char *name;
        SpeFixture file;
        std::vector<QByteArray> args;
        // 253 marks an input that cannot give the axis asked for, 255 a command line that is
        // refused before the input is opened. The loop below picks its checks by this value.
        int status;
        QByteArray err;  // after the input's path, for status 253
    };
    // Some cases put the options after the input and must behave the same. Wrong or conflicting
    // options are followed by the usage text, but a format without room for an axis is not, and
    // its name is repeated as typed: PGM stays in capitals.
    const Case cases[] = {
        {"2.x calibration marked invalid",
         calibrated(SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({1, 2, 3}), {500, 0.5, 0.25}, false),
         {"-w", "IN", "txt"}, 253,
         " holds no wavelength calibration: the header's wavelength calibration is not marked valid\n"},
        {"2.x without any calibration", twoFramesOfThree(), {"IN", "asc", "-w"}, 253,
         " holds no wavelength calibration: the header's wavelength calibration is not marked valid\n"},
        {"3.0 without a wavelength mapping", footerSpectrum({1, 2, 3}, noMapping), {"-w", "IN", "csv"}, 253,
         " holds no wavelength calibration: the footer has no wavelength mapping for region 1\n"},
        {"3.0 list shorter than the region",
         footerSpectrum({1, 2, 3}, R"(<WavelengthMapping id="w"><Wavelength>1,2</Wavelength></WavelengthMapping>)"),
         {"-w", "IN", "txt"}, 253,
         " holds no wavelength calibration: the wavelength list holds 2 values, but region 1 is 3 wide\n"},
        {"3.0 list of a non-number",
         footerSpectrum({1, 2}, R"(<WavelengthMapping id="w"><Wavelength>1,two</Wavelength></WavelengthMapping>)"),
         {"-r", "--laser=500", "IN", "txt"}, 253,
         " holds no wavelength calibration: wavelength 2 is not a number: \"two\"\n"},
        {"Raman without a laser line", orderTwo(), {"-r", "IN", "txt"}, 253,
         " holds no laser line for the Raman shift; --laser=NM gives it\n"},
        {"Raman, the footer's mapping without laserLine",
         footerSpectrum({1, 2}, R"(<WavelengthMapping id="w"><Wavelength>600,601</Wavelength></WavelengthMapping>)"),
         {"-r", "IN", "csv"}, 253, " holds no laser line for the Raman shift; --laser=NM gives it\n"},
        {"pgm with --wavelength", orderTwo(), {"-w", "IN", "pgm"}, 255,
         "Option --wavelength cannot be used with pgm: its files have no place for an axis\n"},
        {"PGM with --raman", orderTwo(), {"IN", "PGM", "-r", "--laser=500"}, 255,
         "Option --raman cannot be used with PGM: its files have no place for an axis\n"},
        {"both axes", orderTwo(), {"-w", "-r", "IN", "txt"}, 255,
         "Options --wavelength and --raman exclude each other\n" + usageText()},
        {"a laser line that is no number", orderTwo(), {"-r", "--laser=green", "IN", "txt"}, 255,
         "Option --laser needs a wavelength in nm, not \"green\"\n" + usageText()},
        {"a laser line below 0", orderTwo(), {"-r", "--laser=-532", "IN", "txt"}, 255,
         "Option --laser needs a wavelength in nm, not \"-532\"\n" + usageText()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, c.args);
        EXPECT_EQ(conv.run.status, c.status);
        if (c.status == 253) {
            // The path is known only once the fixture has been written, so the table holds just
            // what comes after it.
            EXPECT_EQ(conv.run.err, conv.input.toLocal8Bit() + c.err);
            // The information block, and nothing after it.
            EXPECT_TRUE(conv.run.out.startsWith("-----------------------\n")) << conv.run.out;
        } else {
            EXPECT_EQ(conv.run.err, c.err);
            // Refused before the input is read.
            EXPECT_EQ(conv.run.out, QByteArray());
        }
        // Holds for both statuses: a refusal leaves the directory with the input alone, without an
        // empty or half-written output.
        EXPECT_EQ(conv.files(), sortedNames({"run1.spe"}));
    }
}

// A file that fails must not stop the batch, but it does decide the exit status: 253 although two
// of the three files were converted.
TEST(Axis, BatchGoesOnAfterAFileWithoutCalibration)
{
    TempDir base;
    QDir(base.path()).mkpath(QStringLiteral("tree/sub"));
    orderTwo().writeTo(base.file(QStringLiteral("tree/good.spe")));
    // The bad file shares its directory with a good one, so skipping the rest of a directory after
    // a failure would show as a missing also.csv.
    twoFramesOfThree().writeTo(base.file(QStringLiteral("tree/sub/bad.spe")));
    orderTwo().writeTo(base.file(QStringLiteral("tree/sub/also.spe")));
    const RunResult r = runRavelcam({"-w", "tree", "csv"}, base.path());
    EXPECT_EQ(r.status, 253);
    // The comparison is exact, so the good files may add nothing to the error stream.
    EXPECT_EQ(r.err, base.file(QStringLiteral("tree/sub/bad.spe")).toLocal8Bit()
                         + " holds no wavelength calibration: the header's wavelength calibration is "
                           "not marked valid\n");
    const QByteArray table = "1;500.75,1,4\n2;502,2,5\n3;503.75,3,6\n";
    EXPECT_EQ(readFile(base.file(QStringLiteral("tree/good.csv"))), table);
    EXPECT_EQ(readFile(base.file(QStringLiteral("tree/sub/also.csv"))), table);
    // The listing has no bad.csv and no temporary, and each table lies beside its own input.
    EXPECT_EQ(listDir(base.file(QStringLiteral("tree/sub"))), sortedNames({"also.csv", "also.spe", "bad.spe"}));
}

}  // namespace
