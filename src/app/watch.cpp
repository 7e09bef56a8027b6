#include "app/watch.h"

#include "app/cli.h"
#include "app/live.h"
#include "app/pool.h"
#include "app/progress.h"
#include "sys/console.h"
#include "sys/filewatch.h"
#include "sys/paths.h"

#include <QDir>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// With inotify a change ends a wait at once, and this is the beat of the
// settle and idle clocks; without it, how often the tree is looked over.
constexpr int kBeatMs = 500;
constexpr int kPollMs = 1000;
// Even with inotify, the tree is looked over this often: a network share
// tells nothing of what another machine writes to it.
constexpr auto kLookOver = std::chrono::seconds(5);

constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM
                                           | IN_DELETE | IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;

bool hasSpeSuffix(const QByteArray &name)
{
    return name.size() >= 4 && ::strcasecmp(name.constData() + name.size() - 4, ".spe") == 0;
}

struct Tracked {
    LiveLook seen;
    Clock::time_point changed = Clock::now();
    // Its writer closed it, or moved it in whole, since it last changed.
    bool closed = false;
    bool pending = true;
    // The file as it was when it was last converted.
    std::optional<LiveLook> converted;
};

class Watcher {
public:
    Watcher(const QString &root, const char *format, const ConvertOptions &options);
    void run();

private:
    void scan(const QByteArray &relative);
    void addDirectory(const QByteArray &relative);
    void note(const QByteArray &relative, bool closed);
    void handle(const FileWatch::Event &event);
    void convertReady(bool lookOver);

    QString root;
    QString base;  // root, cleaned, ending in '/'
    const char *format;
    const ConvertOptions &options;
    FileWatch watch;
    bool polling = false;
    std::map<int, QByteArray> directories;  // each watch's directory, relative, ending in '/' but the root's
    std::map<QByteArray, Tracked> files;    // by relative path
    bool skipping = false;
    struct stat skipped {};
};

Watcher::Watcher(const QString &root, const char *format, const ConvertOptions &options)
    : root(root), format(format), options(options)
{
    QString absolute = root;
    if (!root.startsWith(QLatin1Char('/'))) {
        // Announced as a batch does, by absolute paths.
        char *const cwd = ::getcwd(nullptr, 0);
        if (cwd)
            absolute = decodePath(QByteArray(cwd)) + QLatin1Char('/') + root;
        std::free(cwd);
    }
    base = QDir::cleanPath(absolute);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // Outputs written into a directory inside the tree are no inputs.
    skipping = !options.outputDir.isEmpty() && statPath(options.outputDir, &skipped);
}

void Watcher::addDirectory(const QByteArray &relative)
{
    if (polling)
        return;
    const int id = watch.add(base + decodePath(relative), kDirectoryEvents);
    if (id < 0) {
        // No inotify here, or no more watches: the whole tree is looked
        // over at every beat instead.
        polling = true;
        return;
    }
    directories[id] = relative;
}

// Lists the directory below the root, watches it and every directory in
// it, and notes its SPE files: those that landed before the watch began.
void Watcher::scan(const QByteArray &relative)
{
    addDirectory(relative);
    const int fd = ::open(encodePath(base + decodePath(relative)).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.isEmpty() ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return;
    DIR *const dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<QByteArray> below;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QByteArray name = relative + e->d_name;
        if (S_ISDIR(st.st_mode)) {
            if (!(skipping && st.st_dev == skipped.st_dev && st.st_ino == skipped.st_ino))
                below.push_back(name + '/');
        } else if (hasSpeSuffix(name)) {
            // Found anew: what changes come later, the watch tells, or,
            // when polling, each look.
            if (files.find(name) == files.end())
                note(name, false);
        }
    }
    ::closedir(dir);
    for (const QByteArray &directory : below)
        scan(directory);
}

void Watcher::note(const QByteArray &relative, bool closed)
{
    Tracked &file = files[relative];
    file.pending = true;
    file.closed = closed;
    file.changed = Clock::now();
}

void Watcher::handle(const FileWatch::Event &event)
{
    if (event.mask & IN_Q_OVERFLOW) {
        // Changes were lost: what the tree holds now is looked at again.
        scan(QByteArray());
        for (auto &[name, file] : files)
            file.pending = true;
        return;
    }
    const auto found = directories.find(event.watch);
    if (found == directories.end())
        return;
    const QByteArray directory = found->second;
    if (event.mask & IN_IGNORED) {
        directories.erase(found);
        return;
    }
    if (event.mask & IN_DELETE_SELF) {
        QString gone = base + decodePath(directory);
        if (gone.size() > 1 && gone.endsWith(QLatin1Char('/')))
            gone.chop(1);
        Console::standard().printLine(Console::Err,
                                      "Warning: the directory " + printable(gone) + " was removed; it is no longer watched");
        return;
    }
    if (event.name.isEmpty() || event.name.startsWith('.'))
        return;
    const QByteArray relative = directory + event.name;
    if (event.mask & IN_ISDIR) {
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            struct stat st;
            if (!(skipping && statPath(base + decodePath(relative), &st) && st.st_dev == skipped.st_dev
                  && st.st_ino == skipped.st_ino))
                scan(relative + '/');
        }
        return;
    }
    if (!hasSpeSuffix(relative))
        return;
    if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        // A file moved in whole, as rsync and many copiers finish one, was
        // closed by its writer first.
        Tracked &file = files[relative];
        file.pending = true;
        file.closed = true;
    } else if (event.mask & (IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM)) {
        note(relative, false);
    }
}

void Watcher::convertReady(bool lookOver)
{
    std::vector<std::pair<QByteArray, LiveLook>> ready;
    const Clock::time_point now = Clock::now();
    const auto idle = std::chrono::seconds(options.idleSeconds);
    for (auto it = files.begin(); it != files.end();) {
        Tracked &file = it->second;
        const QString absolute = base + decodePath(it->first);
        if (lookOver) {
            // A file converted and unchanged since needs no opening.
            struct stat st;
            if (file.converted && statPath(absolute, &st) && quint64(st.st_size) == file.converted->size
                && qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == file.converted->modified
                && st.st_ino == file.converted->id.inode) {
                ++it;
                continue;
            }
            file.pending = true;
        }
        if (!file.pending) {
            ++it;
            continue;
        }
        const LiveLook look = lookAt(absolute);
        if (!look.id.valid) {
            // One that goes before it was converted is told of; one that
            // was converted went as whoever removed it meant.
            if (!file.converted)
                Console::standard().printLine(Console::Err,
                                              "Warning: " + printable(absolute) + " vanished before it was converted");
            it = files.erase(it);
            continue;
        }
        if (!look.sameFile(file.seen)) {
            if (file.seen.id.valid)
                file.changed = now;
            file.seen = look;
        }
        if (file.converted && look.sameFile(*file.converted)) {
            file.pending = false;
        } else if (isComplete(look, file.closed, now - file.changed) || now - file.changed >= idle) {
            ready.emplace_back(it->first, look);
        }
        ++it;
    }
    if (ready.empty())
        return;
    ConversionPool pool(options.jobs ? options.jobs : defaultJobs());
    for (const auto &[relative, look] : ready) {
        const QString absolute = base + decodePath(relative);
        // As a batch announces and converts each file.
        submitBatchFile(pool, absolute, decodePath(relative), format, options);
    }
    pool.finish();
    for (const auto &[relative, look] : ready) {
        Tracked &file = files[relative];
        file.converted = look;
        file.pending = false;
        file.closed = false;
    }
}

void Watcher::run()
{
    scan(QByteArray());
    Clock::time_point lookedOver = Clock::now();
    for (;;) {
        const bool lookOver = polling || Clock::now() - lookedOver >= kLookOver;
        if (lookOver && !polling) {
            scan(QByteArray());
            lookedOver = Clock::now();
        }
        convertReady(lookOver);
        if (polling) {
            ::poll(nullptr, 0, kPollMs);
            scan(QByteArray());
            continue;
        }
        for (const FileWatch::Event &event : watch.wait(kBeatMs))
            handle(event);
    }
}

}  // namespace

bool watchDirectory(const QString &root, const char *format, const ConvertOptions &options)
{
    Watcher watcher(root, format, options);
    watcher.run();
    return true;
}
