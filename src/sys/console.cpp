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

}  // namespace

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
        writeAll(stream == Out ? STDOUT_FILENO : STDERR_FILENO, text.constData(),
                 std::size_t(text.size()));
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
