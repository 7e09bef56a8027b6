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
    QString owner;
    EXPECT_TRUE(outputs.claim(out, a, &owner));
    EXPECT_TRUE(outputs.claim(out, a, &owner));  // a writes it again, say one region after another
    EXPECT_FALSE(outputs.claim(out, b, &owner));
    EXPECT_EQ(owner, a);
    // The same file by another name.
    QDir().mkpath(dir.file(QStringLiteral("sub")));
    EXPECT_FALSE(outputs.claim(dir.path() + QLatin1String("/./sub/../run.txt"), b, &owner));
    writeFile(out, "written");
    EXPECT_FALSE(outputs.claim(out, b, &owner));

    outputs.release(b);  // gives back nothing of a's
    EXPECT_FALSE(outputs.claim(out, b, &owner));
    outputs.release(a);
    EXPECT_TRUE(outputs.claim(out, b, &owner));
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
    QString owner;
    EXPECT_TRUE(outputs.claim(dir.file(QStringLiteral("real/x.txt")), a, &owner));
    EXPECT_TRUE(outputs.claim(dir.file(QStringLiteral("real/y.txt")), a, &owner));
    // The directory is resolved already; the link leads to it all the same.
    EXPECT_FALSE(outputs.claim(dir.file(QStringLiteral("link/x.txt")), b, &owner));
    EXPECT_EQ(owner, a);
    EXPECT_TRUE(outputs.claim(dir.file(QStringLiteral("link/z.txt")), b, &owner));
    EXPECT_FALSE(outputs.claim(dir.file(QStringLiteral("real/z.txt")), a, &owner));
    EXPECT_EQ(owner, b);
    // A directory that is not there yet is taken by its name until it is.
    EXPECT_TRUE(outputs.claim(dir.file(QStringLiteral("later/x.txt")), a, &owner));
    QDir().mkpath(dir.file(QStringLiteral("later")));
    EXPECT_FALSE(outputs.claim(dir.file(QStringLiteral("later/../later/x.txt")), b, &owner));
}

// Where the file system ignores letter case, run.txt and RUN.txt are one
// file by two names; a hard link stands for that here.
TEST(RunOutputs, AWrittenOutputIsKnownByItsFile)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("run.txt"));
    const QString other = dir.file(QStringLiteral("RUN.txt"));
    RunOutputs outputs;
    QString owner;
    ASSERT_TRUE(outputs.claim(out, QStringLiteral("run.spe"), &owner));
    writeFile(out, "written");
    outputs.written(QStringLiteral("run.spe"));
    ASSERT_EQ(::link(QFile::encodeName(out).constData(), QFile::encodeName(other).constData()), 0);
    EXPECT_FALSE(outputs.claim(other, QStringLiteral("RUN.SPE"), &owner));
    EXPECT_EQ(owner, QStringLiteral("run.spe"));
    // Only after it was written: a claim alone knows no file.
    const QString third = dir.file(QStringLiteral("third.txt"));
    ASSERT_TRUE(outputs.claim(third, QStringLiteral("third.spe"), &owner));
    writeFile(third, "written");
    const QString alias = dir.file(QStringLiteral("alias.txt"));
    ASSERT_EQ(::link(QFile::encodeName(third).constData(), QFile::encodeName(alias).constData()), 0);
    EXPECT_TRUE(outputs.claim(alias, QStringLiteral("alias.spe"), &owner));
}

// Another process replaced what this run wrote, and the old file's inode
// number went to a file of another name: that file is no output of this
// run. A hard link to the old file stands for the number given again.
TEST(RunOutputs, AnInodeCountsOnlyWhileItsPathLeadsToIt)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("a_0001.asc"));
    RunOutputs outputs;
    QString owner;
    ASSERT_TRUE(outputs.claim(out, QStringLiteral("a.spe"), &owner));
    writeFile(out, "ours");
    outputs.written(QStringLiteral("a.spe"));
    const QString reused = dir.file(QStringLiteral("b_0001.asc"));
    ASSERT_EQ(::link(QFile::encodeName(out).constData(), QFile::encodeName(reused).constData()), 0);
    const QString theirs = dir.file(QStringLiteral("theirs.tmp"));
    writeFile(theirs, "the other process's");
    ASSERT_EQ(::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(out).constData()), 0);

    EXPECT_TRUE(outputs.claim(reused, QStringLiteral("b.spe"), &owner)) << owner;
    // The path itself stays this run's.
    EXPECT_FALSE(outputs.claim(out, QStringLiteral("b.spe"), &owner));
    EXPECT_EQ(owner, QStringLiteral("a.spe"));
}

TEST(RunOutputs, DevicesAreNotCounted)
{
    RunOutputs outputs;
    QString owner;
    EXPECT_TRUE(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("a.spe"), &owner));
    EXPECT_TRUE(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("b.spe"), &owner));
}

}  // namespace
