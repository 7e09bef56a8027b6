#include "spe/spefile.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

quint16 word16(const unsigned char *p)
{
    return quint16(p[0] | p[1] << 8);
}

quint32 word32(const unsigned char *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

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

void printLine(FILE *stream, const QByteArray &line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

QByteArray printablePath(const QString &path)
{
    return path.toLocal8Bit();
}

void printError(const QByteArray &line)
{
    printLine(stderr, line);
}

SpeFile::SpeFile(const QString &path)
    : inName(path), newline("\n")
{
    inFile.setFileName(path);
    if (!inFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        fail(QStringLiteral("Cannot open %1: %2").arg(inName, inFile.errorString()));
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
        return ValueKind::Unsigned;
    default:
        return ValueKind::Signed;
    }
}

int SpeFile::bytesPerValue() const
{
    return dataType == kTypeUInt16 || dataType == kTypeInt16 ? 2 : 4;
}

void SpeFile::readHeader()
{
    unsigned char header[kHeaderSize] = {};
    const qint64 got = readFully(inFile, header, kHeaderSize);
    if (got < 0) {
        fail(QStringLiteral("Cannot read %1: %2").arg(inName, inFile.errorString()));
        inFile.close();
        return;
    }
    inSize = inFile.size();

    const quint16 frameWord = word16(header + kFrameCountOffset);
    if (frameWord == kFrameCountInLongField) {
        // A count the file holds only in part reads as 0, as a pixel would.
        const qint32 count = got >= kFrameCount32Offset + 4
                                 ? qint32(word32(header + kFrameCount32Offset))
                                 : 0;
        frames = count >= 1 ? quint32(count) : 1;
    } else {
        frames = frameWord;
    }
    xdim = word16(header + kXdimOffset);
    dataType = word16(header + kDataTypeOffset);
    ydim = word16(header + kYdimOffset);
    size = quint32(xdim) * ydim;

    const bool known = dataType == kTypeFloat32 || dataType == kTypeInt32 || dataType == kTypeInt16
                       || dataType == kTypeUInt16 || dataType == kTypeUInt32;
    if (!known || got < kDataTypeOffset + 2)
        printError("Warning: input file seems to be in unsupported format!");
    printInfo();

    const quint64 inData = inSize > kHeaderSize ? quint64(inSize - kHeaderSize) : 0;
    held = std::min(valueCount(), inData / quint64(bytesPerValue()));
    if (held < valueCount()) {
        printError(QStringLiteral("Warning: %1 holds %2 values, but its header announces %3; "
                                  "the missing values are written as 0")
                       .arg(inName)
                       .arg(held)
                       .arg(valueCount())
                       .toLocal8Bit());
    }
}

void SpeFile::printInfo() const
{
    const QByteArray rule(23, '-');
    printLine(stdout, rule);
    printLine(stdout, "Input: " + printablePath(inName));
    printLine(stdout, "x: " + QByteArray::number(xdim));
    printLine(stdout, "y: " + QByteArray::number(ydim));
    printLine(stdout, "Size: " + QByteArray::number(size) + ' ');
    printLine(stdout, "Number of frames: " + QByteArray::number(frames));
    printLine(stdout, "Data format: " + QByteArray::number(dataType));
    printLine(stdout, rule);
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

QString outputNameFor(const QString &input, const QString &suffix)
{
    QString name = input;
    return name.replace(QLatin1String(".spe"), suffix, Qt::CaseInsensitive);
}

void SpeFile::setOutputName(const QString &suffix)
{
    outName = outputNameFor(inName, suffix);
}

int SpeFile::readValues(quint64 first, quint32 *out, std::size_t n,
                        std::vector<unsigned char> &scratch) const
{
    const std::size_t have = first < held ? std::size_t(std::min<quint64>(n, held - first)) : 0;
    if (have > 0) {
        const int width = bytesPerValue();
        const std::size_t bytes = have * std::size_t(width);
        if (scratch.size() < bytes)
            scratch.resize(bytes);
        unsigned char *const b = scratch.data();
        // first < held, and held values fit the file, so this cannot overflow.
        off_t offset = off_t(kHeaderSize + qint64(first) * width);
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t r = ::pread(inFile.handle(), b + got, bytes - got, offset);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return errno;
            if (r == 0)
                break;  // the file shrank while we read it: what is gone reads as 0
            got += std::size_t(r);
            offset += r;
        }
        std::memset(b + got, 0, bytes - got);

        switch (dataType) {
        case kTypeUInt16:
            for (std::size_t i = 0; i < have; ++i)
                out[i] = word16(b + 2 * i);
            break;
        case kTypeInt16:
            for (std::size_t i = 0; i < have; ++i)
                out[i] = quint32(qint32(qint16(word16(b + 2 * i))));
            break;
        default:
            for (std::size_t i = 0; i < have; ++i)
                out[i] = word32(b + 4 * i);
            break;
        }
    }
    std::fill(out + have, out + n, 0u);
    return 0;
}

bool SpeFile::failRead(int errnum)
{
    return fail(QStringLiteral("Cannot read %1: %2").arg(inName, QString::fromLocal8Bit(std::strerror(errnum))));
}

bool SpeFile::allocFrames(FrameTable &table, quint64 budget)
{
    const quint64 perPosition = quint64(frames) * sizeof(quint32);
    if (perPosition > budget || frames > kMaxFramesPerLine) {
        return fail(QStringLiteral("Cannot convert %1: its %2 frames are too many to hold in memory")
                        .arg(inName)
                        .arg(frames));
    }
    constexpr quint64 kPageValues = 4096 / sizeof(quint32);
    constexpr quint64 kCacheLineValues = 64 / sizeof(quint32);
    table.frames = frames;
    const quint64 room = budget / std::max<quint64>(perPosition, 1);
    if (room >= 4 * kPageValues) {
        // The padding of the stride counts against the budget too.
        table.capacity = quint32(std::min<quint64>(size, room - 2 * kPageValues));
        table.stride = (table.capacity + kPageValues - 1) / kPageValues * kPageValues + kCacheLineValues;
    } else {
        table.capacity = quint32(std::min<quint64>(size, room));
        table.stride = table.capacity;
    }
    table.first = 0;
    table.width = 0;
    table.values.reset(new quint32[std::size_t(table.stride * frames)]);
    return true;
}

bool SpeFile::readFrames(FrameTable &table, quint64 first)
{
    table.first = first;
    table.width = quint32(std::min<quint64>(table.capacity, size - first));
    // Copying and decoding the slices costs as much as formatting a good
    // part of them, so the frames are shared out among threads.
    const unsigned threads = unsigned(std::min<quint64>(
        {std::max(1u, std::thread::hardware_concurrency()), 8u, std::max<quint32>(table.frames, 1)}));
    std::vector<int> errors(threads, 0);
    const auto readShare = [&](unsigned share, std::vector<unsigned char> &scratch) {
        for (quint32 f = share; f < table.frames && errors[share] == 0; f += threads) {
            quint32 *slice = table.values.get() + f * table.stride;
            errors[share] = readValues(quint64(f) * size + first, slice, table.width, scratch);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned share = 1; share < threads; ++share)
        helpers.emplace_back([&, share] {
            std::vector<unsigned char> scratch;
            readShare(share, scratch);
        });
    readShare(0, readBuffer);
    for (std::thread &t : helpers)
        t.join();
    for (const int errnum : errors) {
        if (errnum)
            return failRead(errnum);
    }
    return true;
}

void SpeFile::freeFrames(FrameTable &table)
{
    table.values.reset();
    table.capacity = 0;
    table.width = 0;
}

bool SpeFile::checkRoom(quint64 leastBytes, quint64 files)
{
    quint64 freeBytes = 0;
    quint64 freeInodes = 0;
    // Devices take what they take, and a missing directory is reported
    // when the output is created.
    if (!OutputFile::isFileTarget(outName) || !OutputFile::freeSpace(outName, &freeBytes, &freeInodes))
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

bool SpeFile::openOutput()
{
    return outFile.open(outName, inId, inName) || fail(outFile.error());
}

bool SpeFile::finishOutput()
{
    return outFile.finish() || fail(outFile.error());
}

bool SpeFile::commitOutput()
{
    return outFile.commit(outName) || fail(outFile.error());
}

void SpeFile::discardOutput()
{
    outFile.discard(outName);
}

bool SpeFile::write(const char *text, std::size_t size)
{
    return outFile.write(text, size) || fail(outFile.error());
}

bool SpeFile::closeFiles()
{
    inFile.close();
    if (!finishOutput() || !commitOutput()) {
        discardOutput();
        return false;
    }
    return true;
}

bool SpeFile::fail(const QString &message)
{
    printError(message.toLocal8Bit());
    return false;
}
