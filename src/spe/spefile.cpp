#include "spe/spefile.h"

#include <QDate>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// A float32 field that holds a value; a zero is a field never filled in.
std::optional<float> recordedFloat(const unsigned char *header, qint64 offset, qint64 got)
{
    if (got < offset + 4)
        return std::nullopt;
    const float value = std::bit_cast<float>(word32(header + offset));
    if (!std::isfinite(value) || value == 0)
        return std::nullopt;
    return value;
}

// "DDMMMYYYY", the month as its English abbreviation in any letter case.
QDate parseHeaderDate(const QByteArray &text)
{
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    const auto digits = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = 10 * value + (text[i] - '0');
        }
        return value;
    };
    if (text.size() != 9)
        return {};
    const int day = digits(0, 2);
    const int year = digits(5, 4);
    const QByteArray month = text.mid(2, 3).toLower();
    for (int m = 0; m < 12; ++m) {
        if (month == kMonths[m] && day >= 0 && year >= 0)
            return QDate(year, m + 1, day);
    }
    return {};
}

void printLine(FILE *stream, const QByteArray &line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

Acquisition acquisitionFrom(const unsigned char *header, qint64 got)
{
    Acquisition a;
    if (const std::optional<float> exposure = recordedFloat(header, kExposureOffset, got); exposure && *exposure > 0)
        a.exposure = exposure;
    a.ccdTemperature = recordedFloat(header, kCcdTemperatureOffset, got);
    if (got >= kDateOffset + kDateLength) {
        const char *const text = reinterpret_cast<const char *>(header + kDateOffset);
        const QDate date = parseHeaderDate(QByteArray(text, qsizetype(::strnlen(text, kDateLength))));
        if (date.isValid())
            a.date = date.toString(Qt::ISODate);
    }
    return a;
}

unsigned usableCores()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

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
    acquisition = acquisitionFrom(header, got);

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
    outName = outputNameFor(outBase.isEmpty() ? inName : outBase, suffix);
}

int SpeFile::readRaw(quint64 first, std::size_t n, unsigned char *out) const
{
    const std::size_t width = std::size_t(bytesPerValue());
    const std::size_t have = first < held ? std::size_t(std::min<quint64>(n, held - first)) : 0;
    const std::size_t bytes = have * width;
    // first < held, and held values fit the file, so this cannot overflow.
    off_t offset = off_t(kHeaderSize + qint64(first) * qint64(width));
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t r = ::pread(inFile.handle(), out + got, bytes - got, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;  // the file shrank while we read it: what is gone reads as 0
        got += std::size_t(r);
        offset += r;
    }
    std::memset(out + got, 0, n * width - got);
    return 0;
}

namespace {

// Decodes n values of a data type from their bytes.
void decode(quint16 dataType, const unsigned char *b, std::size_t n, quint32 *out, std::size_t step)
{
    switch (dataType) {
    case kTypeUInt16:
        for (std::size_t i = 0; i < n; ++i)
            out[i * step] = word16(b + 2 * i);
        break;
    case kTypeInt16:
        for (std::size_t i = 0; i < n; ++i)
            out[i * step] = quint32(qint32(qint16(word16(b + 2 * i))));
        break;
    default:
        for (std::size_t i = 0; i < n; ++i)
            out[i * step] = word32(b + 4 * i);
        break;
    }
}

}  // namespace

int SpeFile::readValues(quint64 first, quint32 *out, std::size_t n, unsigned char *scratch) const
{
    if (const int errnum = readRaw(first, n, scratch))
        return errnum;
    decode(dataType, scratch, n, out, 1);
    return 0;
}

void FrameTable::transpose(quint32 from, quint32 count, quint32 *out) const
{
    const std::size_t width = dataType == kTypeUInt16 || dataType == kTypeInt16 ? 2 : 4;
    for (quint32 f = 0; f < frames; ++f)
        decode(dataType, frame(f) + from * width, count, out + f, frames);
}

bool TableMemory::allocate(std::size_t size, bool hugePages)
{
    constexpr std::size_t kHugePage = 2u << 20;
    *this = TableMemory();
    if (size == 0)
        return true;
    // Small tables fit in a few pages; a huge page would only be cleared
    // for nothing.
    const bool huge = hugePages && size >= 2 * kHugePage;
    const std::size_t unit = huge ? kHugePage : 4096;
    const std::size_t rounded = (size + unit - 1) / unit * unit;
    void *p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    if (huge)
        ::madvise(p, rounded, MADV_HUGEPAGE);
    bytes = static_cast<unsigned char *>(p);
    length = rounded;
    return true;
}

TableMemory::~TableMemory()
{
    if (bytes)
        ::munmap(bytes, length);
}

TableMemory::TableMemory(TableMemory &&other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0))
{
}

TableMemory &TableMemory::operator=(TableMemory &&other) noexcept
{
    if (this != &other) {
        if (bytes)
            ::munmap(bytes, length);
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

bool SpeFile::failRead(int errnum)
{
    return fail(QStringLiteral("Cannot read %1: %2").arg(inName, QString::fromLocal8Bit(std::strerror(errnum))));
}

namespace {

constexpr quint64 kPage = 4096;
constexpr quint64 kCacheLine = 64;

// Bytes from one frame's slice to the next for slices of this many bytes.
quint64 sliceStride(quint64 bytes)
{
    return bytes >= kPage ? (bytes + kPage - 1) / kPage * kPage + kCacheLine : bytes;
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
    // so the frames are shared out among threads.
    const unsigned shares = unsigned(std::min<quint64>(
        {usableCores(), 8u, std::max<quint32>(table.frames, 1)}));
    std::vector<int> errors(shares, 0);
    std::vector<std::thread> helpers;
    for (unsigned share = 1; share < shares; ++share)
        helpers.emplace_back([&, share] { errors[share] = fillBand(table, first, share, shares); });
    errors[0] = fillBand(table, first, 0, shares);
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
    table.memory = TableMemory();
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
