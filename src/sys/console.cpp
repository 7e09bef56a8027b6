#include "sys/console.h"

#include <cerrno>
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
