/*
 * Checks the txt output of a converter from end to end: a fixture holding frames of values goes
 * through convert or convertWith, and the resulting Conversion gives the exit status, error text
 * and output files to compare. The fixture lists its values frame after frame, while the expected
 * text has one line per position and one column per frame, so the comparisons prove the
 * transposition as well as the number format. The last test puts the same values through csv and
 * asc too.
 */
#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

TEST(TxtWriter, WorkedExampleInEveryLineEnd)
{
    // fromHex skips characters that are not hex digits, so the space before the last byte does not
    // change the expected text.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"unix", QByteArray::fromHex("3720380a2d323020300a333030203635353336 0a")},
        {"dos", "7 8\r\n-20 0\r\n300 65536\r\n"},
        {"mac", "7 8\r-20 0\r300 65536\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.constData());
        const Conversion conv = convert(twoFramesOfThree(), "txt", c.first);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1.txt"), c.second);
        // The list must match exactly, so a leftover temporary or extra output file fails the test
        // even when the text is right.
        EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1.txt")}));
    }
    // The three lines hold 3, 5 and 9 characters, 17 in all. One-byte line ends give 20, which
    // also shows that unix is the default, and two-byte ends give 23.
    EXPECT_EQ(convert(twoFramesOfThree(), "txt").output("run1.txt").size(), 20);
    EXPECT_EQ(convert(twoFramesOfThree(), "txt", "dos").output("run1.txt").size(), 23);
}

TEST(TxtWriter, Shapes)
{
    struct Case {
        const char *name;
        SpeFixture file;
        QByteArray text;
    };
    // Frames become columns: with three frames of four values, the first line takes the first
    // value of each, 1, -1 and 10. In the last case two frames are declared but only 5 and 6 are
    // stored, so the absent frame reads as zeros and the run still succeeds.
    const Case cases[] = {
        {"one frame has no blanks", SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({1, 2, 3}),
         "1\n2\n3\n"},
        {"rows are not marked",
         SpeFixture().frames(1).xdim(3).ydim(2).dataType(3).values({1, 2, 3, 4, 5, 6}),
         "1\n2\n3\n4\n5\n6\n"},
        {"size 0", SpeFixture().frames(2).xdim(0).ydim(2).dataType(3), ""},
        {"no frames", SpeFixture().frames(0).xdim(3).ydim(1).dataType(3), ""},
        {"uint16 ffff", SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({65535}),
         "65535\n"},
        {"three frames of two rows",
         SpeFixture().frames(3).xdim(2).ydim(2).dataType(2).values(
             {1, 2, 3, 4, -1, -2, -3, -4, 10, 20, 30, 40}),
         "1 -1 10\n2 -2 20\n3 -3 30\n4 -4 40\n"},
        {"second frame missing", SpeFixture().frames(2).xdim(2).ydim(1).dataType(1).values({5, 6}),
         "5 0\n6 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "txt");
        EXPECT_EQ(conv.run.status, 0);
        // The cases with empty text need this check, since an empty result alone need not prove
        // that the file was created.
        EXPECT_TRUE(exists(conv.dir->file(QStringLiteral("run1.txt"))));
        EXPECT_EQ(conv.output("run1.txt"), c.text);
    }
}

TEST(TxtWriter, UpperCaseInputKeepsItsStem)
{
    // The stem keeps its capitals while the new extension is lower case.
    const Conversion conv = convert(twoFramesOfThree(), "txt", {}, "RUN1.SPE");
    EXPECT_EQ(conv.output("RUN1.txt"), "7 8\n-20 0\n300 65536\n");
}

TEST(TxtWriter, TableLargerThanTheMemoryBudgetComesOutInOrder)
{
    // 3 frames of 3 million positions do not fit one table: the writer
    // goes through several bands and must still produce the plain table.
    constexpr int kPositions = 3000000;
    std::vector<std::int64_t> values(3 * std::size_t(kPositions));
    // Frames differ by 1 and neighbouring positions by 7, so a swapped column or misplaced band
    // shows up. The remainder keeps values within 16 bits: position 9362 gives 65534, 65535 and 0.
    for (int f = 0; f < 3; ++f)
        for (int p = 0; p < kPositions; ++p)
            values[std::size_t(f) * kPositions + p] = (p * 7 + f) % 65536;
    const Conversion conv =
        convert(SpeFixture().frames(3).xdim(3000).ydim(1000).dataType(3).values(values), "txt");
    ASSERT_EQ(conv.run.status, 0);
    QByteArray expected;
    for (int p = 0; p < kPositions; ++p) {
        for (int f = 0; f < 3; ++f) {
            expected += QByteArray::number((p * 7 + f) % 65536);
            expected += f == 2 ? '\n' : ' ';
        }
    }
    // A plain comparison keeps a failure from printing tens of megabytes of text.
    EXPECT_TRUE(conv.output("run1.txt") == expected);
}

// txt has no index: its header names the axis and the frames alone.
TEST(TxtWriter, HeaderNamesTheColumnsItHas)
{
    // Columns 1, 2, 3 saw 1000, 1250 and 2000 nm, whose Raman shifts from
    // a 500 nm line are 10000, 12000 and 15000.
    const SpeFixture whole = calibrated(
        SpeFixture().frames(2).xdim(3).ydim(1).dataType(3).values({1, 2, 3, 4, 5, 6}), {1250, -500, 250});
    struct Case {
        const char *name;
        SpeFixture file;
        std::vector<QByteArray> args;
        QByteArray text;
    };
    // The calibration is 1250 - 500x + 250x² with x counted from 1, so column 3 gives 1250 - 1500
    // + 2250 = 2000 nm. Its shift is 10000000/500 - 10000000/2000 = 15000. The cases also vary the
    // place of --header and the capitals of the line end name.
    const Case cases[] = {
        {"frames", twoFramesOfThree(), {"--header", "IN", "txt"}, "frame_1 frame_2\n7 8\n-20 0\n300 65536\n"},
        {"dos", twoFramesOfThree(), {"--header", "IN", "txt", "DOS"},
         "frame_1 frame_2\r\n7 8\r\n-20 0\r\n300 65536\r\n"},
        {"mac", twoFramesOfThree(), {"IN", "--header", "txt", "mac"}, "frame_1 frame_2\r7 8\r-20 0\r300 65536\r"},
        {"wavelength", whole, {"-w", "--header", "IN", "txt"},
         "wavelength_nm frame_1 frame_2\n1000 1 4\n1250 2 5\n2000 3 6\n"},
        {"Raman shift", whole, {"-r", "--laser=500", "--header", "IN", "txt"},
         "raman_shift_cm-1 frame_1 frame_2\n10000 1 4\n12000 2 5\n15000 3 6\n"},
        {"chosen frames keep their numbers", twoFramesOfThree(), {"--frames=2", "--header", "IN", "txt"},
         "frame_2\n8\n0\n65536\n"},
        {"no frames: no columns, no line", SpeFixture().frames(0).xdim(3).ydim(1).dataType(3),
         {"--header", "IN", "txt"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, c.args);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1.txt"), c.text);
    }
}

// Enough values of the types of 16 bits or fewer that their text comes
// from a table, the least and largest of each type among them, in txt,
// csv and asc.
TEST(TxtWriter, SixteenBitTypesOfManyValuesInEveryTextFormat)
{
    struct Case {
        quint16 dataType;
        std::int64_t least;
        std::int64_t largest;
    };
    const Case cases[] = {{kTypeUInt16, 0, 65535}, {kTypeInt16, -32768, 32767}, {kTypeUInt8, 0, 255}};
    // Must equal xdim times ydim below, 200 * 200.
    constexpr int kPositions = 40000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataType);
        std::vector<std::int64_t> values = valuesOf(c.least, c.largest, 2 * kPositions);
        // Planting the limits, one in each frame, guarantees that both occur whatever valuesOf
        // returns.
        values[5] = c.least;
        values[kPositions + 7] = c.largest;
        const SpeFixture file = SpeFixture().frames(2).xdim(200).ydim(200).dataType(c.dataType).values(values);
        QByteArray txt;
        QByteArray csv;
        QByteArray asc;
        // The csv lines start with a position counted from 1, and the asc text takes the first
        // frame alone because it is compared with run1_0001.asc.
        for (int p = 0; p < kPositions; ++p) {
            const QByteArray first = QByteArray::number(values[p]);
            const QByteArray second = QByteArray::number(values[kPositions + p]);
            txt += first + ' ' + second + '\n';
            csv += QByteArray::number(p + 1) + ';' + first + ',' + second + '\n';
            asc += first + '\n';
        }
        EXPECT_TRUE(convert(file, "txt").output("run1.txt") == txt);
        EXPECT_TRUE(convert(file, "csv").output("run1.csv") == csv);
        EXPECT_TRUE(convert(file, "asc").output("run1_0001.asc") == asc);
    }
}

}  // namespace
