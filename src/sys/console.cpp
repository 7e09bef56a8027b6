#include "sys/console.h"

#include "sys/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Nowhere is left to report that the console cannot be written.
            return;
        }
        data += n;
        size -= std::size_t(n);
    }
}

// The line of progress, and whether it stands on stderr now.
struct StatusLine {
    std::mutex lock;
    QByteArray text;
    bool shown = false;
};

StatusLine &statusLine()
{
    static StatusLine *const line = new StatusLine;
    return *line;
}

// A carriage return and "erase to the end of the line".
constexpr char kErase[] = "\r\x1b[K";

// Where texts printed without memory wait while their console holds them,
// taken a piece at a time and never given back: only a batch whose
// memory ran out many times over uses it up, and its reports then go
// straight to their stream.
constexpr std::size_t kSpareBytes = 256u << 10;
char spare[kSpareBytes];
std::atomic<std::size_t> spareUsed{0};

char *takeSpare(std::size_t size)
{
    std::size_t used = spareUsed.load();
    do {
        if (size > kSpareBytes - used)
            return nullptr;
    } while (!spareUsed.compare_exchange_weak(used, used + size));
    return spare + used;
}

// The longest line printed without memory; a longer path is cut.
constexpr std::size_t kLineWithoutMemory = 8192;

}  // namespace

void Console::setStatusLine(const QByteArray &line)
{
    StatusLine &status = statusLine();
    const std::lock_guard<std::mutex> guard(status.lock);
    status.text = line;
    const QByteArray drawn = kErase + line;
    if (!line.isEmpty())
        writeAll(STDERR_FILENO, drawn.constData(), std::size_t(drawn.size()));
    else if (status.shown)
        writeAll(STDERR_FILENO, kErase, sizeof kErase - 1);
    status.shown = !line.isEmpty();
}

Console &Console::standard()
{
    static Console console;
    return console;
}

Console::Console(Console &target)
    : target(&target), holding(true)
{
    // A record more is always room for: see printWithoutMemory.
    held.reserve(4);
}

void Console::print(Stream stream, const QByteArray &text)
{
    if (!target) {
        StatusLine &status = statusLine();
        const std::lock_guard<std::mutex> guard(status.lock);
        if (status.shown)
            writeAll(STDERR_FILENO, kErase, sizeof kErase - 1);
        writeAll(stream == Out ? STDOUT_FILENO : STDERR_FILENO, text.constData(),
                 std::size_t(text.size()));
        if (status.shown)
            writeAll(STDERR_FILENO, status.text.constData(), std::size_t(status.text.size()));
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    if (!holding) {
        target->print(stream, text);
        return;
    }
    if (!held.empty() && held.back().first == stream)
        held.back().second += text;
    else
        held.emplace_back(stream, text);
    if (held.size() == held.capacity())
        held.reserve(held.size() * 2);
}

void Console::printLineWithoutMemory(Stream stream, const char *prefix, const QString &path,
                                     const char *suffix) noexcept
{
    char line[kLineWithoutMemory];
    const std::size_t room = sizeof line - 1;
    std::size_t n = std::min(std::strlen(prefix), room);
    std::memcpy(line, prefix, n);
    const std::size_t tail = std::min(std::strlen(suffix), room - n);
    n += encodePathInto(path, line + n, room - n - tail);
    std::memcpy(line + n, suffix, tail);
    n += tail;
    line[n++] = '\n';
    try {
        print(stream, QByteArray(line, qsizetype(n)));
    } catch (const std::bad_alloc &) {
        printWithoutMemory(stream, line, n);
    }
}

void Console::printWithoutMemory(Stream stream, const char *text, std::size_t size) noexcept
{
    if (!target) {
        writeAll(stream == Out ? STDOUT_FILENO : STDERR_FILENO, text, size);
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    if (!holding) {
        target->printWithoutMemory(stream, text, size);
        return;
    }
    char *const kept = held.size() < held.capacity() ? takeSpare(size) : nullptr;
    if (!kept) {
        // Out of order, but said.
        standard().printWithoutMemory(stream, text, size);
        return;
    }
    std::memcpy(kept, text, size);
    // Raw data: the record refers to the spare bytes, without a copy.
    held.emplace_back(stream, QByteArray::fromRawData(kept, qsizetype(size)));
}

void Console::printLine(Stream stream, const QByteArray &line)
{
    QByteArray text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    print(stream, text);
}

void Console::release()
{
    if (!target)
        return;
    const std::lock_guard<std::mutex> guard(lock);
    for (const Record &record : held)
        target->print(record.first, record.second);
    held.clear();
    holding = false;
}

std::vector<Console::Record> Console::records() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return held;
}
