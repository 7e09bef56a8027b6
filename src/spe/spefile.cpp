#include "spe/spefile.h"
#include "spe/metadata.h"

#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "sys/paths.h"
#include "sys/threadbudget.h"
#include "sys/workers.h"

namespace {

// Reads until n bytes are in or the file ends; -1 on a read error.
qint64 readFully(QFile &file, unsigned char *out, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        const qint64 r = file.read(reinterpret_cast<char *>(out) + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

}  // namespace

QByteArray printablePath(const QString &path)
{
    return encodePath(path);
}

SpeFile::SpeFile(const QString &path, Console &console)
    : console(console), inName(path), newline("\n")
{
    // Opened by its bytes: QFile would open the name decoded as UTF-8.
    const int fd = ::open(encodePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !inFile.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                               QFileDevice::AutoCloseHandle)) {
        fail(QStringLiteral("Cannot open %1: %2")
                 .arg(inName, QString::fromLocal8Bit(std::strerror(errno))));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    inId = OutputFile::idOf(inFile.handle());
    readHeader();
}

SpeFile::~SpeFile() = default;

ValueKind SpeFile::valueKind() const
{
    switch (dataType) {
    case kTypeFloat32:
        return ValueKind::Float;
    case kTypeUInt32:
    case kTypeUInt8:
        return ValueKind::Unsigned;
    default:
        return ValueKind::Signed;
    }
}

namespace {

// Footers of real files take kilobytes to a few megabytes; past this the
// "footer" is surely the data of a file that only claims to be 3.0.
constexpr quint64 kMaxFooterBytes = 64u << 20;

}  // namespace

void SpeFile::readHeader()
{
    unsigned char bytes[kHeaderSize] = {};
    const qint64 got = readFully(inFile, bytes, kHeaderSize);
    if (got < 0) {
        fail(QStringLiteral("Cannot read %1: %2").arg(inName, inFile.errorString()));
        inFile.close();
        return;
    }
    const SpeHeader header = parseHeader(bytes, got);
    acquisition = header.acquisition;
    headerBytes = QByteArray(reinterpret_cast<const char *>(bytes), kHeaderSize);
    fileVersion = header.version;
    const quint64 fileSize = quint64(std::max<qint64>(inFile.size(), 0));

    QByteArray footerXml;
    bool footerRead = false;
    if (header.announcesFooter() && header.footerOffset < fileSize
        && fileSize - header.footerOffset <= kMaxFooterBytes) {
        footerXml.resize(qsizetype(fileSize - header.footerOffset));
        std::size_t got = 0;
        if (const int error = readAt(inFile.handle(), header.footerOffset, std::size_t(footerXml.size()),
                                     reinterpret_cast<unsigned char *>(footerXml.data()), &got)) {
            failRead(error);
            inFile.close();
            return;
        }
        footerXml.truncate(qsizetype(got));
        footerRead = true;
    }
    QString fallback;
    layout = chooseLayout(header, fileSize, footerRead ? &footerXml : nullptr, &fallback, &footer);
    if (!fallback.isEmpty()) {
        console.printLine(Console::Err,
                          encodePath(QStringLiteral("Warning: %1: %2; it is read by its 2.x header instead")
                                         .arg(inName, fallback)));
    }
    if (!isKnownDataType(layout.dataType) || !header.typeHeld)
        console.printLine(Console::Err, "Warning: input file seems to be in unsupported format!");
    if (footerRead && fallback.isEmpty())
        readSensorFacts(footerXml);

    for (std::size_t r = 0; r < layout.regions.size(); ++r) {
        selectRegion(r);
        printInfo();
        // A usable footer's frames always lie before it, so only a file
        // read by its header can be short.
        const quint64 held = layout.heldValues(r);
        if (held < valueCount()) {
            console.printLine(Console::Err,
                              encodePath(QStringLiteral("Warning: %1 holds %2 values, but its header "
                                                        "announces %3; the missing values are written as 0")
                                             .arg(regionName())
                                             .arg(held)
                                             .arg(valueCount())));
        }
    }
    selectRegion(0);
}

void SpeFile::readSensorFacts(const QByteArray &footerXml)
{
    Footer footer;
    QString error;
    if (!parseFooter(footerXml, &footer, &error))
        return;
    for (const auto &[name, text] : footer.acquisition.camera) {
        if (name == QLatin1String("model"))
            cameraModel = text;
    }
    for (const MetadataRegion &r : footerRegions(footer))
        sensorPlaces.push_back({r.x, r.y, r.xBinning, r.yBinning});
}

QString SpeFile::regionName() const
{
    if (layout.regions.size() < 2)
        return inName;
    return QStringLiteral("%1 (region %2 of %3)").arg(inName).arg(region + 1).arg(layout.regions.size());
}

void SpeFile::selectRegion(std::size_t r)
{
    region = r;
    const RegionLayout &shape = layout.regions[r];
    xdim = shape.width;
    ydim = shape.height;
    size = quint32(shape.values());
    frames = layout.frames;
    dataType = layout.dataType;
    reader = RegionReader(inFile.handle(), &layout, r);
}

void SpeFile::printInfo() const
{
    // One write: a batch of small files prints little else.
    const QByteArray rule(23, '-');
    QByteArray block;
    block.reserve(256);
    block += rule + '\n';
    block += "Input: " + printablePath(regionName()) + '\n';
    block += "x: " + QByteArray::number(xdim) + '\n';
    block += "y: " + QByteArray::number(ydim) + '\n';
    block += "Size: " + QByteArray::number(size) + " \n";
    block += "Number of frames: " + QByteArray::number(frames) + '\n';
    block += "Data format: " + QByteArray::number(dataType) + '\n';
    block += rule + '\n';
    console.print(Console::Out, block);
}

void SpeFile::setNewline(int style)
{
    switch (style) {
    case Dos:
        newline = "\r\n";
        break;
    case Mac:
        newline = "\r";
        break;
    default:
        newline = "\n";
        break;
    }
}

namespace {

// Where the file name begins: the directories before it are never renamed.
qsizetype fileNameStart(const QString &path)
{
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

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

void SpeFile::setOutputName(const QString &suffix)
{
    const QString &base = outBase.isEmpty() ? inName : outBase;
    if (layout.regions.size() < 2)
        outName = outputNameFor(base, suffix);
    else
        outName = outputNameFor(base, QStringLiteral("_roi%1").arg(region + 1) + suffix);
}

void FrameTable::transpose(quint32 from, quint32 count, quint64 *out) const
{
    const std::size_t width = std::size_t(bytesPerValueOf(dataType));
    if (frames > 0)
        decodeAcross(dataType, frame(0) + from * width, std::size_t(stride), frames, count, out);
}

bool SpeFile::failRead(int error)
{
    return fail(QStringLiteral("Cannot read %1: %2").arg(inName, readErrorText(error)));
}

namespace {

constexpr quint64 kPage = 4096;
constexpr quint64 kCacheLine = 64;

// Bytes from one frame's slice to the next for slices of this many bytes.
quint64 sliceStride(quint64 bytes)
{
    if (bytes >= kPage)
        return (bytes + kPage - 1) / kPage * kPage + kCacheLine;
    // Shorter slices an even number of cache lines apart would still share
    // a few cache sets between them all.
    const quint64 lines = (bytes + kCacheLine - 1) / kCacheLine;
    return bytes <= kCacheLine ? bytes : (lines | 1) * kCacheLine;
}

}  // namespace

bool SpeFile::allocFrames(FrameTable &table)
{
    return allocFrames(table, tableBudget);
}

bool SpeFile::allocFrames(FrameTable &table, quint64 budget)
{
    const quint64 width = quint64(bytesPerValue());
    const quint64 perPosition = quint64(frames) * width;
    if (perPosition > budget || frames > kMaxFramesPerLine) {
        return fail(QStringLiteral("Cannot convert %1: its %2 frames are too many to hold in memory")
                        .arg(inName)
                        .arg(frames));
    }
    quint64 positions = size;
    if (frames > 0 && sliceStride(quint64(size) * width) * frames > budget) {
        const quint64 perFrame = budget / frames;
        positions = perFrame / width;
        // Leave room for the padding of the stride.
        if (positions * width >= 2 * kPage)
            positions = (perFrame - kPage - kCacheLine) / width;
    }
    return allocBand(table, quint32(std::min<quint64>(positions, size)));
}

bool SpeFile::allocBand(FrameTable &table, quint32 positions)
{
    table.frames = frames;
    table.dataType = dataType;
    table.capacity = positions;
    table.stride = sliceStride(quint64(positions) * quint64(bytesPerValue()));
    table.first = 0;
    table.width = 0;
    if (!table.memory.allocate(std::size_t(table.stride * frames)))
        return fail(QStringLiteral("Cannot convert %1: %2").arg(inName, QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

int SpeFile::fillBand(FrameTable &table, quint64 first, unsigned share, unsigned shares) const
{
    for (quint32 f = share; f < table.frames; f += shares) {
        unsigned char *slice = table.memory.data() + f * table.stride;
        if (const int errnum = readRaw(quint64(f) * size + first, table.width, slice))
            return errnum;
    }
    return 0;
}

bool SpeFile::readFrames(FrameTable &table, quint64 first)
{
    table.first = first;
    table.width = quint32(std::min<quint64>(table.capacity, size - first));
    // Copying the slices out of the page cache is a good part of the work,
    // so the frames are shared out among threads, as long as each has
    // enough to copy to pay for its start, and beside other conversions
    // only as many as they leave of the cores.
    constexpr quint64 kShareBytes = 1u << 20;
    const quint64 bandBytes = quint64(table.width) * quint64(bytesPerValue()) * table.frames;
    const unsigned wanted = unsigned(std::min<quint64>(
        {usableCores(), 8u, std::max<quint32>(table.frames, 1), 1 + bandBytes / kShareBytes}));
    ThreadGrant grant(ThreadBudget::process(), wanted - 1);
    const unsigned shares = 1 + grant.count();
    std::vector<int> errors(shares, 0);
    {
        // Share 0 is read here; when fewer helpers run than were granted,
        // the shares left are read here too.
        WorkerThreads::Crew helpers = WorkerThreads::process().start(
            shares - 1, [&](unsigned helper) { errors[helper + 1] = fillBand(table, first, helper + 1, shares); });
        grant.keep(helpers.size());
        for (unsigned share = helpers.size() + 1; share < shares; ++share)
            errors[share] = fillBand(table, first, share, shares);
        errors[0] = fillBand(table, first, 0, shares);
    }
    for (const int errnum : errors) {
        if (errnum)
            return failRead(errnum);
    }
    return true;
}

void SpeFile::freeFrames(FrameTable &table)
{
    table.memory = TableMemory();
    table.capacity = 0;
    table.width = 0;
}

namespace {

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

bool SpeFile::checkRoom(quint64 leastBytes, quint64 files)
{
    quint64 freeBytes = 0;
    quint64 freeInodes = 0;
    // Devices take what they take, and a missing directory is reported
    // when the output is created.
    if (!OutputFile::isFileTarget(outName)
        || !RoomCache::process().check(outName, leastBytes, files, &freeBytes, &freeInodes))
        return true;
    if (leastBytes > freeBytes) {
        return fail(QStringLiteral("Cannot write %1: it needs at least %2 bytes, but only %3 are free")
                        .arg(outName)
                        .arg(leastBytes)
                        .arg(freeBytes));
    }
    if (files > freeInodes) {
        return fail(QStringLiteral("Cannot write %1: it needs %2 files, but only %3 inodes are free")
                        .arg(outName)
                        .arg(files)
                        .arg(freeInodes));
    }
    return true;
}

bool SpeFile::startOutput()
{
    QString owner;
    if (runOutputs && !runOutputs->claim(outName, inName, &owner)) {
        return fail(QStringLiteral("Cannot convert %1: its output %2 was already written from %3 "
                                   "in this run")
                        .arg(inName, outName, owner));
    }
    if (region < written.size())
        written[region] << fileNameOf(outName);
    outFile = outputs.open(outName, inId, inName);
    return outFile || fail(outputs.error());
}

bool SpeFile::finishOutput()
{
    return !outFile || outFile->finish() || fail(outFile->error());
}

bool SpeFile::commitOutput()
{
    outFile = nullptr;
    return outputs.commit() || fail(outputs.error());
}

void SpeFile::discardOutput()
{
    outFile = nullptr;
    outputs.discard();
}

bool SpeFile::write(const char *text, std::size_t size)
{
    return outFile->write(text, size) || fail(outFile->error());
}

bool SpeFile::write(const iovec *pieces, std::size_t count)
{
    return outFile->write(pieces, count) || fail(outFile->error());
}

bool SpeFile::forEachRegion(const std::function<bool()> &convertRegion)
{
    bool ok = true;
    written.assign(layout.regions.size(), QStringList());
    for (std::size_t r = 0; ok && r < layout.regions.size(); ++r) {
        selectRegion(r);
        ok = convertRegion();
    }
    // The sidecar is no region's output.
    const std::vector<QStringList> names = std::exchange(written, {});
    if (ok && sidecar)
        ok = writeSidecar(names);
    return closeFiles(ok);
}

bool SpeFile::closeFiles(bool ok)
{
    inFile.close();
    if (!ok) {
        discardOutput();
        if (runOutputs)
            runOutputs->release(inName);
        return false;
    }
    if (!commitOutput())
        return false;
    if (runOutputs)
        runOutputs->written(inName);
    return true;
}

bool SpeFile::fail(const QString &message)
{
    console.printLine(Console::Err, encodePath(message));
    return false;
}
