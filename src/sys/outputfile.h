#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sys/paths.h"
#include "sys/status.h"


// One output file, written so that no half-written file is ever seen.
//
// The text goes to a file without a name (O_TMPFILE) in the target's
// directory, and commit() gives it the target's name: straight away when
// the target does not exist, or through a short hidden name that is then
// renamed over it, since a link cannot replace a file. Until commit() a
// signal, SIGKILL or a power cut leaves nothing behind. Where the file
// system cannot make nameless files, or when descriptors run out, the
// temporary has a short hidden name instead, which Interrupts removes
// when a signal ends the process.
//
// A file that replaces another has its data sent to the disk before it
// gets its hidden name: ext4 does so anyway on a rename over a file, and
// done first, that wait no longer falls between the link and the rename,
// where SIGKILL would leave the hidden file. Every hidden file is locked
// while the run lives (see Leftovers); the first output opened in a
// directory removes the ones there that no run holds.
//
// A symbolic link at the target's name is replaced by the new file, never
// followed: whatever it leads to stays as it was. Links among the
// directories of the path lead on. A target that is neither a regular
// file nor a link (a FIFO, a device, a socket) is refused before anything
// is opened, as a directory is. A replaced file keeps its mode, and its
// owner and group where the process may set them. One that the process
// may not write is refused, as a shell's `>` refuses it, and so is one that
// a sticky directory keeps the process from replacing.
//
// Every failing call returns its failure, which names the path.
//
// The directory is opened once (OutputDir) and every call on its entries
// goes through that descriptor: a batch or a file of many frames writes
// thousands of outputs into one directory, and each path walked again
// would cost as much as a call of its own.
class OutputDir {
public:
    // The directory of path, as shown by directoryOf, opened for *at calls
    // alone; one already open is handed out again while the path still
    // leads to it. Null with errno set when it cannot be opened.
    static std::shared_ptr<OutputDir> of(const QByteArray &path);
    ~OutputDir();
    OutputDir(const OutputDir &) = delete;
    OutputDir &operator=(const OutputDir &) = delete;

    // The path's directory part, with its slash; empty for the working
    // directory.
    const QByteArray &prefix() const { return path; }
    int handle() const { return fd; }
    const struct stat &status() const { return st; }

    // What a file made here is given by the system: the owner, group and
    // mode that a replacement need not set again. False until the first
    // file made here has told it.
    bool made(uid_t *uid, gid_t *gid, mode_t *mode) const;
    void tellMade(int fileFd);

    explicit OutputDir(QByteArray path, int fd, const struct stat &st);

private:
    QByteArray path;
    int fd = -1;
    struct stat st {};
    std::atomic<bool> known{false};
    uid_t madeUid = 0;
    gid_t madeGid = 0;
    mode_t madeMode = 0;
};

class OutputFile {
public:
    OutputFile() = default;
    // Discards what was not committed.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens path for writing, refusing it when it is the file `input`,
    // which inputName names.
    Status open(const QString &path, const FileId &input, const QString &inputName);
    // The same in dir, the directory of path, opened already, with what
    // lstat found at path (null: nothing is there, or it cannot be looked
    // at). Named: the temporary has a hidden name from the start.
    Status open(const std::shared_ptr<OutputDir> &dir, const QString &path, const struct stat *found,
                const FileId &input, const QString &inputName, bool named = false);
    Status write(const char *data, std::size_t size);
    // The pieces one after the other, in as few calls as the system
    // allows: a call costs the file system about as much as copying
    // a hundred kilobytes, so large writes come close to a copy's speed.
    Status write(const iovec *pieces, std::size_t count);
    // Asks the file system for the space of `bytes` of the file from byte
    // `from` on at once, before they are written: a file that grows write
    // by write has its space found again at each, which costs a large one
    // about a sixth of its writing. Only a help: where the space cannot be
    // given, the writes fail as they would have. The file keeps the size
    // its writes give it, and finish() gives back what they left unused,
    // so `bytes` may be a bound rather than the size.
    void reserve(quint64 bytes, quint64 from = 0);
    // The text is complete. A file written directly is closed; a
    // temporary one waits for commit().
    Status finish();
    // Puts the finished text in place, under the name open() was given.
    Status commit();
    // Removes what open() made; the target stays as it was.
    void discard();
    // Gives a finished nameless file a hidden name and closes it, so that
    // it no longer takes a descriptor; false when it holds none.
    bool spill();

    // The descriptor the text goes to, for writers that hand it to a library.
    int handle() const { return fd; }
    // The target as messages name it.
    const QString &name() const { return shown; }
    // The last failure, for the callbacks of a library that writes
    // through handle(), which can only tell it that a write failed.
    const Status &failure() const { return failed; }

    // Bytes and inodes free for an unprivileged user on the file system
    // that would hold path; false when that cannot be told.
    static bool freeSpace(const QString &path, quint64 *bytes, quint64 *inodes);
    static FileId idOf(int fd) { return fileIdOf(fd); }
    // False when path exists and is neither a regular file nor a link.
    static bool isFileTarget(const QString &path);
    // Every temporary gets a name, as on a file system without O_TMPFILE;
    // for the tests of that case.
    static void setNamedTemporaries(bool named);
    // Called in the thread that opens each temporary, once it is open and
    // before anything is written to it: a test's build of the program stops
    // there, so that a test acts on the files at that moment.
    static void setTemporaryOpened(void (*opened)());

private:
    friend class OutputSet;
    enum class Kind { Closed, Nameless, Named };

    Status setError(const char *what, const QString &path, int number);
    Status setFailure(Status status);
    Status openTemporary(const struct stat *old, bool named);
    // Links the nameless file to a fresh hidden name in its directory.
    bool linkHidden(QByteArray *hidden, std::size_t *slot);
    void closeHandle();
    // Gives back the space reserve() took past what was written.
    void releaseUnused();
    // Where the text ends up: the target's name in dir, made when needed,
    // since a file of many frames keeps thousands of outputs.
    QByteArray targetName() const;
    // Gives back the hold on the run's lock file in dir, if this file has one.
    void releaseHold();

    // commit() in its three steps, which OutputSet takes for all its files
    // at once. stage() finishes the file and gives it a hidden name if it
    // replaces one: nothing changes that can be seen. linkNew() gives a
    // nameless file of a new target its name, and unlinkNew() takes it
    // back; place() renames a hidden file over its target.
    bool stage();
    bool linkNew();
    void unlinkNew();
    bool place();

    Kind kind = Kind::Closed;
    int fd = -1;
    QString shown;       // the target as messages name it
    std::shared_ptr<OutputDir> dir;  // the target's directory
    // A named temporary file, its path as Interrupts keeps it (which
    // shares its bytes), and its name in dir.
    QByteArray temp;
    const char *tempName() const { return temp.constData() + dir->prefix().size(); }
    std::size_t slot = 0;   // temp's slot in Interrupts
    std::size_t dirHold = 0;  // the Leftovers hold that keeps temp live
    bool held = false;        // dirHold is taken
    bool replaces = false;  // the target existed when opened
    bool finished = false;
    bool linked = false;    // linkNew() gave the target this file
    quint64 reserved = 0;   // the space reserve() was given
    FileId staged;          // the named file as stage() found it
    // A success is a null pointer: an output without a failure, of the
    // thousands a file of many frames has, keeps nothing more.
    Status failed;
};

// The outputs of one conversion: they are put in place together, with the
// signals held off meanwhile, or all discarded.
class OutputSet {
public:
    OutputSet() = default;
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Outputs that a set keeps without a name at most: a 32nd of the
    // limit on descriptors, and never fewer than this. Past them, the
    // outputs get hidden names from the start and give their descriptors
    // back once finished, so that a conversion of thousands of frames
    // leaves descriptors for the others of a batch. Only then can SIGKILL
    // leave hidden files of a conversion behind, so under a limit of
    // thousands they keep no name until the commit.
    static constexpr std::size_t kHeldLeast = 16;

    // One more output, as OutputFile::open opens it, into *opened.
    // When descriptors run out, their limit is raised once, and then the
    // finished outputs are given names so as to free theirs.
    Status open(const QString &path, const FileId &input, const QString &inputName, OutputFile **opened);
    // The same with dir, path's directory opened, and what lstat found at
    // path (null: nothing), as the caller looked once for its own needs.
    Status open(const std::shared_ptr<OutputDir> &dir, const QString &path, const struct stat *found,
                const FileId &input, const QString &inputName, OutputFile **opened);
    // Commits every output. Every file first gets the name it needs, the
    // hidden ones of replacements and the final ones of new files, and
    // only then are the hidden ones renamed: a failure before the first
    // rename takes back what was linked and leaves every old file as it
    // was. A rename that fails leaves the outputs before it in place and
    // discards those after it. Given placed, it is told each output's
    // name and the file put there, once all are in place.
    Status commit(const std::function<void(const QString &, const FileId &)> &placed = {});
    void discard();
    bool empty() const { return files.empty(); }

    // The directory of path, opened, and what lstat finds at path: the one
    // look at an output's name before it is opened. Fails as the creation
    // of path when the directory cannot be opened.
    Status lookUp(const QString &path, std::shared_ptr<OutputDir> *dir, struct stat *st, bool *exists);

private:
    // When descriptors run out: their limit is raised once, and then the
    // finished outputs are given names so as to free theirs. False when
    // nothing could be freed.
    bool freeDescriptors();

    std::vector<std::unique_ptr<OutputFile>> files;
    std::size_t nameless = 0;   // files opened without a name, less those spilled
    std::size_t heldMost = 0;   // 0 until the first open reads the limit
    std::shared_ptr<OutputDir> lastDir;  // the directory of the last open
};
