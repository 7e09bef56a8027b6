#pragma once

// The outputs of one conversion: how they are named, whether they fit,
// which names the run has given to other inputs, and the set of outputs
// begun, which are put in place all together or none of them.

#include <QString>
#include <QStringList>

#include <sys/uio.h>

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "sys/outputfile.h"
#include "sys/runoutputs.h"
#include "sys/status.h"

// The input path with every ".spe", in any letter case, of its file name
// replaced by suffix; the directories are left as they are.
QString outputNameFor(const QString &input, const QString &suffix);
// Whether the file name of path holds a ".spe" to replace.
bool nameHoldsSpe(const QString &path);
// The base of the outputs of the input at path in outputDir: its name
// there, or `relative` (its path below the tree of a batch) when given.
QString outputBaseIn(const QString &outputDir, const QString &path, const QString &relative);
// What two bases share when their outputs could take one name: the stem
// that is left once the endings the session adds ("_roiK", "_NNNN") are
// cut off, in lower case, for file systems that ignore letter case.
QString outputCollisionKey(const QString &base);

class OutputSession {
public:
    // The outputs of the input at inputPath, which is the file `input`.
    OutputSession(const QString &inputPath, const FileId &input);
    // Discards whatever was not committed.
    ~OutputSession();
    OutputSession(const OutputSession &) = delete;
    OutputSession &operator=(const OutputSession &) = delete;

    // The path whose name the outputs take in place of the input's: the
    // input's name in an output directory.
    void setBase(const QString &path) { base = path; }
    // The outputs of the whole run, so that an output that another input
    // of the run has written is refused; none: nothing is compared.
    void setRunOutputs(RunOutputs *outputs) { runOutputs = outputs; }

    // The output of region r of `regions` that ends in suffix: the base
    // with every ".spe" of its file name replaced by the suffix, which a
    // file of several regions prefixes with the region's "_roiK".
    QString nameFor(const QString &suffix, std::size_t region = 0, std::size_t regions = 1) const;
    // The output of frame number `frame` (from 1) of a format that writes
    // a file per frame: nameFor's, with "_0001" on before the suffix.
    QString frameNameFor(const QString &suffix, quint64 frame, std::size_t region, std::size_t regions) const;

    // Refuses, before anything is created, an output at name that cannot
    // fit: at least leastBytes bytes and `files` new files.
    Status checkRoom(const QString &name, quint64 leastBytes, quint64 files);
    // The same for `files` files of at least fileBytes bytes each, each of
    // which takes whole blocks of its file system.
    Status checkRoomForFiles(const QString &name, quint64 fileBytes, quint64 files);
    // Opens the output at name, which becomes the one being written, and
    // counts it among region r's outputs (none for the file as a whole);
    // refuses a name that another input of the run has taken.
    static constexpr std::size_t kNoRegion = ~std::size_t(0);
    Status open(const QString &name, std::size_t region = kNoRegion);
    // The output being written counts among region r's outputs too: a
    // file that holds several regions.
    void countAmong(std::size_t region);
    // The output being written; valid from a successful open() on.
    OutputFile &current() { return *file; }
    Status write(const char *text, std::size_t size);
    Status write(const iovec *pieces, std::size_t count);
    // The output being written is complete.
    Status finish();
    // The failure of the output being written.
    Status writeFailure() const;

    // Puts every output in place, or on a failure none; the warnings kept
    // for a success are then given.
    Status commit();
    // Removes every output begun, and gives their names back to the run.
    void discard();

    // The file names of each region's outputs, as opened so far.
    std::vector<QStringList> written() const;

    // A warning to print, whatever happens next.
    void warn(const QString &text) { given.push_back(text); }
    // A warning that holds only once the outputs are in place.
    void warnOnceCommitted(const QString &text) { held.push_back(text); }
    // The warnings to print, in order.
    const QStringList &warnings() const { return given; }

private:
    // What is at an output's name, as looked at once for its check of
    // room and its open.
    struct Looked {
        QString name;
        std::shared_ptr<OutputDir> dir;  // null: it cannot be opened, for failed
        struct stat st {};
        bool exists = false;
        Status failed;
    };
    void lookUp(const QString &name);

    QString inName;
    FileId inId;
    QString base;
    RunOutputs *runOutputs = nullptr;
    OutputSet outputs;
    OutputFile *file = nullptr;
    Looked looked;
    QString currentName;
    std::vector<QStringList> names;  // whole paths, which share the outputs' own
    QStringList given;
    QStringList held;
};
