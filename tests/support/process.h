#pragma once

// Runs the built program as a process of its own that a test can watch,
// limit and signal while it converts.

#include <QByteArray>
#include <QString>

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

#include "support/fixture.h"

// The program as built, and a build of it whose temporary files always
// have names, as on a file system without O_TMPFILE.
extern const char *const kRavelcam;
extern const char *const kRavelcamNamedTemporaries;

struct Limit {
    int resource;  // RLIMIT_...
    rlim_t soft;
    rlim_t hard;
};

class Process {
public:
    // Starts binary with these arguments in cwd, stdout and stderr going to
    // files, every signal at its default action but for those it is to
    // ignore.
    Process(const char *binary, const std::vector<QByteArray> &args, const QString &cwd = {},
            const std::vector<Limit> &limits = {}, const std::vector<int> &ignored = {});
    // Kills and reaps a process that is still running.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return id; }
    QByteArray out() const;
    QByteArray err() const;
    // Waits up to timeoutMs for it to end; false when it did not, and
    // then it is killed.
    bool wait(int timeoutMs);
    // Waits, however long it takes, for it to stop (SIGSTOP); false when it
    // ends first, and then it is left for wait() to reap.
    bool waitStopped() const;
    // After wait(): the status as a shell sees it, 128 + n for signal n.
    int status() const;
    bool killedBy(int signal) const;

    // Files of dir that the process holds open now, with their sizes.
    std::vector<std::pair<QByteArray, qint64>> openFilesIn(const QString &dir) const;

private:
    pid_t id = -1;
    int rawStatus = 0;
    bool reaped = false;
    TempDir capture;
};

RunResult runWith(const char *binary, const std::vector<QByteArray> &args, const QString &cwd = {},
                  const std::vector<Limit> &limits = {});
