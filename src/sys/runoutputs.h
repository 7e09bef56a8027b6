#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/outputfile.h"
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
// The frame files of an input are kept as their run, by its directory,
// the pieces of their names and its numbers, and what is written as a
// few numbers a file: a batch of files of many frames keeps no path for
// each frame, and a name is found in a run by the number it holds.
//
// Safe to use from several conversions at once.
class RunOutputs {
public:
    // Takes the output at path for input; or, when another input of the
    // run has taken it, says which. found is what lstat finds at path,
    // null when nothing is there. member: the output is that file of a
    // numbered run, which is kept as the run rather than by each name.
    std::optional<QString> claim(const QString &path, const QString &input, const struct stat *found,
                                 const RunMember *member = nullptr);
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

    // The names of a numbered run in one directory: the pieces of a file
    // name between the places where its number stands (the same number at
    // each), and the numbers taken. A batch of files of many frames keeps
    // one of these an input, not a path for each frame.
    struct Run {
        std::shared_ptr<const NumberedName> name;  // the paths as written, to look at again
        QByteArray directory;                      // real
        std::vector<QByteArray> pieces;
        quint64 first = 0;
        quint64 last = 0;
        quint32 owner = 0;
        bool claimed = true;  // false once released: kept for the files it wrote
        QByteArray fileName(quint64 number) const;
    };
    // A single output claimed, by its real path.
    struct Claim {
        quint32 owner = 0;
        QString path;  // as claimed
    };
    // A file written, while it is still there: where it was written is a
    // path of `paths`, or file number first + offset of run `where`.
    struct WrittenFile {
        quint64 device = 0;
        quint64 inode = 0;
        quint32 where = 0;  // kRunFile set: a run's
        quint32 offset = 0;
    };
    static constexpr quint32 kRunFile = 0x80000000u;
    static constexpr quint32 kGone = 0xffffffffu;  // found replaced since
    struct WrittenPath {
        QString path;
        quint32 owner = 0;
    };

    quint32 ownerOf(const QString &input);
    // Shapes a run for member's naming, whose file number n is at key;
    // false when its names cannot be told apart by their number alone.
    static bool shape(const RunMember &member, const QByteArray &key, Run *run);
    // The claimed run of another input than owner whose file is at key
    // (a real path); nullptr: none.
    const Run *runHolding(const QByteArray &key, quint32 owner, bool claimedOnly, quint64 *number) const;
    // The record of the file written with this id; nullptr: none.
    WrittenFile *writtenFile(quint64 device, quint64 inode);
    void add(const WrittenFile &file);
    static bool before(const WrittenFile &a, const WrittenFile &b);
    QString pathOf(const WrittenFile &file) const;
    quint32 ownerOf(const WrittenFile &file) const;
    // A file of input's placed at path.
    void record(const QString &input, const QString &path, quint64 device, quint64 inode);

    std::mutex mutex;
    // Standard containers, which give back a failed allocation as an
    // exception and stay as they were: this runs out of memory in a
    // batch as any other part does.
    std::vector<QString> ownerNames;  // the inputs, by their indices here
    std::unordered_map<QString, quint32> owners;
    std::size_t lastOwner = 0;  // the input looked up last
    std::map<QByteArray, Claim> claims;  // the single outputs, by real path
    std::vector<Run> runs;
    // The runs by their directory and the piece before the number, a NUL
    // between the two.
    std::unordered_map<QByteArray, std::vector<quint32>> runsByStart;
    std::map<const NumberedName *, quint32> latestRun;  // a naming's run that grows
    std::vector<WrittenPath> paths;
    // Segments one after the other, each sorted by device and inode, the
    // newer after the older; where each ends.
    std::vector<WrittenFile> files;
    std::vector<std::size_t> segmentEnds;
    // The output directories, resolved; a lock of their own, as every
    // claim looks here first.
    std::mutex directoriesMutex;
    std::map<QString, QString> realDirectories;
};
