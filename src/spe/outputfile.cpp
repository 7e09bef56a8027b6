/*
 * Writes each output to a hidden temporary file beside its target and gives it the target's name
 * only on commit, so a failed run leaves an existing file as it was. The calls go open, write,
 * finish, then commit or discard. The temporary name follows from the path and the object's token,
 * so one object can finish several files before committing them, and must itself do so. Devices
 * and the like have no temporary file and are written directly.
 */
#include "spe/outputfile.h"

#include "spe/paths.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QString reason(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}

}  // namespace

OutputFile::OutputFile()
{
    // Process id and random number keep the names of other runs and objects apart.
    token = QByteArray::number(qint64(::getpid())) + '-'
            + QByteArray::number(QRandomGenerator::global()->generate(), 36);
}

OutputFile::~OutputFile()
{
    // Covers only a file still open; a finished one is left to commit or discard.
    if (fd >= 0) {
        ::close(fd);
        if (!current.temp.isEmpty())
            ::unlink(current.temp.constData());
    }
}

OutputFile::Target OutputFile::targetFor(const QString &path, struct stat *st) const
{
    Target t;
    t.path = path;
    const QByteArray encoded = encodePath(path);
    t.exists = ::lstat(encoded.constData(), st) == 0;
    if (t.exists && S_ISLNK(st->st_mode)) {
        // A link that leads nowhere counts as not existing and keeps its own path, so commit
        // replaces the link itself.
        t.exists = ::stat(encoded.constData(), st) == 0;
        // Write the file the link points to, so the link stays a link.
        if (t.exists)
            t.path = canonicalPath(path);
    }
    if (t.exists && !S_ISREG(st->st_mode))
        return t;  // a device or the like: written directly
    // The same directory means the same file system, which rename needs. With token "12-ab",
    // "out/run1.txt" gives "out/.run1.txt.12-ab.tmp".
    const qsizetype slash = t.path.lastIndexOf(QLatin1Char('/'));
    const QByteArray dir = slash < 0 ? QByteArray(".") : encodePath(t.path.left(slash + 1));
    const QByteArray name = encodePath(t.path.mid(slash + 1));
    t.temp = dir + (slash < 0 ? "/." : ".") + name + '.' + token + ".tmp";
    return t;
}

bool OutputFile::setError(const char *what, const QString &path, int errnum)
{
    err = QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(what), path, reason(errnum));
    return false;
}

bool OutputFile::open(const QString &path, const FileId &input, const QString &inputName)
{
    struct stat st;
    current = targetFor(path, &st);
    // Compared by device and inode, so another spelling or a link is recognised too. This must
    // come before the open below, which may truncate.
    if (current.exists && input.valid && st.st_dev == input.device && st.st_ino == input.inode) {
        err = QStringLiteral("Cannot write %1: it is the input file %2").arg(path, inputName);
        current = Target();
        return false;
    }
    if (current.temp.isEmpty()) {
        fd = ::open(encodePath(current.path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else {
        // O_EXCL fails on a name already present instead of writing into it.
        fd = ::open(current.temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A replaced file keeps its permissions.
        if (fd >= 0 && current.exists)
            ::fchmod(fd, st.st_mode & 07777);
    }
    if (fd < 0)
        return setError("create", path, errno);
    return true;
}

bool OutputFile::write(const char *data, std::size_t size)
{
    const char *const end = data + size;
    while (data < end) {
        // May take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data, std::size_t(end - data));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return setError("write", current.path, errno);
        }
        data += n;
    }
    return true;
}

bool OutputFile::finish()
{
    const int f = fd;
    // Cleared before closing, so the destructor cannot close a number that may be in use again.
    fd = -1;
    if (::close(f) != 0)
        return setError("write", current.path, errno);
    return true;
}

bool OutputFile::commit(const QString &path)
{
    struct stat st;
    const Target t = targetFor(path, &st);
    if (t.temp.isEmpty())
        return true;
    if (::rename(t.temp.constData(), encodePath(t.path).constData()) != 0) {
        // Saved because unlink may change errno.
        const int errnum = errno;
        ::unlink(t.temp.constData());
        return setError("write", t.path, errnum);
    }
    return true;
}

void OutputFile::discard(const QString &path)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    struct stat st;
    const Target t = targetFor(path, &st);
    if (!t.temp.isEmpty())
        ::unlink(t.temp.constData());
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
    // A path that does not exist counts as a file, since open would create one.
    return ::stat(encodePath(path).constData(), &st) != 0 || S_ISREG(st.st_mode);
}

FileId OutputFile::idOf(int fd)
{
    FileId id;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.valid = true;
    }
    return id;
}
