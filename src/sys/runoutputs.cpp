#include "sys/runoutputs.h"

#include "sys/paths.h"

#include <QDir>

#include <sys/stat.h>

#include <new>
#include <vector>

// What a path's file is, as far as it exists.
struct RunOutputs::PathState {
    bool exists = false;
    struct stat st {};
};

// The file that path names, its directories' links and ".." resolved but
// not a link at the name itself, which the output replaces; empty for a
// device and the like, which no output is written to. A batch writes
// thousands of outputs into a few directories: each directory's real path
// is found once, since
// resolving it asks the file system about each of its parts, and threads
// that do that at once queue on the same entries.
QByteArray RunOutputs::realPath(const QString &path, const PathState &state)
{
    // A regular file's real path is its directory's and its name: only
    // the directories hold links to resolve.
    if (state.exists && !S_ISREG(state.st.st_mode) && !S_ISLNK(state.st.st_mode))
        return QByteArray();
    const QString dirName = directoryOf(path);
    QString dir;
    {
        const std::lock_guard<std::mutex> lock(directoriesMutex);
        const auto known = realDirectories.find(dirName);
        if (known != realDirectories.end())
            dir = known->second;
    }
    if (dir.isNull()) {
        dir = canonicalPath(dirName);
        // A directory that is not there yet is not kept: it may be made.
        if (!dir.isEmpty()) {
            const std::lock_guard<std::mutex> lock(directoriesMutex);
            realDirectories.emplace(dirName, dir);
        }
    }
    if (dir.isEmpty())
        return encodePath(QDir::cleanPath(path));
    return encodePath(QDir::cleanPath(dir + QLatin1Char('/') + fileNameOf(path)));
}

std::optional<QString> RunOutputs::claim(const QString &path, const QString &input, const struct stat *there)
{
    PathState state;
    state.exists = there != nullptr;
    if (there)
        state.st = *there;
    const QByteArray key = realPath(path, state);
    if (key.isEmpty())
        return std::nullopt;
    const bool exists = state.exists && S_ISREG(state.st.st_mode);
    const struct stat &st = state.st;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = owners.find(key);
    if (found != owners.end() && found->second != input)
        return found->second;
    if (exists) {
        const FileKey id{quint64(st.st_dev), quint64(st.st_ino)};
        const auto file = files.find(id);
        if (file != files.end()) {
            struct stat there;
            if (!lstatPath(file->second.path, &there) || FileKey{quint64(there.st_dev), quint64(there.st_ino)} != id) {
                files.erase(file);
            } else if (file->second.owner != input) {
                return file->second.owner;
            }
        }
    }
    if (found == owners.end()) {
        QStringList &mine = claims[input];
        owners.emplace(key, input);
        mine << path;
    }
    return std::nullopt;
}

std::optional<QString> RunOutputs::claim(const QString &path, const QString &input)
{
    struct stat st;
    const bool exists = lstatPath(path, &st);
    return claim(path, input, exists ? &st : nullptr);
}

void RunOutputs::written(const QString &input) noexcept
{
    // The outputs are in place by now: short of memory, they are still
    // known by their paths, only not by their files.
    try {
        QStringList paths;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto mine = claims.find(input);
            if (mine == claims.end())
                return;
            paths = mine->second;
        }
        // Asked outside the lock, which the other conversions of a batch
        // would otherwise wait on for as long as the file system takes.
        std::vector<std::pair<FileKey, QString>> found;
        found.reserve(std::size_t(paths.size()));
        for (const QString &path : paths) {
            struct stat st;
            if (lstatPath(path, &st))
                found.emplace_back(FileKey{quint64(st.st_dev), quint64(st.st_ino)}, path);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto &[key, path] : found)
            files[key] = {input, std::move(path)};
    } catch (const std::bad_alloc &) {
    }
}

void RunOutputs::placed(const QString &input, const QString &path, const FileId &id) noexcept
{
    // In place already: short of memory, it is still known by its path,
    // only not by its file.
    if (!id.valid)
        return;
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        files[FileKey{quint64(id.device), quint64(id.inode)}] = {input, path};
    } catch (const std::bad_alloc &) {
    }
}

void RunOutputs::release(const QString &input)
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(owners, [&](const auto &entry) { return entry.second == input; });
    claims.erase(input);
}
