#include <gtest/gtest.h>

#include <QDir>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "spe/format.h"
#include "support/fixture.h"
#include "support/process.h"

namespace {

// States are waited on, up to a bound that only a stuck run reaches.
constexpr int kBoundMs = 60000;

bool waitFor(const std::function<bool()> &state)
{
    for (int waited = 0; waited < kBoundMs; waited += 20) {
        if (state())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state();
}

std::vector<std::int64_t> from(std::int64_t first, std::size_t count)
{
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(first + std::int64_t(i));
    return values;
}

SpeFixture newKind(std::int64_t first)
{
    return SpeFixture().version(3.0f).xdim(3).ydim(1).dataType(kTypeUInt16).frames(2).values(from(first, 6)).metadata(
        3, 8).footer(footerXml(2, kTypeUInt16, {{3, 1}}, 8));
}

SpeFixture oldKind(std::int64_t first)
{
    return SpeFixture().xdim(2).ydim(1).dataType(kTypeUInt16).frames(4).values(from(first, 8));
}

// What a plain conversion of these bytes into txt writes.
QByteArray plainTxt(const QByteArray &bytes)
{
    TempDir dir;
    writeFile(dir.file(QStringLiteral("x.spe")), bytes);
    const RunResult result = runRavelcam({"x.spe", "txt"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return readFile(dir.file(QStringLiteral("x.txt")));
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Files there at the start, in a new directory, copied in halves and
// written again: each converted once it is whole, once for each content;
// a file that is no SPE file is reported and the watch goes on; a signal
// ends it as any run, nothing hidden left behind.
TEST(Watch, ConvertsEachFileOnceItIsComplete)
{
    TempDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("old"));
    const QByteArray first = newKind(10).bytes();
    const QByteArray second = oldKind(50).bytes();
    writeFile(dir.file(QStringLiteral("first.spe")), first);
    writeFile(dir.file(QStringLiteral("old/second.spe")), second);
    // Longer than the pause below, which is longer than the settle time.
    Process watch(kRavelcam, {"--watch", "--idle=8", ".", "txt"}, dir.path());
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("first.txt"))); })) << watch.err();
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("old/second.txt"))); })) << watch.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("first.txt"))), plainTxt(first));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("old/second.txt"))), plainTxt(second));

    // A 3.0 file as a camera writes it, in a directory made since: no
    // footer, no conversion.
    QDir(dir.path()).mkpath(QStringLiteral("new/deeper"));
    const QString third = dir.file(QStringLiteral("new/deeper/third.spe"));
    const QByteArray thirdBytes = newKind(70).bytes();
    QByteArray header = thirdBytes.left(kHeaderSize);
    header.replace(kFooterOffsetOffset, 8, QByteArray(8, '\0'));
    const qint64 footerAt = kHeaderSize + 2 * 14;
    writeFile(third, header + thirdBytes.mid(kHeaderSize, footerAt - kHeaderSize));
    // A 2.x file copied in two halves, with a pause longer than any settle.
    const QString fourth = dir.file(QStringLiteral("fourth.spe"));
    const QByteArray fourthBytes = oldKind(90).bytes();
    writeFile(fourth, fourthBytes.left(kHeaderSize + 8));
    writeFile(dir.file(QStringLiteral("broken.spe")), QByteArray("no SPE file"));
    // Half a file that goes, and a directory that goes with it.
    QDir(dir.path()).mkpath(QStringLiteral("gone"));
    writeFile(dir.file(QStringLiteral("gone/half.spe")), fourthBytes.left(kHeaderSize + 4));
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("gone/half.spe"))); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    QDir(dir.file(QStringLiteral("gone"))).removeRecursively();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(exists(dir.file(QStringLiteral("new/deeper/third.txt"))));
    EXPECT_FALSE(exists(dir.file(QStringLiteral("fourth.txt"))));
    append(fourth, fourthBytes.mid(kHeaderSize + 8));
    {
        QFile file(third);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(footerAt));
        file.write(thirdBytes.mid(footerAt));
        ASSERT_TRUE(file.seek(kFooterOffsetOffset));
        file.write(thirdBytes.mid(kFooterOffsetOffset, 8));
    }
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("new/deeper/third.txt"))); })) << watch.err();
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("fourth.txt"))); })) << watch.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("new/deeper/third.txt"))), plainTxt(thirdBytes));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("fourth.txt"))), plainTxt(fourthBytes));

    // Written again: converted again, its output replaced.
    const QByteArray again = newKind(200).bytes();
    writeFile(dir.file(QStringLiteral("first.spe")), again);
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file(QStringLiteral("first.txt"))) == plainTxt(again); }))
        << watch.err();
    // Long enough for a file to be taken up twice, were it.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const QByteArray out = watch.out();
    for (const auto &[name, times] : std::vector<std::pair<QString, int>>{{QStringLiteral("first.spe"), 2},
                                                                          {QStringLiteral("old/second.spe"), 1},
                                                                          {QStringLiteral("new/deeper/third.spe"), 1},
                                                                          {QStringLiteral("fourth.spe"), 1}}) {
        EXPECT_EQ(out.count("Processing file " + QDir(dir.path()).canonicalPath().toUtf8() + '/' + name.toUtf8() + '\n'), times)
            << name << '\n' << out;
    }
    EXPECT_TRUE(watch.err().contains("half.spe vanished before it was converted")) << watch.err();
    EXPECT_TRUE(watch.err().contains("gone was removed; it is no longer watched")) << watch.err();
    // Never complete: taken as it is once idle, as a plain conversion
    // takes it, and the watch goes on.
    EXPECT_TRUE(waitFor([&] { return watch.out().contains("broken.spe"); })) << watch.out();
    EXPECT_TRUE(waitFor([&] {
        return watch.err().contains("broken.spe: it holds 11 bytes, less than the 4100 bytes of an SPE header");
    })) << watch.err();

    ::kill(watch.pid(), SIGTERM);
    ASSERT_TRUE(watch.wait(kBoundMs));
    EXPECT_TRUE(watch.killedBy(SIGTERM));
    for (const QString &sub : {QString(), QStringLiteral("old"), QStringLiteral("new/deeper")}) {
        for (const QString &name : listDir(dir.file(sub)))
            EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << sub << '/' << name;
    }
}

// -o mirrors the tree, and outputs written into it are no inputs.
TEST(Watch, OutputDirectoryMirrorsTheTree)
{
    TempDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("in/sub"));
    QDir(dir.path()).mkpath(QStringLiteral("in/out"));
    const QByteArray bytes = oldKind(5).bytes();
    writeFile(dir.file(QStringLiteral("in/sub/a.spe")), bytes);
    Process watch(kRavelcam, {"--watch", "-q", "-o", "in/out", "in", "txt"}, dir.path());
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("in/out/sub/a.txt"))); })) << watch.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("in/out/sub/a.txt"))), plainTxt(bytes));
    EXPECT_EQ(watch.out(), QByteArray());
    ::kill(watch.pid(), SIGINT);
    ASSERT_TRUE(watch.wait(kBoundMs));
    EXPECT_TRUE(watch.killedBy(SIGINT));
}

}  // namespace
