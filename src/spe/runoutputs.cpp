/*
 * Records which input owns each output file of a run, so that another input claiming the same file
 * is refused and told the owner. Keys are resolved paths, so two routes through linked directories
 * share one entry.
 */
#include "spe/runoutputs.h"

#include "spe/paths.h"

#include <QDir>

#include <sys/stat.h>

namespace {

// The file that path leads to once it exists; empty for a device and the
// like, which is not counted.
QByteArray realPath(const QString &path)
{
    struct stat st;
    if (statPath(path, &st))
        return S_ISREG(st.st_mode) ? encodePath(canonicalPath(path)) : QByteArray();
    // A file not yet made cannot be resolved itself, so its directory is, and the name is
    // appended.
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
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = owners.constFind(key);
    if (found == owners.constEnd()) {
        owners.insert(key, input);
        return true;
    }
    // An input may claim its own output again; *owner is set only on a refusal.
    if (*found == input)
        return true;
    *owner = *found;
    return false;
}

void RunOutputs::release(const QString &input)
{
    const std::lock_guard<std::mutex> lock(mutex);
    owners.removeIf([&](const QHash<QByteArray, QString>::iterator &it) { return *it == input; });
}
