#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>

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

TEST(RunOutputs, DevicesAreNotCounted)
{
    RunOutputs outputs;
    EXPECT_EQ(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("a.spe")), std::nullopt);
    EXPECT_EQ(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("b.spe")), std::nullopt);
}

}  // namespace
