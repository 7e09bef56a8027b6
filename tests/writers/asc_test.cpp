/*
 * Runs the built program on small generated SPE files and compares the asc text it writes byte for
 * byte. Most tests go through convert(), which returns the exit status, stderr and the resulting
 * files. Those that need files in place beforehand set up a TempDir and call runRavelcam()
 * themselves. Together they fix the number format, line ends and frame numbering, and what happens
 * with empty, short and repeated conversions.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <QDir>

#include "support/fixture.h"

namespace {

// Two frames of 2 x 2 values. 65535 is the largest 16-bit value and would come out as -1 if read
// as signed.
SpeFixture workedExample()
{
    return SpeFixture().frames(2).xdim(2).ydim(2).dataType(kTypeUInt16).values(
        {0, 1, 2, 65535, 10, 20, 30, 40});
}

TEST(AscWriter, WorkedExampleInEveryLineEnd)
{
    struct Case {
        QByteArray newline;
        QByteArray first;
        QByteArray second;
    };
    // Each value has a line of its own, and the last line is ended like the others.
    const Case cases[] = {
        {"unix", QByteArray::fromHex("300a310a320a36353533350a"),
         QByteArray::fromHex("31300a32300a33300a34300a")},
        {"dos", "0\r\n1\r\n2\r\n65535\r\n", "10\r\n20\r\n30\r\n40\r\n"},
        {"mac", "0\r1\r2\r65535\r", "10\r20\r30\r40\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newline.constData());
        const Conversion conv = convert(workedExample(), "asc", c.newline);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.output("run1_0001.asc"), c.first);
        EXPECT_EQ(conv.output("run1_0002.asc"), c.second);
        // The list includes the input, so it also shows that nothing but the two frames was
        // written.
        EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1_0001.asc"),
                                             QStringLiteral("run1_0002.asc")}));
    }
}

// The text is that of printf's %g: six significant digits, trailing zeros dropped. 999999 still
// fits; 1000000 needs a seventh digit and turns into 1e+06, and 1234567 is rounded to 1.23457e+06.
TEST(AscWriter, ValuesAsSixDigitReals)
{
    struct Case {
        const char *name;
        SpeFixture file;
        QByteArray text;
    };
    // The extremes also check the sign: 4294967295 read as a signed 32-bit value would print as
    // -1. 0.1f is not exactly 0.1, but the difference lies beyond the sixth digit.
    const Case cases[] = {
        {"int32 at the exponent threshold",
         SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({999999, 1000000, 1234567}),
         "999999\n1e+06\n1.23457e+06\n"},
        {"int32 extremes",
         SpeFixture().frames(1).xdim(3).ydim(1).dataType(1).values({2147483647, -2147483648LL, -20}),
         "2.14748e+09\n-2.14748e+09\n-20\n"},
        {"uint32", SpeFixture().frames(1).xdim(2).ydim(1).dataType(8).values({4294967295LL, 65536}),
         "4.29497e+09\n65536\n"},
        {"uint16 ffff", SpeFixture().frames(1).xdim(1).ydim(1).dataType(3).values({65535}), "65535\n"},
        {"float", SpeFixture().frames(1).xdim(3).ydim(1).floats({0.1f, -2.5f, 1234567.0f}),
         "0.1\n-2.5\n1.23457e+06\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "asc");
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.output("run1_0001.asc"), c.text);
    }
}

TEST(AscWriter, LongFramesMatchPrintf)
{
    // Frames longer than a chunk of work, values of every magnitude.
    const std::vector<std::int64_t> values = valuesOfEveryLength(2 * 100000, 5);
    // 1000 * 100 = 100000 values a frame, so the second frame starts at index 100000 of the list.
    const Conversion conv = convert(
        SpeFixture().frames(2).xdim(1000).ydim(100).dataType(1).values(values), "asc", "mac");
    ASSERT_EQ(conv.run.status, 0);
    for (int frame = 0; frame < 2; ++frame) {
        QByteArray expected;
        char text[32];
        for (int i = 0; i < 100000; ++i) {
            // The integer passes through float before it is printed, so beyond 2^24 it may already
            // be rounded: 16777217 becomes 16777216. The expected text must take the same way to
            // match in every digit.
            std::snprintf(text, sizeof text, "%g\r", double(float(values[std::size_t(frame) * 100000 + i])));
            expected += text;
        }
        // Compared inside EXPECT_TRUE, so that a mismatch prints the frame number and not two
        // texts of 100000 lines.
        EXPECT_TRUE(conv.output(frame == 0 ? "run1_0001.asc" : "run1_0002.asc") == expected) << frame;
    }
}

TEST(AscWriter, NothingToWriteCreatesNoFile)
{
    // Empty in two ways: no frames at all, and three frames of width 0.
    const SpeFixture cases[] = {
        SpeFixture().frames(0).xdim(3).ydim(1).dataType(3),
        SpeFixture().frames(3).xdim(0).ydim(1).dataType(3),
    };
    for (const SpeFixture &f : cases) {
        TempDir dir;
        const QString input = f.writeTo(dir.file(QStringLiteral("run1.spe")));
        // Has the name the first frame would get, so an output opened too early would replace or
        // empty it.
        writeFile(dir.file(QStringLiteral("run1_0001.asc")), "old\n");
        const RunResult r = runRavelcam({input.toLocal8Bit(), "asc"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(listDir(dir.path()),
                  (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1_0001.asc")}));
        EXPECT_EQ(readFile(dir.file(QStringLiteral("run1_0001.asc"))), "old\n");
    }
}

TEST(AscWriter, FrameNumbersHaveAtLeastFourDigits)
{
    const Conversion conv =
        convert(SpeFixture().frameCount32(10000).xdim(1).ydim(1).dataType(3).values(
                    std::vector<std::int64_t>(10000, 5)),
                "asc");
    ASSERT_EQ(conv.run.status, 0);
    const QStringList files = conv.files();
    // 10000 frames and the input file.
    EXPECT_EQ(files.size(), 10001);
    // Names on both sides of each change in the number of digits. Numbers are padded to four
    // digits, and 10000 simply takes a fifth.
    for (const char *name : {"run1_0001.asc", "run1_0009.asc", "run1_0010.asc", "run1_0099.asc",
                             "run1_0100.asc", "run1_0999.asc", "run1_1000.asc", "run1_9999.asc",
                             "run1_10000.asc"}) {
        EXPECT_TRUE(files.contains(QLatin1String(name))) << name;
    }
    EXPECT_EQ(conv.output("run1_10000.asc"), "5\n");
}

// The header promises 3 * 2 = 6 values and the file holds 3. The second frame is half there and
// the third missing; absent values are written as 0, and the status is still 0.
TEST(AscWriter, TruncatedInputStillGivesEveryFrame)
{
    const Conversion conv =
        convert(SpeFixture().frames(3).xdim(2).ydim(1).dataType(3).values({1, 2, 3}), "asc");
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.output("run1_0001.asc"), "1\n2\n");
    EXPECT_EQ(conv.output("run1_0002.asc"), "3\n0\n");
    EXPECT_EQ(conv.output("run1_0003.asc"), "0\n0\n");
}

TEST(AscWriter, RerunReplacesFramesAndLeavesOthers)
{
    TempDir dir;
    const QString input = workedExample().writeTo(dir.file(QStringLiteral("RUN1.SPE")));
    // Much longer than the new text, so anything left of the old content would show after it.
    writeFile(dir.file(QStringLiteral("RUN1_0001.asc")), QByteArray(1000, 'x'));
    // The input has two frames, so this one lies past the last: it is warned about, neither
    // changed nor deleted.
    writeFile(dir.file(QStringLiteral("RUN1_0003.asc")), "left from before\n");
    const RunResult r = runRavelcam({input.toLocal8Bit(), "asc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: " + dir.file(QStringLiteral("RUN1_0003.asc")).toLocal8Bit()
                         + ", a file that this conversion of " + input.toLocal8Bit()
                         + " did not write, is left from an earlier one\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("RUN1_0001.asc"))), "0\n1\n2\n65535\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("RUN1_0002.asc"))), "10\n20\n30\n40\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("RUN1_0003.asc"))), "left from before\n");
}

// Frame files past the last one, of the same name, come from an older
// conversion of more frames: one warning names them, and they stay.
TEST(AscWriter, OlderFramesPastTheLastAreNamedOnce)
{
    // Two regions, each of two frames: run1_roi1_0001.asc, ...
    const SpeFixture twoRegions = SpeFixture().frames(2).dataType(kTypeUInt16).values({1, 2, 3, 4}).footer(
        footerXml(2, kTypeUInt16, {{1, 1}, {1, 1}}, 0));
    struct Case {
        const char *name;
        SpeFixture fixture;       // two frames, or none
        std::vector<const char *> left;  // there before the run
        const char *outputDir;    // below the input's directory; nullptr: beside the input
        QByteArray warnings;      // %1 is where the outputs go, %2 the input
    };
    // The search starts at the first number past the last frame, 3 here or 1 without frames, and
    // ends at the first gap: in "past 9999" the missing run1_0004.asc keeps 9999 and 10000 out of
    // the warning. A name counts only if this run would have given it to that frame, so 03, 00003,
    // another extension or base name, or a name without the region do not. Only the directory the
    // outputs go to is searched.
    const Case cases[] = {
        {"none left", workedExample(), {"run1_0001.asc", "run1_0002.asc"}, nullptr, ""},
        {"one", workedExample(), {"run1_0003.asc"}, nullptr,
         "Warning: %1/run1_0003.asc, a file that this conversion of %2 did not write, is left from an "
         "earlier one\n"},
        {"three", workedExample(), {"run1_0001.asc", "run1_0003.asc", "run1_0004.asc", "run1_0005.asc"},
         nullptr,
         "Warning: %1/run1_0003.asc to %1/run1_0005.asc, 3 files that this conversion of %2 did not "
         "write, are left from an earlier one\n"},
        {"past 9999", workedExample(), {"run1_0003.asc", "run1_9999.asc", "run1_10000.asc"}, nullptr,
         "Warning: %1/run1_0003.asc, a file that this conversion of %2 did not write, is left from an "
         "earlier one\n"},
        {"other names", workedExample(), {"run1_03.asc", "run1_00003.asc", "run1_0003.txt", "run2_0003.asc"},
         nullptr, ""},
        {"output directory", workedExample(), {"out/run1_0003.asc", "run1_0004.asc"}, "out",
         "Warning: %1/run1_0003.asc, a file that this conversion of %2 did not write, is left from an "
         "earlier one\n"},
        {"no frames", SpeFixture().frames(0).xdim(2).ydim(1), {"run1_0001.asc", "run1_0002.asc"}, nullptr,
         "Warning: %1/run1_0001.asc to %1/run1_0002.asc, 2 files that this conversion of %2 did not "
         "write, are left from an earlier one\n"},
        {"regions", twoRegions, {"run1_roi2_0003.asc", "run1_0003.asc"}, nullptr,
         "Warning: %1/run1_roi2_0003.asc, a file that this conversion of %2 (region 2 of 2) did not "
         "write, is left from an earlier one\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString input = c.fixture.writeTo(dir.file(QStringLiteral("run1.spe")));
        // Made before the files are written, since some of them lie in it.
        if (c.outputDir)
            QDir().mkpath(dir.file(QLatin1String(c.outputDir)));
        for (const char *name : c.left)
            writeFile(dir.file(QLatin1String(name)), "older\n");
        // Taken before the run, so that each name in it can be looked for afterwards.
        const QStringList before = listDir(dir.path());

        std::vector<QByteArray> args = {input.toLocal8Bit(), "asc"};
        if (c.outputDir)
            args.insert(args.end(), {"-o", dir.file(QLatin1String(c.outputDir)).toLocal8Bit()});
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, 0);
        const QString where = c.outputDir ? dir.file(QLatin1String(c.outputDir)) : dir.path();
        // Both arguments are filled in by one arg() call, so a percent sign in the first path is
        // not taken for a place marker. %1 may occur twice, as in the warnings that name a range.
        EXPECT_EQ(r.err, c.warnings.isEmpty() ? QByteArray()
                                              : QString::fromLatin1(c.warnings).arg(where, input).toLocal8Bit());
        // Nothing was deleted.
        for (const QString &name : before)
            EXPECT_TRUE(exists(dir.file(name))) << name;
        for (const char *name : c.left) {
            const QString path = dir.file(QLatin1String(name));
            // Frames 1 and 2 are skipped because a run with two frames rewrites them; the loop
            // above has checked that they exist.
            if (!QByteArray(name).contains("_0001") && !QByteArray(name).contains("_0002"))
                EXPECT_EQ(readFile(path), "older\n") << name;
        }
    }
}

}  // namespace
