#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

TEST(Progress, ShownOnlyWhereAsked)
{
    TempDir dir;
    for (const char *name : {"a.spe", "b.spe"})
        SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4, 5, 6}).writeTo(
            dir.file(QLatin1String(name)));
    const QByteArray tree = QFile::encodeName(dir.path());

    // stderr is a pipe here: no line unless forced.
    const RunResult plain = runRavelcam({"-q", tree, "txt"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, QByteArray());

    const RunResult forced = runRavelcam({"-q", "--progress", "-j", "1", tree, "csv"});
    EXPECT_EQ(forced.status, 0);
    // The last state is drawn, then taken away, and nothing else is left.
    EXPECT_TRUE(forced.err.contains("\r\x1b[K2 files done, " + tree + "/b.spe, ")) << forced.err;
    EXPECT_TRUE(forced.err.endsWith(" MB/s\r\x1b[K")) << forced.err;
    EXPECT_EQ(forced.out, QByteArray());
    EXPECT_EQ(readFile(dir.file(QStringLiteral("b.csv"))), "1;1,4\n2;2,5\n3;3,6\n");

    const RunResult off = runRavelcam({"--progress", "--no-progress", tree, "txt"});
    EXPECT_EQ(off.err, QByteArray());
}

TEST(Progress, MessagesTakeTheLineAwayFirst)
{
    TempDir dir;
    SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).values({1}).writeTo(dir.file(QStringLiteral("short.spe")));
    const RunResult r = runRavelcam({"-q", "--progress", QFile::encodeName(dir.path()), "txt"});
    EXPECT_EQ(r.status, 0);
    // Every warning starts on a line of its own.
    const qsizetype warning = r.err.indexOf("Warning: ");
    ASSERT_GE(warning, 0) << r.err;
    EXPECT_TRUE(warning == 0 || r.err.mid(0, warning).endsWith("\r\x1b[K")) << r.err;
}

}  // namespace
