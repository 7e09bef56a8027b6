// Conversions under pressure, each in a process of its own: killed, short
// of descriptors or memory, over outputs the user may not write, with a
// directory taken away while they run.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "spe/format.h"
#include "support/fixture.h"
#include "support/process.h"

namespace {

QStringList hiddenIn(const QString &dir)
{
    QStringList hidden = listDir(dir);
    hidden.removeIf([](const QString &name) { return !name.startsWith(QLatin1String(".ravelcam-")); });
    return hidden;
}

// Waits for p to reach what `done` tells, however long a busy machine or a
// sanitizer stretches the way there; false when it ends first, and it is
// then left for wait() to reap.
template <typename Done>
bool waitUntil(const Process &p, Done done)
{
    while (!done()) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p.pid())
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// 2 * 10^8 values of text, far more than a test waits for.
SpeFixture endlessTxt()
{
    return SpeFixture().frames(1).xdim(20000).ydim(10000).dataType(kTypeUInt16);
}

// A file that looks like one a run left, held by this process as a live
// run holds it: by a lock on itself, or on its run's lock file.
class HeldFile {
public:
    explicit HeldFile(const QString &path) : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldFile() { ::close(fd); }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

private:
    int fd;
};

// SIGKILL cannot be caught: the hidden file a replacement had when it came
// stays, with the lock file that marked it live. The next run over that
// directory removes them, and only what no live run holds.
TEST(Pressure, WhatSigkillLeftIsClearedByTheNextRunThere)
{
    TempDir dir;
    const QString big = endlessTxt().writeTo(dir.file(QStringLiteral("big.spe")));
    writeFile(dir.file(QStringLiteral("big.txt")), "old\n");
    {
        Process killed(kRavelcamNamedTemporaries, {QFile::encodeName(big), "txt"});
        ASSERT_TRUE(waitUntil(killed, [&] { return hiddenIn(dir.path()).size() == 2; })) << killed.err();
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        ASSERT_TRUE(killed.wait(10000));
    }
    const QStringList left = hiddenIn(dir.path());
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left[0].endsWith(QLatin1String(".tmp")) && left[1].endsWith(QLatin1String(".lock"))) << left.join(u' ');

    // The next run clears them as it opens its output there.
    Process running(kRavelcamNamedTemporaries, {QFile::encodeName(big), "txt"});
    ASSERT_TRUE(waitUntil(running, [&] {
        const QStringList now = hiddenIn(dir.path());
        return now.size() == 2 && !now.contains(left[0]) && !now.contains(left[1]);
    })) << running.err() << hiddenIn(dir.path()).join(u' ');
    ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
    const QStringList runningOwn = hiddenIn(dir.path());

    // A run that still goes on keeps its own, and so do those that this
    // process holds as a live run would; files that only look alike stay
    // too (the first, of a process id, as an older version named them).
    // Those of runs that hold nothing are cleared.
    const QStringList keep = {QStringLiteral(".ravelcam-123-7-zz9.tmp"), QStringLiteral(".ravelcam-abc-1-x.txt"),
                              QStringLiteral(".ravelcam-abc.tmp"),       QStringLiteral(".ravelcam-Abc-1.tmp"),
                              QStringLiteral(".ravelcam--1.tmp"),        QStringLiteral(".ravelcam-abc.lock.tmp"),
                              QStringLiteral(".ravelcam-held-1.tmp"),    QStringLiteral(".ravelcam-locked-2.tmp"),
                              QStringLiteral(".ravelcam-locked.lock")};
    for (const QString &name : keep)
        writeFile(dir.file(name), "not ours\n");
    const HeldFile heldByItself(dir.file(QStringLiteral(".ravelcam-held-1.tmp")));
    const HeldFile heldByItsRun(dir.file(QStringLiteral(".ravelcam-locked.lock")));
    const QStringList dead = {QStringLiteral(".ravelcam-dead-7.tmp"), QStringLiteral(".ravelcam-gone.lock"),
                              QStringLiteral(".ravelcam-gone-3.tmp"), QStringLiteral(".ravelcam-held-2.tmp")};
    for (const QString &name : dead)
        writeFile(dir.file(name), "left by a killed run\n");

    const QString small = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}).writeTo(
        dir.file(QStringLiteral("small.spe")));
    const RunResult r = runWith(kRavelcam, {QFile::encodeName(small), "txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file(QStringLiteral("small.txt"))), "1\n2\n");
    QStringList expected = keep + runningOwn;
    expected.sort();
    EXPECT_EQ(hiddenIn(dir.path()), expected);
    ::kill(running.pid(), SIGKILL);
    ::kill(running.pid(), SIGCONT);
}

// A run in another PID namespace, as in a container that shares the output
// directory, sees no process of the first run's id: the hidden files of
// the first, which writes many frames, are still its own. So they are to
// a run in the same namespace.
TEST(Pressure, ARunInAnotherPidNamespaceLeavesALiveRunsFiles)
{
    const std::vector<QByteArray> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    bool namespaces = ::access(unshare[0].constData(), X_OK) == 0;
    if (namespaces) {
        const RunResult probe = runWith(unshare[0].constData(), {unshare[1], unshare[2], unshare[3], "/bin/true"});
        namespaces = probe.status == 0;
    }
    TempDir dir;
    const QString out = dir.file(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkdir(out));
    constexpr int kFrames = 3000;
    std::vector<std::int64_t> values(kFrames * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i / 4);
    const QString many = SpeFixture().frames(kFrames).xdim(4).ydim(1).dataType(kTypeUInt16).values(values).writeTo(
        dir.file(QStringLiteral("many.spe")));
    const QString small = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}).writeTo(
        dir.file(QStringLiteral("small.spe")));

    for (const bool otherNamespace : {true, false}) {
        if (otherNamespace && !namespaces)
            continue;
        for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
            SCOPED_TRACE(std::string(binary) + (otherNamespace ? " beside another PID namespace" : ""));
            for (const QString &name : listDir(out))
                QFile::remove(out + QLatin1Char('/') + name);
            // Caught with the frames it gave names to, to free their descriptors.
            Process first(binary, {"-q", "-o", QFile::encodeName(out), QFile::encodeName(many), "asc"});
            ASSERT_TRUE(waitUntil(first, [&] { return hiddenIn(out).size() > 20; })) << first.err();
            ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
            const QStringList hidden = hiddenIn(out);

            std::vector<QByteArray> args;
            if (otherNamespace)
                args.assign(unshare.begin() + 1, unshare.end());
            args.insert(args.end(), {"-q", "-o", QFile::encodeName(out), QFile::encodeName(small), "txt"});
            if (otherNamespace)
                args.insert(args.begin() + 3, kRavelcam);
            const RunResult second = runWith(otherNamespace ? unshare[0].constData() : kRavelcam, args);
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(readFile(out + QLatin1String("/small.txt")), "1\n2\n");
            for (const QString &name : hidden)
                EXPECT_TRUE(exists(out + QLatin1Char('/') + name)) << name;

            ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
            ASSERT_TRUE(first.wait(60000));
            EXPECT_EQ(first.status(), 0) << first.err().left(1000);
            EXPECT_EQ(first.err(), QByteArray());
            EXPECT_TRUE(hiddenIn(out).isEmpty()) << hiddenIn(out).join(u' ');
            EXPECT_EQ(listDir(out).size(), kFrames + 1);
            for (const int frame : {1, 2, 17, 1500, kFrames}) {
                const QString name = out + QStringLiteral("/many_%1.asc").arg(frame, 4, 10, QLatin1Char('0'));
                EXPECT_EQ(readFile(name), QByteArray(QByteArray::number(frame - 1) + "\n").repeated(4)) << name;
            }
        }
    }
    if (!namespaces)
        GTEST_SKIP() << "unshare --pid is not permitted here; only the run in the same namespace was tried";
}

// Two regions, the second's named temporary taken away by the time the
// outputs are put in place: the first region's old output stays as it was.
TEST(Pressure, AFailedRegionLeavesTheOtherRegionsOldOutput)
{
    TempDir dir;
    const QString input = SpeFixture()
                              .frameCount32(1)
                              .dataType(kTypeUInt16)
                              .values(std::vector<std::int64_t>(10 + 20 * 10, 7))
                              .footer(footerXml(1, kTypeUInt16, {{10, 1}, {20, 10}}))
                              .writeTo(dir.file(QStringLiteral("x.spe")));
    writeFile(dir.file(QStringLiteral("x_roi1.txt")), "OLD1\n");

    // Caught as the second region's temporary is opened, however fast the
    // conversion: the first region's, finished, is closed and kept.
    Process p(kRavelcamNamedTemporaries, {"--stop-at-temporary=2", QFile::encodeName(input), "txt"});
    ASSERT_TRUE(p.waitStopped()) << p.err();
    QByteArrayList open;
    for (const auto &[name, size] : p.openFilesIn(dir.path())) {
        if (name.endsWith(".tmp"))
            open << name;
    }
    ASSERT_EQ(open.size(), 1) << open.join(' ').constData();
    EXPECT_EQ(hiddenIn(dir.path()).size(), 3) << hiddenIn(dir.path()).join(u' ');
    ASSERT_EQ(::unlink(open[0].constData()), 0) << std::strerror(errno);
    ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
    ASSERT_TRUE(p.wait(20000));

    EXPECT_EQ(p.status(), 253);
    EXPECT_TRUE(p.err().contains("Cannot write " + QFile::encodeName(dir.path()) + "/x_roi2.txt: No such file or directory"))
        << p.err();
    EXPECT_EQ(readFile(dir.file(QStringLiteral("x_roi1.txt"))), "OLD1\n");
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("x.spe"), QStringLiteral("x_roi1.txt")}));
}

// As its owner, not as root: `echo x > a.txt` is refused, and so is the
// conversion, which leaves the file as it was.
TEST(Pressure, AnOutputTheUserMayNotWriteIsRefused)
{
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "root needs setpriv to run as another user";
    const uid_t user = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    TempDir dir;
    const QString input = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}).writeTo(
        dir.file(QStringLiteral("a.spe")));
    const QString output = dir.file(QStringLiteral("a.txt"));
    writeFile(output, "mine, kept\n");
    for (const QString &path : {dir.path(), input, output})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), user, group), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(output).constData(), 0444), 0);

    std::vector<QByteArray> args = {QFile::encodeName(input), "txt"};
    const char *binary = kRavelcam;
    if (root) {
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kRavelcam});
        binary = "/usr/bin/setpriv";
    }
    const RunResult r = runWith(binary, args);
    EXPECT_EQ(r.status, 253) << r.err;
    EXPECT_EQ(r.err, "Cannot write " + QFile::encodeName(output) + ": Permission denied\n");
    EXPECT_EQ(readFile(output), "mine, kept\n");
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("a.spe"), QStringLiteral("a.txt")}));
}

// In a sticky directory that every user may write (as /tmp is), another
// user plants a link at the name of the victim's output, leading to a file
// of the victim's. The victim's conversion may not replace the link, which
// is the other user's, and never writes through it: the file it leads to
// stays, and the conversion fails before anything is written. A link of
// the victim's own there is replaced.
TEST(Pressure, ALinkPlantedInAStickyDirectoryNeverLeadsTheOutput)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "acting as two other users takes root and setpriv";
    const uid_t victim = 65534;
    const uid_t attacker = 64999;
    for (const bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "planted by another user" : "the victim's own");
        TempDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString shared = dir.file(QStringLiteral("shared"));
        const QString home = dir.file(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkdir(shared) && QDir().mkdir(home));
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString notes = home + QLatin1String("/notes.txt");
        writeFile(notes, "the victim's notes\n");
        const QString input = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}).writeTo(
            shared + QLatin1String("/run.spe"));
        for (const QString &path : {home, notes, input})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), victim, victim), 0);
        const QByteArray link = QFile::encodeName(shared + QLatin1String("/run.txt"));

        // The link is made by its owner's own process.
        const uid_t owner = planted ? attacker : victim;
        const pid_t child = ::fork();
        if (child == 0) {
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(owner, owner, owner) == 0
                                 && ::setresuid(owner, owner, owner) == 0;
            ::_exit(dropped && ::symlink(QFile::encodeName(notes).constData(), link.constData()) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        struct stat st;
        ASSERT_EQ(::lstat(link.constData(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(st.st_uid, owner);

        const QByteArray as = "--reuid=" + QByteArray::number(victim);
        const QByteArray group = "--regid=" + QByteArray::number(victim);
        const RunResult r = runWith("/usr/bin/setpriv", {as, group, "--clear-groups", "--", kRavelcam, "-q",
                                                         QFile::encodeName(input), "txt"});
        EXPECT_EQ(readFile(notes), "the victim's notes\n");
        ASSERT_EQ(::lstat(link.constData(), &st), 0);
        if (planted) {
            EXPECT_EQ(r.status, 253);
            EXPECT_EQ(r.err, "Cannot write " + link + ": Operation not permitted\n");
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(st.st_uid, attacker);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, victim);
            EXPECT_EQ(readFileAt(link), "1\n2\n");
        }
        EXPECT_EQ(listDir(shared), (QStringList{QStringLiteral("run.spe"), QStringLiteral("run.txt")}));
    }
}

// One file per frame: the conversion holds a 32nd of its descriptors at a
// time, 16 of 512, not one for each frame until the end.
TEST(Pressure, AscHoldsFewDescriptorsWhateverItsFrames)
{
    TempDir dir;
    const QString input = SpeFixture().frames(3000).xdim(4).ydim(1).dataType(kTypeUInt16).writeTo(
        dir.file(QStringLiteral("many.spe")));
    Process p(kRavelcam, {QFile::encodeName(input), "asc"}, {}, {{RLIMIT_NOFILE, 512, 512}});
    std::size_t most = 0;
    for (;;) {
        siginfo_t info = {};
        if (::waitid(P_PID, id_t(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            break;
        most = std::max(most, p.openFilesIn(dir.path()).size());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(p.wait(60000));
    EXPECT_EQ(p.status(), 0) << p.err();
    EXPECT_EQ(listDir(dir.path()).size(), 3001);
    EXPECT_TRUE(hiddenIn(dir.path()).isEmpty());
    // The input, the outputs held, the one being written, and the run's lock
    // file that keeps the others live once they have names.
    EXPECT_LE(most, 1 + 16 + 1 + 1);
}

// Eight conversions of many frames at once leave descriptors for the
// files beside them, and each other, under a limit of a few hundred.
TEST(Pressure, ABatchOfManyFramesFitsADescriptorLimit)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "24,000 files take ThreadSanitizer past the run's time limit";
#endif
    TempDir dir;
    const QString tree = dir.file(QStringLiteral("tree"));
    ASSERT_TRUE(QDir().mkdir(tree));
    for (int i = 0; i < 8; ++i)
        SpeFixture()
            .frames(3000)
            .xdim(4)
            .ydim(1)
            .dataType(kTypeUInt16)
            .values(std::vector<std::int64_t>(3000 * 4, i))
            .writeTo(tree + QStringLiteral("/m%1.spe").arg(i));
    for (int i = 0; i < 8; ++i)
        SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({i, 1}).writeTo(
            tree + QStringLiteral("/s%1.spe").arg(i));
    // Waited for to its end, however long a busy machine stretches it
    // (past a minute under AddressSanitizer beside other work); a run that
    // spins is stopped by its processor's time instead.
    Process p(kRavelcam, {"-j", "8", QFile::encodeName(tree), "asc"}, {},
              {{RLIMIT_NOFILE, 256, 256}, {RLIMIT_CPU, 600, 600}});
    ASSERT_TRUE(p.wait(std::numeric_limits<int>::max()));
    EXPECT_EQ(p.status(), 0) << p.err().left(2000);
    EXPECT_EQ(p.err(), QByteArray());
    EXPECT_EQ(listDir(tree).size(), 8 * 3001 + 8 * 2);
    EXPECT_TRUE(hiddenIn(tree).isEmpty());
}

}  // namespace

namespace {

// Two runs into one output directory at once: each replaces what the
// other wrote, and the numbers of the files it replaced go to new ones.
TEST(Pressure, TwoRunsIntoOneOutputDirectoryInventNoCollisions)
{
    TempDir dir;
    const QString in = dir.file(QStringLiteral("in"));
    const QString out = dir.file(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    for (int d = 0; d < 60; ++d) {
        const QString sub = in + QStringLiteral("/d%1").arg(d);
        ASSERT_TRUE(QDir().mkpath(sub));
        SpeFixture().frames(20).xdim(4).ydim(1).dataType(kTypeUInt16)
            .values(std::vector<std::int64_t>(80, d))
            .writeTo(sub + QStringLiteral("/f.spe"));
    }
    const std::vector<QByteArray> args = {"-j", "8", "-o", QFile::encodeName(out), QFile::encodeName(in), "asc"};
    Process first(kRavelcam, args);
    Process second(kRavelcam, args);
    ASSERT_TRUE(first.wait(60000));
    ASSERT_TRUE(second.wait(60000));
    EXPECT_EQ(first.status(), 0) << first.err().left(1000);
    EXPECT_EQ(second.status(), 0) << second.err().left(1000);
    EXPECT_FALSE(first.err().contains("already written")) << first.err().left(1000);
    EXPECT_FALSE(second.err().contains("already written")) << second.err().left(1000);
    for (int d = 0; d < 60; d += 7)
        EXPECT_EQ(readFile(out + QStringLiteral("/d%1/f_0020.asc").arg(d)).count('\n'), 4);
}

}  // namespace

namespace {

// A tree of `depth` directories, each inside the last, each with a file.
QString deepTree(const TempDir &dir, int depth)
{
    QString path = dir.file(QStringLiteral("tree"));
    const QString root = path;
    for (int level = 0; level < depth; ++level) {
        path += QLatin1String("/d");
        EXPECT_TRUE(QDir().mkpath(path));
        SpeFixture().frames(1).xdim(1).ydim(1).dataType(kTypeUInt16).values({level}).writeTo(
            path + QLatin1String("/f.spe"));
    }
    return root;
}

int filesEndingIn(const QString &root, const QString &suffix)
{
    int n = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        n += it.next().endsWith(suffix) ? 1 : 0;
    return n;
}

// A directory per level is open while the walk is below it: short of
// descriptors, the levels it cannot enter are failures it reports. The
// soft limit is raised to the hard one first.
TEST(Pressure, AWalkShortOfDescriptorsReportsWhatItCannotEnter)
{
    struct Case {
        rlim_t soft;
        rlim_t hard;
        bool converted;  // every file
    };
    for (const Case &c : {Case{150, 150, false}, Case{150, 1024, true}}) {
        SCOPED_TRACE(std::to_string(c.soft) + " of " + std::to_string(c.hard));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtime opens descriptors of its own as a thread
        // starts (/proc/PID/task), and with none left it runs the thread's
        // state after the failed start has freed it: a program of a thread
        // and no more does the same.
        if (!c.converted)
            continue;
#endif
        TempDir dir;
        const QString tree = deepTree(dir, 200);
        const RunResult r = runWith(kRavelcam, {QFile::encodeName(tree), "txt"}, {},
                                    {{RLIMIT_NOFILE, c.soft, c.hard}});
        const int converted = filesEndingIn(tree, QStringLiteral(".txt"));
        EXPECT_EQ(filesEndingIn(tree, QStringLiteral(".tmp")), 0);
        if (c.converted) {
            EXPECT_EQ(r.status, 0) << r.err.left(1000);
            EXPECT_EQ(r.err, QByteArray());
            EXPECT_EQ(converted, 200);
            continue;
        }
        EXPECT_EQ(r.status, 253);
        EXPECT_GT(converted, 100);
        EXPECT_LT(converted, 200);
        // The levels it could not enter are named; conversions that ran
        // short beside the walk say so too.
        const QList<QByteArray> lines = r.err.split('\n');
        int unread = 0;
        for (const QByteArray &line : lines.first(lines.size() - 1)) {
            EXPECT_TRUE(line.startsWith("Cannot ") && line.endsWith(": Too many open files")) << line;
            unread += line.startsWith("Cannot read " + QFile::encodeName(tree) + "/d/") ? 1 : 0;
        }
        EXPECT_GE(unread, 1) << r.err.left(1000);
        EXPECT_TRUE(r.err.endsWith('\n'));
    }
}

// What the user may not read drops out without a word, the rest is
// converted. Not as root, who reads everything.
TEST(Pressure, AWalkPassesOverWhatItMayNotReadSilently)
{
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "root needs setpriv to run as another user";
    TempDir dir;
    const QString tree = deepTree(dir, 3);
    const QString shut = tree + QLatin1String("/shut");
    const QString locked = tree + QLatin1String("/locked.spe");
    ASSERT_TRUE(QDir().mkpath(shut));
    for (const QString &path : {shut + QLatin1String("/g.spe"), locked})
        SpeFixture().frames(1).xdim(1).ydim(1).dataType(kTypeUInt16).values({1}).writeTo(path);
    if (root) {
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 65534, 65534), 0);
        while (it.hasNext())
            ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(shut).constData(), 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    std::vector<QByteArray> args = {QFile::encodeName(tree), "txt"};
    const char *binary = kRavelcam;
    if (root) {
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kRavelcam});
        binary = "/usr/bin/setpriv";
    }
    const RunResult r = runWith(binary, args);
    ::chmod(QFile::encodeName(shut).constData(), 0700);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, QByteArray());
    EXPECT_EQ(filesEndingIn(tree, QStringLiteral(".txt")), 3);
}

}  // namespace

namespace {

// Conversions of a batch that run out of memory are reported failures,
// each alone and whole, and leave nothing; the run neither hangs nor
// aborts, and every file's lines stay together.
TEST(Pressure, ABatchOutOfMemoryEndsInReportedFailures)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    struct Case {
        const char *name;
        int large;   // links to one file of 3000 frames of 64 values
        int small;   // files of one frame
        rlim_t kib;  // address space
    };
    // Eight large alone under 200000 KiB hung the old pipeline too, but
    // there QFile's constructor, short of memory, at times crashes inside
    // QtCore.
    const Case cases[] = {
        {"twenty large and forty small", 20, 40, 300000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 3; ++attempt) {
            TempDir dir;
            const QString tree = dir.file(QStringLiteral("tree"));
            ASSERT_TRUE(QDir().mkdir(tree));
            const QString large = SpeFixture()
                                      .frames(3000)
                                      .xdim(64)
                                      .ydim(1)
                                      .dataType(kTypeUInt16)
                                      .values(valuesOf(0, 65535, 3000 * 64))
                                      .writeTo(dir.file(QStringLiteral("large.spe")));
            QStringList inputs;
            for (int i = 0; i < c.large; ++i) {
                inputs << QStringLiteral("l%1").arg(i, 2, 10, QLatin1Char('0'));
                ASSERT_EQ(::link(QFile::encodeName(large).constData(),
                                 QFile::encodeName(tree + QLatin1Char('/') + inputs.back() + QLatin1String(".spe")).constData()),
                          0);
            }
            for (int i = 0; i < c.small; ++i) {
                inputs << QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0'));
                SpeFixture().frames(1).xdim(16).ydim(1).dataType(kTypeUInt16).values(valuesOf(0, 65535, 16)).writeTo(
                    tree + QLatin1Char('/') + inputs.back() + QLatin1String(".spe"));
            }
            Process p(kRavelcam, {"-j", "8", QFile::encodeName(tree), "asc"}, {},
                      {{RLIMIT_AS, c.kib << 10, c.kib << 10}, {RLIMIT_CORE, 0, 0}});
            ASSERT_TRUE(p.wait(60000)) << "still running after a minute";
            ASSERT_TRUE(p.status() == 0 || p.status() == 253) << "status " << p.status() << "\n" << p.err().left(500);
            // Each failure is a line of its own that names the input or its
            // output: most run short in the conversion ("not enough
            // memory"), some in a call of the system ("Cannot allocate
            // memory"). The walk may run short itself: its line names the
            // tree, after the conversions it had handed on have ended, and
            // covers every input it never reached.
            const QByteArray walkFailure = "Cannot convert " + QFile::encodeName(tree) + ": not enough memory";
            QList<QByteArray> lines = p.err().split('\n');
            ASSERT_TRUE(lines.last().isEmpty()) << "the last line is not whole: " << lines.last();
            lines.removeLast();
            const bool walkFailed = lines.contains(walkFailure);
            if (walkFailed)
                EXPECT_EQ(lines.last(), walkFailure) << p.err().left(2000);
            const auto names = [&](const QByteArray &line, const QString &input) {
                const QByteArray stem = QFile::encodeName(tree + QLatin1Char('/') + input);
                return line.contains(stem + ".spe:") || line.contains(stem + "_0");
            };
            for (const QByteArray &line : lines) {
                EXPECT_TRUE(line.startsWith("Cannot ") && line.contains("memory")) << line;
                EXPECT_TRUE(line == walkFailure
                            || std::any_of(inputs.begin(), inputs.end(),
                                           [&](const QString &input) { return names(line, input); }))
                    << "names nothing that failed: " << line;
            }
            int failed = walkFailed ? 1 : 0;
            // Listed once: tens of thousands of frame files, for each input.
            const QStringList written = listDir(tree);
            for (const QString &input : inputs) {
                const QString path = tree + QLatin1Char('/') + input + QLatin1String(".spe");
                const bool reported =
                    std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) { return names(line, input); });
                failed += reported ? 1 : 0;
                const int frames = input.startsWith(QLatin1Char('l')) ? 3000 : 1;
                int outputs = 0;
                for (const QString &name : written)
                    outputs += name.startsWith(input + QLatin1Char('_')) ? 1 : 0;
                // Every input the walk handed on is announced; only the
                // walk's failure excuses one that is not, and then nothing
                // of it was written.
                const QByteArray announced = "Processing file " + QFile::encodeName(path) + "\n";
                const qsizetype at = p.out().indexOf(announced);
                if (at < 0) {
                    EXPECT_TRUE(walkFailed && !reported) << input << " was never announced\n" << p.err().left(2000);
                    EXPECT_EQ(outputs, 0) << input;
                    continue;
                }
                EXPECT_EQ(outputs, reported ? 0 : frames) << input << "\n" << p.err().left(2000);
                // Its announcement, then its information block, together;
                // one that failed may have failed before the block.
                EXPECT_TRUE(reported || p.out().mid(at + announced.size()).startsWith(
                    infoBlock(path, 64 / (frames == 1 ? 4 : 1), 1, frames == 1 ? 16 : 64, frames, kTypeUInt16)))
                    << input;
            }
            EXPECT_EQ(p.status(), failed ? 253 : 0) << p.err().left(1000);
            EXPECT_TRUE(hiddenIn(tree).isEmpty());
        }
    }
}

}  // namespace

namespace {

// Runs binary to its end and returns its peak resident memory in KiB, or
// -1 when it did not end with status 0.
long peakOf(const char *binary, const std::vector<QByteArray> &args)
{
    std::vector<QByteArray> copies(args);
    std::vector<char *> argv{const_cast<char *>(binary)};
    for (QByteArray &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(binary, argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Reading a footer takes several times its size; conversions that read
// large ones at once pass the memory gate first, as their formats do.
TEST(Pressure, LargeFootersPassTheMemoryGate)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak that is measured";
#endif
    TempDir dir;
    const QString tree = dir.file(QStringLiteral("tree"));
    ASSERT_TRUE(QDir().mkdir(tree));
    QByteArray xml = footerXml(1, kTypeUInt16, {{4, 1}});
    // 40 MiB of comment, which the parser reads through like any text.
    xml.replace("</SpeFormat>", "<!--" + QByteArray(40 << 20, 'c') + "--></SpeFormat>");
    const QString input = SpeFixture().frameCount32(1).dataType(kTypeUInt16).values({1, 2, 3, 4}).footer(xml).writeTo(
        dir.file(QStringLiteral("footer.spe")));
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(::link(QFile::encodeName(input).constData(),
                         QFile::encodeName(tree + QStringLiteral("/f%1.spe").arg(i)).constData()),
                  0);
    }
    const long peak = peakOf(kRavelcam, {"-j", "8", QFile::encodeName(tree), "txt"});
    ASSERT_GT(peak, 0);
    EXPECT_EQ(readFile(tree + QStringLiteral("/f7.txt")), "1\n2\n3\n4\n");
    // Eight at once took 1.6 GB; the gate of 1 GiB lets three read theirs.
    EXPECT_LT(peak, 1100L << 10) << peak / 1024 << " MB";
}

}  // namespace
