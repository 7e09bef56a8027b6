#include "sys/leftovers.h"

#include "sys/interrupts.h"

#include <QRandomGenerator>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Leftovers {

namespace {

constexpr char kPrefix[] = ".ravelcam-";
constexpr char kTemporaryEnd[] = ".tmp";
constexpr char kLockEnd[] = ".lock";
// Tries at a lock file that a clearing run took away as it was made.
constexpr int kLockAttempts = 100;

// 64 random bits: no two runs that ever share a directory take the same.
const QByteArray &runId()
{
    static const QByteArray id = QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    return id;
}

bool isRunChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// The run of a hidden name of this program's making, and whether it is a
// lock file; false when the name is none.
bool parse(const char *name, QByteArray *run, bool *lock)
{
    const std::size_t prefix = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefix) != 0)
        return false;
    const char *p = name + prefix;
    const char *const start = p;
    while (isRunChar(*p))
        ++p;
    if (p == start)
        return false;
    *run = QByteArray(start, p - start);
    if (std::strcmp(p, kLockEnd) == 0) {
        *lock = true;
        return true;
    }
    if (*p++ != '-')
        return false;
    const char *const count = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    *lock = false;
    return p > count && std::strcmp(p, kTemporaryEnd) == 0;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in the directory dirFd is still the file fd is open on.
bool stillNames(int dirFd, const char *name, int fd)
{
    struct stat there;
    struct stat mine;
    return ::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &mine) == 0
           && sameFile(there, mine);
}

// Opens a regular file of dirFd without waiting on it and without
// following a link, for its lock alone; -1 with errno set otherwise. A
// replaced output's hidden file has that output's mode, which may allow
// writing only.
int openForLock(int dirFd, const char *name)
{
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dirFd, name, O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES)
        fd = ::openat(dirFd, name, O_WRONLY | kFlags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

struct Hold {
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray dir;   // as the first hold named it
    QByteArray path;  // the lock file
    int fd = -1;
    std::size_t count = 0;  // hidden files that it keeps live
    std::size_t watched = 0;
};

std::mutex holdsLock;
std::vector<Hold> holds;

// Makes the lock file of h and takes its lock; fails as the creation of
// output.
Status makeLock(Hold &h, const QString &output)
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const Interrupts::HoldSignals hold;
        h.watched = Interrupts::watch(h.path);
        h.fd = ::open(h.path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (h.fd < 0) {
            const int e = errno;
            Interrupts::forget(h.watched);
            return Status::cannot("create", output, errnoText(e), e);
        }
        // Another run that is clearing the directory may hold it a moment,
        // and then take the file away. A file system without locks keeps
        // the file, which marks the run live all the same.
        while (::flock(h.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (stillNames(AT_FDCWD, h.path.constData(), h.fd))
            return {};
        ::close(h.fd);
        h.fd = -1;
        Interrupts::forget(h.watched);
    }
    return Status::cannot("create", output, errnoText(EEXIST), EEXIST);
}

}  // namespace

QByteArray hiddenName()
{
    // Conversions of a batch name their temporaries at the same time.
    static std::atomic<quint64> counter{0};
    return kPrefix + runId() + '-' + QByteArray::number(++counter) + kTemporaryEnd;
}

void lockOpenFile(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
}

Status hold(const QByteArray &dir, const QString &output, std::size_t *slot)
{
    {
        // A directory held already by this path needs no look: a file of
        // many frames holds it for each of thousands.
        const std::lock_guard<std::mutex> guard(holdsLock);
        for (std::size_t i = 0; i < holds.size(); ++i) {
            Hold &h = holds[i];
            if (h.count > 0 && h.dir == dir) {
                ++h.count;
                *slot = i;
                return {};
            }
        }
    }
    struct stat st;
    if (::stat(dir.isEmpty() ? "." : dir.constData(), &st) != 0) {
        const int e = errno;
        return Status::cannot("create", output, errnoText(e), e);
    }
    const std::lock_guard<std::mutex> guard(holdsLock);
    std::size_t free = holds.size();
    for (std::size_t i = 0; i < holds.size(); ++i) {
        Hold &h = holds[i];
        if (h.count > 0 && h.device == st.st_dev && h.inode == st.st_ino) {
            ++h.count;
            *slot = i;
            return {};
        }
        if (h.count == 0 && free == holds.size())
            free = i;
    }
    if (free == holds.size())
        holds.emplace_back();
    Hold &h = holds[free];
    h.device = st.st_dev;
    h.inode = st.st_ino;
    h.dir = dir;
    h.path = dir + kPrefix + runId() + kLockEnd;
    if (Status s = makeLock(h, output); !s.ok())
        return s;
    h.count = 1;
    *slot = free;
    return {};
}

void release(std::size_t slot)
{
    const std::lock_guard<std::mutex> guard(holdsLock);
    Hold &h = holds[slot];
    if (--h.count > 0)
        return;
    const Interrupts::HoldSignals hold;
    // Taken away while still locked, so that no other run takes it for a
    // dead run's.
    ::unlink(h.path.constData());
    ::close(h.fd);
    h.fd = -1;
    Interrupts::forget(h.watched);
}

void clear(const QByteArray &dir)
{
    static std::mutex lock;
    static QSet<QByteArray> cleared;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (cleared.contains(dir))
            return;
        cleared.insert(dir);
    }
    DIR *const d = ::opendir(dir.isEmpty() ? "." : dir.constData());
    if (!d)
        return;
    const int dirFd = ::dirfd(d);
    // The lock files of runs found gone, held until the end so that the
    // verdict stays true, and then taken away.
    std::map<QByteArray, std::pair<QByteArray, int>> gone;
    // Whether run holds no lock file here: none is there, or this process
    // holds it now.
    const auto runIsGone = [&](const QByteArray &run) {
        if (gone.count(run))
            return true;
        const QByteArray name = kPrefix + run + kLockEnd;
        const int fd = openForLock(dirFd, name.constData());
        if (fd < 0)
            return errno == ENOENT;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNames(dirFd, name.constData(), fd)) {
            ::close(fd);
            return false;
        }
        gone.emplace(run, std::make_pair(name, fd));
        return true;
    };
    QByteArray run;
    bool isLock = false;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        if (!parse(e->d_name, &run, &isLock) || run == runId())
            continue;
        if (isLock) {
            (void)runIsGone(run);
            continue;
        }
        // Its writer holds it open, or has closed it and holds the run's
        // lock file, without a moment between the two.
        const int fd = openForLock(dirFd, e->d_name);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && runIsGone(run) && stillNames(dirFd, e->d_name, fd))
            ::unlinkat(dirFd, e->d_name, 0);
        ::close(fd);
    }
    for (const auto &[r, lockFile] : gone) {
        if (stillNames(dirFd, lockFile.first.constData(), lockFile.second))
            ::unlinkat(dirFd, lockFile.first.constData(), 0);
        ::close(lockFile.second);
    }
    ::closedir(d);
}

}  // namespace Leftovers
