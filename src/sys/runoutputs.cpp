#include "sys/runoutputs.h"

#include "sys/paths.h"

#include <QDir>

#include <sys/stat.h>

#include <new>

namespace {

// The file that path leads to once it exists; empty for a device and the
// like, which is not counted.
QByteArray realPath(const QString &path)
{
    struct stat st;
    if (statPath(path, &st))
        return S_ISREG(st.st_mode) ? encodePath(canonicalPath(path)) : QByteArray();
    const QString dir = canonicalPath(directoryOf(path));
    if (dir.isEmpty())
        return encodePath(QDir::cleanPath(path));
    return encodePath(QDir::cleanPath(dir + QLatin1Char('/') + fileNameOf(path)));
}

}  // namespace

bool RunOutputs::claim(const QString &path, const QString &input, QString *owner)
{
    const QByteArray key = realPath(path);
    if (key.isEmpty())
        return true;
    struct stat st;
    const bool exists = statPath(path, &st);
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = owners.find(key);
    if (found != owners.end() && found->second != input) {
        *owner = found->second;
        return false;
    }
    if (exists) {
        const FileKey id{quint64(st.st_dev), quint64(st.st_ino)};
        const auto file = files.find(id);
        if (file != files.end()) {
            struct stat there;
            if (!statPath(file->second.path, &there) || FileKey{quint64(there.st_dev), quint64(there.st_ino)} != id) {
                files.erase(file);
            } else if (file->second.owner != input) {
                *owner = file->second.owner;
                return false;
            }
        }
    }
    if (found == owners.end()) {
        QStringList &mine = claims[input];
        owners.emplace(key, input);
        mine << path;
    }
    return true;
}

void RunOutputs::written(const QString &input) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto mine = claims.find(input);
    if (mine == claims.end())
        return;
    // The outputs are in place by now: short of memory, they are still
    // known by their paths, only not by their files.
    try {
        for (const QString &path : mine->second) {
            struct stat st;
            if (statPath(path, &st))
                files[{quint64(st.st_dev), quint64(st.st_ino)}] = {input, path};
        }
    } catch (const std::bad_alloc &) {
    }
}

void RunOutputs::release(const QString &input)
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(owners, [&](const auto &entry) { return entry.second == input; });
    claims.erase(input);
}
