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

// Whether the sticky directory dir keeps the process from renaming over
// its entry of this owner, as the kernel decides it for a user without
// CAP_FOWNER; root's own rename tells.
bool stickyForbids(const QByteArray &dir, uid_t owner)
{
    static const uid_t self = ::geteuid();
    if (self == 0 || owner == self)
        return false;
    struct stat d;
    return ::stat(dir.isEmpty() ? "." : dir.constData(), &d) == 0 && (d.st_mode & S_ISVTX) != 0
           && d.st_uid != self;
}

// Whether a nameless file can be given a name: linkat() reaches it
// through /proc, without privileges.
bool canLinkNameless()
{
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc && !namedTemporaries;
}

// Names the nameless file fd `to`; a failure is the write's of the output
// shown (EEXIST when the name is taken).
Status linkNameless(int fd, const QByteArray &to, const QString &shown)
{
    char from[32];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, from, AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0)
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

}  // namespace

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
    failed = Status::cannot(what, path, errnoText(number), number);
    return failed;
}

Status OutputFile::open(const QString &path, const FileId &input, const QString &inputName)
{
    discard();
    finished = false;
    // The name itself, never what a link there leads to: the link is
    // replaced, as gzip -f and zstd -f replace it. What it led to may be
    // another input of the run, or, planted in a shared directory, another
    // user's file. Links among the directories lead on as always.
    target = encodePath(path);
    shown = path;
    const qsizetype slash = target.lastIndexOf('/');
    dir = slash < 0 ? QByteArray() : target.left(slash + 1);
    struct stat st;
    // When it cannot be looked at, creating it tells why.
    const bool exists = ::lstat(target.constData(), &st) == 0;
    const bool link = exists && S_ISLNK(st.st_mode);
    if (exists && input.valid && st.st_dev == input.device && st.st_ino == input.inode) {
        failed = Status::cannot("write", path, QStringLiteral("it is the input file %1").arg(inputName));
        return failed;
    }
    if (exists && S_ISDIR(st.st_mode))
        return setError("create", path, EISDIR);
    // A FIFO would hold the conversion until a reader came, a device take
    // the text somewhere else: neither is opened, so neither waits.
    if (exists) {
        if (const char *why = notReplaceable(st.st_mode)) {
            failed = Status::cannot("write", path, QLatin1String(why));
            return failed;
        }
    }
    // The replacement is a new file, which the process may always write:
    // only asking tells whether it may write the old one.
    if (exists && !link && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        return setError("write", path, errno);
    // Known now rather than at the rename, after the other outputs.
    if (exists && stickyForbids(dir, st.st_uid))
        return setError("write", path, EPERM);
    replaces = exists;
    Leftovers::clear(dir);
    // A link gives the new file nothing of its own.
    return openTemporary(exists && !link ? &st : nullptr);
}

Status OutputFile::openTemporary(const struct stat *old)
{
    if (canLinkNameless()) {
        fd = ::open(dir.isEmpty() ? "." : dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            kind = Kind::Nameless;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return setError("create", shown, errno);
        }
    }
    if (fd < 0) {
        // Closed once finished: the run's lock file marks it live.
        if (Status s = Leftovers::hold(dir, shown, &dirHold); !s.ok()) {
            failed = s;
            return s;
        }
        held = true;
    }
    int errnum = 0;
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        // Watched before it exists, so that no signal can leave it behind.
        const Interrupts::HoldSignals hold;
        temp = dir + Leftovers::hiddenName();
        slot = Interrupts::watch(temp);
        fd = ::open(temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
        // Only a privileged process may give a file away; any owner may
        // still give it one of their groups.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), old->st_gid);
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

void OutputFile::closeHandle()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Status OutputFile::finish()
{
    finished = true;
    if (kind == Kind::Nameless)
        return {};  // closing it would lose it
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
    // Live to other runs from the moment it has a name.
    Leftovers::lockOpenFile(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const Interrupts::HoldSignals hold;
        *hidden = dir + Leftovers::hiddenName();
        *hiddenSlot = Interrupts::watch(*hidden);
        Status s = linkNameless(fd, *hidden, shown);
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

Status OutputFile::commit()
{
    if (!stage() || !linkNew() || !place())
        return failed;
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
    }
    // A named file that was taken away, or whose directory was, would
    // otherwise fail only at its rename, after others had been renamed.
    struct stat st;
    if (kind == Kind::Named && ::lstat(temp.constData(), &st) != 0) {
        const int e = errno;
        discard();
        return setError("write", shown, e).ok();
    }
    return true;
}

bool OutputFile::linkNew()
{
    if (kind != Kind::Nameless)
        return true;
    // Nothing to replace: the file gets its name in one step, and no
    // moment exists at which a crash would leave a temporary.
    Status s = linkNameless(fd, target, shown);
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
        ::unlink(temp.constData());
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
    if (!Leftovers::hold(dir, shown, &dirHold).ok())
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

Status OutputSet::open(const QString &path, const FileId &input, const QString &inputName, OutputFile **opened)
{
    *opened = nullptr;
    Interrupts::install();
    holdFewer();
    for (;;) {
        auto file = std::make_unique<OutputFile>();
        Status status = file->open(path, input, inputName);
        if (status.ok()) {
            files.push_back(std::move(file));
            *opened = files.back().get();
            return status;
        }
        bool retry = status.errnum() == EMFILE && raiseDescriptorLimit();
        if (status.errnum() == EMFILE && !retry) {
            for (const std::unique_ptr<OutputFile> &f : files)
                retry = f->spill() || retry;
            // Counted again from the first, as they now are.
            unspilled = counted = held = 0;
        }
        if (!retry)
            return status;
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

Status OutputSet::commit()
{
    // Either every output is in place when a signal ends the process, or
    // none has been touched.
    const Interrupts::HoldSignals hold;
    const auto failAt = [&](std::size_t failed, std::size_t undoFrom) {
        Status status = files[failed]->failure();
        for (std::size_t i = undoFrom; i < files.size(); ++i)
            files[i]->unlinkNew();
        files.clear();
        unspilled = counted = held = 0;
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
        if (!files[i]->place())
            return failAt(i, i + 1);
    }
    files.clear();
    unspilled = counted = held = 0;
    return {};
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
