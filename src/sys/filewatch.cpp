/*
 * Wraps one non-blocking inotify descriptor: add() and remove() change what it watches, and wait()
 * polls it, then drains the queued events into a vector.
 */
#include "sys/filewatch.h"

#include "sys/paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

FileWatch::FileWatch()
{
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatch::~FileWatch()
{
    if (fd >= 0)
        ::close(fd);
}

int FileWatch::add(const QString &path, std::uint32_t mask)
{
    if (fd < 0)
        return -1;
    return ::inotify_add_watch(fd, encodePath(path).constData(), mask);
}

void FileWatch::remove(int watch)
{
    // The kernel queues an IN_IGNORED event for the removed watch, which a later wait() can
    // return.
    if (fd >= 0 && watch >= 0)
        ::inotify_rm_watch(fd, watch);
}

std::vector<FileWatch::Event> FileWatch::wait(int timeoutMs)
{
    std::vector<Event> events;
    // Polling nothing still sleeps for the timeout, so a looping caller does not spin.
    if (fd < 0) {
        ::poll(nullptr, 0, timeoutMs);
        return events;
    }
    pollfd ready = {fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, timeoutMs);
    if (got <= 0)
        return events;
    // Room for many events at once; one is at most a header and a name.
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        // Once the queue is empty the read fails with EAGAIN, which ends the loop.
        if (size <= 0)
            break;
        for (ssize_t at = 0; at < size;) {
            inotify_event e;
            std::memcpy(&e, buffer + at, sizeof e);
            Event event;
            event.watch = e.wd;
            event.mask = e.mask;
            // e.len counts the name's null padding: the copy stops at the first null, the step
            // below skips them all.
            if (e.len > 0)
                event.name = QByteArray(buffer + at + sizeof e);
            events.push_back(std::move(event));
            at += ssize_t(sizeof e + e.len);
        }
    }
    return events;
}
