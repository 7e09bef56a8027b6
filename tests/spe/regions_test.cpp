#include <gtest/gtest.h>

#include <cmath>

#include <QDir>

#include <algorithm>
#include <limits>

#include "support/fixture.h"

// Files of the 3.0 layout, described by their XML footer: regions, frame
// strides with metadata, glued spectra, footers that cannot be used; and
// the 2.x types 5 and 6. Every case is converted into txt, csv, asc and pgm.

namespace {

// One region's values as the file holds them, frame after frame.
struct Region {
    quint32 width = 0;
    quint32 height = 0;
    // Indexed as frames[f][p]. Each inner vector must hold width * height values, because txtOf
    // and csvOf go by that product and do not check the length. 64 bits take negative values as
    // well as the whole uint32 range.
    std::vector<std::vector<std::int64_t>> frames;
};

// Frame f's values of a region: base + 10 * f + p.
Region ramp(quint32 width, quint32 height, int frames, std::int64_t base)
{
    // Values stay distinct across frames while width * height is at most 10, so a shifted frame
    // cannot pass unnoticed. For example, ramp(3, 2, 3, 100) gives 100 to 105, 110 to 115 and 120
    // to 125.
    Region r{width, height, {}};
    for (int f = 0; f < frames; ++f) {
        std::vector<std::int64_t> values;
        // base is a signed 64-bit value, so the sum is signed too, although p is unsigned: a base
        // of -7 gives -7, -6, -5 and so on.
        for (quint32 p = 0; p < width * height; ++p)
            values.push_back(base + 10 * f + p);
        r.frames.push_back(values);
    }
    return r;
}

// The values of a file of these regions, in file order: each frame's
// regions one after the other.
std::vector<std::int64_t> fileOrder(const std::vector<Region> &regions)
{
    std::vector<std::int64_t> all;
    // The first region sets the number of frames, so the list must not be empty and no other
    // region may have fewer. With ramp(4, 2, 3, 0) and ramp(3, 1, 3, 500) the file starts 0 to 7,
    // 500 to 502, then 10 to 17, 510 to 512.
    for (std::size_t f = 0; f < regions[0].frames.size(); ++f) {
        for (const Region &r : regions)
            all.insert(all.end(), r.frames[f].begin(), r.frames[f].end());
    }
    return all;
}

quint64 valuesPerFrame(const std::vector<Region> &regions)
{
    quint64 n = 0;
    // The cast stands before the product, which is therefore computed in 64 bits. Regions of 4 x 2
    // and 3 x 1 give 11, the number of values after which lightField places the metadata.
    for (const Region &r : regions)
        n += quint64(r.width) * r.height;
    return n;
}

// What each writer must make of a region of integers, with LF line ends.
QByteArray txtOf(const Region &r)
{
    QByteArray text;
    // Positions run down and frames run across, the reverse of the file's order: frames {7, 8, 9}
    // and {17, 18, 19} give the lines "7 17", "8 18" and "9 19". The line end comes with the last
    // frame, so a region without frames gives no text at all.
    for (std::size_t p = 0; p < std::size_t(r.width) * r.height; ++p) {
        for (std::size_t f = 0; f < r.frames.size(); ++f)
            text += QByteArray::number(r.frames[f][p]) + (f + 1 == r.frames.size() ? "\n" : " ");
    }
    return text;
}

QByteArray csvOf(const Region &r)
{
    QByteArray text;
    // Each line opens with its position, counted from 1: the frames {7, 8, 9} and {17, 18, 19}
    // start with "1;7,17". The line end is added outside the frame loop, so unlike in txtOf it
    // does not depend on there being a frame.
    for (std::size_t p = 0; p < std::size_t(r.width) * r.height; ++p) {
        text += QByteArray::number(qulonglong(p + 1)) + ';';
        for (std::size_t f = 0; f < r.frames.size(); ++f)
            text += QByteArray::number(r.frames[f][p]) + (f + 1 == r.frames.size() ? "" : ",");
        text += '\n';
    }
    return text;
}

QByteArray ascOf(const Region &r, std::size_t frame)
{
    QByteArray text;
    for (const std::int64_t v : r.frames[frame])
        text += QByteArray::number(v) + '\n';
    return text;
}

// A raster line ends at the first blank once it holds 65 characters.
QByteArray pgmOf(const Region &r)
{
    // Starting at 0 keeps the announced maximum from going negative when a region holds negative
    // values only.
    std::int64_t maximum = 0;
    QByteArray raster;
    int line = 0;
    // The character count runs on from frame to frame, so a line break never marks the end of an
    // image row or of a frame.
    for (const auto &frame : r.frames) {
        for (const std::int64_t v : frame) {
            maximum = std::max(maximum, v);
            const QByteArray digits = QByteArray::number(v);
            raster += digits;
            line += int(digits.size());
            // The line end takes the place of the blank. Five-digit values use 6 characters each
            // with their blank: ten of them make 60, the eleventh brings the line to 65 and closes
            // it. If the last value does not close a line, the raster ends with a blank.
            if (line >= 65) {
                raster += '\n';
                line = 0;
            } else {
                raster += ' ';
                ++line;
            }
        }
    }
    // The frames are stacked into one image, so its height is frames times height: ramp(3, 2, 3,
    // 100) gives "3 6" and the maximum 125.
    return "P2\n" + QByteArray::number(r.width) + ' '
           + QByteArray::number(qulonglong(r.frames.size()) * r.height) + '\n'
           + QByteArray::number(maximum) + '\n' + raster;
}

// Converts the file into every format and checks each output of each
// region, the information blocks, and that nothing else was written.
void expectEveryFormat(const SpeFixture &file, const std::vector<Region> &regions, int dataType,
                       const QByteArray &err = {})
{
    // Only a file of several regions gets "(region k of n)" in its information block and _roiK in
    // its output names; a single region keeps the plain names.
    const bool several = regions.size() > 1;
    for (const QByteArray format : {"txt", "csv", "asc", "pgm"}) {
        SCOPED_TRACE(format.constData());
        const Conversion c = convert(file, format);
        EXPECT_EQ(c.run.status, 0);
        // These three gather over the regions and are compared after the loop, because one run of
        // the program reports on the whole file. The expected listing starts with the input, which
        // lies in the same directory as the outputs.
        QByteArray info;
        QByteArray warnings;
        QStringList expected{QStringLiteral("run1.spe")};
        for (std::size_t k = 0; k < regions.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "region " << k + 1);
            const Region &r = regions[k];
            const QString input =
                several ? QStringLiteral("%1 (region %2 of %3)").arg(c.input).arg(k + 1).arg(regions.size())
                        : c.input;
            info += infoBlock(input, int(r.width), int(r.height), quint64(r.width) * r.height,
                              r.frames.size(), dataType);
            const QString stem = several ? QStringLiteral("run1_roi%1").arg(k + 1) : QStringLiteral("run1");
            // Reading an output also puts its name on the expected list, so the listing compared
            // at the end consists of the input and exactly the outputs whose content was checked.
            const auto output = [&](const QString &suffix) {
                expected << stem + suffix;
                return readFile(c.dir->file(stem + suffix));
            };
            if (format == "txt")
                EXPECT_EQ(output(QStringLiteral(".txt")), txtOf(r));
            else if (format == "csv")
                EXPECT_EQ(output(QStringLiteral(".csv")), csvOf(r));
            else if (format == "pgm") {
                EXPECT_EQ(output(QStringLiteral(".pgm")), pgmOf(r));
                // The limits start at opposite ends, so a region without values leaves least above
                // largest and expects no warning. Unlike the maximum in pgmOf, this range is not
                // held at 0 from below.
                std::int64_t least = std::numeric_limits<std::int64_t>::max();
                std::int64_t largest = std::numeric_limits<std::int64_t>::min();
                for (const auto &frame : r.frames) {
                    for (const std::int64_t v : frame) {
                        least = std::min(least, v);
                        largest = std::max(largest, v);
                    }
                }
                if (least <= largest)
                    warnings += graymapWarning(c.dir->file(stem + QLatin1String(".pgm")), least, largest);
            }
            else if (quint64(r.width) * r.height > 0) {
                // asc gives one file per frame, numbered from 1 with four digits: the first frame
                // of the second of several regions goes to run1_roi2_0001.asc. A region without
                // values expects no asc file.
                for (std::size_t f = 0; f < r.frames.size(); ++f) {
                    EXPECT_EQ(output(QStringLiteral("_%1.asc").arg(f + 1, 4, 10, QLatin1Char('0'))),
                              ascOf(r, f));
                }
            }
        }
        EXPECT_EQ(c.run.out, info);
        // The order counts: what the caller expects in err must stand before the graymap warnings,
        // which follow in the order of the regions.
        EXPECT_EQ(c.run.err, err + warnings);
        expected.sort();
        EXPECT_EQ(c.files(), expected);
    }
}

// A file as LightField writes it: the 2.x fields filled as it fills them,
// the values, metaBytes of metadata after every frame, the footer.
SpeFixture lightField(const std::vector<Region> &regions, quint16 dataType, quint64 metaBytes = 0)
{
    SpeFixture file;
    file.frameCount32(qint32(regions[0].frames.size())).dataType(dataType);
    // With several regions the header's dimensions are left unset, and only the footer tells the
    // shapes. With one region both agree, until a test overrides the header fields on the returned
    // fixture.
    if (regions.size() == 1)
        file.xdim(quint16(regions[0].width)).ydim(quint16(regions[0].height));
    std::vector<FooterRegionShape> shapes;
    for (const Region &r : regions)
        shapes.push_back({r.width, r.height});
    // The data and the footer are built from the same frame count, shapes and metaBytes. If one
    // were changed alone, the footer would describe other data than the file holds.
    return file.values(fileOrder(regions))
        .metadata(valuesPerFrame(regions), metaBytes)
        .footer(footerXml(regions[0].frames.size(), dataType, shapes, metaBytes));
}

TEST(Footer, OneRegionWithMetadataSkipsIt)
{
    // 24 bytes after each frame: read as pixels, they would show up as 1,
    // 0 and 42405 (0xa5a5), and shift every later frame.
    const std::vector<Region> regions = {ramp(3, 2, 3, 100)};
    // Six values of two bytes make frames of 12 bytes, so with the metadata each frame starts 36
    // bytes after the one before.
    expectEveryFormat(lightField(regions, kTypeUInt16, 24), regions, kTypeUInt16);
}

TEST(Footer, UnsignedAndFloatPixelFormats)
{
    // Below a million, as asc writes six significant digits.
    const std::vector<Region> regions = {ramp(2, 2, 2, 900000)};
    // The largest value is 900013, still six digits. From a million on asc would shorten the
    // number, while ascOf prints integers whole.
    expectEveryFormat(lightField(regions, kTypeUInt32, 8), regions, kTypeUInt32);

    // Integers below a million print alike as floats in every format.
    const std::vector<Region> small = {ramp(2, 2, 2, -7)};
    std::vector<float> floats;
    for (const std::int64_t v : fileOrder(small))
        floats.push_back(float(v));
    SpeFixture file = lightField(small, kTypeFloat32, 16);
    // The fixture gets the same numbers again as floats, in file order, while the comparison keeps
    // the integer regions: a float -7 has to come out as "-7", without a decimal point.
    expectEveryFormat(file.floats(floats), small, kTypeFloat32);
}

TEST(Footer, TwoRegionsOfDifferentSizes)
{
    // A frame holds 8 values of the first region and 3 of the second, 22 bytes, so frames start 22
    // or 38 bytes apart. The first region ends at 27 and the second starts at 500, which makes a
    // value in the wrong region easy to spot.
    const std::vector<Region> regions = {ramp(4, 2, 3, 0), ramp(3, 1, 3, 500)};
    for (const quint64 meta : {quint64(0), quint64(16)}) {
        SCOPED_TRACE(testing::Message() << meta << " bytes of metadata");
        expectEveryFormat(lightField(regions, kTypeUInt16, meta), regions, kTypeUInt16);
    }
}

// The data unit of a FITS file of uint16 values: after the header's
// blocks, up to the card END, big-endian, offset by BZERO 32768.
std::vector<std::int64_t> fitsValues(const QByteArray &fits, std::size_t count)
{
    qsizetype at = 0;
    while (at < fits.size() && !fits.mid(at, 80).startsWith("END "))
        at += 80;
    at = (at / 2880 + 1) * 2880;
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count && at + 2 <= fits.size(); ++i, at += 2)
        values.push_back(((quint8(fits[at]) << 8) | quint8(fits[at + 1])) ^ 0x8000);
    return values;
}

TEST(Footer, ManyTinyFramesChosenByFramesAndRegion)
{
    // Frames of a few values, read many at a time: each must give its own
    // values, none from the other region or the 16 bytes of metadata
    // between them, in the order of the frames chosen.
    constexpr int kFrames = 3000;
    const std::vector<Region> regions = {ramp(3, 1, kFrames, 0), ramp(2, 1, kFrames, 7)};
    const SpeFixture file = lightField(regions, kTypeUInt16, 16);
    std::vector<int> chosen;
    for (int f = 1; f < kFrames; ++f) {
        if (f < 1500 || f == 1999 || f >= 2989)
            chosen.push_back(f);
    }
    Region expected{2, 1, {}};
    for (const int f : chosen)
        expected.frames.push_back(regions[1].frames[std::size_t(f)]);
    std::vector<std::int64_t> fitsOrder;
    for (const auto &frame : expected.frames)
        fitsOrder.insert(fitsOrder.end(), frame.begin(), frame.end());

    const Conversion pgm = convertWith(file, {"IN", "pgm", "--frames=2-1500,2000,2990-", "--region=2"});
    ASSERT_EQ(pgm.run.status, 0) << pgm.run.err;
    EXPECT_EQ(pgm.output("run1_roi2.pgm"), pgmOf(expected));
    const Conversion fits = convertWith(file, {"IN", "fits", "--frames=2-1500,2000,2990-", "--region=2"});
    ASSERT_EQ(fits.run.status, 0) << fits.run.err;
    EXPECT_EQ(fitsValues(fits.output("run1_roi2.fits"), fitsOrder.size()), fitsOrder);
}

TEST(Footer, ThreeRegionsOneOfOneValue)
{
    // Nine values, 18 bytes, and 8 bytes of metadata make a stride of 26. The middle region has a
    // single position, so its whole txt output is the line "70 80".
    const std::vector<Region> regions = {ramp(2, 1, 2, 1), ramp(1, 1, 2, 70), ramp(2, 3, 2, 900)};
    expectEveryFormat(lightField(regions, kTypeUInt16, 8), regions, kTypeUInt16);
}

TEST(Footer, GluedRegionWiderThanTheHeaderSays)
{
    // LightField keeps the sensor's width in xdim: the footer's holds.
    const std::vector<Region> regions = {ramp(10, 1, 2, 1)};
    // xdim is set after lightField, which had put 10 there. A reader that went by the header would
    // show x: 4 and miss positions 5 to 10.
    const SpeFixture file = lightField(regions, kTypeUInt16).xdim(4);
    expectEveryFormat(file, regions, kTypeUInt16);
}

TEST(Footer, FooterHoldsWhenTheHeaderDisagrees)
{
    const std::vector<Region> regions = {ramp(3, 1, 4, 1)};
    // The header now claims 9 frames of no size, the footer 4 frames of 3 values. No err is passed
    // on, so the disagreement must not cause a warning either.
    const SpeFixture file = lightField(regions, kTypeUInt16).frameCount32(9).xdim(0).ydim(0);
    expectEveryFormat(file, regions, kTypeUInt16);
}

// A 2.x-shaped file, 2 frames of 3 uint16 values, with a footer that
// cannot be used: it is read by its header, after one warning.
TEST(Footer, UnusableFootersFallBackToTheHeader)
{
    const std::vector<Region> byHeader = {ramp(3, 1, 2, 7)};
    const QByteArray good = footerXml(2, kTypeUInt16, {{3, 1}});
    const auto with = [&](const QByteArray &xml) {
        return SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).values(fileOrder(byHeader)).footer(xml);
    };
    QByteArray wrongRegionSize = good;
    wrongRegionSize.replace("size=\"6\" stride=\"6\"/>", "size=\"8\" stride=\"8\"/>");
    QByteArray strideBelowSize = good;
    strideBelowSize.replace("size=\"6\" stride=\"6\">", "size=\"6\" stride=\"4\">");
    QByteArray tooManyFrames = good;
    tooManyFrames.replace("count=\"2\" pixelFormat", "count=\"3\" pixelFormat");
    QByteArray tooLargeFrames = footerXml(2, kTypeUInt16, {{4, 1}});
    QByteArray unknownFormat = good;
    unknownFormat.replace("MonochromeUnsigned16", "MonochromeSigned12");
    // An element no camera writes, which the parser need not even use.
    QByteArray manyAttributes = "<Unused";
    for (int i = 0; i < 80000; ++i)
        manyAttributes += " a" + QByteArray::number(i) + "=\"\"";
    manyAttributes = QByteArray(good).replace("  <DataFormat>", manyAttributes + "/>\n  <DataFormat>");
    struct Case {
        const char *name;
        SpeFixture file;
        const char *reason;  // after "its XML footer cannot be used: ", when this layout tells it
        const char *exactReason;  // the whole reason, when it is not the XML's
    };
    const Case cases[] = {
        {"truncated XML", with(good.left(good.size() / 2)), "", nullptr},
        {"not XML at all", with("this is no XML"), "", nullptr},
        {"region size is not width * height * 2", with(wrongRegionSize), "", nullptr},
        {"frame stride below its size", with(strideBelowSize), "", nullptr},
        {"unknown pixel format", with(unknownFormat), "", nullptr},
        {"an element of 80000 attributes", with(manyAttributes),
         "an element of the footer has more than 256 attributes, which no camera writes", nullptr},
        {"frame count runs past the footer", with(tooManyFrames),
         "its 3 frames of 6 bytes run past the footer offset 4112", nullptr},
        {"frame size runs past the footer", with(tooLargeFrames),
         "its 2 frames of 8 bytes run past the footer offset 4112", nullptr},
        {"offset past the end", with(good).footerOffset(1u << 30), nullptr,
         "its footer offset 1073741824 lies outside the data (the file has "},
        {"offset inside the header", with(good).footerOffset(100), nullptr,
         "its footer offset 100 lies outside the data (the file has "},
        {"version 3 without an offset", with({}).version(3.0f), nullptr,
         "its version is 3 or later, but it holds no footer offset"},
        // Neither below 3 nor 3 or later: its footer is never read.
        {"a version that is no number", with(good).version(std::nanf("")), nullptr,
         "its version is not a number; it is read by"},
        {"a version that is no number, without an offset", with({}).version(-std::nanf("")), nullptr,
         "its version is not a number; it is read by"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString input = c.file.writeTo(dir.file(QStringLiteral("f.spe")));
        for (const QByteArray format : {"txt", "csv", "asc", "pgm"}) {
            SCOPED_TRACE(format.constData());
            const RunResult r = runRavelcam({input.toLocal8Bit(), format});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, infoBlock(input, 3, 1, 3, 2, kTypeUInt16));
            const QByteArray prefix = "Warning: " + input.toLocal8Bit() + ": ";
            const QByteArray suffix = "; it is read by its 2.x header instead\n";
            EXPECT_EQ(r.err.count('\n'), 1) << r.err;
            EXPECT_TRUE(r.err.endsWith(suffix)) << r.err;
            if (c.exactReason) {
                EXPECT_TRUE(r.err.startsWith(prefix + c.exactReason)) << r.err;
            } else {
                EXPECT_TRUE(r.err.startsWith(prefix + "its XML footer cannot be used: " + c.reason))
                    << r.err;
            }
        }
        const Region &r = byHeader[0];
        EXPECT_EQ(convert(c.file, "txt").output("run1.txt"), txtOf(r));
        EXPECT_EQ(convert(c.file, "csv").output("run1.csv"), csvOf(r));
        EXPECT_EQ(convert(c.file, "pgm").output("run1.pgm"), pgmOf(r));
        const Conversion asc = convert(c.file, "asc");
        EXPECT_EQ(asc.output("run1_0001.asc"), ascOf(r, 0));
        EXPECT_EQ(asc.output("run1_0002.asc"), ascOf(r, 1));
    }
}

TEST(Footer, VersionBelowThreeIgnoresTheOffset)
{
    // A 2.x file whose offset field holds leftovers: read by its header,
    // silently.
    const std::vector<Region> regions = {ramp(3, 1, 2, 7)};
    // The offset 4100 points at the first pixel value. No err is passed on below, so a warning
    // about a footer would fail the test.
    const SpeFixture file = SpeFixture()
                                .frames(2).xdim(3).ydim(1).dataType(kTypeUInt16)
                                .values(fileOrder(regions))
                                .version(2.5f)
                                .footerOffset(4100);
    expectEveryFormat(file, regions, kTypeUInt16);
}

TEST(Footer, RegionsFailTogether)
{
    // The second region's output cannot be created: the first's is not
    // left behind either, in any format.
    const std::vector<Region> regions = {ramp(2, 1, 2, 0), ramp(1, 1, 2, 50)};
    const SpeFixture file = lightField(regions, kTypeUInt16);
    // The two arrays go together by index. For asc the second frame's file is blocked, so the
    // second region may already have written its first frame, which has to disappear as well.
    const char *const blocked[] = {"run1_roi2.txt", "run1_roi2.csv", "run1_roi2_0002.asc", "run1_roi2.pgm"};
    const char *const formats[] = {"txt", "csv", "asc", "pgm"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(formats[i]);
        TempDir dir;
        const QString input = file.writeTo(dir.file(QStringLiteral("run1.spe")));
        // A directory of that name makes it impossible to create the output file.
        QDir(dir.path()).mkdir(QLatin1String(blocked[i]));
        const RunResult r = runRavelcam({input.toLocal8Bit(), formats[i]});
        EXPECT_EQ(r.status, 253);
        EXPECT_TRUE(r.err.contains(QByteArray(blocked[i]))) << r.err;
        // Only the input and the blocking directory may remain. "run1.spe" comes first because '.'
        // sorts before '_'.
        EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("run1.spe"), QLatin1String(blocked[i])}));
    }
}

TEST(DataTypes, Float64IsExactInTablesAndSixDigitsInAsc)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first four values are frame 0 and the rest frame 1, so in the tables 0.1 shares a line
    // with 3, and 1e300 with -inf.
    const std::vector<double> values = {0.1, -2.5, 1e300, 123456789.125, 3.0, nan, -inf, 5e-324};
    const SpeFixture file = SpeFixture().frames(2).xdim(2).ydim(2).doubles(values);
    const Conversion txt = convert(file, "txt");
    EXPECT_EQ(txt.run.err, QByteArray());
    EXPECT_EQ(txt.run.out, infoBlock(txt.input, 2, 2, 4, 2, kTypeFloat64));
    // The tables use the fewest digits that read back as the same double, so the smallest positive
    // one is "5e-324"; asc below shows it with six digits as 4.94066e-324.
    EXPECT_EQ(txt.output("run1.txt"), "0.1 3\n-2.5 nan\n1e+300 -inf\n123456789.125 5e-324\n");
    EXPECT_EQ(convert(file, "csv").output("run1.csv"),
              "1;0.1,3\n2;-2.5,nan\n3;1e+300,-inf\n4;123456789.125,5e-324\n");
    const Conversion asc = convert(file, "asc");
    EXPECT_EQ(asc.output("run1_0001.asc"), "0.1\n-2.5\n1e+300\n1.23457e+08\n");
    EXPECT_EQ(asc.output("run1_0002.asc"), "3\nnan\n-inf\n4.94066e-324\n");
    // Gray levels: rounded half away from zero, held to int32, NaN as 0.
    EXPECT_EQ(convert(file, "pgm").output("run1.pgm"),
              "P2\n2 4\n2147483647\n0 -3 2147483647 123456789 3 0 -2147483648 0 ");
}

TEST(DataTypes, Uint8)
{
    // 127 and 128 lie on both sides of a signed byte's limit: read as signed, 128 would come out
    // as -128 and 255 as -1.
    const std::vector<Region> regions = {Region{3, 1, {{0, 1, 127}, {128, 254, 255}}}};
    const SpeFixture file =
        SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt8).values(fileOrder(regions));
    // Makes sure that the fixture wrote one byte per value before the conversion is judged by it.
    EXPECT_EQ(file.bytes().size(), kHeaderSize + 6);
    expectEveryFormat(file, regions, kTypeUInt8);
}

TEST(DataTypes, ShortFilesOfType5And6CountWholeValues)
{
    struct Case {
        const char *name;
        SpeFixture file;
        QByteArray txt;
        QByteArray warning;
    };
    // 15 bytes of data hold one whole double and 7 bytes of the next, which counts as missing and
    // is written as 0 instead of being decoded in part. The uint8 file announces 2 * 2 * 1 = 4
    // values and holds one byte.
    const Case cases[] = {
        {"float64 cut inside the second value",
         SpeFixture().frames(1).xdim(3).ydim(1).doubles({1.5, 2.5, 3.5}).truncateTo(4100 + 15),
         "1.5\n0\n0\n", "holds 1 values, but its header announces 3"},
        {"uint8, one of four held", SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeUInt8).values({9}),
         "9 0\n0 0\n", "holds 1 values, but its header announces 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "txt");
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.output("run1.txt"), c.txt);
        EXPECT_EQ(conv.run.err, "Warning: " + conv.input.toLocal8Bit() + ' ' + c.warning
                                    + "; the missing values are written as 0\n");
    }
}

}  // namespace
