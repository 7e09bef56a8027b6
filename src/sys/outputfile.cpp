#include "sys/outputfile.h"

#include "sys/descriptors.h"
#include "sys/interrupts.h"
#include "sys/paths.h"
#include "sys/progress.h"

#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace {

// Hops a chain of symbolic links may take, as the kernel allows.
constexpr int kMaxLinkHops = 40;
// Fresh names tried before a directory is taken to be unusable.
constexpr int kNameAttempts = 100;

bool namedTemporaries = false;

QString reason(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}

// A hidden name that no other run and no other output of this one takes.
// It is short and does not grow with the target's, so that a target of
// the longest legal name still gets a temporary. It starts with the
// process id, which tells a file that SIGKILL left behind from one that a
// running process is still writing.
constexpr char kHiddenPrefix[] = ".ravelcam-";

QByteArray hiddenName()
{
    // Conversions of a batch name their temporaries at the same time.
    static std::atomic<quint64> counter{0};
    return kHiddenPrefix + QByteArray::number(qint64(::getpid())) + '-'
           + QByteArray::number(++counter) + '-'
           + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

// Follows path's symbolic links as open(O_CREAT) would: to the file they
// lead to, or to where a dangling one would have it created, a relative
// link read from the link's own directory. Returns 0 or an errno.
int resolve(const QByteArray &path, QByteArray *where, struct stat *st, bool *exists)
{
    QByteArray p = path;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        if (::lstat(p.constData(), st) != 0) {
            // Creating it tells why, if it cannot be.
            *exists = false;
            *where = p;
            return 0;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            *where = p;
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(p.constData(), link, sizeof link);
        if (n < 0)
            return errno;
        if (std::size_t(n) == sizeof link)
            return ENAMETOOLONG;
        const QByteArray to(link, n);
        const qsizetype slash = p.lastIndexOf('/');
        p = to.startsWith('/') || slash < 0 ? to : p.left(slash + 1) + to;
    }
    return ELOOP;
}

// Whether a nameless file can be given a name: linkat() reaches it
// through /proc, without privileges.
bool canLinkNameless()
{
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc && !namedTemporaries;
}

int linkNameless(int fd, const QByteArray &to)
{
    char from[32];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The process id in a hidden name of this program's making, or 0 when the
// name is none: ".ravelcam-PID-COUNT-RANDOM.tmp".
pid_t leftoverOwner(const char *name)
{
    const std::size_t prefix = sizeof kHiddenPrefix - 1;
    if (std::strncmp(name, kHiddenPrefix, prefix) != 0)
        return 0;
    const char *p = name + prefix;
    long long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits)
        pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p++ != '-' || pid <= 0 || pid > INT_MAX)
        return 0;
    const char *count = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == count || *p++ != '-')
        return 0;
    const char *random = p;
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z'))
        ++p;
    return p > random && std::strcmp(p, ".tmp") == 0 ? pid_t(pid) : 0;
}

bool processRuns(pid_t pid)
{
    // EPERM: it runs, as another user.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes what killed runs left in dir, the first time this process opens
// an output there. Only regular files of the hidden names are taken, and
// only those whose process is gone; a directory that cannot be read is
// left alone, since its outputs fail or succeed on their own.
void clearLeftovers(const QByteArray &dir)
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
    const pid_t self = ::getpid();
    while (const dirent *e = ::readdir(d)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        const pid_t owner = leftoverOwner(e->d_name);
        if (owner == 0 || owner == self || processRuns(owner))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Sends the file's data to the disk, without waiting for it to arrive:
// what ext4 does on a rename over a file, done before the rename.
int flushData(int fd)
{
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
        return 0;
    // File systems without it have no delayed allocation to flush.
    return errno == EINVAL || errno == ENOSYS || errno == ESPIPE ? 0 : errno;
}

}  // namespace

void OutputFile::setNamedTemporaries(bool named)
{
    namedTemporaries = named;
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::setError(const char *what, const QString &path, int number)
{
    errnum = number;
    err = QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(what), path, reason(number));
    return false;
}

bool OutputFile::open(const QString &path, const FileId &input, const QString &inputName)
{
    discard();
    finished = false;
    const QByteArray encoded = encodePath(path);
    struct stat st;
    bool exists = false;
    if (const int e = resolve(encoded, &target, &st, &exists))
        return setError("create", path, e);
    shown = target == encoded ? path : decodePath(target);
    if (exists && input.valid && st.st_dev == input.device && st.st_ino == input.inode) {
        errnum = 0;
        err = QStringLiteral("Cannot write %1: it is the input file %2").arg(path, inputName);
        return false;
    }
    // The replacement is a new file, which the process may always write:
    // only asking tells whether it may write the old one.
    if (exists && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        return setError("write", path, errno);
    replaces = exists;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or the like.
        fd = ::open(target.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return setError("create", path, errno);
        kind = Kind::Direct;
        return true;
    }
    const qsizetype slash = target.lastIndexOf('/');
    dir = slash < 0 ? QByteArray() : target.left(slash + 1);
    clearLeftovers(dir);
    if (!openTemporary(exists ? &st : nullptr))
        return setError("create", path, errnum);
    return true;
}

bool OutputFile::openTemporary(const struct stat *old)
{
    if (canLinkNameless()) {
        fd = ::open(dir.isEmpty() ? "." : dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            kind = Kind::Nameless;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            errnum = errno;
            return false;
        }
    }
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        // Watched before it exists, so that no signal can leave it behind.
        const Interrupts::HoldSignals hold;
        temp = dir + hiddenName();
        slot = Interrupts::watch(temp);
        fd = ::open(temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            kind = Kind::Named;
            break;
        }
        errnum = errno;
        Interrupts::forget(slot);
        if (errnum != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    if (old) {
        // Only a privileged process may give a file away; any owner may
        // still give it one of their groups.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), old->st_gid);
        ::fchmod(fd, old->st_mode & 07777);
    }
    return true;
}

bool OutputFile::write(const char *data, std::size_t size)
{
    const char *const end = data + size;
    while (data < end) {
        const ssize_t n = ::write(fd, data, std::size_t(end - data));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return setError("write", shown, errno);
        }
        Progress::countWritten(quint64(n));
        data += n;
    }
    return true;
}

bool OutputFile::write(const iovec *pieces, std::size_t count)
{
    // A short write may end inside a piece: the rest of that piece goes
    // first in the next call.
    while (count > 0) {
        const int n = int(std::min<std::size_t>(count, IOV_MAX));
        const ssize_t written = ::writev(fd, pieces, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return setError("write", shown, errno);
        }
        Progress::countWritten(quint64(written));
        std::size_t left = std::size_t(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (left > 0) {
            if (!write(static_cast<const char *>(pieces->iov_base) + left, pieces->iov_len - left))
                return false;
            ++pieces;
            --count;
        }
    }
    return true;
}

void OutputFile::closeHandle()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool OutputFile::finish()
{
    finished = true;
    if (kind == Kind::Nameless)
        return true;  // closing it would lose it
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0)
        return setError("write", shown, errno);
    return true;
}

bool OutputFile::linkHidden(QByteArray *hidden, std::size_t *hiddenSlot)
{
    if (replaces) {
        if (const int e = flushData(fd))
            return setError("write", shown, e);
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const Interrupts::HoldSignals hold;
        *hidden = dir + hiddenName();
        *hiddenSlot = Interrupts::watch(*hidden);
        const int e = linkNameless(fd, *hidden);
        if (e == 0)
            return true;
        Interrupts::forget(*hiddenSlot);
        if (e != EEXIST)
            return setError("write", shown, e);
    }
    return setError("write", shown, EEXIST);
}

bool OutputFile::commit()
{
    if (!stage())
        return false;
    if (!linkNew())
        return false;
    return place();
}

bool OutputFile::stage()
{
    if (!finished && !finish()) {
        discard();
        return false;
    }
    // A link cannot replace a file, a rename can.
    if (kind == Kind::Nameless && replaces) {
        if (!linkHidden(&temp, &slot)) {
            discard();
            return false;
        }
        closeHandle();
        kind = Kind::Named;
    }
    // A named file that was taken away, or whose directory was, would
    // otherwise fail only at its rename, after others had been renamed.
    struct stat st;
    if (kind == Kind::Named && ::lstat(temp.constData(), &st) != 0) {
        const int e = errno;
        discard();
        return setError("write", shown, e);
    }
    return true;
}

bool OutputFile::linkNew()
{
    if (kind != Kind::Nameless)
        return true;
    // Nothing to replace: the file gets its name in one step, and no
    // moment exists at which a crash would leave a temporary.
    const int e = linkNameless(fd, target);
    if (e == 0) {
        linked = true;
        return true;
    }
    // Made since it was opened: it is replaced as though it had been there.
    if (e == EEXIST && linkHidden(&temp, &slot)) {
        closeHandle();
        kind = Kind::Named;
        return true;
    }
    if (e != EEXIST)
        setError("write", shown, e);
    discard();
    return false;
}

void OutputFile::unlinkNew()
{
    if (linked) {
        // Only while the name still leads to this file: another process
        // may have replaced it since.
        struct stat mine;
        struct stat there;
        if (::fstat(fd, &mine) == 0 && ::lstat(target.constData(), &there) == 0
            && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlink(target.constData());
        linked = false;
    }
    discard();
}

bool OutputFile::place()
{
    linked = false;
    if (kind == Kind::Named) {
        kind = Kind::Closed;
        const bool moved = ::rename(temp.constData(), target.constData()) == 0;
        const int e = errno;
        if (!moved)
            ::unlink(temp.constData());
        Interrupts::forget(slot);
        if (!moved)
            return setError("write", shown, e);
    }
    closeHandle();
    kind = Kind::Closed;
    return true;
}

void OutputFile::discard()
{
    linked = false;
    closeHandle();
    if (kind == Kind::Named) {
        ::unlink(temp.constData());
        Interrupts::forget(slot);
    }
    kind = Kind::Closed;
}

bool OutputFile::spill()
{
    if (kind != Kind::Nameless || !finished)
        return false;
    if (!linkHidden(&temp, &slot))
        return false;
    kind = Kind::Named;
    closeHandle();
    return true;
}

bool OutputFile::freeSpace(const QString &path, quint64 *bytes, quint64 *inodes)
{
    struct statvfs vfs;
    const QByteArray dir = encodePath(directoryOf(path));
    if (::statvfs(dir.constData(), &vfs) != 0)
        return false;
    *bytes = quint64(vfs.f_bavail) * vfs.f_frsize;
    // Some file systems make inodes as they go and report none at all.
    *inodes = vfs.f_files == 0 ? ~quint64(0) : quint64(vfs.f_favail);
    return true;
}

bool OutputFile::isFileTarget(const QString &path)
{
    struct stat st;
    return ::stat(encodePath(path).constData(), &st) != 0 || S_ISREG(st.st_mode);
}

OutputSet::~OutputSet()
{
    discard();
}

OutputFile *OutputSet::open(const QString &path, const FileId &input, const QString &inputName)
{
    Interrupts::install();
    holdFewer();
    for (;;) {
        auto file = std::make_unique<OutputFile>();
        if (file->open(path, input, inputName)) {
            files.push_back(std::move(file));
            return files.back().get();
        }
        bool retry = file->errorNumber() == EMFILE && raiseDescriptorLimit();
        if (file->errorNumber() == EMFILE && !retry) {
            for (const std::unique_ptr<OutputFile> &f : files)
                retry = f->spill() || retry;
            // Counted again from the first, as they now are.
            unspilled = counted = held = 0;
        }
        if (!retry) {
            err = file->error();
            return nullptr;
        }
    }
}

void OutputSet::holdFewer()
{
    if (heldMost == 0) {
        const unsigned long long soft = descriptorLimit();
        heldMost = std::max<std::size_t>(kHeldLeast, soft == ~0ull ? SIZE_MAX / 32 : std::size_t(soft / 32));
    }
    // Counted once each, as they finish: a conversion may open thousands.
    while (counted < files.size()) {
        const OutputFile &f = *files[counted];
        if (f.kind == OutputFile::Kind::Nameless && !f.finished)
            break;  // counted once it is finished
        held += f.kind == OutputFile::Kind::Nameless ? 1 : 0;
        ++counted;
    }
    // Files before `unspilled` hold no descriptor, or keep theirs.
    while (held >= heldMost && unspilled < counted) {
        OutputFile &oldest = *files[unspilled++];
        if (oldest.kind != OutputFile::Kind::Nameless)
            continue;
        // One that cannot be given a name keeps its descriptor; the set
        // still works, with one more open.
        if (oldest.spill())
            --held;
        else
            break;
    }
}

bool OutputSet::commit()
{
    // Either every output is in place when a signal ends the process, or
    // none has been touched.
    const Interrupts::HoldSignals hold;
    const auto failAt = [&](std::size_t failed, std::size_t undoFrom) {
        err = files[failed]->error();
        for (std::size_t i = undoFrom; i < files.size(); ++i)
            files[i]->unlinkNew();
        files.clear();
        unspilled = counted = held = 0;
        return false;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->stage())
            return failAt(i, 0);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->linkNew())
            return failAt(i, 0);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->place())
            return failAt(i, i + 1);
    }
    files.clear();
    unspilled = counted = held = 0;
    return true;
}

void OutputSet::discard()
{
    // Nothing to take away: no need to hold the signals for it.
    if (files.empty()) {
        unspilled = counted = held = 0;
        return;
    }
    const Interrupts::HoldSignals hold;
    files.clear();
    unspilled = counted = held = 0;
}
