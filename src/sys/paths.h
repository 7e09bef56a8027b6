#pragma once

// Paths as the system gives them. A Linux file name is any bytes but '/'
// and NUL, and need not be UTF-8; Qt decodes names as UTF-8 and turns the
// bytes it cannot decode into U+FFFD, after which the file cannot be
// opened again. Paths are carried in QStrings all the same, decoded so
// that every byte comes back: what is UTF-8 is read as such, and every
// other byte b becomes the lone surrogate U+DC00 + b, which no UTF-8 text
// can hold (the "surrogateescape" of Python and others).
//
// Every path that goes to the system or to the console must therefore go
// through encodePath, never through QFile::encodeName, toLocal8Bit or
// QFileInfo, which would lose those bytes.

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// The path for these bytes; encodePath(decodePath(b)) == b for every b.
QString decodePath(const QByteArray &bytes);

// The bytes of a path or of a message that holds paths.
QByteArray encodePath(const QString &path);

// The bytes of path into out, as encodePath gives them, without taking
// memory: for what is printed when there is none. Returns how many were
// written; a path of more than `capacity` bytes is cut.
std::size_t encodePathInto(const QString &path, char *out, std::size_t capacity) noexcept;

// stat() and lstat() on a path; false when the call fails.
bool statPath(const QString &path, struct stat *st);
bool lstatPath(const QString &path, struct stat *st);

// The path with its links, "." and ".." resolved, as realpath() does;
// empty when it does not exist.
QString canonicalPath(const QString &path);

// The directory part of path ("." when it has none), and the file name.
QString directoryOf(const QString &path);
QString fileNameOf(const QString &path);

// Whether path exists, links followed, and this process may read it.
bool isReadablePath(const QString &path);

// Device and inode of a file, to tell whether two paths name one file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
};

// The file that the descriptor is open on; not valid when fstat fails.
FileId fileIdOf(int fd);
