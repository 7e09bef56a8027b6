#include "sys/console.h"

#include "sys/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
    Mutex lock;
    QByteArray text GUARDED_BY(lock);
    bool shown GUARDED_BY(lock) = false;
    // A line went to a stdout whose lines may reach the terminal at any
    // time later; the line of progress is then not drawn again.
    bool gaveWay GUARDED_BY(lock) = false;
};

// Whether what goes to stdout can reach stderr's terminal after the
// program wrote it, through a reader of a pipe or socket (`| cat`, `| tee`),
// where no erasing before it and no redrawing after it can tell when it
// lands. A terminal gets the lines in the order they are written, and a
// file or a device never shows them.
bool stdoutArrivesLater()
{
    static const bool later = [] {
        struct stat st;
        return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }();
    return later;
}

// The length of the well-formed UTF-8 sequence at in[0], of 2 to 4
// bytes, or 0 when none begins there.
std::size_t sequenceAt(const unsigned char *in, std::size_t size)
{
    const unsigned char lead = in[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;  // no overlong form
        else if (lead == 0xed)
            high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (size < length || in[1] < low || in[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (in[i] < 0x80 || in[i] > 0xbf)
            return 0;
    }
    return length;
}

// The escape of one byte into out (room for 4): by name where C has one.
std::size_t escapeByte(unsigned char byte, char *out)
{
    static const char kNamed[] = "abtnvfr";
    out[0] = '\\';
    if (byte >= 7 && byte <= 13) {
        out[1] = kNamed[byte - 7];
        return 2;
    }
    out[1] = char('0' + (byte >> 6));
    out[2] = char('0' + ((byte >> 3) & 7));
    out[3] = char('0' + (byte & 7));
    return 4;
}

// Passes the escaped text to put(bytes, size, escape) a piece at a time: a
// run of bytes kept, or one escape. Stops where put returns false.
template<class Put>
void escapeControls(const char *text, std::size_t size, Put put)
{
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t kept = 0;  // start of the run of bytes kept as they are
    std::size_t i = 0;
    char escape[8];
    while (i < size) {
        const unsigned char byte = in[i];
        std::size_t length = 1;
        std::size_t escaped = 0;
        if (byte < 0x20 || byte == 0x7f) {
            escaped = escapeByte(byte, escape);
        } else if (byte >= 0x80) {
            length = sequenceAt(in + i, size - i);
            if (length == 0) {
                // A byte of no UTF-8 character: a C1 control to a terminal
                // that reads bytes as Latin-1.
                length = 1;
                if (byte <= 0x9f)
                    escaped = escapeByte(byte, escape);
            } else if (byte == 0xc2 && in[i + 1] <= 0x9f) {
                // U+0080 to U+009F, a C1 control to a terminal that reads
                // UTF-8: both of its bytes.
                escaped = escapeByte(byte, escape);
                escaped += escapeByte(in[i + 1], escape + escaped);
            }
        }
        if (escaped > 0) {
            if ((i > kept && !put(text + kept, i - kept, false)) || !put(escape, escaped, true))
                return;
            kept = i + length;
        }
        i += length;
    }
    if (size > kept)
        put(text + kept, size - kept, false);
}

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

QByteArray printable(const QByteArray &bytes)
{
    QByteArray out;
    bool same = true;
    escapeControls(bytes.constData(), std::size_t(bytes.size()), [&](const char *piece, std::size_t size, bool) {
        if (same && piece == bytes.constData() && size == std::size_t(bytes.size()))
            return true;  // nothing to escape: the text itself, not a copy
        same = false;
        out.append(piece, qsizetype(size));
        return true;
    });
    return same ? bytes : out;
}

QByteArray printable(const QString &text)
{
    return printable(encodePath(text));
}

QString printableText(const QString &text)
{
    return decodePath(printable(text));
}

std::size_t printableInto(const char *in, std::size_t size, char *out, std::size_t capacity) noexcept
{
    std::size_t n = 0;
    escapeControls(in, size, [&](const char *piece, std::size_t length, bool escape) {
        // A run of bytes kept may be cut, but not an escape, nor a character.
        if (length > capacity - n) {
            if (!escape) {
                std::size_t fits = capacity - n;
                while (fits > 0 && (static_cast<unsigned char>(piece[fits]) & 0xc0) == 0x80)
                    --fits;
                std::memcpy(out + n, piece, fits);
                n += fits;
            }
            return false;
        }
        std::memcpy(out + n, piece, length);
        n += length;
        return true;
    });
    return n;
}

int stderrColumns()
{
    struct winsize size = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (::isatty(STDERR_FILENO) != 1)
        return 0;
    const char *columns = std::getenv("COLUMNS");
    const long n = columns ? std::strtol(columns, nullptr, 10) : 0;
    return n > 0 && n < 1 << 16 ? int(n) : 0;
}

void Console::setStatusLine(const QByteArray &line)
{
    StatusLine &status = statusLine();
    const MutexLock guard(status.lock);
    status.text = line;
    if (status.gaveWay)
        return;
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
        const MutexLock guard(status.lock);
        if (status.shown)
            writeAll(STDERR_FILENO, kErase, sizeof kErase - 1);
        if (stream == Out && stdoutArrivesLater()) {
            status.shown = false;
            status.gaveWay = true;
        }
        writeAll(stream == Out ? STDOUT_FILENO : STDERR_FILENO, text.constData(),
                 std::size_t(text.size()));
        if (status.shown)
            writeAll(STDERR_FILENO, status.text.constData(), std::size_t(status.text.size()));
        return;
    }
    const MutexLock guard(lock);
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
    char name[kLineWithoutMemory];
    const std::size_t named = encodePathInto(path, name, sizeof name);
    n += printableInto(name, named, line + n, room - n - tail);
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
        StatusLine &status = statusLine();
        const MutexLock guard(status.lock);
        if (status.shown)
            writeAll(STDERR_FILENO, kErase, sizeof kErase - 1);
        if (stream == Out && stdoutArrivesLater())
            status.gaveWay = true;
        // Drawn again at the next tick: redrawing it here would take memory.
        status.shown = false;
        writeAll(stream == Out ? STDOUT_FILENO : STDERR_FILENO, text, size);
        return;
    }
    const MutexLock guard(lock);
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
    const MutexLock guard(lock);
    for (const Record &record : held)
        target->print(record.first, record.second);
    held.clear();
    holding = false;
}

std::vector<Console::Record> Console::records() const
{
    const MutexLock guard(lock);
    return held;
}
