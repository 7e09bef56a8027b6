// Every row of the table of formats against what the program does with
// it: the names it takes, the outputs it writes, and the options it takes
// or refuses.

#include <gtest/gtest.h>

#include <QStringList>

#include <iterator>

#include "support/fixture.h"
#include "sys/outputsession.h"
#include "writers/formats.h"

namespace {

// Three frames of two regions, 2 x 1 values then 3 x 1.
SpeFixture twoRegions()
{
    std::vector<std::int64_t> values;
    for (int f = 0; f < 3; ++f)
        for (int p = 1; p <= 5; ++p)
            values.push_back(10 * f + p);
    return SpeFixture().frames(3).xdim(0).ydim(0).dataType(kTypeUInt16).values(values).footer(
        spectrumFooter(3, {{2, 1, {}}, {3, 1, {}}}, {}));
}

// The names a format is asked for by: its keyword and alias, and the
// keyword in capitals.
std::vector<QByteArray> namesOf(const OutputFormat &format)
{
    std::vector<QByteArray> names = {format.keyword, QByteArray(format.keyword).toUpper()};
    if (format.alias)
        names.push_back(format.alias);
    return names;
}

// The files a conversion of input, three frames of `regions` regions,
// gives by the row: one for them all, a file per region, or per frame of
// each.
QStringList outputsOf(const OutputFormat &format, const QString &input, std::size_t regions = 2)
{
    const OutputSession session(input, FileId());
    const QString suffix = QLatin1String(format.suffix);
    QStringList names;
    if (format.has(kRegionsInOneFile))
        names << session.nameFor(suffix);
    for (std::size_t r = 0; !format.has(kRegionsInOneFile) && r < regions; ++r) {
        for (quint64 frame = 1; format.has(kFilePerFrame) && frame <= 3; ++frame)
            names << session.frameNameFor(suffix, frame, r, regions);
        if (!format.has(kFilePerFrame))
            names << session.nameFor(suffix, r, regions);
    }
    for (QString &name : names)
        name = fileNameOf(name);
    return names;
}

TEST(Formats, EveryNameOfARowWritesTheOutputsItsRowNames)
{
    for (const OutputFormat &format : kFormats) {
        for (const QByteArray &name : namesOf(format)) {
            SCOPED_TRACE(name.constData());
            EXPECT_EQ(formatFor(name.constData()), &format);
            const Conversion conv = convertWith(twoRegions(), {"-q", "IN", name});
            EXPECT_EQ(conv.run.status, 0) << conv.run.err;
            QStringList expected = outputsOf(format, conv.input);
            expected << QStringLiteral("run1.spe");
            expected.sort();
            EXPECT_EQ(conv.files(), expected);
        }
    }
    for (const char *unknown : {"", "tx", "txtt", "roi", "spe", "json"})
        EXPECT_EQ(formatFor(unknown), nullptr) << unknown;
}

TEST(Formats, AnAxisAndCompressionAreTakenWhereTheRowSays)
{
    const SpeFixture input = calibrated(twoFramesOfThree(), {500.0, 0.5});
    for (const OutputFormat &format : kFormats) {
        SCOPED_TRACE(format.keyword);
        const QString first = fileNameOf(outputsOf(format, QStringLiteral("run1.spe"), 1).first());
        const Conversion plain = convertWith(input, {"-q", "IN", format.keyword});
        ASSERT_EQ(plain.run.status, 0) << plain.run.err;
        const Conversion axis = convertWith(input, {"-q", "-w", "IN", format.keyword});
        if (format.has(kTakesAxis)) {
            EXPECT_EQ(axis.run.status, 0) << axis.run.err;
            EXPECT_NE(axis.output(first.toUtf8().constData()), plain.output(first.toUtf8().constData()));
        } else {
            EXPECT_EQ(axis.run.status, 255);
            EXPECT_EQ(axis.run.err, "Option --wavelength cannot be used with " + QByteArray(format.keyword)
                                        + ": its files have no place for an axis\n");
            EXPECT_EQ(axis.files(), QStringList{QStringLiteral("run1.spe")});
        }
        const Conversion compressed = convertWith(input, {"-q", "--compress", "IN", format.keyword});
        if (format.has(kCompresses)) {
            EXPECT_EQ(compressed.run.status, 0) << compressed.run.err;
            EXPECT_NE(compressed.output(first.toUtf8().constData()), plain.output(first.toUtf8().constData()));
        } else {
            EXPECT_EQ(compressed.run.status, 255);
            EXPECT_TRUE(compressed.run.err.startsWith("Option --compress cannot be used with "
                                                      + QByteArray(format.keyword) + ": only "))
                << compressed.run.err;
            EXPECT_EQ(compressed.files(), QStringList{QStringLiteral("run1.spe")});
        }
    }
}

TEST(Formats, HelpListsEveryRowInOrderWithItsLines)
{
    const RunResult help = runRavelcam({"--help"});
    ASSERT_EQ(help.status, 0);
    const qsizetype from = help.out.indexOf("\nFormats (any letter case):\n");
    ASSERT_GE(from, 0);
    const qsizetype to = help.out.indexOf("\n \n", from + 1);
    ASSERT_GT(to, from);
    // Each entry: its names from the third column, then its lines of help
    // in a column of their own, the entry's first beside the names.
    QList<QByteArray> entries;
    QList<QByteArray> texts;
    const QList<QByteArray> section = help.out.mid(from + 1, to - from - 1).split('\n');
    for (qsizetype i = 1; i < section.size(); ++i) {
        const QByteArray &line = section[i];
        ASSERT_TRUE(line.startsWith("  ")) << line;
        const QByteArray names = line.mid(2, 13).trimmed();
        if (!names.isEmpty()) {
            entries << names;
            texts << line.mid(15);
        } else {
            ASSERT_FALSE(texts.isEmpty());
            texts.last() += '\n' + line.mid(15);
        }
    }
    ASSERT_EQ(entries.size(), qsizetype(std::size(kFormats)));
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        const OutputFormat &format = kFormats[i];
        SCOPED_TRACE(format.keyword);
        EXPECT_EQ(entries[qsizetype(i)], QByteArray(format.keyword) + (format.alias ? QByteArray(", ") + format.alias : QByteArray()));
        EXPECT_EQ(texts[qsizetype(i)], QByteArray(format.help));
    }
}

}  // namespace
