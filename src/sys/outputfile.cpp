#include "sys/outputfile.h"

#include "sys/descriptors.h"
#include "sys/interrupts.h"
#include "sys/leftovers.h"
#include "sys/paths.h"
#include "sys/progress.h"
#include "sys/status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace {

// Fresh names tried before a directory is taken to be unusable.
constexpr int kNameAttempts = 100;

bool namedTemporaries = false;
void (*temporaryOpened)() = nullptr;

// Why a file that exists at an output's name is none that an output may
// replace, or null when it is a regular file or a link.
const char *notReplaceable(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "it is a FIFO, not a regular file";
    if (S_ISCHR(mode))
        return "it is a character device, not a regular file";
    if (S_ISBLK(mode))
        return "it is a block device, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    return nullptr;
}

// Whether the sticky directory d keeps the process from renaming over
// its entry of this owner, as the kernel decides it for a user without
// CAP_FOWNER; root's own rename tells.
bool stickyForbids(const struct stat &d, uid_t owner)
{
    static const uid_t self = ::geteuid();
    if (self == 0 || owner == self)
        return false;
    return (d.st_mode & S_ISVTX) != 0 && d.st_uid != self;
}

// Whether a nameless file can be given a name: linkat() reaches it
// through /proc, without privileges.
bool canLinkNameless()
{
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc && !namedTemporaries;
}

// Names the nameless file fd `to` in the directory dirFd; a failure is the
// write's of the output shown (EEXIST when the name is taken).
Status linkNameless(int fd, int dirFd, const QByteArray &to, const QString &shown)
{
    char from[32];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, from, dirFd, to.constData(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    const int e = errno;
    return Status::cannot("write", shown, errnoText(e), e);
}

// Sends the file's data to the disk, without waiting for it to arrive:
// what ext4 does on a rename over a file, done before the rename.
Status flushData(int fd, const QString &shown)
{
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
        return {};
    // File systems without it have no delayed allocation to flush.
    const int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ESPIPE)
        return {};
    return Status::cannot("write", shown, errnoText(e), e);
}

// The directories opened lately, so that the conversions of a batch, one
// output each, open theirs once between them.
constexpr std::size_t kDirsKept = 8;
std::mutex dirsLock;
std::vector<std::shared_ptr<OutputDir>> dirsKept;

}  // namespace

OutputDir::OutputDir(QByteArray path, int fd, const struct stat &st) : path(std::move(path)), fd(fd), st(st)
{
}

OutputDir::~OutputDir()
{
    ::close(fd);
}

std::shared_ptr<OutputDir> OutputDir::of(const QByteArray &path)
{
    const char *const name = path.isEmpty() ? "." : path.constData();
    // One look decides whether a directory kept is still the one at the
    // path, which may have been moved or made again since.
    struct stat now;
    if (::stat(name, &now) != 0)
        return nullptr;
    {
        const std::lock_guard<std::mutex> guard(dirsLock);
        for (const std::shared_ptr<OutputDir> &d : dirsKept) {
            if (d->path == path && d->st.st_dev == now.st_dev && d->st.st_ino == now.st_ino)
                return d;
        }
    }
    if (!S_ISDIR(now.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    // For *at calls only: it needs no right to read the directory, only
    // to pass through the path to it.
    const int fd = ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    auto dir = std::make_shared<OutputDir>(path, fd, st);
    const std::lock_guard<std::mutex> guard(dirsLock);
    std::erase_if(dirsKept, [&](const std::shared_ptr<OutputDir> &d) { return d->path == path; });
    if (dirsKept.size() >= kDirsKept)
        dirsKept.erase(dirsKept.begin());
    dirsKept.push_back(dir);
    return dir;
}

bool OutputDir::made(uid_t *uid, gid_t *gid, mode_t *mode) const
{
    if (!known.load(std::memory_order_acquire))
        return false;
    *uid = madeUid;
    *gid = madeGid;
    *mode = madeMode;
    return true;
}

void OutputDir::tellMade(int fileFd)
{
    // Told once: the umask, a default ACL, a set-group-ID directory and
    // the mount's options all decide it, and do not change in a run.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    struct stat st;
    if (known.load(std::memory_order_relaxed) || ::fstat(fileFd, &st) != 0)
        return;
    madeUid = st.st_uid;
    madeGid = st.st_gid;
    madeMode = st.st_mode & 07777;
    known.store(true, std::memory_order_release);
}

void OutputFile::setNamedTemporaries(bool named)
{
    namedTemporaries = named;
}

void OutputFile::setTemporaryOpened(void (*opened)())
{
    temporaryOpened = opened;
}

OutputFile::~OutputFile()
{
    discard();
}

Status OutputFile::setError(const char *what, const QString &path, int number)
{
    return setFailure(Status::cannot(what, path, errnoText(number), number));
}

Status OutputFile::setFailure(Status status)
{
    failed = std::move(status);
    return failed;
}

Status OutputFile::open(const QString &path, const FileId &input, const QString &inputName)
{
    discard();
    const QByteArray bytes = encodePath(path);
    const qsizetype slash = bytes.lastIndexOf('/');
    std::shared_ptr<OutputDir> in = OutputDir::of(slash < 0 ? QByteArray() : bytes.left(slash + 1));
    if (!in) {
        shown = path;
        return setError("create", path, errno);
    }
    struct stat st;
    const bool exists = ::fstatat(in->handle(), bytes.constData() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    return open(in, path, exists ? &st : nullptr, input, inputName);
}

Status OutputFile::open(const std::shared_ptr<OutputDir> &in, const QString &path, const struct stat *found,
                        const FileId &input, const QString &inputName, bool named)
{
    discard();
    finished = false;
    // The name itself, never what a link there leads to: the link is
    // replaced, as gzip -f and zstd -f replace it. What it led to may be
    // another input of the run, or, planted in a shared directory, another
    // user's file. Links among the directories lead on as always.
    dir = in;
    shown = path;
    const QByteArray bytes = encodePath(path);
    const char *const leaf = bytes.constData() + bytes.lastIndexOf('/') + 1;
    // When it cannot be looked at, creating it tells why.
    const bool exists = found != nullptr;
    const struct stat &st = exists ? *found : dir->status();
    const bool link = exists && S_ISLNK(st.st_mode);
    if (exists && input.valid && st.st_dev == input.device && st.st_ino == input.inode) {
        return setFailure(Status::cannot("write", path, QStringLiteral("it is the input file %1").arg(inputName)));
    }
    if (exists && S_ISDIR(st.st_mode))
        return setError("create", path, EISDIR);
    // A FIFO would hold the conversion until a reader came, a device take
    // the text somewhere else: neither is opened, so neither waits.
    if (exists) {
        if (const char *why = notReplaceable(st.st_mode)) {
            return setFailure(Status::cannot("write", path, QLatin1String(why)));
        }
    }
    // The replacement is a new file, which the process may always write:
    // only asking tells whether it may write the old one.
    if (exists && !link && ::faccessat(dir->handle(), leaf, W_OK, AT_EACCESS) != 0)
        return setError("write", path, errno);
    // Known now rather than at the rename, after the other outputs.
    if (exists && stickyForbids(dir->status(), st.st_uid))
        return setError("write", path, EPERM);
    replaces = exists;
    Leftovers::clear(dir->prefix());
    // A link gives the new file nothing of its own.
    return openTemporary(exists && !link ? &st : nullptr, named);
}

Status OutputFile::openTemporary(const struct stat *old, bool named)
{
    const int dirFd = dir->handle();
    if (!named && canLinkNameless()) {
        fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            kind = Kind::Nameless;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return setError("create", shown, errno);
        }
    }
    if (fd < 0) {
        // Closed once finished: the run's lock file marks it live.
        if (Status s = Leftovers::hold(dir->prefix(), shown, &dirHold); !s.ok())
            return setFailure(std::move(s));
        held = true;
    }
    int errnum = 0;
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        // Watched before it exists, so that no signal can leave it behind.
        const Interrupts::HoldSignals hold;
        temp = dir->prefix() + Leftovers::hiddenName();
        slot = Interrupts::watch(temp);
        fd = ::openat(dirFd, tempName(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            kind = Kind::Named;
            break;
        }
        errnum = errno;
        Interrupts::forget(slot);
        if (errnum != EEXIST)
            break;
    }
    if (fd < 0) {
        releaseHold();
        return setError("create", shown, errnum);
    }
    if (old) {
        // What the new file was given already need not be set again.
        uid_t uid;
        gid_t gid;
        mode_t mode;
        if (!dir->made(&uid, &gid, &mode)) {
            dir->tellMade(fd);
            if (!dir->made(&uid, &gid, &mode))
                uid = uid_t(-1), gid = gid_t(-1), mode = mode_t(-1);
        }
        // Only a privileged process may give a file away; any owner may
        // still give it one of their groups.
        if ((old->st_uid != uid || old->st_gid != gid) && ::fchown(fd, old->st_uid, old->st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), old->st_gid);
        // Set after the owner, which may clear the set-ID bits.
        if ((old->st_mode & 07777) != mode || (old->st_mode & (S_ISUID | S_ISGID)) != 0)
            ::fchmod(fd, old->st_mode & 07777);
    }
    if (temporaryOpened)
        temporaryOpened();
    return {};
}

Status OutputFile::write(const char *data, std::size_t size)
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
    return {};
}

Status OutputFile::write(const iovec *pieces, std::size_t count)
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
            Status rest = write(static_cast<const char *>(pieces->iov_base) + left, pieces->iov_len - left);
            if (!rest.ok())
                return rest;
            ++pieces;
            --count;
        }
    }
    return {};
}

void OutputFile::reserve(quint64 bytes, quint64 from)
{
    // A small file's space is found in a write or two anyway: the calls
    // would cost more than they save.
    constexpr quint64 kLeast = quint64(1) << 20;
    if (fd < 0 || bytes < kLeast || from + bytes <= reserved)
        return;
    // Kept to the size written, so that a bound never shows as the file's
    // end; a failure leaves the writes to tell why. One that ran out of
    // space may have taken some of it all the same, which finish() gives
    // back as it does the rest.
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(bytes));
    reserved = from + bytes;
}

// The space that reserve() took past the end of what was written stays
// the file's until it is cut to its size, which gives it back.
void OutputFile::releaseUnused()
{
    if (reserved == 0 || fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && quint64(st.st_size) < reserved)
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
    reserved = 0;
}

void OutputFile::closeHandle()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Status OutputFile::finish()
{
    finished = true;
    releaseUnused();
    if (kind == Kind::Nameless)
        return {};  // closing it would lose it
    // Sent to the disk now, as a nameless one is before its hidden name,
    // rather than by ext4 at the rename, within the commit.
    if (kind == Kind::Named && replaces && fd >= 0) {
        if (Status s = flushData(fd, shown); !s.ok()) {
            closeHandle();
            return setFailure(std::move(s));
        }
    }
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0)
        return setError("write", shown, errno);
    return {};
}

bool OutputFile::linkHidden(QByteArray *hidden, std::size_t *hiddenSlot)
{
    if (replaces) {
        if (Status s = flushData(fd, shown); !s.ok()) {
            failed = std::move(s);
            return false;
        }
    }
    // Live to other runs from the moment it has a name: by its own lock
    // while it stays open, by the run's lock file, held already, once
    // spilled.
    if (!held)
        Leftovers::lockOpenFile(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const Interrupts::HoldSignals hold;
        *hidden = dir->prefix() + Leftovers::hiddenName();
        *hiddenSlot = Interrupts::watch(*hidden);
        Status s = linkNameless(fd, dir->handle(), hidden->mid(dir->prefix().size()), shown);
        if (s.ok())
            return true;
        Interrupts::forget(*hiddenSlot);
        if (s.errnum() != EEXIST) {
            failed = std::move(s);
            return false;
        }
    }
    return setError("write", shown, EEXIST).ok();
}

QByteArray OutputFile::targetName() const
{
    const QByteArray bytes = encodePath(shown);
    return bytes.mid(bytes.lastIndexOf('/') + 1);
}

Status OutputFile::commit()
{
    if (!stage() || !linkNew() || !place())
        return failure();
    return {};
}

bool OutputFile::stage()
{
    if (!finished && !finish().ok()) {
        discard();
        return false;
    }
    // A link cannot replace a file, a rename can.
    if (kind == Kind::Nameless && replaces) {
        if (!linkHidden(&temp, &slot)) {
            discard();
            return false;
        }
        // Kept open until it is renamed, so that its own lock keeps it live.
        kind = Kind::Named;
        return true;
    }
    // A named file that was taken away, or whose directory was, would
    // otherwise fail only at its rename, after others had been renamed.
    // One linked just now is there.
    struct stat st;
    if (kind == Kind::Named) {
        if (::fstatat(dir->handle(), tempName(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            discard();
            return setError("write", shown, e).ok();
        }
        staged = FileId{st.st_dev, st.st_ino, true};
    }
    return true;
}

bool OutputFile::linkNew()
{
    if (kind != Kind::Nameless)
        return true;
    // Nothing to replace: the file gets its name in one step, and no
    // moment exists at which a crash would leave a temporary.
    Status s = linkNameless(fd, dir->handle(), targetName(), shown);
    if (s.ok()) {
        linked = true;
        return true;
    }
    // Made since it was opened: it is replaced as though it had been there.
    const bool taken = s.errnum() == EEXIST;
    if (taken && linkHidden(&temp, &slot)) {
        kind = Kind::Named;
        return true;
    }
    if (!taken)
        failed = std::move(s);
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
        const QByteArray target = targetName();
        if (::fstat(fd, &mine) == 0 && ::fstatat(dir->handle(), target.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0
            && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlinkat(dir->handle(), target.constData(), 0);
        linked = false;
    }
    discard();
}

bool OutputFile::place()
{
    linked = false;
    if (kind == Kind::Named) {
        kind = Kind::Closed;
        const bool moved = ::renameat(dir->handle(), tempName(), dir->handle(), targetName().constData()) == 0;
        const int e = errno;
        if (!moved)
            ::unlinkat(dir->handle(), tempName(), 0);
        Interrupts::forget(slot);
        releaseHold();
        if (!moved)
            return setError("write", shown, e).ok();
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
        ::unlinkat(dir->handle(), tempName(), 0);
        Interrupts::forget(slot);
    }
    releaseHold();
    kind = Kind::Closed;
}

void OutputFile::releaseHold()
{
    if (held)
        Leftovers::release(dirHold);
    held = false;
}

bool OutputFile::spill()
{
    if (kind != Kind::Nameless || !finished)
        return false;
    // Its own lock goes with its descriptor: the run's lock file takes
    // over before.
    if (!Leftovers::hold(dir->prefix(), shown, &dirHold).ok())
        return false;
    held = true;
    if (!linkHidden(&temp, &slot)) {
        releaseHold();
        return false;
    }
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
    return ::lstat(encodePath(path).constData(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

OutputSet::~OutputSet()
{
    discard();
}

Status OutputSet::lookUp(const QString &path, std::shared_ptr<OutputDir> *dir, struct stat *st, bool *exists)
{
    const QByteArray bytes = encodePath(path);
    const qsizetype slash = bytes.lastIndexOf('/');
    const QByteArray prefix = slash < 0 ? QByteArray() : bytes.left(slash + 1);
    *exists = false;
    for (;;) {
        if (!lastDir || lastDir->prefix() != prefix)
            lastDir = OutputDir::of(prefix);
        if (lastDir)
            break;
        const int e = errno;
        if (e != EMFILE || !freeDescriptors()) {
            dir->reset();
            return Status::cannot("create", path, errnoText(e), e);
        }
    }
    *dir = lastDir;
    *exists = ::fstatat(lastDir->handle(), bytes.constData() + slash + 1, st, AT_SYMLINK_NOFOLLOW) == 0;
    return {};
}

bool OutputSet::freeDescriptors()
{
    if (raiseDescriptorLimit())
        return true;
    bool freed = false;
    for (const std::unique_ptr<OutputFile> &f : files) {
        if (f->spill()) {
            freed = true;
            --nameless;
        }
    }
    return freed;
}

Status OutputSet::open(const QString &path, const FileId &input, const QString &inputName, OutputFile **opened)
{
    *opened = nullptr;
    std::shared_ptr<OutputDir> dir;
    struct stat st;
    bool exists = false;
    if (Status s = lookUp(path, &dir, &st, &exists); !s.ok())
        return s;
    return open(dir, path, exists ? &st : nullptr, input, inputName, opened);
}

Status OutputSet::open(const std::shared_ptr<OutputDir> &dir, const QString &path, const struct stat *found,
                       const FileId &input, const QString &inputName, OutputFile **opened)
{
    *opened = nullptr;
    Interrupts::install();
    if (heldMost == 0) {
        const unsigned long long soft = descriptorLimit();
        heldMost = std::max<std::size_t>(kHeldLeast, soft == ~0ull ? SIZE_MAX / 32 : std::size_t(soft / 32));
    }
    for (;;) {
        auto file = std::make_unique<OutputFile>();
        Status status = file->open(dir, path, found, input, inputName, nameless >= heldMost);
        if (status.ok()) {
            nameless += file->kind == OutputFile::Kind::Nameless ? 1 : 0;
            files.push_back(std::move(file));
            *opened = files.back().get();
            return status;
        }
        if (status.errnum() != EMFILE || !freeDescriptors())
            return status;
    }
}

Status OutputSet::commit(const std::function<void(const QString &, const FileId &)> &placed)
{
    // Either every output is in place when a signal ends the process, or
    // none has been touched.
    const Interrupts::HoldSignals hold;
    const auto failAt = [&](std::size_t failed, std::size_t undoFrom) {
        Status status = files[failed]->failure();
        for (std::size_t i = undoFrom; i < files.size(); ++i)
            files[i]->unlinkNew();
        files.clear();
        nameless = 0;
        return status;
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
        // The file that the name will lead to: a named one was looked at
        // as it was staged, a nameless one is still open.
        if (placed && !files[i]->staged.valid)
            files[i]->staged = fileIdOf(files[i]->fd);
        if (!files[i]->place())
            return failAt(i, i + 1);
    }
    if (placed) {
        for (const std::unique_ptr<OutputFile> &f : files)
            placed(f->shown, f->staged);
    }
    files.clear();
    nameless = 0;
    return {};
}

void OutputSet::discard()
{
    // Nothing to take away: no need to hold the signals for it.
    if (files.empty()) {
        nameless = 0;
        return;
    }
    const Interrupts::HoldSignals hold;
    files.clear();
    nameless = 0;
}
