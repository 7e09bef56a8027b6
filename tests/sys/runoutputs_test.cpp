#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "sys/runoutputs.h"
#include "support/fixture.h"

namespace {

TEST(RunOutputs, AnOutputBelongsToTheFirstInputUntilItFails)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("run.txt"));
    const QString a = dir.file(QStringLiteral("run.spe"));
    const QString b = dir.file(QStringLiteral("run.SPE"));
    RunOutputs outputs;
    EXPECT_EQ(outputs.claim(out, a), std::nullopt);
    EXPECT_EQ(outputs.claim(out, a), std::nullopt);  // a writes it again, say one region after another
    EXPECT_EQ(outputs.claim(out, b), a);
    // The same file by another name.
    QDir().mkpath(dir.file(QStringLiteral("sub")));
    EXPECT_EQ(outputs.claim(dir.path() + QLatin1String("/./sub/../run.txt"), b), a);
    writeFile(out, "written");
    EXPECT_EQ(outputs.claim(out, b), a);

    outputs.release(b);  // gives back nothing of a's
    EXPECT_EQ(outputs.claim(out, b), a);
    outputs.release(a);
    EXPECT_EQ(outputs.claim(out, b), std::nullopt);
}

// Outputs not yet written are known by their directories' real paths,
// which a batch resolves once a directory.
TEST(RunOutputs, ADirectoryByALinkIsTheDirectoryItLeadsTo)
{
    TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("real")));
    ASSERT_EQ(::symlink("real", QFile::encodeName(dir.file(QStringLiteral("link"))).constData()), 0);
    const QString a = dir.file(QStringLiteral("a.spe"));
    const QString b = dir.file(QStringLiteral("b.spe"));
    RunOutputs outputs;
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("real/x.txt")), a), std::nullopt);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("real/y.txt")), a), std::nullopt);
    // The directory is resolved already; the link leads to it all the same.
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("link/x.txt")), b), a);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("link/z.txt")), b), std::nullopt);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("real/z.txt")), a), b);
    // A directory that is not there yet is taken by its name until it is.
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("later/x.txt")), a), std::nullopt);
    QDir().mkpath(dir.file(QStringLiteral("later")));
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("later/../later/x.txt")), b), a);
}

// Where the file system ignores letter case, run.txt and RUN.txt are one
// file by two names; a hard link stands for that here.
TEST(RunOutputs, AWrittenOutputIsKnownByItsFile)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("run.txt"));
    const QString other = dir.file(QStringLiteral("RUN.txt"));
    RunOutputs outputs;
    ASSERT_EQ(outputs.claim(out, QStringLiteral("run.spe")), std::nullopt);
    writeFile(out, "written");
    outputs.written(QStringLiteral("run.spe"));
    ASSERT_EQ(::link(QFile::encodeName(out).constData(), QFile::encodeName(other).constData()), 0);
    EXPECT_EQ(outputs.claim(other, QStringLiteral("RUN.SPE")), QStringLiteral("run.spe"));
    // Only after it was written: a claim alone knows no file.
    const QString third = dir.file(QStringLiteral("third.txt"));
    ASSERT_EQ(outputs.claim(third, QStringLiteral("third.spe")), std::nullopt);
    writeFile(third, "written");
    const QString alias = dir.file(QStringLiteral("alias.txt"));
    ASSERT_EQ(::link(QFile::encodeName(third).constData(), QFile::encodeName(alias).constData()), 0);
    EXPECT_EQ(outputs.claim(alias, QStringLiteral("alias.spe")), std::nullopt);
}

// Another process replaced what this run wrote, and the old file's inode
// number went to a file of another name: that file is no output of this
// run. A hard link to the old file stands for the number given again.
TEST(RunOutputs, AnInodeCountsOnlyWhileItsPathLeadsToIt)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("a_0001.asc"));
    RunOutputs outputs;
    ASSERT_EQ(outputs.claim(out, QStringLiteral("a.spe")), std::nullopt);
    writeFile(out, "ours");
    outputs.written(QStringLiteral("a.spe"));
    const QString reused = dir.file(QStringLiteral("b_0001.asc"));
    ASSERT_EQ(::link(QFile::encodeName(out).constData(), QFile::encodeName(reused).constData()), 0);
    const QString theirs = dir.file(QStringLiteral("theirs.tmp"));
    writeFile(theirs, "the other process's");
    ASSERT_EQ(::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(out).constData()), 0);

    EXPECT_EQ(outputs.claim(reused, QStringLiteral("b.spe")), std::nullopt);
    // The path itself stays this run's.
    EXPECT_EQ(outputs.claim(out, QStringLiteral("b.spe")), QStringLiteral("a.spe"));
}

// The frame files of an input, kept as their run: each name is the number
// in its place, "_0001" on; twice where the input's name held ".spe" twice.
struct FrameRun {
    FrameRun(const QString &dir, const QString &stem, const QString &tail = QString())
        : name(std::make_shared<const NumberedName>([dir, stem, tail](quint64 n) {
              const QString number = QStringLiteral("_%1").arg(n, 4, 10, QLatin1Char('0'));
              return dir + QLatin1Char('/') + stem + number + QStringLiteral(".asc")
                     + (tail.isNull() ? QString() : tail + number + QStringLiteral(".asc"));
          }))
    {
    }
    std::optional<QString> claim(RunOutputs &outputs, quint64 n, const QString &input, quint64 left = 1) const
    {
        const RunMember member{name, n, left};
        struct stat st;
        const QString path = (*name)(n);
        const bool exists = lstatPath(path, &st);
        return outputs.claim(path, input, exists ? &st : nullptr, &member);
    }
    std::shared_ptr<const NumberedName> name;
};

TEST(RunOutputs, ANameInsideAnotherInputsRunIsRefused)
{
    TempDir dir;
    const QString a = QStringLiteral("a.spe");
    const QString b = QStringLiteral("b.spe");
    RunOutputs outputs;
    const FrameRun run(dir.path(), QStringLiteral("x2"));
    for (quint64 n = 9998; n <= 10001; ++n)
        ASSERT_EQ(run.claim(outputs, n, a, 10002 - n), std::nullopt);
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"x2_9998.asc", true},    {"x2_9999.asc", true},   {"x2_10000.asc", true},  {"x2_10001.asc", true},
        {"x2_9997.asc", false},   {"x2_10002.asc", false}, {"x2_09999.asc", false}, {"x2_0001.asc", false},
        {"x2_10000.asc0", false}, {"x2_10000.txt", false}, {"x2_10000", false},     {"y2_9999.asc", false},
        {"x2_9999.ascx", false},  {"x_9999.asc", false},   {"2_9999.asc", false},   {"x2_9999_9999.asc", false},
    };
    for (const auto &c : cases) {
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(outputs.claim(dir.file(name), b), c.taken ? std::optional<QString>(a) : std::nullopt) << c.name;
        outputs.release(b);
    }
    // By another path to the same directory.
    QDir().mkpath(dir.file(QStringLiteral("sub")));
    EXPECT_EQ(outputs.claim(dir.path() + QStringLiteral("/sub/../x2_10000.asc"), b), a);
    // Not in another directory.
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("sub/x2_10000.asc")), b), std::nullopt);
    // The input's own.
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("x2_9999.asc")), a), std::nullopt);
    EXPECT_EQ(run.claim(outputs, 9999, a), std::nullopt);

    // The number in two places of each name.
    const FrameRun twice(dir.path(), QStringLiteral("t"), QStringLiteral(""));
    ASSERT_EQ(twice.claim(outputs, 1, a), std::nullopt);
    ASSERT_EQ(twice.claim(outputs, 2, a), std::nullopt);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("t_0002.asc_0002.asc")), b), a);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("t_0002.asc_0001.asc")), b), std::nullopt);

    outputs.release(a);
    EXPECT_EQ(outputs.claim(dir.file(QStringLiteral("x2_9999.asc")), b), std::nullopt);
}

TEST(RunOutputs, RunsThatOverlapAreRefusedWhereTheyMeet)
{
    TempDir dir;
    const QString a = QStringLiteral("a.spe");
    const QString b = QStringLiteral("A.SPE");
    RunOutputs outputs;
    // Two inputs whose frame files take the same names, each naming them
    // on its own.
    const FrameRun first(dir.path(), QStringLiteral("a"));
    const FrameRun second(dir.path(), QStringLiteral("a"));
    for (quint64 n = 3; n <= 5; ++n)
        ASSERT_EQ(first.claim(outputs, n, a), std::nullopt);
    EXPECT_EQ(second.claim(outputs, 1, b), std::nullopt);
    EXPECT_EQ(second.claim(outputs, 2, b), std::nullopt);
    EXPECT_EQ(second.claim(outputs, 3, b), a);
    EXPECT_EQ(second.claim(outputs, 5, b), a);
    EXPECT_EQ(second.claim(outputs, 6, b), std::nullopt);
    // a's run does not grow over what b took.
    EXPECT_EQ(first.claim(outputs, 6, a), b);
    EXPECT_EQ(first.claim(outputs, 2, a), b);
    // A single output taken first, and a run that reaches it.
    const QString c = QStringLiteral("c.spe");
    ASSERT_EQ(outputs.claim(dir.file(QStringLiteral("c_0002.asc")), a), std::nullopt);
    const FrameRun third(dir.path(), QStringLiteral("c"));
    EXPECT_EQ(third.claim(outputs, 1, c), std::nullopt);
    EXPECT_EQ(third.claim(outputs, 2, c), a);

    outputs.release(b);
    EXPECT_EQ(first.claim(outputs, 2, a), std::nullopt);
    EXPECT_EQ(first.claim(outputs, 6, a), std::nullopt);
}

// A frame file written, met again by another name (a hard link stands for
// letter case that the file system ignores): it is found by its file, as
// long as its own name in the run still leads to it.
TEST(RunOutputs, AFrameFileIsKnownByItsFile)
{
    TempDir dir;
    const QString a = QStringLiteral("run.spe");
    const QString b = QStringLiteral("RUN.SPE");
    for (const bool byPlacing : {false, true}) {
        SCOPED_TRACE(byPlacing ? "placed" : "written");
        RunOutputs outputs;
        const FrameRun run(dir.path(), QStringLiteral("run"));
        for (quint64 n = 1; n <= 3; ++n) {
            ASSERT_EQ(run.claim(outputs, n, a), std::nullopt);
            writeFile((*run.name)(n), QByteArray::number(n));
            if (byPlacing) {
                struct stat st;
                ASSERT_TRUE(lstatPath((*run.name)(n), &st));
                outputs.placed(a, (*run.name)(n), FileId{st.st_dev, st.st_ino, true});
            }
        }
        if (!byPlacing)
            outputs.written(a);
        const QString other = dir.file(QStringLiteral("RUN_0002.asc"));
        ::unlink(QFile::encodeName(other).constData());
        ASSERT_EQ(::link(QFile::encodeName((*run.name)(2)).constData(), QFile::encodeName(other).constData()), 0);
        EXPECT_EQ(outputs.claim(other, b), a);
        const FrameRun upper(dir.path(), QStringLiteral("RUN"));
        EXPECT_EQ(upper.claim(outputs, 2, b), a);
        EXPECT_EQ(upper.claim(outputs, 1, b), std::nullopt);
        // Another process replaced run_0002.asc: its old file is not this run's.
        const QString theirs = dir.file(QStringLiteral("theirs.tmp"));
        writeFile(theirs, "the other process's");
        ASSERT_EQ(::rename(QFile::encodeName(theirs).constData(), QFile::encodeName((*run.name)(2)).constData()), 0);
        EXPECT_EQ(outputs.claim(other, b), std::nullopt);
        // Released, a's run no longer holds its names, but what it wrote
        // still counts by its file.
        outputs.release(a);
        EXPECT_EQ(outputs.claim((*run.name)(2), b), std::nullopt);
        const QString third = dir.file(QStringLiteral("RUN_0003.asc"));
        ::unlink(QFile::encodeName(third).constData());
        ASSERT_EQ(::link(QFile::encodeName((*run.name)(3)).constData(), QFile::encodeName(third).constData()), 0);
        EXPECT_EQ(outputs.claim(third, b), a);
    }
}

TEST(RunOutputs, DevicesAreNotCounted)
{
    RunOutputs outputs;
    EXPECT_EQ(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("a.spe")), std::nullopt);
    EXPECT_EQ(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("b.spe")), std::nullopt);
}

}  // namespace
