/*
 * Converts small fixtures to csv and compares the output byte for byte. A line holds the pixel's
 * index, counted from 1, a semicolon, and the pixel's value in each frame, separated by commas.
 * The cases cover the line ends, unusual shapes and value ranges, and the name of the output.
 */
#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

TEST(CsvWriter, WorkedExampleInEveryLineEnd)
{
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
    // Three lines with a second line-end byte each: 26 + 3 = 29. The call without a line end shows
    // that the default takes one byte.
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
    // Two frames of two values are declared in "second frame missing" but only one is stored; the
    // absent values are written as 0. The uint32 values lie above 2147483647 and would turn
    // negative if read as signed.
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
        // The size 0 case expects an empty text, so the file's existence is checked separately.
        EXPECT_TRUE(exists(conv.dir->file(QStringLiteral("run1.csv"))));
        EXPECT_EQ(conv.output("run1.csv"), c.text);
    }
}

// Only the suffix is replaced, whatever its case; the stem keeps its capitals.
TEST(CsvWriter, UpperCaseInputKeepsItsStem)
{
    const Conversion conv = convert(twoFramesOfThree(), "csv", {}, "RUN1.SPE");
    EXPECT_EQ(conv.output("RUN1.csv"), "1;7,8\n2;-20,0\n3;300,65536\n");
}

}  // namespace
