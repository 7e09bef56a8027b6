#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/paths.h"

// The outputs that one run has written, or is writing, by their real
// paths. In batch mode run.spe and run.SPE both give run.txt, and a file
// of two regions gives the same x_roi1.txt as an x_roi1.spe beside it; the
// second input would silently replace what the first wrote. An output
// counts by the file it ends up in: the links of its directories and ".."
// resolved (a link at its own name is replaced, not followed), and once
// written by its device and inode too, so that names that differ but lead
// to one file are told (RUN.txt and run.txt where the file system ignores
// letter case). An inode counts only while the path it was written at
// still leads to it: once another process has replaced that file, the
// number may be given to any file, and would name an unrelated one.
// Devices and the like are not counted: no output is written to one.
//
// Safe to use from several conversions at once.
class RunOutputs {
public:
    // Takes the output at path for input; or, when another input of the
    // run has taken it, says which. found is what lstat finds at path,
    // null when nothing is there.
    std::optional<QString> claim(const QString &path, const QString &input, const struct stat *found);
    // The same, looking at path itself.
    std::optional<QString> claim(const QString &path, const QString &input);
    // Everything input took is written, and known by its file from now on.
    // Never fails: its outputs are in place already.
    void written(const QString &input) noexcept;
    // The same for one output of input, at path, with the file put there
    // as its writer found it, which need not be looked at again.
    void placed(const QString &input, const QString &path, const FileId &id) noexcept;
    // Gives back everything input took: its conversion failed, and none
    // of its outputs was written.
    void release(const QString &input);

private:
    struct PathState;
    QByteArray realPath(const QString &path, const PathState &state);

    using FileKey = std::pair<quint64, quint64>;  // device, inode
    struct WrittenFile {
        QString owner;
        QString path;  // where it was written
    };

    std::mutex mutex;
    // Standard containers, which give back a failed allocation as an
    // exception and stay as they were: this runs out of memory in a
    // batch as any other part does.
    std::map<QByteArray, QString> owners;  // by real path
    std::map<FileKey, WrittenFile> files;  // what was written, while it is still there
    std::map<QString, QStringList> claims;  // every input's paths, as claimed
    // The output directories, resolved; a lock of their own, as every
    // claim looks here first.
    std::mutex directoriesMutex;
    std::map<QString, QString> realDirectories;
};
