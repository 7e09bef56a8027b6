#include <gtest/gtest.h>

#include <QFileInfo>

#include <csignal>
#include <map>
#include <sys/wait.h>
#include <thread>

#include "support/fixture.h"
#include "support/process.h"

namespace {

const QByteArray kRule = "-----------------------\n";

struct Format {
    QByteArray keyword;
    std::vector<const char *> oldOutputs;
};

const Format kFormats[] = {
    {"txt", {"big.txt"}},
    {"csv", {"big.csv"}},
    {"pgm", {"big.pgm"}},
    {"asc", {"big_0001.asc", "big_0002.asc"}},
};

// A header alone that announces 2 * 10^8 values, each written as a 0: far
// more text than a test waits for, from an input of 4100 bytes.
SpeFixture bigInput(const QByteArray &format)
{
    if (format == "asc")
        return SpeFixture().frames(2000).xdim(1000).ydim(100).dataType(kTypeUInt16);
    return SpeFixture().frames(1).xdim(20000).ydim(10000).dataType(kTypeUInt16);
}

// Every entry of a directory, hidden ones included, with its bytes.
std::map<QString, QByteArray> snapshot(const QString &dir)
{
    std::map<QString, QByteArray> entries;
    for (const QString &name : listDir(dir))
        entries[name] = readFile(dir + QLatin1Char('/') + name);
    return entries;
}

int hiddenTemporaries(const QString &dir)
{
    int n = 0;
    for (const QString &name : listDir(dir))
        n += name.startsWith(QLatin1String(".ravelcam-")) ? 1 : 0;
    return n;
}

enum class Point {
    InformationPrinted,  // the output is about to be opened, or just was
    Writing,             // 64 KiB of an output are written
    FramesPending,       // three frame files are written or being written
};

const char *nameOf(Point p)
{
    switch (p) {
    case Point::InformationPrinted:
        return "information printed";
    case Point::Writing:
        return "writing";
    case Point::FramesPending:
        return "frames pending";
    }
    return "";
}

// Outputs the process has open in dir, the input aside.
std::vector<std::pair<QByteArray, qint64>> outputsOpen(const Process &p, const QString &dir)
{
    std::vector<std::pair<QByteArray, qint64>> outputs;
    for (const auto &file : p.openFilesIn(dir)) {
        if (!file.first.endsWith("/big.spe"))
            outputs.push_back(file);
    }
    return outputs;
}

bool reached(const Process &p, const QString &dir, Point point, bool named)
{
    switch (point) {
    case Point::InformationPrinted:
        return p.out().count(kRule) == 2;
    case Point::Writing:
        for (const auto &file : outputsOpen(p, dir)) {
            if (file.second >= (64 << 10))
                return true;
        }
        return false;
    case Point::FramesPending:
        // Named frame files are closed once written; nameless ones stay open.
        return named ? hiddenTemporaries(dir) >= 3 : outputsOpen(p, dir).size() >= 3;
    }
    return false;
}

// Whether the process has ended; it is left to be reaped by wait().
bool ended(const Process &p)
{
    siginfo_t info{};
    return ::waitid(P_PID, id_t(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p.pid();
}

// Waits for the process to reach the point; false when it ends first.
// However slow the conversion (seconds to its first text under
// ThreadSanitizer on a busy machine), it passes the point before its end.
bool waitFor(Process &p, const QString &dir, Point point, bool named)
{
    while (!reached(p, dir, point, named)) {
        if (ended(p))
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Interruption {
    const char *binary;
    Format format;
    int signal;
    Point point;
};

// Interrupts a conversion over old outputs and checks that the directory
// is exactly as it was, and that the process died of the signal.
void interrupt(const Interruption &c)
{
    const bool named = c.binary == kRavelcamNamedTemporaries;
    TempDir dir;
    const QString input = bigInput(c.format.keyword).writeTo(dir.file(QStringLiteral("big.spe")));
    for (const char *old : c.format.oldOutputs)
        writeFile(dir.file(QLatin1String(old)), QByteArray("old ") + old + "\n");
    const std::map<QString, QByteArray> before = snapshot(dir.path());

    Process p(c.binary, {QFile::encodeName(input), c.format.keyword});
    ASSERT_TRUE(waitFor(p, dir.path(), c.point, named)) << p.err();
    if (c.point == Point::Writing) {
        // Nameless outputs are not in the directory at all; named ones are.
        if (named)
            EXPECT_GE(hiddenTemporaries(dir.path()), 1);
        else
            EXPECT_EQ(listDir(dir.path()).size(), qsizetype(before.size()));
    }
    ASSERT_EQ(::kill(p.pid(), c.signal), 0);
    ASSERT_TRUE(p.wait(10000)) << "still running after the signal";
    EXPECT_TRUE(p.killedBy(c.signal)) << "status " << p.status() << "\n" << p.err();
    EXPECT_FALSE(p.err().contains("Cannot")) << p.err();
    EXPECT_EQ(snapshot(dir.path()), before);
}

std::vector<Point> pointsOf(const Format &format)
{
    if (format.keyword == "asc")
        return {Point::InformationPrinted, Point::Writing, Point::FramesPending};
    return {Point::InformationPrinted, Point::Writing};
}

// Under ThreadSanitizer a conversion takes seconds to write its first
// text, so each point there gets one of the signals in turn, not all three.
#if defined(__SANITIZE_THREAD__)
constexpr bool kEverySignalAtEveryPoint = false;
#else
constexpr bool kEverySignalAtEveryPoint = true;
#endif

TEST(Interrupts, EachSignalAtEachPointLeavesTheDirectoryAsItWas)
{
    const int sent[] = {SIGINT, SIGTERM, SIGHUP};
    int turn = 0;
    for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
        for (const Format &format : kFormats) {
            for (const Point point : pointsOf(format)) {
                ++turn;
                for (int s = 0; s < 3; ++s) {
                    if (!kEverySignalAtEveryPoint && turn % 3 != s)
                        continue;
                    const int sig = sent[s];
                    SCOPED_TRACE(std::string(QFileInfo(QLatin1String(binary)).fileName().toStdString()) + " "
                                 + format.keyword.constData() + " " + strsignal(sig) + " " + nameOf(point));
                    interrupt({binary, format, sig, point});
                }
            }
        }
    }
}

TEST(Interrupts, SigkillLeavesNothingEither)
{
    for (const Format &format : kFormats) {
        for (const Point point : pointsOf(format)) {
            if (point == Point::InformationPrinted)
                continue;
            SCOPED_TRACE(std::string(format.keyword.constData()) + " " + nameOf(point));
            interrupt({kRavelcam, format, SIGKILL, point});
        }
    }
}

TEST(Interrupts, SignalsTheProcessWasStartedIgnoringStayIgnored)
{
    // As under nohup: the conversion goes on to the end.
    TempDir dir;
    const QString input = SpeFixture().frames(1).xdim(5000).ydim(1000).dataType(kTypeUInt16).writeTo(
        dir.file(QStringLiteral("big.spe")));
    bool signalled = false;
    // Stopped while it writes, so that the signal surely comes before the
    // end; a run that ends before it can be stopped is tried again.
    for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
        Process p(kRavelcam, {QFile::encodeName(input), "txt"}, {}, {}, {SIGHUP});
        ASSERT_TRUE(waitFor(p, dir.path(), Point::Writing, false)) << p.err();
        ASSERT_EQ(::kill(p.pid(), SIGSTOP), 0);
        signalled = !outputsOpen(p, dir.path()).empty();
        if (signalled)
            ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
        ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
        ASSERT_TRUE(p.wait(60000));
        EXPECT_EQ(p.status(), 0) << p.err();
        EXPECT_EQ(QFileInfo(dir.file(QStringLiteral("big.txt"))).size(), 2 * 5000 * 1000);
        EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("big.spe"), QStringLiteral("big.txt")}));
    }
    EXPECT_TRUE(signalled);
}

}  // namespace

namespace {

// Outputs of the batch that are open and already hold 64 KiB.
int outputsWriting(const Process &p, const QString &dir)
{
    int n = 0;
    for (const auto &file : p.openFilesIn(dir))
        n += !file.first.endsWith(".spe") && file.second >= (64 << 10) ? 1 : 0;
    return n;
}

}  // namespace

// Files converted at once all have outputs in the making; a signal leaves
// none of them, and no old output is touched.
TEST(Interrupts, SignalDuringSeveralConversionsLeavesTheTreeAsItWas)
{
    for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(QFileInfo(QLatin1String(binary)).fileName().toStdString()) + " "
                         + strsignal(sig));
            TempDir dir;
            for (int i = 0; i < 4; ++i) {
                bigInput("txt").writeTo(dir.file(QStringLiteral("big%1.spe").arg(i)));
                writeFile(dir.file(QStringLiteral("big%1.txt").arg(i)), "old\n");
            }
            const std::map<QString, QByteArray> before = snapshot(dir.path());
            Process p(binary, {"-j", "4", QFile::encodeName(dir.path()), "txt"});
            while (outputsWriting(p, dir.path()) < 2 && !ended(p))
                std::this_thread::yield();
            ASSERT_GE(outputsWriting(p, dir.path()), 2) << p.err();
            ASSERT_EQ(::kill(p.pid(), sig), 0);
            ASSERT_TRUE(p.wait(10000)) << "still running after the signal";
            EXPECT_TRUE(p.killedBy(sig)) << "status " << p.status() << "\n" << p.err();
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

namespace {

// Signals whose default action ends the process, besides the three above.
const int kOtherFatalSignals[] = {SIGQUIT, SIGPIPE,   SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGABRT};

}  // namespace

// Where temporaries have names, each of them removes them first.
TEST(Interrupts, EveryFatalSignalRemovesNamedTemporaries)
{
    std::vector<int> fatal(std::begin(kOtherFatalSignals), std::end(kOtherFatalSignals));
    fatal.push_back(SIGRTMIN);
    fatal.push_back(SIGRTMAX);
    for (const int sig : fatal) {
        SCOPED_TRACE(strsignal(sig));
        const Format &txt = kFormats[0];
        TempDir dir;
        const QString input = bigInput(txt.keyword).writeTo(dir.file(QStringLiteral("big.spe")));
        writeFile(dir.file(QStringLiteral("big.txt")), "old\n");
        const std::map<QString, QByteArray> before = snapshot(dir.path());
        // No core file of SIGQUIT or SIGABRT.
        Process p(kRavelcamNamedTemporaries, {QFile::encodeName(input), txt.keyword}, {},
                  {{RLIMIT_CORE, 0, 0}});
        ASSERT_TRUE(waitFor(p, dir.path(), Point::Writing, true)) << p.err();
        ASSERT_GE(hiddenTemporaries(dir.path()), 1);
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        ASSERT_TRUE(p.wait(10000)) << "still running after the signal";
        EXPECT_TRUE(p.killedBy(sig)) << "status " << p.status() << "\n" << p.err();
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A file grows past the limit on file size: the write brings SIGXFSZ.
TEST(Interrupts, TheFileSizeLimitRemovesNamedTemporaries)
{
    for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
        SCOPED_TRACE(QFileInfo(QLatin1String(binary)).fileName().toStdString());
        TempDir dir;
        const QString input = bigInput("txt").writeTo(dir.file(QStringLiteral("big.spe")));
        writeFile(dir.file(QStringLiteral("big.txt")), "old\n");
        const std::map<QString, QByteArray> before = snapshot(dir.path());
        Process p(binary, {QFile::encodeName(input), "txt"}, {},
                  {{RLIMIT_FSIZE, 1 << 20, 1 << 20}, {RLIMIT_CORE, 0, 0}});
        ASSERT_TRUE(p.wait(30000)) << "still running";
        EXPECT_TRUE(p.killedBy(SIGXFSZ)) << "status " << p.status() << "\n" << p.err();
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}
