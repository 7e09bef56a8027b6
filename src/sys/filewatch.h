#pragma once

// What the kernel tells of changes to files and directories (Linux
// inotify), for the live modes. inotify is what tells that a writer has
// closed a file it wrote (IN_CLOSE_WRITE), which no look at the file's
// size or time can; where it is missing (another system, a network share
// whose changes on the far side the kernel never sees, a limit on
// watches reached) a watch cannot be added, and the caller polls instead.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class FileWatch {
public:
    struct Event {
        int watch = -1;
        std::uint32_t mask = 0;  // IN_* bits
        QByteArray name;         // of the entry in a watched directory; empty for the watched path itself
    };

    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;

    // Watches path for the IN_* events of mask; -1 when it cannot be
    // watched, and then nothing it does will be told.
    int add(const QString &path, std::uint32_t mask);
    void remove(int watch);

    // Waits up to timeoutMs for events, and gives every one that came,
    // in order; none when the time ran out or there is no watch.
    std::vector<Event> wait(int timeoutMs);

private:
    int fd = -1;
};
