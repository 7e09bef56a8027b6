#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

#include <utility>
#include <vector>

#include "sys/mutex.h"

// The bytes of a text from a file or a file name as it is printed: its
// control characters (C0, DEL and C1, whether a lone byte or one encoded
// in UTF-8) escaped as `ls -b` escapes them, \r, \n, \t and the like
// by name, any other as three octal digits (\033), so that no byte of a
// file moves the cursor, forges a line or sends the terminal a command.
// Everything else, UTF-8 or not, stays the bytes it was; a printable text
// comes out as it went in, and an escaped one escapes to itself.
QByteArray printable(const QByteArray &bytes);
// Of a text held as a path (see paths.h).
QByteArray printable(const QString &text);
// The same text, held as a path again: for a text that is put together
// with lines of the program's own before it is printed.
QString printableText(const QString &text);
// Escapes size bytes of in into out, without taking memory; returns the
// bytes written, no more than capacity, an escape never cut.
std::size_t printableInto(const char *in, std::size_t size, char *out, std::size_t capacity) noexcept;

// The columns of the terminal that stderr is, or 0 when it is none or
// does not tell.
int stderrColumns();

// Where everything the program prints goes. The standard console writes
// straight to stdout and stderr. A conversion that runs beside others
// prints into a console of its own, which holds its records (the stream
// and the bytes, in order) until it is released, and then passes them,
// and whatever comes after, on to its target: released one after the
// other in walk order, the consoles of a batch read exactly as if the
// files had been converted one at a time.
class Console {
public:
    enum Stream { Out, Err };
    using Record = std::pair<Stream, QByteArray>;

    // The process's stdout and stderr.
    static Console &standard();

    // Holds what it is given until release().
    explicit Console(Console &target);
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // The text reaches its stream in one write.
    void print(Stream stream, const QByteArray &text);
    // The line and a line end, in one write.
    void printLine(Stream stream, const QByteArray &line);
    // The line prefix, path, suffix and a line end. Where memory runs
    // out it is printed all the same, without taking any, in its place
    // among the others: for what must be said when memory runs out.
    void printLineWithoutMemory(Stream stream, const char *prefix, const QString &path,
                                const char *suffix) noexcept;

    // Passes on what it holds, in order, and from then on whatever it is
    // given at once. Records of one stream that follow each other go on
    // together, so a file's announcement and information block are one
    // write.
    void release();

    // What it holds, one record for each run of one stream.
    std::vector<Record> records() const;

    // The line of progress at the foot of stderr, which rewrites itself;
    // the standard console takes it away before it prints anything else,
    // and draws it again after. Empty: no line.
    static void setStatusLine(const QByteArray &line);

private:
    Console() = default;
    void printWithoutMemory(Stream stream, const char *text, std::size_t size) noexcept;

    Console *target = nullptr;  // nullptr: the process's own streams
    mutable Mutex lock;
    bool holding GUARDED_BY(lock) = false;
    std::vector<Record> held GUARDED_BY(lock);
};
