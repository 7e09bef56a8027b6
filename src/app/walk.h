#pragma once

// The walk of batch mode over a directory tree.

#include <QByteArray>
#include <QString>

#include <dirent.h>
#include <sys/types.h>

#include <vector>

#include "sys/status.h"

// One file that the walk found, or a part of the tree it could not read.
struct WalkEntry {
    QString absolutePath;  // the working directory's path joined with the entry's, cleaned
    QString relativePath;  // below the walked directory, for the mirror of an output directory
    // When failed, no file: why a directory or an entry could not be read.
    // The walk goes on past it.
    Status failure;
};

// Every readable regular file below a directory, at any depth, whose
// suffix (after the last dot of its name) is "spe" in any letter case, in
// the byte order of the names (as LC_ALL=C sort orders them), files and
// directories alike, each directory's entries at its place in that order:
// the order of the listings would differ between file systems, and so
// would every batch's output and log. Hidden entries (names that start with a dot) are not listed and
// hidden directories not entered; links to directories are not entered, and
// a link to a file is found under its own name. Entries that this process
// may not read (EACCES), and those that vanish or change while it walks,
// drop out silently; any other fault of the system (descriptors or memory
// run out, an I/O error) is a failure, which next() hands back in place
// of a file, so that nothing the tree holds is passed over unsaid.
//
// Names are read as the bytes the system holds (see spe/paths.h), so every
// entry is found, whatever its encoding.
//
// One directory handle is open per level below the root, and the names
// of each such directory that can be inputs or directories are held, to
// be sorted. Not for several threads at once: whoever shares the files out
// calls next() alone.
class TreeWalk {
public:
    explicit TreeWalk(const QString &root);
    ~TreeWalk();
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;

    // A directory not to enter, by device and inode: the output directory,
    // when it lies inside the tree.
    void leaveOut(dev_t device, ino_t inode);

    // The next file; false when the walk is over.
    bool next(WalkEntry *entry);

private:
    struct Entry {
        QByteArray name;
        unsigned char type;  // as readdir gives it: DT_REG, DT_DIR, DT_UNKNOWN...
    };
    struct Level {
        DIR *dir;
        QByteArray relative;  // of the directory, empty for the root, else ending in '/'
        std::vector<Entry> entries;  // sorted by name
        std::size_t next = 0;        // the first not yet looked at
        int error = 0;               // why the listing stopped short, told after its entries
    };
    bool enter(int parentFd, const char *name, const QByteArray &relative, bool follow);
    // Whether errno number is a failure to report; sets *entry's if so.
    bool failed(int number, const QByteArray &relative, WalkEntry *entry) const;

    QString base;  // the root, absolute and cleaned, ending in '/'
    std::vector<Level> levels;
    int rootError = 0;  // why the root could not be entered
    bool skipping = false;
    dev_t skippedDevice = 0;
    ino_t skippedInode = 0;
};
