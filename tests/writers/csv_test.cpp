/*
 * Runs the converter on small SPE inputs built in memory and compares each CSV it writes byte for
 * byte. Without --header a row is the pixel index, a semicolon, then one value per frame split by
 * commas; with --header a line of column names comes first and commas separate all columns. Most
 * tests walk a table of cases, each converted by convert or, where options matter, by convertWith.
 * The rest cover output names, files of several regions, and the command lines on which --header
 * is refused.
 */
#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

TEST(CsvWriter, WorkedExampleInEveryLineEnd)
{
    // The dos text is given as bytes in hex, where 0d0a ends each of the three rows. Rows are
    // pixels and columns are frames, so pixel 2 reads -20 in frame 1 and 0 in frame 2.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"dos", QByteArray::fromHex("313b372c380d0a323b2d32302c300d0a333b3330302c36353533360d0a")},
        {"unix", "1;7,8\n2;-20,0\n3;300,65536\n"},
        {"mac", "1;7,8\r2;-20,0\r3;300,65536\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.constData());
        const Conversion conv = convert(twoFramesOfThree(), "csv", c.first);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1.csv"), c.second);
    }
    // The dos rows take 7 + 9 + 13 = 29 bytes. Without a line-end argument each of the three rows
    // ends in one byte, which leaves 26.
    EXPECT_EQ(convert(twoFramesOfThree(), "csv", "dos").output("run1.csv").size(), 29);
    EXPECT_EQ(convert(twoFramesOfThree(), "csv").output("run1.csv").size(), 26);
}

TEST(CsvWriter, Shapes)
{
    struct Case {
        const char *name;
        SpeFixture file;
        QByteArray text;
    };
    // With no frames the semicolon still follows the index. A frame the header declares but the
    // data lacks is written as 0. Read as signed 32-bit numbers, 4294967295 and 2147483648 would
    // come out as -1 and -2147483648.
    const Case cases[] = {
        {"one frame has no comma", SpeFixture().frames(1).xdim(2).ydim(1).dataType(3).values({5, 6}),
         "1;5\n2;6\n"},
        {"size 0", SpeFixture().frames(2).xdim(3).ydim(0).dataType(3), ""},
        {"no frames: the index column alone", SpeFixture().frames(0).xdim(3).ydim(1).dataType(3),
         "1;\n2;\n3;\n"},
        {"index runs on across rows",
         SpeFixture().frames(1).xdim(5).ydim(2).dataType(3).values({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "1;0\n2;1\n3;2\n4;3\n5;4\n6;5\n7;6\n8;7\n9;8\n10;9\n"},
        {"uint16 ffff", SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({65535}),
         "1;65535\n"},
        {"second frame missing", SpeFixture().frames(2).xdim(2).ydim(1).dataType(1).values({5, 6}),
         "1;5,0\n2;6,0\n"},
        {"uint32 above the signed range",
         SpeFixture().frames(2).xdim(1).ydim(1).dataType(8).values({4294967295LL, 2147483648LL}),
         "1;4294967295,2147483648\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "csv");
        EXPECT_EQ(conv.run.status, 0);
        // The size 0 case expects an empty text, so this states separately that the file was
        // created.
        EXPECT_TRUE(exists(conv.dir->file(QStringLiteral("run1.csv"))));
        EXPECT_EQ(conv.output("run1.csv"), c.text);
    }
}

TEST(CsvWriter, UpperCaseInputKeepsItsStem)
{
    // Only the extension is replaced: the stem stays RUN1, while the new suffix is lower case.
    const Conversion conv = convert(twoFramesOfThree(), "csv", {}, "RUN1.SPE");
    EXPECT_EQ(conv.output("RUN1.csv"), "1;7,8\n2;-20,0\n3;300,65536\n");
}

// Columns 1, 2, 3 saw 1000, 1250 and 2000 nm (1250 - 500 i + 250 i^2),
// whose Raman shifts from a 500 nm line are whole: 10000, 12000, 15000.
SpeFixture wholeShifts()
{
    // A shift is 10^7 / laser - 10^7 / wavelength, both in nm: for column 2, 20000 - 8000 = 12000.
    // Whole results keep the expected texts free of rounding.
    return calibrated(SpeFixture().frames(2).xdim(3).ydim(1).dataType(3).values({1, 2, 3, 4, 5, 6}),
                      {1250, -500, 250});
}

// A 3.0 file of two frames of two uint16 regions, 2 x 1 and 1 x 2.
SpeFixture twoRegions()
{
    // The values run frame by frame, and region by region within a frame: 1, 2 and 30, 40 are
    // frame 1, then 5, 6 and 70, 80 are frame 2.
    return SpeFixture().dataType(3).values({1, 2, 30, 40, 5, 6, 70, 80}).footer(
        spectrumFooter(2, {{2, 1, {}}, {1, 2, {}}}, {}));
}

TEST(CsvWriter, HeaderNamesEveryColumnOfAnRfc4180Table)
{
    struct Case {
        const char *name;
        SpeFixture file;
        // IN holds the place of the input file among the arguments, so a case can put --header
        // before or after it.
        std::vector<QByteArray> args;
        QByteArray text;
    };
    // Unlike the plain form, a table without frames has no separator after the index, so every row
    // has as many fields as the header. The -w or -r column stands between the index and the
    // frames.
    const Case cases[] = {
        {"frames", twoFramesOfThree(), {"--header", "IN", "csv"},
         "pixel,frame_1,frame_2\n1,7,8\n2,-20,0\n3,300,65536\n"},
        {"dos", twoFramesOfThree(), {"IN", "csv", "dos", "--header"},
         "pixel,frame_1,frame_2\r\n1,7,8\r\n2,-20,0\r\n3,300,65536\r\n"},
        {"mac", twoFramesOfThree(), {"--header", "IN", "csv", "mac"},
         "pixel,frame_1,frame_2\r1,7,8\r2,-20,0\r3,300,65536\r"},
        {"wavelength", wholeShifts(), {"--header", "-w", "IN", "csv"},
         "pixel,wavelength_nm,frame_1,frame_2\n1,1000,1,4\n2,1250,2,5\n3,2000,3,6\n"},
        {"Raman shift", wholeShifts(), {"--header", "-r", "--laser=500", "IN", "csv"},
         "pixel,raman_shift_cm-1,frame_1,frame_2\n1,10000,1,4\n2,12000,2,5\n3,15000,3,6\n"},
        {"chosen frames keep their numbers", twoFramesOfThree(), {"--header", "--frames=2", "IN", "csv"},
         "pixel,frame_2\n1,8\n2,0\n3,65536\n"},
        {"no frames: the index alone, no comma", SpeFixture().frames(0).xdim(3).ydim(1).dataType(3),
         {"--header", "IN", "csv"}, "pixel\n1\n2\n3\n"},
        {"size 0: the names alone", SpeFixture().frames(2).xdim(3).ydim(0).dataType(3), {"--header", "IN", "csv"},
         "pixel,frame_1,frame_2\n"},
        {"index runs on across rows",
         SpeFixture().frames(1).xdim(2).ydim(2).dataType(2).values({-1, 2, -3, 4}), {"--header", "IN", "csv"},
         "pixel,frame_1\n1,-1\n2,2\n3,-3\n4,4\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, c.args);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1.csv"), c.text);
    }
}

TEST(CsvWriter, EveryRegionsFileHasItsOwnHeader)
{
    const Conversion conv = convertWith(twoRegions(), {"--header", "IN", "csv"});
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    EXPECT_EQ(conv.output("run1_roi1.csv"), "pixel,frame_1,frame_2\n1,1,5\n2,2,6\n");
    EXPECT_EQ(conv.output("run1_roi2.csv"), "pixel,frame_1,frame_2\n1,30,70\n2,40,80\n");
    // Choosing a region and a frame renumbers neither: the file is still roi2 and the column still
    // frame_2.
    const Conversion second = convertWith(twoRegions(), {"--header", "--region=2", "--frames=2", "IN", "csv"});
    ASSERT_EQ(second.run.status, 0) << second.run.err;
    EXPECT_EQ(second.output("run1_roi2.csv"), "pixel,frame_2\n1,70\n2,80\n");
}

// Other formats have no line to name their columns in; what has no
// format writes no table.
TEST(CsvWriter, HeaderIsRefusedWithoutATable)
{
    // TIF in capitals checks that the message repeats the keyword as it was typed.
    for (const QByteArray format : {"asc", "pgm", "TIF", "tiff", "fits", "h5", "hdf5"}) {
        SCOPED_TRACE(format.constData());
        const Conversion conv = convertWith(twoFramesOfThree(), {"--header", "IN", format});
        EXPECT_EQ(conv.run.status, 255);
        EXPECT_EQ(conv.run.err, "Option --header cannot be used with " + format + ": only txt and csv have a header line\n");
        EXPECT_EQ(conv.run.out, QByteArray());
        // The input is the sole file left, so the refusal leaves no output behind.
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
    const Conversion alone = convertWith(twoFramesOfThree(), {"--header", "-m", "IN"});
    EXPECT_EQ(alone.run.status, 255);
    EXPECT_EQ(alone.run.err, "Option --header cannot be used with --metadata alone: only txt and csv have a header line\n");
    EXPECT_EQ(alone.files(), QStringList{QStringLiteral("run1.spe")});
    const Conversion info = convertWith(twoFramesOfThree(), {"--info", "--header", "IN"});
    EXPECT_EQ(info.run.status, 255);
    EXPECT_EQ(info.run.err, "Option --header cannot be used with --info alone: only txt and csv have a header line\n");
    // A value given to --header is a different error, reported with the usage text, even though
    // csv would accept the option itself.
    EXPECT_EQ(convertWith(twoFramesOfThree(), {"--header=1", "IN", "csv"}).run.err,
              "Option --header takes no value\n" + usageText());
}

}  // namespace
