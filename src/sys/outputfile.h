#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "sys/paths.h"


// One output file, written so that no half-written file is ever seen.
//
// The text goes to a file without a name (O_TMPFILE) in the target's
// directory, and commit() gives it the target's name: straight away when
// the target does not exist, or through a short hidden name that is then
// renamed over it, since a link cannot replace a file. Until commit() a
// signal, SIGKILL or a power cut leaves nothing behind. Where the file
// system cannot make nameless files, or when descriptors run out, the
// temporary has a short hidden name instead, which Interrupts removes on
// SIGINT, SIGTERM and SIGHUP.
//
// A target that exists but is not a regular file (a device, say) is
// written directly, since renaming over it would replace it. Symbolic
// links are followed as a shell's `>` follows them, so the link stays and
// a dangling link gets its target created. A replaced file keeps its mode,
// and its owner and group where the process may set them.
//
// Every failing call returns false and leaves the reason, with the path,
// in error().
class OutputFile {
public:
    OutputFile() = default;
    // Discards what was not committed.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens path for writing, refusing it when it is the file `input`,
    // which inputName names.
    bool open(const QString &path, const FileId &input, const QString &inputName);
    bool write(const char *data, std::size_t size);
    // The pieces one after the other, in as few calls as the system
    // allows: a call costs the file system about as much as copying
    // a hundred kilobytes, so large writes come close to a copy's speed.
    bool write(const iovec *pieces, std::size_t count);
    // The text is complete. A file written directly is closed; a
    // temporary one waits for commit().
    bool finish();
    // Puts the finished text in place, under the name open() resolved.
    bool commit();
    // Removes what open() made; the target stays as it was.
    void discard();
    // Gives a finished nameless file a hidden name and closes it, so that
    // it no longer takes a descriptor; false when it holds none.
    bool spill();

    // The descriptor the text goes to, for writers that hand it to a library.
    int handle() const { return fd; }
    const QString &error() const { return err; }
    // errno of the last failure.
    int errorNumber() const { return errnum; }

    // Bytes and inodes free for an unprivileged user on the file system
    // that would hold path; false when that cannot be told.
    static bool freeSpace(const QString &path, quint64 *bytes, quint64 *inodes);
    static FileId idOf(int fd) { return fileIdOf(fd); }
    // False when path exists but is no regular file, once links are followed.
    static bool isFileTarget(const QString &path);
    // Every temporary gets a name, as on a file system without O_TMPFILE;
    // for the tests of that case.
    static void setNamedTemporaries(bool named);

private:
    enum class Kind { Closed, Direct, Nameless, Named };

    bool setError(const char *what, const QString &path, int number);
    bool openTemporary(const struct stat *old);
    // Links the nameless file to a fresh hidden name in its directory.
    bool linkHidden(QByteArray *hidden, std::size_t *slot);
    void closeHandle();

    Kind kind = Kind::Closed;
    int fd = -1;
    QString shown;       // the target as messages name it
    QByteArray target;   // where the text ends up, links followed
    QByteArray dir;      // the target's directory, with its slash
    QByteArray temp;     // a named temporary file
    std::size_t slot = 0;   // temp's slot in Interrupts
    bool replaces = false;  // the target existed when opened
    bool finished = false;
    QString err;
    int errnum = 0;
};

// The outputs of one conversion: they are put in place together, with the
// signals held off meanwhile, or all discarded.
class OutputSet {
public:
    OutputSet() = default;
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // One more output, as OutputFile::open opens it; nullptr on failure.
    // When descriptors run out, their limit is raised once, and then the
    // finished outputs are given names so as to free theirs.
    OutputFile *open(const QString &path, const FileId &input, const QString &inputName);
    // Commits every output; after a failure the rest are discarded.
    bool commit();
    void discard();
    bool empty() const { return files.empty(); }

    const QString &error() const { return err; }

private:
    std::vector<std::unique_ptr<OutputFile>> files;
    QString err;
};
