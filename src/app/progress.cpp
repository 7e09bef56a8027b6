#include "app/progress.h"

#include <unistd.h>

#include <vector>

#include "sys/console.h"
#include "sys/paths.h"
#include "sys/progress.h"

namespace {

// A few redraws a second: often enough to look alive, rarely enough to
// cost nothing beside the conversion.
constexpr auto kTick = std::chrono::milliseconds(250);

// The columns a character of text takes on a terminal: two for the wide
// ones of East Asian scripts and emoji, one for any other (a byte of no
// UTF-8 character shows as one replacement).
int columnsOf(char32_t c)
{
    const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f)
                      || (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff)
                      || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60)
                      || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f)
                      || (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

// The characters of printed bytes, each with where it begins and the
// columns it takes. The bytes hold no control character (see printable).
struct Shown {
    qsizetype at;
    int columns;
};

std::vector<Shown> charactersOf(const QByteArray &bytes)
{
    std::vector<Shown> shown;
    const QString text = decodePath(bytes);
    qsizetype at = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        qsizetype size = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
            size = 4;
        } else if (c >= 0xdc80 && c <= 0xdcff) {
            size = 1;  // a byte as it was, of no character
        } else {
            size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        }
        shown.push_back({at, columnsOf(c)});
        at += size;
    }
    return shown;
}

// The printed path, cut at its front to at most `columns` columns, three
// dots in place of what is cut (ASCII, whatever the terminal's encoding):
// its end names the file.
QByteArray fitted(const QByteArray &path, int columns)
{
    const std::vector<Shown> shown = charactersOf(path);
    int total = 0;
    for (const Shown &c : shown)
        total += c.columns;
    if (total <= columns)
        return path;
    static const QByteArray kDots = "...";
    int kept = 0;
    std::size_t from = shown.size();
    while (from > 0 && kept + shown[from - 1].columns <= columns - int(kDots.size())) {
        --from;
        kept += shown[from].columns;
    }
    return kDots + (from < shown.size() ? path.mid(shown[from].at) : QByteArray());
}

// The line of `head`, the path, and `tail` in the columns of stderr's
// terminal, if it is one, but one: a line that reached the last column
// would wrap on some terminals and leave its first part behind. Where
// the path would keep too little of itself the whole line is cut.
QByteArray lineOf(const QByteArray &head, const QString &path, const QByteArray &tail)
{
    const QByteArray shownPath = printable(path);
    const int columns = stderrColumns() - 1;
    if (columns < 0)
        return head + shownPath + tail;
    const int room = columns - int(head.size() + tail.size());
    if (room >= 8)
        return head + fitted(shownPath, room) + tail;
    const QByteArray line = head + shownPath + tail;
    int used = 0;
    for (const Shown &c : charactersOf(line)) {
        if (used + c.columns > columns)
            return line.left(c.at);
        used += c.columns;
    }
    return line;
}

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
    const double seconds =
        std::max(1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    const double rate = double(Progress::written() - writtenAtStart) / seconds / 1e6;
    if (ofBatch) {
        return lineOf(QByteArray::number(files) + (files == 1 ? " file done, " : " files done, "), path,
                      ", " + QByteArray::number(rate, 'f', 1) + " MB/s");
    }
    if (total == 0)
        return QByteArray();
    // Some formats read the values twice; the line never passes 100 %.
    const quint64 read = std::min(Progress::read() - readAtStart, total);
    return lineOf(QByteArray(), path, ": " + QByteArray::number(100 * read / total) + " %, "
                                          + QByteArray::number(rate, 'f', 1) + " MB/s");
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
