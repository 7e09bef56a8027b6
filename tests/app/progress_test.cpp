#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>

#include "support/fixture.h"
#include "support/process.h"

namespace {

struct TerminalRun {
    int status = -1;
    QByteArray terminal;  // all that reached the terminal
    QByteArray piped;     // stdout, when it went to a pipe
};

// Runs the program with stderr on a terminal of `columns` columns, a real
// pty that passes bytes as they are written, and stdout on that terminal
// too or on a pipe.
TerminalRun runOnTerminal(const std::vector<QByteArray> &args, unsigned short columns, bool stdoutPiped)
{
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return run;
    const QByteArray slaveName = ::ptsname(master);
    int pipeFds[2] = {-1, -1};
    if (stdoutPiped && ::pipe(pipeFds) != 0)
        return run;
    std::vector<QByteArray> argv{kRavelcam};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (QByteArray &a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int slave = ::open(slaveName.constData(), O_RDWR);
        struct termios raw;
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = columns;
        ::ioctl(slave, TIOCSWINSZ, &size);
        ::dup2(slave, STDERR_FILENO);
        ::dup2(stdoutPiped ? pipeFds[1] : slave, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::unsetenv("COLUMNS");
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (stdoutPiped)
        ::close(pipeFds[1]);
    bool terminalOpen = true;
    bool pipeOpen = stdoutPiped;
    char buffer[4096];
    while (terminalOpen || pipeOpen) {
        struct pollfd fds[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
        if (::poll(fds, pipeOpen ? 2 : 1, 10000) <= 0)
            break;
        if (terminalOpen && fds[0].revents) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                run.terminal.append(buffer, n);
            else if (n == 0 || errno != EINTR)
                terminalOpen = false;  // EIO: every holder of the slave is gone
        }
        if (pipeOpen && fds[1].revents) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                run.piped.append(buffer, n);
            else if (n == 0 || errno != EINTR)
                pipeOpen = false;
        }
    }
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(master);
    if (stdoutPiped)
        ::close(pipeFds[0]);
    return run;
}

// The states of the line of progress drawn: what follows each erasure.
QList<QByteArray> drawnLines(const QByteArray &terminal)
{
    QList<QByteArray> lines;
    for (const QByteArray &piece : terminal.split('\x1b')) {
        if (piece.startsWith("[K") && piece.size() > 2)
            lines << piece.mid(2);
    }
    return lines;
}

// The columns that printed UTF-8 takes, a character a column (no test
// here prints a wide one).
qsizetype columnsOf(const QByteArray &line)
{
    return std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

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

// Three small files in a directory of a long name.
QByteArray longTree(const TempDir &dir, const char *name = "c.spe")
{
    const QString tree = dir.file(QString(100, QLatin1Char('d')));
    EXPECT_TRUE(QDir().mkpath(tree));
    for (const char *file : {"a.spe", "b.spe", name})
        writeFileAt(QFile::encodeName(tree) + '/' + file,
                    SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4, 5, 6}).bytes());
    return QFile::encodeName(tree);
}

TEST(Progress, FitsTheTerminalsWidthUnderALongPath)
{
    TempDir dir;
    const QByteArray tree = longTree(dir);
    for (const unsigned short columns : {40, 24, 12}) {
        SCOPED_TRACE(columns);
        const TerminalRun r = runOnTerminal({"-q", "-j", "1", tree, "txt"}, columns, false);
        EXPECT_EQ(r.status, 0) << r.terminal;
        const QList<QByteArray> lines = drawnLines(r.terminal);
        ASSERT_FALSE(lines.isEmpty()) << r.terminal;
        for (QByteArray line : lines) {
            // The next erasure's carriage return.
            if (line.endsWith('\r'))
                line.chop(1);
            // Short of the last column, where some terminals wrap.
            EXPECT_LE(columnsOf(line), columns - 1) << line;
            EXPECT_FALSE(line.contains('\r') || line.contains('\n')) << line;
        }
        QByteArray last = lines.last();
        last.chop(last.endsWith('\r') ? 1 : 0);
        if (columns == 40) {
            // The path loses its front, and keeps the file's name.
            static const QRegularExpression kShape(QStringLiteral("^3 files done, \\.\\.\\.d*/[abc]\\.spe, [0-9.]+ MB/s$"));
            EXPECT_TRUE(kShape.match(QString::fromUtf8(last)).hasMatch()) << last;
        }
        // What no room is left for is cut at the line's end.
        if (columns == 12)
            EXPECT_EQ(last, "3 files don");
    }
}

TEST(Progress, NamesAreEscapedOnTheLine)
{
    TempDir dir;
    const QByteArray tree = QFile::encodeName(dir.path());
    writeFileAt(tree + "/\x1b]2;NAME\x07\x9b.spe",
                SpeFixture().frames(1).xdim(1).ydim(1).dataType(kTypeUInt16).values({1}).bytes());
    const TerminalRun r = runOnTerminal({"-q", tree, "txt"}, 300, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.terminal.contains("\x1b[K1 file done, " + tree + "/\\033]2;NAME\\a\\233.spe, ")) << r.terminal;
    // No escape sequence but the line's own erasure, no bell.
    EXPECT_EQ(r.terminal.count('\x1b'), r.terminal.count("\r\x1b[K")) << r.terminal;
    EXPECT_FALSE(r.terminal.contains('\a') || r.terminal.contains('\x9b'));
}

TEST(Progress, GivesWayToLinesOfAStdoutThatReachTheTerminalLater)
{
    TempDir dir;
    const QByteArray tree = longTree(dir);
    // Through a pipe (`| cat`) the lines land on the terminal whenever its
    // reader writes them: a line of progress drawn in between would run
    // into them. None is drawn once such a line is printed.
    const TerminalRun piped = runOnTerminal({"-j", "1", tree, "txt"}, 80, true);
    EXPECT_EQ(piped.status, 0);
    // In the order of the directory's listing.
    EXPECT_TRUE(piped.piped.startsWith("Processing file " + tree + "/")) << piped.piped;
    EXPECT_TRUE(piped.piped.contains(".spe\n-----------------------\nInput: " + tree + "/")) << piped.piped;
    EXPECT_EQ(piped.piped.count("Processing file "), 3);
    // It may have been drawn while the first file's line was on its way,
    // but was then taken away, and never drawn again.
    EXPECT_FALSE(piped.terminal.contains("1 file done") || piped.terminal.contains("3 files done")) << piped.terminal;
    EXPECT_TRUE(piped.terminal.isEmpty() || piped.terminal.endsWith("\r\x1b[K")) << piped.terminal;
    // Without those lines the line of progress shows as usual.
    const TerminalRun quiet = runOnTerminal({"-q", "-j", "1", tree, "txt"}, 80, true);
    EXPECT_EQ(quiet.piped, QByteArray());
    EXPECT_TRUE(quiet.terminal.contains("3 files done, ")) << quiet.terminal;

    // On the terminal itself the line is taken away before each line,
    // which begins where a line begins.
    const TerminalRun shared = runOnTerminal({"-j", "1", tree, "txt"}, 80, false);
    EXPECT_EQ(shared.status, 0);
    EXPECT_TRUE(shared.terminal.contains("3 files done, ")) << shared.terminal;
    EXPECT_EQ(shared.terminal.count("Processing file "), 3);
    for (qsizetype at = shared.terminal.indexOf("Processing file "); at >= 0;
         at = shared.terminal.indexOf("Processing file ", at + 1)) {
        const QByteArray before = shared.terminal.left(at);
        EXPECT_TRUE(before.isEmpty() || before.endsWith('\n') || before.endsWith("\r\x1b[K")) << shared.terminal;
    }
}

}  // namespace
