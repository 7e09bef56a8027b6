/*
 * Redraws a status line about every quarter second from its own thread until the object is
 * destroyed. Callers only store a path, a count or a size under the lock. The thread copies these
 * and derives rate and percentage from the Progress counters, less their values at construction.
 */
#include "app/progress.h"

#include <unistd.h>

#include "sys/console.h"
#include "sys/paths.h"
#include "sys/progress.h"

namespace {

// A few redraws a second: often enough to look alive, rarely enough to
// cost nothing beside the conversion.
constexpr auto kTick = std::chrono::milliseconds(250);

}  // namespace

bool ProgressLine::stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

ProgressLine::ProgressLine(bool shown)
    : shown(shown), readAtStart(Progress::read()), writtenAtStart(Progress::written()),
      begun(std::chrono::steady_clock::now())
{
    if (shown)
        ticker = std::thread(&ProgressLine::run, this);
}

ProgressLine::~ProgressLine()
{
    if (!shown)
        return;
    {
        // Set under the lock, so that the ticker cannot test the flag, miss the notification and
        // sleep out another tick.
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    stop.notify_all();
    // Joined before the last two calls, so that no tick can redraw the line after them.
    ticker.join();
    Console::setStatusLine(text());
    Console::setStatusLine(QByteArray());
}

void ProgressLine::started(const QString &path)
{
    const std::lock_guard<std::mutex> guard(lock);
    batch = true;
    current = path;
}

void ProgressLine::finished()
{
    const std::lock_guard<std::mutex> guard(lock);
    ++done;
}

void ProgressLine::single(const QString &path, quint64 bytes)
{
    const std::lock_guard<std::mutex> guard(lock);
    current = path;
    toRead = bytes;
}

QByteArray ProgressLine::text()
{
    QString path;
    quint64 files = 0;
    quint64 total = 0;
    bool ofBatch = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        path = current;
        files = done;
        total = toRead;
        ofBatch = batch;
    }
    // The floor keeps the division finite right after construction.
    const double seconds =
        std::max(1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    const double rate = double(Progress::written() - writtenAtStart) / seconds / 1e6;
    if (ofBatch) {
        return QByteArray::number(files) + (files == 1 ? " file done, " : " files done, ") + encodePath(path) + ", "
               + QByteArray::number(rate, 'f', 1) + " MB/s";
    }
    // Without a size, the empty result makes run() skip the redraw, and the percentage never
    // divides by zero.
    if (total == 0)
        return QByteArray();
    // Some formats read the values twice; the line never passes 100 %.
    const quint64 read = std::min(Progress::read() - readAtStart, total);
    // Rounded down: 999 of 1000 shows 99 %.
    return encodePath(path) + ": " + QByteArray::number(100 * read / total) + " %, "
           + QByteArray::number(rate, 'f', 1) + " MB/s";
}

void ProgressLine::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stop.wait_for(guard, kTick, [this] { return stopping; })) {
        // text() takes this same non-recursive lock, so keeping it here would deadlock.
        guard.unlock();
        const QByteArray line = text();
        if (!line.isEmpty())
            Console::setStatusLine(line);
        guard.lock();
    }
}
