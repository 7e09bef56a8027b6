#pragma once

// The line of progress on stderr: in a batch, the files done, the current
// path and the bytes written per second; for a single large file, its
// percentage. It rewrites itself a few times a second from its own thread,
// and is gone when the run ends.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ProgressLine {
public:
    // Shows nothing unless `shown`.
    explicit ProgressLine(bool shown);
    // Draws the last state once more and takes the line away.
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // A batch's file begins, or ends.
    void started(const QString &path);
    void finished();
    // A single file, of this many bytes of values to read.
    void single(const QString &path, quint64 bytes);

    // Whether the line shows on this stderr by default: it is a terminal.
    static bool stderrIsTerminal();

private:
    void run();
    QByteArray text();

    const bool shown;
    std::mutex lock;
    std::condition_variable stop;
    bool stopping = false;
    bool batch = false;
    QString current;
    quint64 done = 0;
    quint64 toRead = 0;
    quint64 readAtStart = 0;
    quint64 writtenAtStart = 0;
    std::chrono::steady_clock::time_point begun;
    std::thread ticker;
};
