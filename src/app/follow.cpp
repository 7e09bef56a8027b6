#include "app/follow.h"

#include "app/cli.h"
#include "app/live.h"
#include "spe/format.h"
#include "spe/spefile.h"
#include "sys/console.h"
#include "sys/filewatch.h"
#include "sys/outputsession.h"
#include "writers/writers.h"

#include <QDir>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for the next change lasts at most: with inotify a
// change ends it at once, and this is only the beat of the idle and
// settle clocks; without, it is how often the file is looked at.
constexpr int kBeatMs = 500;
constexpr int kPollMs = 200;

bool sameLayout(const Layout &a, const Layout &b)
{
    if (a.frames != b.frames || a.dataType != b.dataType || a.frameStride != b.frameStride
        || a.regions.size() != b.regions.size())
        return false;
    for (std::size_t r = 0; r < a.regions.size(); ++r) {
        if (a.regions[r].width != b.regions[r].width || a.regions[r].height != b.regions[r].height
            || a.regions[r].offset != b.regions[r].offset)
            return false;
    }
    return true;
}

// The path whose name the outputs take.
QString outputBase(const ConvertOptions &options, const QString &path)
{
    if (options.outputDir.isEmpty())
        return path;
    return QDir::cleanPath(options.outputDir + QLatin1Char('/') + fileNameOf(path));
}

class Follower {
public:
    Follower(const QString &path, const ConvertOptions &options) : path(path), options(options) {}

    // Puts the frame files of [from, to) in place, as the header's layout
    // reads them; false when one could not be written.
    bool show(const LiveLook &look, quint32 from, quint32 to);
    bool finish(const char *format, bool asc, const LiveLook &look, bool complete);

    quint32 shown = 0;  // the frames before this one are out

private:
    void printNotices(const SpeFile &spe);
    void removeStale();

    const QString path;
    const ConvertOptions &options;
    Layout shownLayout;
    // The frame files put in place live, and the file each was then.
    std::vector<std::pair<QString, FileId>> provisional;
};

bool Follower::show(const LiveLook &look, quint32 from, quint32 to)
{
    // Which of several regions is asked for only the footer can tell.
    if (options.regions)
        return true;
    const QByteArray list = framesWithin(options.frames, look.frames, from, to);
    if (list.isEmpty())
        return true;
    SpeFile spe(path);
    if (!spe.isOpen())
        return true;
    std::vector<FrameRun> runs;
    quint64 past = 0;
    if (!IndexList::parse(list)->resolve(spe.dataLayout().frames, &runs, &past))
        return true;
    spe.setNewline(options.newline);
    spe.setRunOutputs(options.written);
    spe.setOutputBase(outputBase(options, path));
    Choice choice;
    choice.frames = runs;
    spe.choose(choice);
    // A file without the calibration fails at the end, as a conversion.
    if (!spe.setLaserLine(options.laser).ok() || !spe.setAxis(options.axis).ok())
        return true;
    const Status status = spe.convert(Writer{&writeAsc});
    if (!status.ok()) {
        Console::standard().printLine(Console::Err, printable(status.message()));
        return false;
    }
    shownLayout = spe.dataLayout();
    const QString base = outputBase(options, path);
    for (const FrameRun &run : runs) {
        for (quint32 f = run.first; f < run.first + run.count; ++f) {
            const QString name = outputNameFor(base, QStringLiteral("_%1.asc").arg(f + 1, 4, 10, QLatin1Char('0')));
            struct stat st;
            if (lstatPath(name, &st))
                provisional.emplace_back(name, FileId{st.st_dev, st.st_ino, true});
        }
    }
    return true;
}

void Follower::printNotices(const SpeFile &spe)
{
    for (const Notice &notice : spe.printInfo()) {
        if (notice.stream == Notice::Out && options.quiet)
            continue;
        if (notice.stream == Notice::Out) {
            QByteArray block;
            for (const QString &line : notice.text.split(QLatin1Char('\n')))
                block += printable(line) + '\n';
            block.chop(1);
            Console::standard().printLine(Console::Out, block);
        } else {
            Console::standard().printLine(Console::Err, printable(notice.text));
        }
    }
}

// The frame files shown live that the conversion of the whole file did not
// write again: their frames are not among its outputs.
void Follower::removeStale()
{
    for (const auto &[name, id] : provisional) {
        struct stat st;
        if (lstatPath(name, &st) && st.st_dev == id.device && st.st_ino == id.inode)
            ::unlink(encodePath(name).constData());
    }
    provisional.clear();
}

bool Follower::finish(const char *format, bool asc, const LiveLook &look, bool complete)
{
    ConvertOptions last = options;
    quint32 end = look.frames;
    if (!complete) {
        // What was whole is converted; the conversion warns of the rest.
        end = look.whole;
        const QByteArray list = framesWithin(options.frames, look.frames, 0, end);
        if (list.isEmpty()) {
            Console::standard().printLine(Console::Err, "Warning: " + printable(path) + " holds no whole frame after "
                                                            + QByteArray::number(options.idleSeconds)
                                                            + " s without growth; nothing is written");
            return true;
        }
        last.frames = IndexList::parse(list);
    }
    if (!asc || shown == 0)
        return convertFile(path, format, last);
    // Frames that the footer lays out as the header did are final as they
    // were shown. The sidecar names every frame file and the axis may come
    // from the footer's calibration, so those write the whole set again.
    const bool matches = look.footerIn ? sameLayout(look.layout, shownLayout) : true;
    if (!matches) {
        Console::standard().printLine(Console::Err,
                                      "Warning: " + printable(path)
                                          + ": its footer lays the frames out otherwise than its header; "
                                            "the frames shown while it was written were provisional, "
                                            "and are written again");
    }
    if (matches && !options.metadata && options.axis == Axis::None) {
        const QByteArray rest = framesWithin(last.frames, look.frames, shown, end);
        if (rest.isEmpty()) {
            SpeFile spe(path);
            if (!spe.isOpen()) {
                Console::standard().printLine(Console::Err, printable(spe.status().message()));
                return false;
            }
            printNotices(spe);
            return true;
        }
        last.frames = IndexList::parse(rest);
        return convertFile(path, format, last);
    }
    const bool ok = convertFile(path, format, last);
    if (ok)
        removeStale();
    return ok;
}

}  // namespace

bool followFile(const QString &path, const char *format, const ConvertOptions &options)
{
    const bool asc = QByteArray(format).toLower() == "asc";
    Follower follower(path, options);
    FileWatch watch;
    constexpr std::uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    int watched = watch.add(path, kEvents);
    const auto idle = std::chrono::seconds(options.idleSeconds);
    LiveLook last;
    Clock::time_point changed = Clock::now();
    bool closed = false;
    bool progress = false;
    QByteArray shownLine;
    for (bool first = true;; first = false) {
        const LiveLook look = lookAt(path);
        // A file put in place of the followed one under its name (as a
        // copier that renames its work does) is followed from then on.
        if (look.id.valid && last.id.valid && (look.id.device != last.id.device || look.id.inode != last.id.inode)) {
            watch.remove(watched);
            watched = watch.add(path, kEvents);
        }
        if (!look.sameFile(last)) {
            // The first look finds the file as it was left: whether its
            // writer has closed it, only the settle time tells.
            if (!first)
                changed = Clock::now();
            last = look;
        }
        if (!look.id.valid) {
            Console::setStatusLine(QByteArray());
            Console::standard().printLine(Console::Err, printable(look.failure.message()));
            return false;
        }
        // Frames are shown by the header's layout once the header is all
        // in; once the footer is, only the conversion of the whole file
        // puts frames out.
        const bool headed = look.opened && look.size >= quint64(kHeaderSize);
        if (asc && headed && !look.footerIn && look.whole > follower.shown) {
            if (!follower.show(look, follower.shown, look.whole))
                return false;
            follower.shown = look.whole;
        } else if (!asc && options.progressLine && headed) {
            const QByteArray line = "Following " + printable(path) + ": " + QByteArray::number(look.whole) + " of "
                                    + QByteArray::number(look.frames) + " frames in";
            if (line != shownLine)
                Console::setStatusLine(line);
            shownLine = line;
            progress = true;
        }
        const Clock::duration quiet = Clock::now() - changed;
        const bool complete = isComplete(look, closed, quiet);
        if (complete || quiet >= idle) {
            if (progress)
                Console::setStatusLine(QByteArray());
            // A file of the 2.x kind that stopped short, and a 3.0 one
            // whose footer never came, are read by the header alone.
            return follower.finish(format, asc, look, complete);
        }
        for (const FileWatch::Event &event : watch.wait(watched >= 0 ? kBeatMs : kPollMs)) {
            if (event.mask & IN_CLOSE_WRITE)
                closed = true;
            else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF))
                closed = false;
        }
    }
}
