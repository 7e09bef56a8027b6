#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Device and inode of a file, to tell whether two paths name one file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
};

// One output file, written so that no half-written file is ever seen: the
// text goes to a hidden temporary file beside the target, and commit()
// renames it onto the target. A target that exists but is not a regular
// file (a device, say) is written directly instead, since renaming over
// it would replace it. A symbolic link is followed, so the link survives.
//
// Every failing call returns false (or nullptr) and leaves the reason,
// with the path, in error().
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens path for writing, refusing it when it is the file `input`,
    // which inputName names.
    bool open(const QString &path, const FileId &input, const QString &inputName);
    bool write(const char *data, std::size_t size);
    // Closes the file; a temporary file stays, waiting for commit().
    bool finish();
    // Renames the temporary file that open(path) made onto its target.
    bool commit(const QString &path);
    // Closes and removes the temporary file that open(path) made.
    void discard(const QString &path);

    const QString &error() const { return err; }
    // The open file, readable too: a TIFF library reads back the page
    // directory it links the next one to.
    int handle() const { return fd; }

    // Bytes and inodes free for an unprivileged user on the file system
    // that would hold path; false when that cannot be told.
    static bool freeSpace(const QString &path, quint64 *bytes, quint64 *inodes);
    static FileId idOf(int fd);
    // False when path exists but is no regular file, once links are followed.
    static bool isFileTarget(const QString &path);

private:
    struct Target {
        QString path;         // where the text must end up
        QByteArray temp;      // empty when written directly
        bool exists = false;  // path names a file already, once links are followed
    };
    // Fills st for an existing target.
    Target targetFor(const QString &path, struct stat *st) const;
    bool setError(const char *what, const QString &path, int errnum);

    int fd = -1;
    Target current;
    QByteArray token;  // makes this object's temporary names unique
    QString err;
};
