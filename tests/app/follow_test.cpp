#include <gtest/gtest.h>

#include <QDir>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

#include "spe/format.h"
#include "support/fixture.h"
#include "support/process.h"

namespace {

// Every state is waited on, never a time: a loaded machine only makes the
// waits longer, up to this bound.
constexpr int kBoundMs = 60000;

bool waitFor(const std::function<bool()> &state, int boundMs = kBoundMs)
{
    for (int waited = 0; waited < boundMs; waited += 20) {
        if (state())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state();
}

// Every entry of a directory but the input, with its bytes.
std::map<QString, QByteArray> outputsIn(const QString &dir, const QString &input)
{
    std::map<QString, QByteArray> found;
    for (const QString &name : listDir(dir)) {
        if (name != input)
            found[name] = readFile(dir + QLatin1Char('/') + name);
    }
    return found;
}

// What a plain conversion of the finished bytes writes.
std::map<QString, QByteArray> plainOutputs(const QByteArray &bytes, const std::vector<QByteArray> &args)
{
    TempDir dir;
    writeFile(dir.file(QStringLiteral("run.spe")), bytes);
    std::vector<QByteArray> all = args;
    all.insert(all.begin(), "run.spe");
    const RunResult result = runRavelcam(all, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return outputsIn(dir.path(), QStringLiteral("run.spe"));
}

// The file as a camera writes it: the header, then frames in steps, and
// for a 3.0 file, at the end, the footer and then its offset.
class CameraWriter {
public:
    CameraWriter(const QString &path, const QByteArray &finished, qint64 dataEnd)
        : finished(finished), dataEnd(dataEnd)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QByteArray header = finished.left(kHeaderSize);
        // The offset stays 0 until the acquisition ends.
        header.replace(kFooterOffsetOffset, 8, QByteArray(8, '\0'));
        put(header);
    }
    ~CameraWriter() { close(); }
    // The bytes of the file up to `end`.
    void writeTo(qint64 end)
    {
        put(finished.mid(written, end - written));
    }
    void writeFooter()
    {
        writeTo(finished.size());
        ASSERT_EQ(::pwrite(fd, finished.constData() + kFooterOffsetOffset, 8, kFooterOffsetOffset), 8);
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void reopen(const QString &path) { fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND); }

private:
    void put(const QByteArray &bytes)
    {
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        written += bytes.size();
    }
    int fd = -1;
    QByteArray finished;
    qint64 dataEnd;
    qint64 written = 0;
};

std::vector<std::int64_t> rising(std::size_t count)
{
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(std::int64_t(100 + i));
    return values;
}

// A frame file of values, one a line.
QByteArray ascOf(std::initializer_list<int> values)
{
    QByteArray text;
    for (const int v : values)
        text += QByteArray::number(v) + '\n';
    return text;
}

struct Case {
    const char *name;
    quint64 metaBytes;    // after each frame, declared only by the footer
    bool provisional;     // whether the run must warn that the live frames were
};

class FollowAsc : public ::testing::TestWithParam<Case> {};

// Frames of three values; each frame file must be in place, with its
// values, before the camera writes the next frame.
TEST_P(FollowAsc, FramesAppearAsTheyLandAndEndAsAPlainConversion)
{
    const Case c = GetParam();
    constexpr quint32 kFrames = 4;
    const SpeFixture fixture = SpeFixture()
                                   .version(3.0f)
                                   .xdim(3)
                                   .ydim(1)
                                   .dataType(kTypeUInt16)
                                   .frames(kFrames)
                                   .values(rising(3 * kFrames))
                                   .metadata(3, c.metaBytes)
                                   .footer(footerXml(kFrames, kTypeUInt16, {{3, 1}}, c.metaBytes));
    const QByteArray finished = fixture.bytes();
    const qint64 stride = 6 + qint64(c.metaBytes);
    TempDir dir;
    const QString input = dir.file(QStringLiteral("run.spe"));
    CameraWriter camera(input, finished, kHeaderSize + stride * kFrames);
    Process follow(kRavelcam, {"--follow", "run.spe", "asc"}, dir.path());
    // The header's layout: frames of 6 bytes back to back. The first frame
    // is right either way; the others only without metadata.
    camera.writeTo(kHeaderSize + stride);
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("run_0001.asc"))); })) << follow.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("run_0001.asc"))), ascOf({100, 101, 102}));
    // Half a frame more is no frame.
    camera.writeTo(kHeaderSize + stride + 3);
    if (c.metaBytes == 0) {
        camera.writeTo(kHeaderSize + 2 * stride + 3);
        ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("run_0002.asc"))); })) << follow.err();
        EXPECT_EQ(readFile(dir.file(QStringLiteral("run_0002.asc"))), ascOf({103, 104, 105}));
        // Half of the third frame is in: its file must not come, and one
        // put out early would still be there after the wait.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(exists(dir.file(QStringLiteral("run_0003.asc"))));
    }
    camera.writeTo(kHeaderSize + kFrames * stride);
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("run_0003.asc"))); })) << follow.err();
    camera.writeFooter();
    camera.close();
    ASSERT_TRUE(follow.wait(kBoundMs));
    EXPECT_EQ(follow.status(), 0) << follow.err();
    EXPECT_EQ(outputsIn(dir.path(), QStringLiteral("run.spe")), plainOutputs(finished, {"asc"}));
    EXPECT_EQ(follow.err().count("provisional"), c.provisional ? 1 : 0) << follow.err();
}

INSTANTIATE_TEST_SUITE_P(Layouts, FollowAsc,
                         ::testing::Values(Case{"header", 0, false}, Case{"metadata", 8, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// -o and --frames take the frames live as they do a plain conversion.
TEST(Follow, OptionsWorkAsInAPlainConversion)
{
    const SpeFixture fixture = SpeFixture()
                                   .version(3.0f)
                                   .xdim(3)
                                   .ydim(1)
                                   .dataType(kTypeUInt16)
                                   .frames(3)
                                   .values(rising(9))
                                   .footer(footerXml(3, kTypeUInt16, {{3, 1}}));
    const QByteArray finished = fixture.bytes();
    TempDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("out"));
    CameraWriter camera(dir.file(QStringLiteral("run.spe")), finished, kHeaderSize + 18);
    Process follow(kRavelcam, {"--follow", "--frames=2-", "-o", "out", "run.spe", "asc"}, dir.path());
    camera.writeTo(kHeaderSize + 18);
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("out/run_0003.asc"))); })) << follow.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out/run_0002.asc"))), ascOf({103, 104, 105}));
    EXPECT_FALSE(exists(dir.file(QStringLiteral("out/run_0001.asc"))));
    camera.writeFooter();
    camera.close();
    ASSERT_TRUE(follow.wait(kBoundMs));
    EXPECT_EQ(follow.status(), 0) << follow.err();
    TempDir plain;
    QDir(plain.path()).mkpath(QStringLiteral("out"));
    writeFile(plain.file(QStringLiteral("run.spe")), finished);
    const RunResult result = runRavelcam({"--frames=2-", "-o", "out", "run.spe", "asc"}, plain.path());
    EXPECT_EQ(follow.out(), result.out);
    EXPECT_EQ(outputsIn(dir.file(QStringLiteral("out")), QString()), outputsIn(plain.file(QStringLiteral("out")), QString()));
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("out"), QStringLiteral("run.spe")}));
}

// A 2.x file copied in two halves: the first half's frames come out live,
// and the run ends once every frame is in and the writer closed it.
TEST(Follow, FileOfTheOldKindCopiedInHalves)
{
    const SpeFixture fixture = SpeFixture().xdim(2).ydim(2).dataType(kTypeUInt16).frames(4).values(rising(16));
    const QByteArray finished = fixture.bytes();
    TempDir dir;
    const QString input = dir.file(QStringLiteral("run.spe"));
    writeFile(input, finished.left(kHeaderSize + 2 * 8));
    Process follow(kRavelcam, {"--follow", "run.spe", "asc", "dos"}, dir.path());
    ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("run_0002.asc"))); })) << follow.err();
    EXPECT_FALSE(exists(dir.file(QStringLiteral("run_0003.asc"))));
    QFile file(input);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(finished.mid(kHeaderSize + 2 * 8));
    file.close();
    ASSERT_TRUE(follow.wait(kBoundMs));
    EXPECT_EQ(follow.status(), 0) << follow.err();
    EXPECT_EQ(outputsIn(dir.path(), QStringLiteral("run.spe")), plainOutputs(finished, {"asc", "dos"}));
}

// Every other format is written once, from the finished file.
TEST(Follow, OtherFormatsAreWrittenOnceWhenComplete)
{
    for (const QByteArray format : {"txt", "tif", "h5"}) {
        SCOPED_TRACE(format.constData());
        const SpeFixture fixture = SpeFixture()
                                       .version(3.0f)
                                       .xdim(3)
                                       .ydim(1)
                                       .dataType(kTypeUInt16)
                                       .frames(3)
                                       .values(rising(9))
                                       .metadata(3, 8)
                                       .footer(footerXml(3, kTypeUInt16, {{3, 1}}, 8));
        const QByteArray finished = fixture.bytes();
        TempDir dir;
        const QString input = dir.file(QStringLiteral("run.spe"));
        CameraWriter camera(input, finished, kHeaderSize + 14 * 3);
        Process follow(kRavelcam, {"--follow", "--progress", "run.spe", format, "-m"}, dir.path());
        // A frame by the header's layout, and by the footer's to come.
        camera.writeTo(kHeaderSize + 6);
        ASSERT_TRUE(waitFor([&] { return follow.err().contains("Following run.spe: 1 of 3 frames in"); }))
            << follow.err();
        camera.writeTo(kHeaderSize + 14 * 3);
        // Nothing is written until the footer is in, however long it takes.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("run.spe")});
        camera.writeFooter();
        camera.close();
        ASSERT_TRUE(follow.wait(kBoundMs));
        EXPECT_EQ(follow.status(), 0) << follow.err();
        EXPECT_EQ(outputsIn(dir.path(), QStringLiteral("run.spe")), plainOutputs(finished, {format, "-m"}));
    }
}

// A 3.0 file whose footer never comes: after --idle without growth, what
// is whole is converted, with the short-file warning.
TEST(Follow, IdleEndsWithWhatIsWhole)
{
    const SpeFixture fixture = SpeFixture()
                                   .version(3.0f)
                                   .xdim(3)
                                   .ydim(1)
                                   .dataType(kTypeUInt16)
                                   .frames(4)
                                   .values(rising(12))
                                   .footer(footerXml(4, kTypeUInt16, {{3, 1}}));
    const QByteArray finished = fixture.bytes();
    TempDir dir;
    const QString input = dir.file(QStringLiteral("run.spe"));
    CameraWriter camera(input, finished, kHeaderSize + 24);
    camera.writeTo(kHeaderSize + 6 * 2 + 3);
    camera.close();
    Process follow(kRavelcam, {"--follow", "--idle=1", "run.spe", "txt"}, dir.path());
    ASSERT_TRUE(follow.wait(kBoundMs));
    EXPECT_EQ(follow.status(), 0) << follow.err();
    EXPECT_TRUE(follow.err().contains("the missing values are written as 0")) << follow.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("run.txt"))), QByteArray("100 103\n101 104\n102 105\n"));
}

// A signal ends the run as any conversion's: no temporary stays, and of
// the outputs only whole frame files.
TEST(Follow, SignalLeavesNothingBehind)
{
    for (const QByteArray format : {"asc", "txt"}) {
        SCOPED_TRACE(format.constData());
        const SpeFixture fixture = SpeFixture().version(3.0f).xdim(3).ydim(1).dataType(kTypeUInt16).frames(4).values(
            rising(12)).footer(footerXml(4, kTypeUInt16, {{3, 1}}));
        const QByteArray finished = fixture.bytes();
        TempDir dir;
        CameraWriter camera(dir.file(QStringLiteral("run.spe")), finished, kHeaderSize + 24);
        Process follow(kRavelcam, {"--follow", "run.spe", format}, dir.path());
        camera.writeTo(kHeaderSize + 6 + 2);
        if (format == "asc")
            ASSERT_TRUE(waitFor([&] { return exists(dir.file(QStringLiteral("run_0001.asc"))); })) << follow.err();
        ::kill(follow.pid(), SIGTERM);
        ASSERT_TRUE(follow.wait(kBoundMs));
        EXPECT_TRUE(follow.killedBy(SIGTERM));
        const QStringList left = format == "asc" ? QStringList{QStringLiteral("run.spe"), QStringLiteral("run_0001.asc")}
                                                 : QStringList{QStringLiteral("run.spe")};
        EXPECT_EQ(listDir(dir.path()), left);
    }
}

TEST(Follow, RefusesWhatItCannotFollow)
{
    TempDir dir;
    writeFile(dir.file(QStringLiteral("run.spe")), twoFramesOfThree().bytes());
    struct Refusal {
        std::vector<QByteArray> args;
        QByteArray err;
    };
    const Refusal refusals[] = {
        {{"--follow", ".", "asc"}, "Option --follow takes a file, not the directory .; --watch watches a directory\n"},
        {{"--watch", "run.spe", "asc"}, "Option --watch takes a directory, not run.spe; --follow follows a file\n"},
        {{"--follow", "--watch", "run.spe", "asc"}, "Options --follow and --watch exclude each other\n"},
        {{"--idle=5", "run.spe", "asc"}, "Option --idle needs --follow or --watch\n"},
        {{"--follow", "--idle=0", "run.spe", "asc"}, "Option --idle needs a number of seconds from 1 to 604800, not \"0\"\n"},
    };
    for (const Refusal &r : refusals) {
        const RunResult result = runRavelcam(r.args, dir.path());
        EXPECT_EQ(result.status, 255);
        EXPECT_TRUE(result.err.startsWith(r.err)) << result.err;
    }
}

}  // namespace
