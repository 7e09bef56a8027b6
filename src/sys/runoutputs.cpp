#include "sys/runoutputs.h"

#include "sys/paths.h"

#include <QDir>

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <tuple>
#include <vector>

// What a path's file is, as far as it exists.
struct RunOutputs::PathState {
    bool exists = false;
    struct stat st {};
};

// The file that path names, its directories' links and ".." resolved but
// not a link at the name itself, which the output replaces; empty for a
// device and the like, which no output is written to. A batch writes
// thousands of outputs into a few directories: each directory's real path
// is found once, since
// resolving it asks the file system about each of its parts, and threads
// that do that at once queue on the same entries.
QByteArray RunOutputs::realPath(const QString &path, const PathState &state)
{
    // A regular file's real path is its directory's and its name: only
    // the directories hold links to resolve.
    if (state.exists && !S_ISREG(state.st.st_mode) && !S_ISLNK(state.st.st_mode))
        return QByteArray();
    const QString dirName = directoryOf(path);
    QString dir;
    {
        const std::lock_guard<std::mutex> lock(directoriesMutex);
        const auto known = realDirectories.find(dirName);
        if (known != realDirectories.end())
            dir = known->second;
    }
    if (dir.isNull()) {
        dir = canonicalPath(dirName);
        // A directory that is not there yet is not kept: it may be made.
        if (!dir.isEmpty()) {
            const std::lock_guard<std::mutex> lock(directoriesMutex);
            realDirectories.emplace(dirName, dir);
        }
    }
    if (dir.isEmpty())
        return encodePath(QDir::cleanPath(path));
    return encodePath(QDir::cleanPath(dir + QLatin1Char('/') + fileNameOf(path)));
}

namespace {

// The directory part of a real path, and its file name.
std::pair<QByteArray, QByteArray> splitKey(const QByteArray &key)
{
    const qsizetype slash = key.lastIndexOf('/');
    if (slash < 0)
        return {QByteArray(), key};
    return {key.left(slash), key.mid(slash + 1)};
}

QByteArray startKey(const QByteArray &directory, const QByteArray &start)
{
    QByteArray key = directory;
    key += '\0';
    key += start;
    return key;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

QByteArray RunOutputs::Run::fileName(quint64 number) const
{
    // As the frame files are named: at least four digits.
    QByteArray digits = QByteArray::number(number);
    if (digits.size() < 4)
        digits.prepend(QByteArray(4 - digits.size(), '0'));
    QByteArray out = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out += digits;
        out += pieces[i];
    }
    return out;
}

bool RunOutputs::shape(const RunMember &member, const QByteArray &key, Run *run)
{
    // A number of as many digits as any, which shows where the number
    // stands in every name of the run; should the name hold those digits
    // of its own, the run's names do not come out as they are, below, and
    // its files are taken one by one.
    const QByteArray digits = QByteArray::number(10000000000000000000ull);
    const QByteArray a = encodePath(fileNameOf((*member.name)(10000000000000000000ull)));
    std::vector<QByteArray> pieces;
    qsizetype from = 0;
    for (qsizetype at = a.indexOf(digits); at >= 0; at = a.indexOf(digits, from)) {
        pieces.push_back(a.mid(from, at - from));
        from = at + digits.size();
    }
    if (pieces.empty())
        return false;
    pieces.push_back(a.mid(from));
    // A name is found by where its digits start: the number cannot follow
    // other digits.
    if (!pieces.front().isEmpty() && isDigit(pieces.front().back()))
        return false;
    run->pieces = std::move(pieces);
    if (run->fileName(member.number) != splitKey(key).second)
        return false;
    run->name = member.name;
    return true;
}

const RunOutputs::Run *RunOutputs::runHolding(const QByteArray &key, quint32 owner, bool sameOwner,
                                              quint64 *number) const
{
    if (runsByStart.empty())
        return nullptr;
    const auto [directory, name] = splitKey(key);
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (!isDigit(name[i]) || (i > 0 && isDigit(name[i - 1])))
            continue;
        const auto starting = runsByStart.find(startKey(directory, name.left(i)));
        if (starting == runsByStart.end())
            continue;
        qsizetype end = i;
        while (end < name.size() && isDigit(name[end]))
            ++end;
        // What follows the number may start with digits of its own.
        for (qsizetype length = 4; length <= end - i && length <= 20; ++length) {
            bool ok = false;
            const quint64 n = name.mid(i, length).toULongLong(&ok);
            if (!ok)
                continue;
            for (const quint32 index : starting->second) {
                const Run &run = runs[index];
                if (!run.claimed || (run.owner == owner) != sameOwner || n < run.first || n > run.last)
                    continue;
                if (run.fileName(n) == name) {
                    *number = n;
                    return &run;
                }
            }
        }
    }
    return nullptr;
}

quint32 RunOutputs::ownerOf(const QString &input)
{
    // An input claims and places its outputs one after another.
    if (lastOwner < ownerNames.size() && ownerNames[lastOwner] == input)
        return quint32(lastOwner);
    const quint32 index = quint32(ownerNames.size());
    ownerNames.push_back(input);
    try {
        const auto [found, added] = owners.emplace(input, index);
        if (!added)
            ownerNames.pop_back();
        lastOwner = found->second;
    } catch (...) {
        ownerNames.pop_back();
        throw;
    }
    return quint32(lastOwner);
}

bool RunOutputs::before(const WrittenFile &a, const WrittenFile &b)
{
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
}

void RunOutputs::add(const WrittenFile &file)
{
    // Segments of sizes that halve from the oldest on, each sorted, the
    // newest merged into the one before while that one is no larger: a
    // file placed costs a few moves, a look for one a search a segment,
    // and a batch of files placed one after another is never sorted
    // whole again for each (what a single sorted vector would cost).
    segmentEnds.reserve(segmentEnds.size() + 1);
    files.push_back(file);
    segmentEnds.push_back(files.size());
    while (segmentEnds.size() >= 2) {
        const std::size_t end = segmentEnds.back();
        const std::size_t middle = segmentEnds[segmentEnds.size() - 2];
        const std::size_t begin = segmentEnds.size() >= 3 ? segmentEnds[segmentEnds.size() - 3] : 0;
        if (middle - begin > end - middle)
            break;
        // Takes no memory it cannot have: it does without. Of the same
        // file the newer, from the second half, is kept.
        const auto at = [&](std::size_t i) { return files.begin() + std::ptrdiff_t(i); };
        std::inplace_merge(at(begin), at(middle), at(end), before);
        std::size_t kept = begin;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + 1 < end && !before(files[i], files[i + 1]))
                continue;
            files[kept++] = files[i];
        }
        files.resize(kept);
        segmentEnds.pop_back();
        segmentEnds.back() = kept;
    }
}

RunOutputs::WrittenFile *RunOutputs::writtenFile(quint64 device, quint64 inode)
{
    const WrittenFile wanted{device, inode, 0, 0};
    for (std::size_t s = segmentEnds.size(); s-- > 0;) {
        const auto begin = files.begin() + std::ptrdiff_t(s > 0 ? segmentEnds[s - 1] : 0);
        const auto end = files.begin() + std::ptrdiff_t(segmentEnds[s]);
        const auto found = std::lower_bound(begin, end, wanted, before);
        if (found != end && found->device == device && found->inode == inode)
            return found->where == kGone ? nullptr : &*found;
    }
    return nullptr;
}

QString RunOutputs::pathOf(const WrittenFile &file) const
{
    if (file.where & kRunFile) {
        const Run &run = runs[file.where & ~kRunFile];
        return (*run.name)(run.first + file.offset);
    }
    return paths[file.where].path;
}

quint32 RunOutputs::ownerOf(const WrittenFile &file) const
{
    if (file.where & kRunFile)
        return runs[file.where & ~kRunFile].owner;
    return paths[file.where].owner;
}

std::optional<QString> RunOutputs::claim(const QString &path, const QString &input, const struct stat *there,
                                         const RunMember *member)
{
    PathState state;
    state.exists = there != nullptr;
    if (there)
        state.st = *there;
    const QByteArray key = realPath(path, state);
    if (key.isEmpty())
        return std::nullopt;
    const bool exists = state.exists && S_ISREG(state.st.st_mode);
    const struct stat &st = state.st;
    const std::lock_guard<std::mutex> lock(mutex);
    const quint32 owner = ownerOf(input);
    const auto found = claims.find(key);
    if (found != claims.end() && found->second.owner != owner)
        return ownerNames[found->second.owner];
    quint64 number = 0;
    if (const Run *run = runHolding(key, owner, false, &number))
        return ownerNames[run->owner];
    if (exists) {
        if (WrittenFile *file = writtenFile(quint64(st.st_dev), quint64(st.st_ino))) {
            struct stat now;
            if (!lstatPath(pathOf(*file), &now) || quint64(now.st_dev) != file->device
                || quint64(now.st_ino) != file->inode) {
                // It may hide an older record of the number, which is as gone.
                file->where = kGone;
            } else if (ownerOf(*file) != owner) {
                return ownerNames[ownerOf(*file)];
            }
        }
    }
    if (member) {
        const QByteArray directory = splitKey(key).first;
        const auto latest = latestRun.find(member->name.get());
        if (latest != latestRun.end()) {
            Run &run = runs[latest->second];
            if (run.claimed && run.owner == owner && run.directory == directory) {
                if (member->number >= run.first && member->number <= run.last)
                    return std::nullopt;
                if (member->number == run.last + 1) {
                    ++run.last;
                    return std::nullopt;
                }
            }
        }
        Run run;
        if (runs.size() < kRunFile - 1 && shape(*member, key, &run)) {
            run.directory = directory;
            run.first = run.last = member->number;
            run.owner = owner;
            const quint32 index = quint32(runs.size());
            std::vector<quint32> &starting = runsByStart[startKey(directory, run.pieces.front())];
            starting.reserve(starting.size() + 1);
            latestRun[member->name.get()] = index;
            runs.push_back(std::move(run));
            starting.push_back(index);
            return std::nullopt;
        }
    }
    if (found == claims.end())
        claims.emplace(key, Claim{owner, path});
    return std::nullopt;
}

std::optional<QString> RunOutputs::claim(const QString &path, const QString &input)
{
    struct stat st;
    const bool exists = lstatPath(path, &st);
    return claim(path, input, exists ? &st : nullptr);
}

void RunOutputs::record(const QString &input, const QString &path, quint64 device, quint64 inode)
{
    const quint32 owner = ownerOf(input);
    quint64 number = 0;
    WrittenFile file{device, inode, 0, 0};
    const Run *run = nullptr;
    // Its directory is known from its claim: no look at the file system.
    if (!runs.empty())
        run = runHolding(realPath(path, PathState()), owner, true, &number);
    if (run && number - run->first <= 0xffffffffu) {
        file.where = quint32(run - runs.data()) | kRunFile;
        file.offset = quint32(number - run->first);
    } else {
        if (paths.size() >= kRunFile)
            return;
        file.where = quint32(paths.size());
        paths.push_back(WrittenPath{path, owner});
    }
    add(file);
}

void RunOutputs::written(const QString &input) noexcept
{
    // The outputs are in place by now: short of memory, they are still
    // known by their paths, only not by their files.
    try {
        QStringList mine;
        std::vector<std::pair<quint32, quint64>> runFiles;  // run, number
        std::vector<std::shared_ptr<const NumberedName>> names;  // of each run
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto owner = owners.find(input);
            if (owner == owners.end())
                return;
            for (const auto &[key, claim] : claims) {
                if (claim.owner == owner->second)
                    mine << claim.path;
            }
            for (std::size_t r = 0; r < runs.size(); ++r) {
                if (runs[r].claimed && runs[r].owner == owner->second) {
                    names.resize(r + 1);
                    names[r] = runs[r].name;
                    for (quint64 n = runs[r].first; n <= runs[r].last; ++n)
                        runFiles.emplace_back(quint32(r), n);
                }
            }
        }
        // Asked outside the lock, which the other conversions of a batch
        // would otherwise wait on for as long as the file system takes.
        std::vector<std::pair<QString, struct stat>> found;
        for (const QString &path : mine) {
            struct stat st;
            if (lstatPath(path, &st))
                found.emplace_back(path, st);
        }
        std::vector<std::pair<std::size_t, struct stat>> foundInRuns;
        for (std::size_t i = 0; i < runFiles.size(); ++i) {
            struct stat st;
            if (lstatPath((*names[runFiles[i].first])(runFiles[i].second), &st))
                foundInRuns.emplace_back(i, st);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[path, st] : found)
            record(input, path, quint64(st.st_dev), quint64(st.st_ino));
        for (const auto &[i, st] : foundInRuns) {
            const Run &run = runs[runFiles[i].first];
            if (runFiles[i].second - run.first <= 0xffffffffu) {
                add(WrittenFile{quint64(st.st_dev), quint64(st.st_ino), runFiles[i].first | kRunFile,
                                            quint32(runFiles[i].second - run.first)});
            }
        }
    } catch (const std::bad_alloc &) {
    }
}

void RunOutputs::placed(const QString &input, const QString &path, const FileId &id) noexcept
{
    // In place already: short of memory, it is still known by its path,
    // only not by its file.
    if (!id.valid)
        return;
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        record(input, path, quint64(id.device), quint64(id.inode));
    } catch (const std::bad_alloc &) {
    }
}

void RunOutputs::release(const QString &input)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto owner = owners.find(input);
    if (owner == owners.end())
        return;
    std::erase_if(claims, [&](const auto &entry) { return entry.second.owner == owner->second; });
    // Kept for the files they wrote before, which still count.
    for (Run &run : runs) {
        if (run.owner == owner->second)
            run.claimed = false;
    }
}
