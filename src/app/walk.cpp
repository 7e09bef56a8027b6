#include "app/walk.h"

#include "sys/paths.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    enter(AT_FDCWD, encodePath(root).constData(), QByteArray(), true);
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
        ::close(fd);
        return false;
    }
    levels.push_back({dir, relative});
    return true;
}

bool TreeWalk::next(WalkEntry *entry)
{
    while (!levels.empty()) {
        Level &level = levels.back();
        const dirent *const e = ::readdir(level.dir);
        if (!e) {
            ::closedir(level.dir);
            levels.pop_back();
            continue;
        }
        // Hidden entries, "." and ".." among them.
        if (e->d_name[0] == '.')
            continue;
        // Most entries of a large tree are outputs, told by their name alone.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !hasSpeSuffix(e->d_name))
            continue;
        const int fd = ::dirfd(level.dir);
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QByteArray relative = level.relative + e->d_name;
        if (S_ISDIR(st.st_mode)) {
            if (!(skipping && st.st_dev == skippedDevice && st.st_ino == skippedInode))
                enter(fd, e->d_name, relative + '/', false);
            continue;
        }
        if (!hasSpeSuffix(e->d_name))
            continue;
        // A link counts as what it points to.
        if (S_ISLNK(st.st_mode) && ::fstatat(fd, e->d_name, &st, 0) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || ::faccessat(fd, e->d_name, R_OK, 0) != 0)
            continue;
        entry->relativePath = decodePath(relative);
        entry->absolutePath = base + entry->relativePath;
        return true;
    }
    return false;
}
