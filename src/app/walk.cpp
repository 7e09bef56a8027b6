#include "app/walk.h"

#include "sys/paths.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString workingDirectory()
{
    for (std::size_t size = 4096;; size *= 2) {
        QByteArray buffer(qsizetype(size), '\0');
        if (::getcwd(buffer.data(), size))
            return decodePath(QByteArray(buffer.constData()));
        if (errno != ERANGE)
            return QString();
    }
}

// What drops out silently: what may not be read, and what vanished or
// changed since its directory was listed.
bool passedOver(int number)
{
    return number == EACCES || number == EPERM || number == ENOENT || number == ENOTDIR
           || number == ELOOP;
}

bool hasSpeSuffix(const char *name)
{
    const std::size_t length = std::strlen(name);
    return length >= 4 && ::strcasecmp(name + length - 4, ".spe") == 0;
}

}  // namespace

TreeWalk::TreeWalk(const QString &root)
{
    const QString absolute = root.startsWith(QLatin1Char('/'))
                                 ? root
                                 : workingDirectory() + QLatin1Char('/') + root;
    base = QDir::cleanPath(absolute);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // The root is walked even when it is a link to a directory.
    if (!enter(AT_FDCWD, encodePath(root).constData(), QByteArray(), true))
        rootError = errno;
}

TreeWalk::~TreeWalk()
{
    for (const Level &level : levels)
        ::closedir(level.dir);
}

void TreeWalk::leaveOut(dev_t device, ino_t inode)
{
    skipping = true;
    skippedDevice = device;
    skippedInode = inode;
}

bool TreeWalk::enter(int parentFd, const char *name, const QByteArray &relative, bool follow)
{
    // Without follow, a link that took the place of a directory since it
    // was listed is not entered either.
    const int fd = ::openat(parentFd, name,
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    DIR *const dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    // In the list before it is read, so that the destructor closes it
    // should the names take more memory than there is.
    levels.push_back({dir, relative, {}, 0, 0});
    Level &level = levels.back();
    for (;;) {
        errno = 0;
        const dirent *const e = ::readdir(dir);
        if (!e) {
            level.error = errno;
            break;
        }
        // Hidden entries, "." and ".." among them.
        if (e->d_name[0] == '.')
            continue;
        // Most entries of a large tree are outputs, told by their name alone.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !hasSpeSuffix(e->d_name))
            continue;
        level.entries.push_back({QByteArray(e->d_name), e->d_type});
    }
    std::sort(level.entries.begin(), level.entries.end(), [](const Entry &a, const Entry &b) {
        const int order = std::memcmp(a.name.constData(), b.name.constData(),
                                      std::size_t(std::min(a.name.size(), b.name.size())));
        return order != 0 ? order < 0 : a.name.size() < b.name.size();
    });
    return true;
}

bool TreeWalk::failed(int number, const QByteArray &relative, WalkEntry *entry) const
{
    if (passedOver(number))
        return false;
    QString path = base + decodePath(relative);
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    entry->absolutePath.clear();
    entry->relativePath.clear();
    entry->failure = Status::cannot("read", path, errnoText(number), number);
    return true;
}

bool TreeWalk::next(WalkEntry *entry)
{
    entry->failure = Status();
    if (rootError != 0 && failed(std::exchange(rootError, 0), QByteArray(), entry))
        return true;
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next == level.entries.size()) {
            const int error = level.error;
            const QByteArray relative = level.relative;
            ::closedir(level.dir);
            levels.pop_back();
            if (error != 0 && failed(error, relative, entry))
                return true;
            continue;
        }
        // Copied: entering a directory below adds a level, which may move this one.
        const Entry e = level.entries[level.next++];
        const char *const name = e.name.constData();
        const int fd = ::dirfd(level.dir);
        struct stat st {};
        const QByteArray relative = level.relative + e.name;
        // A regular file, as the directory tells, needs no look of its own.
        if (e.type == DT_REG) {
            st.st_mode = S_IFREG;
        } else if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (failed(errno, relative, entry))
                return true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!(skipping && st.st_dev == skippedDevice && st.st_ino == skippedInode)
                && !enter(fd, name, relative + '/', false) && failed(errno, relative + '/', entry))
                return true;
            continue;
        }
        if (!hasSpeSuffix(name))
            continue;
        // A link counts as what it points to.
        if (S_ISLNK(st.st_mode) && ::fstatat(fd, name, &st, 0) != 0) {
            if (failed(errno, relative, entry))
                return true;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (::faccessat(fd, name, R_OK, 0) != 0) {
            if (failed(errno, relative, entry))
                return true;
            continue;
        }
        entry->relativePath = decodePath(relative);
        entry->absolutePath = base + entry->relativePath;
        return true;
    }
    return false;
}
