/*
 * Exercises the conversion of SPE input to plain "P2" graymaps by running whole conversions on
 * fixtures and comparing the bytes written, the exit status and the error text. Expected texts
 * come from literals, from a serial restatement of the line rule, or from netpbm reading the file
 * back. The plain tests need nothing but the converter, while the scaled raster tests go through
 * readWithNetpbm and skip when its tools are not installed. Big fixtures spread the work over many
 * chunks, so that an error at a chunk border or in joining partial results shows as a difference.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "support/fixture.h"

namespace {

// Twelve five-digit values in two frames of 3 by 2, which stack to a graymap 3 wide and 4 high.
// Eleven such values with ten blanks between them make 65 characters, so the twelfth starts a
// second raster line.
SpeFixture workedExample()
{
    return SpeFixture().frames(2).xdim(3).ydim(2).dataType(kTypeUInt16).values(
        {10000, 10001, 10002, 10003, 10004, 10005, 20000, 20001, 20002, 20003, 20004, 20005});
}

TEST(PgmWriter, WorkedExampleInEveryLineEnd)
{
    // The blank after the tenth value brings the line to 60 characters. The eleventh value makes
    // it 65, past the 64 that still take a blank, so a line end follows it instead. The twelfth
    // value leaves its line short and keeps its trailing blank.
    const QByteArray raster = "10000 10001 10002 10003 10004 10005 20000 20001 20002 20003 20004";
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"unix", "P2\n3 4\n20005\n" + raster + "\n20005 "},
        {"dos", "P2\r\n3 4\r\n20005\r\n" + raster + "\r\n20005 "},
        {"mac", "P2\r3 4\r20005\r" + raster + "\r20005 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.constData());
        const Conversion conv = convert(workedExample(), "pgm", c.first);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1.pgm"), c.second);
    }
    // The sizes by hand: 3 + 4 + 6 for the header, 65 for the full line, 7 for its line end and
    // the last value with its blank, 85 in all. There are four line ends, so the two-character
    // ones of dos add 4 and give 89.
    EXPECT_EQ(raster.size(), 65);
    EXPECT_EQ(convert(workedExample(), "pgm").output("run1.pgm").size(), 85);
    EXPECT_EQ(convert(workedExample(), "pgm", "dos").output("run1.pgm").size(), 89);
}

TEST(PgmWriter, Rasters)
{
    struct Case {
        const char *name;
        SpeFixture file;
        // The whole file expected, byte for byte, with any trailing blank or line end.
        QByteArray text;
    };
    std::vector<std::int64_t> upTo11;
    for (int i = 0; i < 12; ++i)
        upTo11.push_back(i);
    // After 32 values and 31 blanks the line holds 63 characters, so one more blank fits. The 33rd
    // value takes it to 65 and ends the line, which leaves 7 of the 40 values for the next one.
    const QByteArray sevens33 = QByteArray("7 ").repeated(32) + "7";
    // The height is the frame count times ydim, so three frames of 4 by 2 give "4 6", and without
    // values the maximum is 0. Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    // Floats beyond int32 are held at its ends, so 3e9 becomes 2147483647, which the header then
    // states as the maximum. The last case has a width of 0, which lets the height pass 32 bits
    // without any values in the fixture.
    const Case cases[] = {
        {"small values", SpeFixture().frames(2).xdim(3).ydim(2).dataType(3).values(upTo11),
         "P2\n3 4\n11\n0 1 2 3 4 5 6 7 8 9 10 11 "},
        {"last value ends a line",
         SpeFixture().frames(1).xdim(11).ydim(1).dataType(3).values(std::vector<std::int64_t>(11, 65535)),
         "P2\n11 1\n65535\n" + QByteArray("65535 ").repeated(10) + "65535\n"},
        {"33 one-digit values to a line",
         SpeFixture().frames(1).xdim(40).ydim(1).dataType(3).values(std::vector<std::int64_t>(40, 7)),
         "P2\n40 1\n7\n" + sevens33 + "\n" + QByteArray("7 ").repeated(7)},
        {"no width", SpeFixture().frames(1).xdim(0).ydim(2).dataType(3), "P2\n0 2\n0\n"},
        {"no frames", SpeFixture().frames(0).xdim(3).ydim(2).dataType(3), "P2\n3 0\n0\n"},
        {"negatives keep the maximum at 0",
         SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({-5, -7, 0}), "P2\n3 1\n0\n-5 -7 0 "},
        {"maximum above 65535",
         SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({70000, 5, -3}),
         "P2\n3 1\n70000\n70000 5 -3 "},
        {"uint16 ffff", SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({65535}),
         "P2\n1 1\n65535\n65535 "},
        {"three frames stack", SpeFixture().frames(3).xdim(4).ydim(2).dataType(3).values(
                                   std::vector<std::int64_t>(24, 1)),
         "P2\n4 6\n1\n" + QByteArray("1 ").repeated(24)},
        {"uint32 exactly",
         SpeFixture().frames(1).xdim(2).ydim(1).dataType(8).values({4294967295LL, 3}),
         "P2\n2 1\n4294967295\n4294967295 3 "},
        {"floats rounded and clamped",
         SpeFixture().frames(1).xdim(6).ydim(1).floats({2.5f, -2.5f, 0.4f, 3e9f, -3e9f, NAN}),
         "P2\n6 1\n2147483647\n3 -3 0 2147483647 -2147483648 0 "},
        {"missing values are 0", SpeFixture().frames(2).xdim(2).ydim(1).dataType(3).values({4, 9}),
         "P2\n2 2\n9\n4 9 0 0 "},
        {"height beyond 32 bits",
         SpeFixture().frameCount32(2147483647).xdim(0).ydim(65535).dataType(3),
         "P2\n0 " + QByteArray::number(quint64(2147483647) * 65535) + "\n0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "pgm");
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.output("run1.pgm"), c.text);
    }
}

TEST(PgmWriter, LinesNeverPassTheLimit)
{
    // The longest values: 11 characters each, 76 at most to a line.
    std::vector<std::int64_t> values(500, -2147483648LL);
    // With 12 characters for a value and its blank, five values fill 60, and the sixth ends the
    // line at 71. The bound of 76 is the general one: a line of 64 characters still takes a blank,
    // and then a value of 11.
    const Conversion conv =
        convert(SpeFixture().frames(1).xdim(500).ydim(1).dataType(1).values(values), "pgm");
    const QList<QByteArray> lines = conv.output("run1.pgm").split('\n');
    // More than four pieces guarantee that the loop below looks at one raster line at least.
    ASSERT_GT(lines.size(), 4);
    // Pieces 0 to 2 are the header. The last piece is left out because it holds whatever remains
    // after the last line end and may be shorter than 65 characters.
    for (int i = 3; i + 1 < lines.size(); ++i) {
        EXPECT_GE(lines[i].size(), 65) << "line " << i;
        EXPECT_LE(lines[i].size(), 76) << "line " << i;
    }
}

TEST(PgmWriter, LongRasterFollowsTheLineRule)
{
    // Values of every length, across many chunks of work, against the
    // rule itself: a blank after each value, or the line end once the
    // line holds 65 characters or more. One-character line ends are put
    // in place of blanks, two-character ones need room of their own.
    const std::vector<std::int64_t> values = valuesOfEveryLength(300000, 3);
    const QByteArray maximum = QByteArray::number(*std::max_element(values.begin(), values.end()));
    const SpeFixture file = SpeFixture().frames(3).xdim(1000).ydim(100).dataType(1).values(values);
    // An empty keyword stands for the default line end, "\n".
    for (const auto &[keyword, nl] : {std::pair<const char *, QByteArray>{"", "\n"},
                                      {"mac", "\r"},
                                      {"dos", "\r\n"}}) {
        // The expected file is built value by value in one pass, without chunks, so it does not
        // depend on how the writer divides its work. Three frames of 100 rows give the height of
        // 300.
        QByteArray expected = "P2" + nl + "1000 300" + nl + maximum + nl;
        int length = 0;
        for (std::int64_t v : values) {
            const QByteArray text = QByteArray::number(v);
            expected += text;
            length += text.size();
            // The length is tested after the value is added and before its separator: at 64 a
            // blank still follows and makes 65, at 65 the line ends. The count starts again at 0,
            // as the characters of the line end do not belong to either line.
            if (length <= 64) {
                expected += ' ';
                ++length;
            } else {
                expected += nl;
                length = 0;
            }
        }
        const Conversion conv = convert(file, "pgm", keyword);
        EXPECT_EQ(conv.run.status, 0) << keyword;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both rasters, which run to
        // hundreds of thousands of values.
        EXPECT_TRUE(conv.output("run1.pgm") == expected) << keyword;
    }
}

// Enough floats for their gray levels to be written from the table of
// short texts, and levels outside it, which are written the long way: the
// raster is the one of the same levels as int32 values.
TEST(PgmWriter, ManyFloatsGiveTheRasterOfTheirGrayLevels)
{
    // Each float stands beside the gray level it must become. Neighbours lie on both sides of a
    // limit: 65535.4 rounds to 65535 but 65535.5 to 65536, and -32768.4 to -32768 but -32768.6 to
    // -32769. NaN becomes 0, and -1e30 is held at the least int32.
    const std::vector<std::pair<float, std::int64_t>> levels = {
        {1.5f, 2},          {-2.5f, -3},      {65535.4f, 65535},         {65535.5f, 65536},
        {-32768.4f, -32768}, {-32768.6f, -32769}, {NAN, 0},              {3e9f, 2147483647},
        {0.49f, 0},         {-0.5f, -1},      {12345.678f, 12346},       {-1e30f, -2147483648LL},
    };
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    // The twelve pairs repeat 10000 times to fill two frames of 600 by 100. Both vectors are
    // filled in step, so the same position holds a float and its level.
    for (std::size_t i = 0; i < 120000; ++i) {
        floats.push_back(levels[i % levels.size()].first);
        ints.push_back(levels[i % levels.size()].second);
    }
    for (const char *keyword : {"", "dos"}) {
        const Conversion fromFloats = convert(SpeFixture().frames(2).xdim(600).ydim(100).floats(floats), "pgm", keyword);
        const Conversion fromInts =
            convert(SpeFixture().frames(2).xdim(600).ydim(100).dataType(1).values(ints), "pgm", keyword);
        EXPECT_EQ(fromFloats.run.status, 0);
        const QByteArray raster = fromFloats.output("run1.pgm");
        // Two conversions without output would also compare equal, so the float one must have
        // written a graymap first.
        EXPECT_TRUE(raster.startsWith("P2"));
        EXPECT_TRUE(raster == fromInts.output("run1.pgm")) << keyword;
    }
}

TEST(PgmWriter, UpperCaseInputKeepsItsStem)
{
    // The upper-case extension is still recognised as input and is replaced by a lower-case "pgm",
    // while the stem stays as it was typed.
    const Conversion conv = convert(workedExample(), "pgm", {}, "RUN1.SPE");
    EXPECT_TRUE(conv.output("RUN1.pgm").startsWith("P2\n3 4\n20005\n"));
}

// A graymap of values outside 0 to 65535, or of maxval 0, is written as
// ever, and one warning names it and the range of its values.
TEST(PgmWriter, GraymapThatReadersRefuseIsNamed)
{
    // Many chunks, so that the range is put together from several threads;
    // the values outside come in the last chunk.
    std::vector<std::int64_t> many(300000, 1000);
    many[299990] = -12;
    many[123456] = 70000;
    // The footer divides the three floats into a region of 2 by 1 and one of 1 by 1. The first
    // gets 1 and 2, which are within range, and the second gets -3, so the warning must name the
    // second region's file alone.
    const SpeFixture twoRegions = SpeFixture().frames(1).floats({1.f, 2.f, -3.f}).footer(
        footerXml(1, kTypeFloat32, {{2, 1}, {1, 1}}, 0));
    struct Case {
        const char *name;
        SpeFixture file;
        const char *output;  // the graymap named in the warning; nullptr: no warning
        // Written as "least to largest", with single blanks, because the loop below splits it
        // there.
        const char *range;
    };
    // The limits apply to the rounded levels: 65534.5 becomes 65535 and passes, while -0.6 becomes
    // -1 and is reported. A NaN takes part in the range as 0, which lowers the least level beside
    // positives and raises the largest beside negatives. Zeros alone give a maxval of 0 and a
    // warning, but a graymap without any values gives none.
    const Case cases[] = {
        {"uint16 of every level", SpeFixture().frames(1).xdim(3).ydim(1).dataType(3).values({0, 1, 65535}),
         nullptr, ""},
        {"uint16 zeros", SpeFixture().frames(2).xdim(2).ydim(1).dataType(3).values({0, 0, 0, 0}),
         "run1.pgm", "0 to 0"},
        {"negatives", SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({-5, -7, 0}), "run1.pgm",
         "-7 to 0"},
        {"above 65535", SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({70000, 5, 3}),
         "run1.pgm", "3 to 70000"},
        {"int32 within", SpeFixture().frames(1).xdim(2).ydim(1).dataType(1).values({0, 65535}), nullptr, ""},
        {"uint32", SpeFixture().frames(1).xdim(2).ydim(1).dataType(8).values({4294967295LL, 3}), "run1.pgm",
         "3 to 4294967295"},
        {"floats", SpeFixture().frames(1).xdim(3).ydim(1).floats({2.5f, -0.6f, 7.f}), "run1.pgm",
         "-1 to 7"},
        // The range comes from the least and largest value, rounded after.
        {"floats rounded at the ends", SpeFixture().frames(1).xdim(3).ydim(1).floats({-2.5f, 1.49f, 0.5f}),
         "run1.pgm", "-3 to 1"},
        {"NaN is a level of 0", SpeFixture().frames(1).xdim(2).ydim(1).floats({-2.4f, NAN}), "run1.pgm",
         "-2 to 0"},
        {"NaN beside positives", SpeFixture().frames(1).xdim(2).ydim(1).floats({NAN, 70000.f}), "run1.pgm",
         "0 to 70000"},
        {"only NaN", SpeFixture().frames(1).xdim(2).ydim(1).floats({NAN, NAN}), "run1.pgm", "0 to 0"},
        {"infinities are held", SpeFixture().frames(1).xdim(3).ydim(1).floats({-INFINITY, 9.f, INFINITY}),
         "run1.pgm", "-2147483648 to 2147483647"},
        {"float64", SpeFixture().frames(1).xdim(3).ydim(1).doubles({NAN, -1e300, 65535.4}), "run1.pgm",
         "-2147483648 to 65535"},
        {"float64 within", SpeFixture().frames(1).xdim(2).ydim(1).doubles({0.2, 65534.5}), nullptr, ""},
        {"int16", SpeFixture().frames(1).xdim(2).ydim(1).dataType(2).values({-32768, 32767}), "run1.pgm",
         "-32768 to 32767"},
        {"many chunks", SpeFixture().frames(3).xdim(1000).ydim(100).dataType(1).values(many), "run1.pgm",
         "-12 to 70000"},
        {"no values", SpeFixture().frames(0).xdim(3).ydim(2).dataType(3), nullptr, ""},
        {"one region of two", twoRegions, "run1_roi2.pgm", "-3 to -3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "pgm");
        EXPECT_EQ(conv.run.status, 0);
        if (!c.output) {
            EXPECT_EQ(conv.run.err, QByteArray());
            continue;
        }
        // The words are the least value, "to" and the largest, so the numbers are at 0 and 2.
        const QList<QByteArray> range = QByteArray(c.range).split(' ');
        EXPECT_EQ(conv.run.err, graymapWarning(conv.dir->file(QLatin1String(c.output)), range[0].toLongLong(),
                                               range[2].toLongLong()));
        // Guards the comparison above, which would also hold if the expected warning itself came
        // out empty.
        EXPECT_FALSE(conv.run.err.isEmpty());
        EXPECT_TRUE(conv.output(c.output).startsWith("P2\n"));
    }
}

// The range is searched several values at a time: the extremes and a NaN
// count wherever they stand, in the middle of a group or in the values
// past the last whole one.
TEST(PgmWriter, FloatRangeHoldsTheExtremesAtEveryPosition)
{
    // Thirteen leaves a remainder after groups of 2, 4 or 8, so some positions fall past the last
    // whole group.
    constexpr int kValues = 13;
    for (const bool doubles : {false, true}) {
        for (int at = 0; at < kValues; ++at) {
            SCOPED_TRACE(testing::Message() << (doubles ? "float64" : "float32") << ", largest at " << at);
            // Beside positives alone, a NaN makes the least level 0.
            for (const bool nan : {false, true}) {
                std::vector<double> values(kValues, 7.0);
                values[std::size_t(at)] = 70000.6;
                // The second special value stands 3 or 5 places further, wrapping at 13, so it
                // cannot overwrite the largest. As the largest moves through every position, so
                // does this one: with the largest at 12, the -5.5 is at 17 % 13 = 4.
                values[std::size_t((at + (nan ? 3 : 5)) % kValues)] = nan ? NAN : -5.5;
                SpeFixture file = SpeFixture().frames(1).xdim(kValues).ydim(1);
                if (doubles)
                    file.doubles(values);
                else
                    file.floats(std::vector<float>(values.begin(), values.end()));
                const Conversion conv = convert(file, "pgm");
                EXPECT_EQ(conv.run.status, 0);
                // Rounded to levels, 70000.6 is 70001 and -5.5 is -6. With a NaN in place of -5.5,
                // its level of 0 is below the sevens and becomes the least.
                EXPECT_EQ(conv.run.err,
                          graymapWarning(conv.dir->file(QStringLiteral("run1.pgm")), nan ? 0 : -6, 70001));
                EXPECT_TRUE(conv.output("run1.pgm").startsWith("P2\n13 1\n70001\n"));
            }
        }
    }
}

}  // namespace

namespace {

// What netpbm reads of a graymap: pamfile's line, and the gray levels
// that pgmtopgm writes back out as a raw graymap, or nothing without them.
struct NetpbmReading {
    QByteArray description;
    std::vector<qint64> levels;
    // Stays -1, with no levels, when the raw graymap's header cannot be read, so that the caller's
    // comparisons fail.
    qint64 maxval = -1;
};

// An empty result means that a tool is not installed, and callers skip on it. A tool that runs and
// reports failure is instead recorded as a test failure here, and the reading is returned all the
// same.
std::optional<NetpbmReading> readWithNetpbm(const QString &pgm)
{
    const QString pamfile = QStandardPaths::findExecutable(QStringLiteral("pamfile"));
    const QString pgmtopgm = QStandardPaths::findExecutable(QStringLiteral("pgmtopgm"));
    if (pamfile.isEmpty() || pgmtopgm.isEmpty())
        return std::nullopt;
    NetpbmReading reading;
    QProcess file;
    file.start(pamfile, {pgm});
    file.waitForFinished();
    EXPECT_EQ(file.exitCode(), 0) << file.readAllStandardError();
    reading.description = file.readAllStandardOutput().trimmed();
    QProcess back;
    back.setStandardInputFile(pgm);
    back.start(pgmtopgm, {});
    back.waitForFinished();
    EXPECT_EQ(back.exitCode(), 0) << back.readAllStandardError();
    // "P5", the width, the height and the maxval, one blank after it, then
    // a byte a level below 256, else two, the high one first.
    const QByteArray raw = back.readAllStandardOutput();
    qsizetype at = 0;
    QList<QByteArray> words;
    // Stops after the fourth word, with `at` on the blank behind the maxval. Splitting further
    // would misread the raster, whose bytes may have the value of a blank or a line end.
    while (words.size() < 4 && at < raw.size()) {
        while (at < raw.size() && QChar::isSpace(uchar(raw[at])))
            ++at;
        const qsizetype start = at;
        while (at < raw.size() && !QChar::isSpace(uchar(raw[at])))
            ++at;
        words << raw.mid(start, at - start);
    }
    if (words.size() < 4 || words[0] != "P5")
        return reading;
    reading.maxval = words[3].toLongLong();
    const int width = reading.maxval < 256 ? 1 : 2;
    // Exactly one blank is skipped, as the next byte is already a level. In two bytes, 3 and 232
    // give 3 * 256 + 232 = 1000. The casts to uchar keep bytes of 128 and more from turning
    // negative where char is signed, and the bound drops an incomplete last pair.
    for (qsizetype i = at + 1; i + width <= raw.size(); i += width)
        reading.levels.push_back(width == 1 ? uchar(raw[i]) : uchar(raw[i]) * 256 + uchar(raw[i + 1]));
    return reading;
}

}  // namespace

// --scale maps the least finite value to 0 and the largest to the maxval,
// 65535 or the largest value when it is below; netpbm reads every result.
TEST(PgmWriter, ScaledGraymapsAreReadByNetpbm)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        SpeFixture file;
        qint64 maxval;
        std::vector<qint64> levels;
        QByteArray comment;
    };
    // One frame of a single row, so the order of the levels read back is that of the values given.
    const auto row = [](quint16 type, const std::vector<std::int64_t> &values) {
        return SpeFixture().frames(1).xdim(quint16(values.size())).ydim(1).dataType(type).values(values);
    };
    const auto floats = [](const std::vector<float> &values) {
        return SpeFixture().frames(1).xdim(quint16(values.size())).ydim(1).floats(values);
    };
    const auto doubles = [](const std::vector<double> &values) {
        return SpeFixture().frames(1).xdim(quint16(values.size())).ydim(1).doubles(values);
    };
    // For -100 to 1000 the maxval is 1000, and the value 0 becomes 100 * 1000 / 1100 = 90.9, so
    // 91. A largest value of 2.5 gives a maxval of 3, and 0.25 becomes 1.75 * 3 / 4 = 1.3, so 1. A
    // constant has no span to divide by and becomes gray 0, with a maxval of at least 1 even when
    // the constant is 0. Infinities do not widen the range: -inf takes gray 0 and inf the maxval.
    const Case cases[] = {
        {"negative counts", row(kTypeInt32, {-100, 0, 1000}), 1000, {0, 91, 1000},
         "# scaled: gray = round((value - -100) * 1000 / (1000 - -100)), NaN as 0"},
        {"32-bit sums", row(kTypeUInt32, {0, 65536, 131072, 4294967295}), 65535, {0, 1, 2, 65535},
         "# scaled: gray = round((value - 0) * 65535 / (4294967295 - 0)), NaN as 0"},
        {"floats with NaN", floats({-1.5f, 0.25f, 2.5f, nan}), 3, {0, 1, 3, 0},
         "# scaled: gray = round((value - -1.5) * 3 / (2.5 - -1.5)), NaN as 0"},
        {"float64 at its extremes", doubles({1e300, -1e300, 0}), 65535, {65535, 0, 32768},
         "# scaled: gray = round((value - -1e+300) * 65535 / (1e+300 - -1e+300)), NaN as 0"},
        {"constant", row(kTypeUInt16, {7, 7, 7}), 7, {0, 0, 0}, "# scaled: every finite value is 7, gray 0"},
        {"constant 0", row(kTypeUInt16, {0, 0}), 1, {0, 0}, "# scaled: every finite value is 0, gray 0"},
        {"within range", row(kTypeUInt16, {10, 20, 60000}), 60000, {0, 10, 60000},
         "# scaled: gray = round((value - 10) * 60000 / (60000 - 10)), NaN as 0"},
        {"only NaN and infinities", floats({nan, inf, -inf}), 1, {0, 1, 0},
         "# scaled: no finite value; NaN and -inf are 0, inf is 1"},
        {"infinities beside a constant", floats({-inf, 4.0f, inf}), 4, {0, 0, 4},
         "# scaled: every finite value is 4, gray 0"},
        {"infinities beside a range", floats({-inf, 1.0f, 3.0f, inf}), 3, {0, 0, 3, 3},
         "# scaled: gray = round((value - 1) * 3 / (3 - 1)), NaN as 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, {"--scale", "IN", "pgm"});
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        EXPECT_EQ(conv.run.err, QByteArray());
        const QByteArray pgm = conv.output("run1.pgm");
        // The comment line stands between the "P2" and the size and tells how to get from gray
        // levels back to values.
        const QByteArray header = "P2\n" + c.comment + "\n" + QByteArray::number(qulonglong(c.levels.size()))
                                  + " 1\n" + QByteArray::number(c.maxval) + "\n";
        EXPECT_TRUE(pgm.startsWith(header)) << pgm;
        const std::optional<NetpbmReading> read = readWithNetpbm(conv.dir->file(QStringLiteral("run1.pgm")));
        // Skipping leaves the whole test, so without netpbm the first case's header is checked and
        // the later cases do not run.
        if (!read)
            GTEST_SKIP() << "needs netpbm's pamfile and pgmtopgm";
        EXPECT_TRUE(read->description.endsWith("PGM plain, " + QByteArray::number(qulonglong(c.levels.size()))
                                               + " by 1  maxval " + QByteArray::number(c.maxval)))
            << read->description;
        EXPECT_EQ(read->maxval, c.maxval);
        EXPECT_EQ(read->levels, c.levels);
    }
}

// Many chunks, formatted by several workers, all take the one range.
TEST(PgmWriter, ScaledRasterOfManyChunksTakesTheWholeRange)
{
    // 200 rows of 1000 int32 values: -50000 and then up by 3, the largest
    // in the last row.
    std::vector<std::int64_t> values(200000);
    // The values run from -50000 to -50000 + 3 * 199999 = 549997. A chunk scaled by its own least
    // and largest value would start again at 0 and differ from the levels wanted below.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = -50000 + 3 * std::int64_t(i);
    const SpeFixture file = SpeFixture().frames(1).xdim(1000).ydim(200).dataType(kTypeInt32).values(values);
    const Conversion conv = convertWith(file, {"--scale", "IN", "pgm"});
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    const std::optional<NetpbmReading> read = readWithNetpbm(conv.dir->file(QStringLiteral("run1.pgm")));
    if (!read)
        GTEST_SKIP() << "needs netpbm's pamfile and pgmtopgm";
    ASSERT_EQ(read->maxval, 65535);
    // Must hold before the loop, which indexes the levels by the position of the values.
    ASSERT_EQ(read->levels.size(), values.size());
    const double span = double(values.back() - values.front());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Adding a half and taking the floor rounds to nearest, as no difference here is negative.
        // The second value gives 3 / 599997 * 65535 = 0.33 and stays at 0, the third gives 0.66
        // and becomes 1.
        const qint64 wanted = qint64(std::floor(double(values[i] - values.front()) / span * 65535 + 0.5));
        ASSERT_EQ(read->levels[i], wanted) << "value " << i;
    }
}

TEST(PgmWriter, ScaleIsRefusedWithEveryOtherFormat)
{
    struct Case {
        std::vector<QByteArray> args;
        // How the message names the conflict: a format as it was typed, capitals included, or an
        // option by its long name, even when given as -m.
        QByteArray what;
    };
    const Case cases[] = {
        {{"--scale", "IN", "txt"}, "txt"},
        {{"--scale", "IN", "tif"}, "tif"},
        {{"--scale", "IN", "FITS"}, "FITS"},
        {{"--scale", "-m", "IN"}, "--metadata alone"},
        {{"--scale", "--info", "IN"}, "--info alone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what.constData());
        const Conversion conv = convertWith(twoFramesOfThree(), c.args);
        EXPECT_EQ(conv.run.status, 255);
        EXPECT_EQ(conv.run.out, QByteArray());
        EXPECT_EQ(conv.run.err, "Option --scale cannot be used with " + c.what + ": only pgm is scaled\n");
        // The input is still the one file in the directory, so the refusal leaves no partial
        // output behind.
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
    // Without it, pgm is as ever: the values as they are, with the warning.
    const Conversion plain = convertWith(twoFramesOfThree(), {"IN", "pgm"});
    EXPECT_TRUE(plain.output("run1.pgm").startsWith("P2\n3 2\n65536\n")) << plain.output("run1.pgm");
}
