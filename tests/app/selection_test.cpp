/*
 * Tests the choosing of frames and regions at two levels: IndexList is called directly for parsing
 * and resolving a list, and the program is run on small generated files to see what it writes,
 * prints and returns. Most program runs go through convertWith, which hands back the run's status,
 * stdout and stderr next to the files left in its directory. Expected texts are compared byte for
 * byte, so a change in the output's layout shows up here too. The fixture twoRegions is shared by
 * the selection tests, and its values tell frame and position apart at sight.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/selection.h"
#include "support/fixture.h"

namespace {

// Parsing judges the text alone, with no count of frames at hand; whether an index lies past the
// end is left to resolve.
TEST(IndexList, ListsThatReadAndListsThatDoNot)
{
    struct Case {
        const char *text;
        bool reads;
    };
    // Items may come in any order, and 3-3 is a range of one. Refused are 0 as an index, since
    // counting starts at 1, a range that runs backwards, an empty item such as the one after the
    // comma in "1,", and signs or blanks, which a lenient number parser would let through.
    const Case cases[] = {
        {"7", true},      {"2-5", true},   {"10-", true},  {"1,3-5,10-", true}, {"5,1,3-4", true},
        {"3-3", true},    {"3-1", false},  {"0", false},   {"0-2", false},      {"x", false},
        {"", false},      {"1,,2", false}, {"-3", false},  {"1-2-3", false},    {" 1", false},
        {"1,", false},    {"+1", false},   {"2-x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IndexList::parse(c.text).has_value(), c.reads) << '"' << c.text << '"';
}

// The runs come back sorted, counted from 0, and joined where they overlap or touch, so a frame
// named twice is taken once.
TEST(IndexList, ResolvesToRunsAscendingEachOnce)
{
    struct Case {
        const char *text;
        quint64 count;
        std::vector<std::pair<quint32, quint32>> runs;  // first from 0, count
        quint64 past;                                   // 0: resolves
    };
    // For "9,1,3-4,4-5,2" the items 1, 2, 3-4 and 4-5 join into frames 1 to 5, the run {0, 5}, and
    // 9 becomes {8, 1}. On failure the number reported is the one asked for and not the first that
    // is lacking: "2-300" of 250 gives 300, not 251. A number too large to hold is reported as
    // 10^18.
    const Case cases[] = {
        {"7", 10, {{6, 1}}, 0},
        {"2-5", 10, {{1, 4}}, 0},
        {"8-", 10, {{7, 3}}, 0},
        {"1-", 10, {{0, 10}}, 0},
        {"9,1,3-4,4-5,2", 10, {{0, 5}, {8, 1}}, 0},
        {"10-", 10, {{9, 1}}, 0},
        {"11", 10, {}, 11},
        {"2-300", 250, {}, 300},
        {"11-", 10, {}, 11},
        {"1,12,5", 10, {}, 12},
        {"99999999999999999999999", 10, {}, quint64(1e18)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<FrameRun> runs;
        quint64 past = 0;
        // The result of parse is dereferenced unchecked, so each text in this table must be one
        // that parses.
        const bool ok = IndexList::parse(c.text)->resolve(c.count, &runs, &past);
        EXPECT_EQ(ok, c.past == 0);
        // A failed resolve is judged by the number it reports; what it leaves in the runs is not
        // looked at.
        if (!ok) {
            EXPECT_EQ(past, c.past);
            continue;
        }
        // Pairs can be compared and printed by the test library as they are.
        std::vector<std::pair<quint32, quint32>> got;
        for (const FrameRun &run : runs)
            got.emplace_back(run.first, run.count);
        EXPECT_EQ(got, c.runs);
    }
}

// Three frames of two regions: 2 x 1 values, then 3 x 1; frame f holds
// 10 f + 1 to 10 f + 5, in file order.
SpeFixture twoRegions()
{
    std::vector<std::int64_t> values;
    for (int f = 0; f < 3; ++f)
        for (int p = 1; p <= 5; ++p)
            values.push_back(10 * f + p);
    // The header's dimensions are 0, and the sizes of the regions stand in the footer. The five
    // values of a frame are split in order: frame 1, counted from 0, holds 11 to 15, of which
    // region 1 takes 11 and 12 and region 2 takes 13, 14 and 15.
    return SpeFixture().frames(3).xdim(0).ydim(0).dataType(kTypeUInt16).values(values).footer(
        spectrumFooter(3, {{2, 1, {}}, {3, 1, {}}}, {}));
}

TEST(Selection, FramesAndRegionsWriteOnlyWhatIsAsked)
{
    struct Case {
        std::vector<QByteArray> args;
        std::vector<std::pair<const char *, QByteArray>> outputs;  // everything written
    };
    // Frames are written ascending however they were typed: "3,1" gives "1 21", the first value of
    // frame 1 and then of frame 3. A file keeps the numbers of the whole input, so region 2 alone
    // is still roi2 and frame 2 alone still 0002. The pgm stacks the chosen frames: two frames of
    // 2 x 1 make an image of 2 x 2, with 22 as its largest value.
    const Case cases[] = {
        {{"--frames=3,1", "IN", "txt"}, {{"run1_roi1.txt", "1 21\n2 22\n"}, {"run1_roi2.txt", "3 23\n4 24\n5 25\n"}}},
        {{"--frames=2-", "IN", "csv"}, {{"run1_roi1.csv", "1;11,21\n2;12,22\n"}, {"run1_roi2.csv", "1;13,23\n2;14,24\n3;15,25\n"}}},
        {{"--region=2", "IN", "txt"}, {{"run1_roi2.txt", "3 13 23\n4 14 24\n5 15 25\n"}}},
        {{"--region=2", "--frames=2", "IN", "asc"}, {{"run1_roi2_0002.asc", "13\n14\n15\n"}}},
        {{"--region=1", "--frames=1,3", "IN", "pgm"}, {{"run1_roi1.pgm", "P2\n2 2\n22\n1 2 21 22 "}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0].constData());
        const Conversion conv = convertWith(twoRegions(), c.args);
        EXPECT_EQ(conv.run.status, 0) << conv.run.err;
        // The input lies in the same directory as the outputs, so it belongs to the expected
        // listing.
        QStringList names{QStringLiteral("run1.spe")};
        for (const auto &[name, text] : c.outputs) {
            names << QLatin1String(name);
            EXPECT_EQ(conv.output(name), text) << name;
        }
        // The listing is compared as a whole and in order, which makes an output too many fail as
        // surely as a missing one.
        names.sort();
        EXPECT_EQ(conv.files(), names);
    }
    // A region chosen alone is byte for byte the file of a full run.
    const Conversion full = convertWith(twoRegions(), {"IN", "txt", "dos"});
    const Conversion alone = convertWith(twoRegions(), {"--region=2", "IN", "txt", "dos"});
    EXPECT_EQ(alone.output("run1_roi2.txt"), full.output("run1_roi2.txt"));
}

// A region left out is neither described on stdout nor in the sidecar,
// and the sidecar numbers the regions it describes.
TEST(Selection, OnlyTheChosenRegionsAreDescribed)
{
    struct Case {
        std::vector<QByteArray> args;
        std::vector<int> regions;          // described, from 1
        std::vector<QStringList> outputs;  // of each described region
        bool numbered;
    };
    const QStringList none;
    // The order typed does not matter here either: "2,1" describes region 1 first. Naming both
    // regions still numbers them, although nothing is left out; the number is absent just when no
    // choice was made.
    const Case cases[] = {
        {{"-m", "--region=2", "IN", "txt"}, {2}, {{QStringLiteral("run1_roi2.txt")}}, true},
        {{"-m", "--region=1", "IN"}, {1}, {none}, true},
        {{"-m", "--region=2,1", "IN", "csv"}, {1, 2}, {{QStringLiteral("run1_roi1.csv")}, {QStringLiteral("run1_roi2.csv")}}, true},
        {{"-m", "IN", "txt"}, {1, 2}, {{QStringLiteral("run1_roi1.txt")}, {QStringLiteral("run1_roi2.txt")}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1].constData());
        const Conversion conv = convertWith(twoRegions(), c.args);
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        QByteArray blocks;
        for (const int r : c.regions) {
            // The label counts against all regions of the file, so region 2 chosen alone is still
            // "region 2 of 2".
            const QString label = conv.input + QStringLiteral(" (region %1 of 2)").arg(r);
            blocks += infoBlock(label, r == 1 ? 2 : 3, 1, r == 1 ? 2 : 3, 3, 3);
        }
        EXPECT_EQ(conv.run.out, blocks);
        const QJsonObject root = QJsonDocument::fromJson(conv.output("run1.json")).object();
        const QJsonArray regions = root.value(QLatin1StringView("regions")).toArray();
        // This has to stop the test, because the loop below uses the same index into the case's
        // own lists.
        ASSERT_EQ(regions.size(), qsizetype(c.regions.size()));
        // The wavelength array runs parallel to the regions described, so a region left out must
        // drop its entry there too.
        EXPECT_EQ(root.value(QLatin1StringView("wavelength")).toArray().size(), regions.size());
        for (qsizetype i = 0; i < regions.size(); ++i) {
            const QJsonObject region = regions[i].toObject();
            const int r = c.regions[std::size_t(i)];
            EXPECT_EQ(region.value(QLatin1StringView("width")).toInteger(), r == 1 ? 2 : 3);
            if (c.numbered)
                EXPECT_EQ(region.value(QLatin1StringView("region")).toInteger(), r);
            else
                EXPECT_FALSE(region.contains(QLatin1StringView("region")));
            QStringList outputs;
            for (const QJsonValue &name : region.value(QLatin1StringView("outputs")).toArray())
                outputs << name.toString();
            EXPECT_EQ(outputs, c.outputs[std::size_t(i)]);
        }
    }
    // A region the file lacks fails after every block, as before.
    const Conversion lacking = convertWith(twoRegions(), {"--region=1,3", "IN", "txt"});
    // Here the block of region 2 is printed although it was not chosen: the choice as a whole has
    // failed.
    EXPECT_EQ(lacking.run.status, 253);
    EXPECT_EQ(lacking.run.out, infoBlock(lacking.input + QStringLiteral(" (region 1 of 2)"), 2, 1, 2, 3, 3)
                                   + infoBlock(lacking.input + QStringLiteral(" (region 2 of 2)"), 3, 1, 3, 3, 3));
}

// The message repeats the digits as typed, leading zeros included, and for a range it names the
// end that lies past the file, such as 9 for "2-9".
TEST(Selection, WhatTheFileLacksFailsItAndNothingIsWritten)
{
    struct Case {
        QByteArray option;
        QByteArray reason;
    };
    const Case cases[] = {
        {"--frames=2,4", "it holds 3 frames, but frame 4 was asked for"},
        {"--frames=2-9", "it holds 3 frames, but frame 9 was asked for"},
        {"--region=3", "it holds 2 regions, but region 3 was asked for"},
        // Past what a number holds, and past 10^18, as typed.
        {"--frames=18446744073709551615", "it holds 3 frames, but frame 18446744073709551615 was asked for"},
        {"--frames=2-99999999999999999999999", "it holds 3 frames, but frame 99999999999999999999999 was asked for"},
        {"--frames=0004-", "it holds 3 frames, but frame 0004 was asked for"},
        {"--region=1,1000000000000000001-", "it holds 2 regions, but region 1000000000000000001 was asked for"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option.constData());
        const Conversion conv = convertWith(twoRegions(), {c.option, "IN", "txt"});
        EXPECT_EQ(conv.run.status, 253);
        EXPECT_EQ(conv.run.err, "Cannot convert " + QFile::encodeName(conv.input) + ": " + c.reason + "\n");
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
    // An unreadable list is an option error, before any input is read.
    const RunResult r = runRavelcam({"--frames=3-1", "/no/such.spe", "txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.err.startsWith("Option --frames needs a list of frames from 1, such as 1,3-5,10-, not \"3-1\"\n"))
        << r.err;
}

// One failure sets the status of the whole batch to 253, while b.spe, which has a fifth frame, is
// still converted.
TEST(Selection, BatchGoesOnPastAFileThatLacksTheFrames)
{
    TempDir dir;
    twoRegions().writeTo(dir.file(QStringLiteral("a.spe")));
    SpeFixture().frames(5).xdim(1).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4, 5}).writeTo(
        dir.file(QStringLiteral("b.spe")));
    const RunResult r = runRavelcam({"-q", "--frames=5", QFile::encodeName(dir.path()), "txt"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_TRUE(r.err.contains("a.spe: it holds 3 frames, but frame 5 was asked for")) << r.err;
    EXPECT_EQ(readFile(dir.file(QStringLiteral("b.txt"))), "5\n");
    EXPECT_FALSE(exists(dir.file(QStringLiteral("a_roi1.txt"))));
}

TEST(Info, SummaryWritesNothingAndJsonIsTheSidecarsDocument)
{
    SpeFixture file = twoRegions();
    // An output format is given on purpose: with --info it must not lead to a file. The frame
    // stride expected below is 10 bytes, from 2 + 3 values of 2 bytes each.
    const Conversion info = convertWith(file, {"--info", "IN", "txt"});
    EXPECT_EQ(info.run.status, 0) << info.run.err;
    EXPECT_EQ(info.files(), QStringList{QStringLiteral("run1.spe")});
    const QByteArray expected = QFile::encodeName(info.input) + "\n"
                                "Version: 3\n"
                                "Data type: uint16 (3)\n"
                                "Frames: 3\n"
                                "Region 1: 2 x 1\n"
                                "Region 2: 3 x 1\n"
                                "Frame stride: 10 bytes\n"
                                "Frame metadata: none\n"
                                "Calibration of region 1: none: the footer has no wavelength mapping for region 1\n"
                                "Calibration of region 2: none: the footer has no wavelength mapping for region 2\n";
    EXPECT_EQ(info.run.out, expected);

    const Conversion json = convertWith(file, {"--info=json", "IN"});
    EXPECT_EQ(json.run.status, 0);
    ASSERT_TRUE(json.run.out.endsWith('\n'));
    // The whole document stands on one line, so its only newline is the last byte.
    EXPECT_EQ(json.run.out.count('\n'), 1);
    const Conversion sidecar = convertWith(file, {"-m", "IN"});
    QJsonObject written = QJsonDocument::fromJson(sidecar.output("run1.json")).object();
    QJsonObject printed = QJsonDocument::fromJson(json.run.out).object();
    // Text that is no JSON would parse to an empty object, so the comparison below needs this
    // check to mean something.
    EXPECT_FALSE(printed.isEmpty());
    // Each names its own input, run in its own directory.
    EXPECT_EQ(printed.take(QLatin1StringView("path")), json.input);
    EXPECT_EQ(written.take(QLatin1StringView("path")), sidecar.input);
    EXPECT_EQ(printed, written);

    // A file that cannot be read fails as a conversion does.
    const RunResult missing = runRavelcam({"-i", "/no/such/file.spe"});
    EXPECT_EQ(missing.status, 254);
}

// An impossible choice gives the same reason and status whether the file is summarised, described
// in a sidecar or converted, and in no case is a file left behind.
TEST(Info, RefusesAFrameOrRegionPastTheEndAsTheConversionDoes)
{
    const SpeFixture file = SpeFixture().frames(5).xdim(1).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4, 5});
    struct Case {
        std::vector<QByteArray> args;
        const char *reason;
    };
    const Case cases[] = {
        {{"--info", "--frames=99", "IN"}, "it holds 5 frames, but frame 99 was asked for"},
        {{"--info=json", "--frames=2,6-", "IN"}, "it holds 5 frames, but frame 6 was asked for"},
        {{"-i", "--region=2", "IN"}, "it holds 1 region, but region 2 was asked for"},
        {{"-m", "--frames=99", "IN"}, "it holds 5 frames, but frame 99 was asked for"},
        {{"--frames=99", "IN", "txt"}, "it holds 5 frames, but frame 99 was asked for"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + ' ' + c.args[1]);
        const Conversion conv = convertWith(file, c.args);
        EXPECT_EQ(conv.run.status, 253);
        EXPECT_TRUE(conv.run.err.endsWith("Cannot convert " + QFile::encodeName(conv.input) + ": " + c.reason + "\n"))
            << conv.run.err;
        // A description prints nothing else.
        if (c.args.front() != "-m" && c.args.front() != "--frames=99") {
            // The check above looks at the end of stderr alone; here the message must be all of
            // it.
            EXPECT_EQ(conv.run.err, "Cannot convert " + QFile::encodeName(conv.input) + ": " + c.reason + "\n");
            EXPECT_EQ(conv.run.out, QByteArray());
        }
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
}

TEST(Quiet, LeavesStdoutEmptyAndWarningsOnStderr)
{
    // Two frames of 2 x 1 need four values and two are given. The frame that is missing reads as
    // zeros, hence "1 0" and "2 0", and the run still succeeds with a warning that -q does not
    // silence.
    const Conversion conv = convertWith(SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}),
                                        {"-q", "IN", "txt"});
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.run.out, QByteArray());
    EXPECT_TRUE(conv.run.err.contains("holds 2 values, but its header announces 4")) << conv.run.err;
    EXPECT_EQ(conv.output("run1.txt"), "1 0\n2 0\n");
}

}  // namespace
