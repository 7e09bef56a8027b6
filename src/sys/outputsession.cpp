#include "sys/outputsession.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>

#include <linux/magic.h>
#include <sys/statfs.h>

#include <mutex>

#include "sys/paths.h"

namespace {

// What an output of one region of a file of several adds to its name.
const char kRegionEnding[] = "_roi";

// Where the file name begins: the directories before it are never renamed.
qsizetype fileNameStart(const QString &path)
{
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

// The free space of each output directory, asked once a run, since a batch
// writes many outputs into one directory. What an output that was let
// through needs at the least is taken off the figure, and a check that
// would refuse asks again first, so that no refusal rests on an old figure.
class RoomCache {
public:
    // False when the room cannot be told; else whether the output fits is
    // for the caller to tell from the figures.
    bool check(const QString &target, quint64 bytes, quint64 files, quint64 *freeBytes,
               quint64 *freeInodes)
    {
        const QString dir = directoryOf(target);
        const std::lock_guard<std::mutex> guard(lock);
        auto it = rooms.find(dir);
        if (it == rooms.end() || bytes > it->bytes || files > it->inodes) {
            Room fresh;
            if (!OutputFile::freeSpace(target, &fresh.bytes, &fresh.inodes))
                return false;
            it = rooms.insert(dir, fresh);
        }
        *freeBytes = it->bytes;
        *freeInodes = it->inodes;
        if (bytes <= it->bytes && files <= it->inodes) {
            it->bytes -= bytes;
            it->inodes -= files;
        }
        return true;
    }

    static RoomCache &process()
    {
        static RoomCache cache;
        return cache;
    }

private:
    struct Room {
        quint64 bytes = 0;
        quint64 inodes = 0;
    };
    std::mutex lock;
    QHash<QString, Room> rooms;
};

}  // namespace

QString outputNameFor(const QString &input, const QString &suffix)
{
    const qsizetype start = fileNameStart(input);
    QString name = input.mid(start);
    return input.left(start) + name.replace(QLatin1String(".spe"), suffix, Qt::CaseInsensitive);
}

bool nameHoldsSpe(const QString &path)
{
    return path.indexOf(QLatin1String(".spe"), fileNameStart(path), Qt::CaseInsensitive) >= 0;
}

QString outputBaseIn(const QString &outputDir, const QString &path, const QString &relative)
{
    return QDir::cleanPath(outputDir + QLatin1Char('/') + (relative.isEmpty() ? fileNameOf(path) : relative));
}

QString outputCollisionKey(const QString &base)
{
    static const QRegularExpression kEndings(QStringLiteral("(%1[0-9]+|_[0-9]+)+$").arg(QLatin1String(kRegionEnding)));
    return outputNameFor(base, QString()).toLower().remove(kEndings);
}

OutputSession::OutputSession(const QString &inputPath, const FileId &input) : inName(inputPath), inId(input)
{
}

OutputSession::~OutputSession() = default;

QString OutputSession::nameFor(const QString &suffix, std::size_t region, std::size_t regions) const
{
    const QString &from = base.isEmpty() ? inName : base;
    if (regions < 2)
        return outputNameFor(from, suffix);
    return outputNameFor(from, QLatin1String(kRegionEnding) + QString::number(region + 1) + suffix);
}

QString OutputSession::frameNameFor(const QString &suffix, quint64 frame, std::size_t region,
                                    std::size_t regions) const
{
    // At least four digits, so that the names sort.
    return nameFor(QStringLiteral("_%1").arg(frame, 4, 10, QLatin1Char('0')) + suffix, region, regions);
}

Status OutputSession::checkRoom(const QString &name, quint64 leastBytes, quint64 files)
{
    quint64 freeBytes = 0;
    quint64 freeInodes = 0;
    // Devices take what they take, and a missing directory is reported
    // when the output is created. What is at the name is looked at once,
    // here, for the open that follows as well.
    lookUp(name);
    const bool fileTarget = !looked.exists || S_ISREG(looked.st.st_mode) || S_ISLNK(looked.st.st_mode);
    if (!fileTarget || !RoomCache::process().check(name, leastBytes, files, &freeBytes, &freeInodes))
        return {};
    if (leastBytes > freeBytes) {
        return Status::cannot("write", name, QStringLiteral("it needs at least %1 bytes, but only %2 are free")
                                                 .arg(leastBytes)
                                                 .arg(freeBytes));
    }
    if (files > freeInodes) {
        return Status::cannot("write", name, QStringLiteral("it needs %1 files, but only %2 inodes are free")
                                                 .arg(files)
                                                 .arg(freeInodes));
    }
    return {};
}

Status OutputSession::checkRoomForFiles(const QString &name, quint64 fileBytes, quint64 files)
{
    // A file's last block is taken whole, but where the file system keeps
    // small files among its own structure (btrfs), or cannot be asked.
    quint64 block = 1;
    struct statfs fs;
    if (::statfs(encodePath(directoryOf(name)).constData(), &fs) == 0 && fs.f_type != BTRFS_SUPER_MAGIC
        && fs.f_frsize > 0)
        block = quint64(fs.f_frsize);
    quint64 least = 0;
    const quint64 blocks = fileBytes / block + (fileBytes % block != 0);
    if (__builtin_mul_overflow(blocks * block, files, &least) || blocks * block < fileBytes)
        least = ~quint64(0);
    return checkRoom(name, least, files);
}

Status OutputSession::open(const QString &name, std::size_t region)
{
    // One look at the name, for the run's claim and for the output alike,
    // unless the check of its room just took it.
    if (looked.name != name)
        lookUp(name);
    const std::shared_ptr<OutputDir> dir = std::move(looked.dir);
    const struct stat st = looked.st;
    const bool exists = looked.exists;
    const Status dirFailed = std::move(looked.failed);
    looked = Looked();
    if (runOutputs) {
        if (const std::optional<QString> owner = runOutputs->claim(name, inName, exists ? &st : nullptr)) {
            return Status::cannot("convert", inName,
                                  QStringLiteral("its output %1 was already written from %2 in this run")
                                      .arg(name, *owner));
        }
    }
    if (region != kNoRegion) {
        if (names.size() <= region)
            names.resize(region + 1);
        names[region] << name;
    }
    currentName = name;
    if (!dirFailed.ok())
        return dirFailed;
    return outputs.open(dir, name, exists ? &st : nullptr, inId, inName, &file);
}

void OutputSession::lookUp(const QString &name)
{
    looked = Looked();
    looked.name = name;
    looked.failed = outputs.lookUp(name, &looked.dir, &looked.st, &looked.exists);
}

void OutputSession::countAmong(std::size_t region)
{
    if (names.size() <= region)
        names.resize(region + 1);
    names[region] << currentName;
}

std::vector<QStringList> OutputSession::written() const
{
    // Cut only when asked: a file of many frames names thousands.
    std::vector<QStringList> files(names.size());
    for (std::size_t r = 0; r < names.size(); ++r) {
        files[r].reserve(names[r].size());
        for (const QString &path : names[r])
            files[r] << fileNameOf(path);
    }
    return files;
}

Status OutputSession::writeFailure() const
{
    // A failure even where a library's callback gave up on its own,
    // without a write of the file failing.
    const Status &failed = file->failure();
    return Status::failure(currentName, failed.message(), failed.errnum());
}

Status OutputSession::write(const char *text, std::size_t size)
{
    return file->write(text, size);
}

Status OutputSession::write(const iovec *pieces, std::size_t count)
{
    return file->write(pieces, count);
}

Status OutputSession::finish()
{
    if (file)
        return file->finish();
    return {};
}

Status OutputSession::commit()
{
    file = nullptr;
    std::function<void(const QString &, const FileId &)> placed;
    if (runOutputs)
        placed = [this](const QString &path, const FileId &id) { runOutputs->placed(inName, path, id); };
    if (Status committed = outputs.commit(placed); !committed.ok())
        return committed;
    given += held;
    held.clear();
    return {};
}

void OutputSession::discard()
{
    file = nullptr;
    outputs.discard();
    if (runOutputs)
        runOutputs->release(inName);
    held.clear();
}
