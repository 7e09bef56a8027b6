/*
 * Starts the program in a forked child whose streams go to files in a directory of its own, then
 * lets a test watch, limit and reap it. The constructor does not wait for the child, so a failed
 * setup shows only later, as exit status 125, 126 or 127. The raw wait status and the reaped flag
 * tie the methods together: wait() sets both, and has to come before the status is asked for.
 */
#include "support/process.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

const char *const kRavelcam = RAVELCAM_BINARY;
const char *const kRavelcamNamedTemporaries = RAVELCAM_NAMED_TEMPORARIES_BINARY;

Process::Process(const char *binary, const std::vector<QByteArray> &args, const QString &cwd,
                 const std::vector<Limit> &limits, const std::vector<int> &ignored)
{
    const QByteArray outPath = QFile::encodeName(capture.file(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(capture.file(QStringLiteral("err")));
    const QByteArray dir = QFile::encodeName(cwd);
    std::vector<QByteArray> copies(args);
    std::vector<char *> argv{const_cast<char *>(binary)};
    for (QByteArray &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    id = ::fork();
    if (id == 0) {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
        // Whatever the test runner was started ignoring.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        // Ignored signals and the signal mask both survive execve, so what is set here is what the
        // program starts with.
        for (const int sig : ignored)
            ::signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Set after the output files are opened, so that a tight limit on descriptors cannot keep
        // them from being opened.
        for (const Limit &l : limits) {
            const struct rlimit r{l.soft, l.hard};
            if (::setrlimit(l.resource, &r) != 0)
                ::_exit(125);
        }
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0)
            ::_exit(126);
        ::execve(binary, argv.data(), environ);
        ::_exit(127);
    }
}

Process::~Process()
{
    // Once reaped, the pid may belong to another process; after a failed fork it is -1, with which
    // kill would signal every process it may reach.
    if (id > 0 && !reaped) {
        ::kill(id, SIGKILL);
        ::waitpid(id, &rawStatus, 0);
    }
}

QByteArray Process::out() const
{
    return readFile(capture.file(QStringLiteral("out")));
}

QByteArray Process::err() const
{
    return readFile(capture.file(QStringLiteral("err")));
}

bool Process::wait(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped) {
        const pid_t r = ::waitpid(id, &rawStatus, WNOHANG);
        if (r == id) {
            reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(id, SIGKILL);
            ::waitpid(id, &rawStatus, 0);
            reaped = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Process::waitStopped() const
{
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the child unreaped, so wait() can still collect its end. WEXITED makes the
    // call return when the child ends without stopping.
    while ((r = ::waitid(P_PID, id_t(id), &info, WSTOPPED | WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    return r == 0 && info.si_code == CLD_STOPPED;
}

int Process::status() const
{
    return WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : 128 + WTERMSIG(rawStatus);
}

bool Process::killedBy(int signal) const
{
    return reaped && WIFSIGNALED(rawStatus) && WTERMSIG(rawStatus) == signal;
}

std::vector<std::pair<QByteArray, qint64>> Process::openFilesIn(const QString &dir) const
{
    std::vector<std::pair<QByteArray, qint64>> files;
    const QByteArray fds = "/proc/" + QByteArray::number(id) + "/fd/";
    // The slash keeps /tmp/a from matching /tmp/ab/x.
    const QByteArray prefix = QFile::encodeName(dir) + '/';
    for (const QString &fd : QDir(QFile::decodeName(fds)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = fds + QFile::encodeName(fd);
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        struct stat st;
        // stat goes through the /proc link to the open file itself, even one without a name. A
        // descriptor closed since the listing is skipped.
        if (n <= 0 || ::stat(link.constData(), &st) != 0)
            continue;
        const QByteArray name(target, n);
        if (name.startsWith(prefix))
            files.emplace_back(name, qint64(st.st_size));
    }
    return files;
}

RunResult runWith(const char *binary, const std::vector<QByteArray> &args, const QString &cwd,
                  const std::vector<Limit> &limits)
{
    Process p(binary, args, cwd, limits);
    RunResult r;
    // After a timeout the status stays -1, which no exit or signal gives.
    if (p.wait(60000))
        r.status = p.status();
    r.out = p.out();
    r.err = p.err();
    return r;
}
