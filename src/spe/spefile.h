#pragma once

// An SPE file, as Princeton Instruments cameras write it, is a 4100-byte
// header followed by the pixel values, frame after frame with no gap. Each
// frame holds xdim * ydim values, row after row. Every number on disk is
// little-endian. Of the header only these fields matter here:
//
//   offset  size  meaning
//       10     4  exposure time in seconds, float32 (2.x files)
//       20    10  date of the acquisition, "DDMMMYYYY" and a NUL (2.x files)
//       34     2  frame count; 65535 means "see the 32-bit count at 1446",
//                 which is what real 2.x and 3.0 files always store
//       36     4  detector temperature in degrees Celsius, float32 (2.x files)
//       42     2  xdim, values per row
//      108     2  data type code (see ValueKind)
//      656     2  ydim, rows per frame
//     1446     4  frame count, signed; values below 1 mean one frame
//
// A file may be shorter than its header says. Missing header bytes read
// as 0, and every pixel value the file does not hold in full reads as 0.

#include <QFile>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "spe/outputfile.h"

constexpr qint64 kHeaderSize = 4100;
constexpr qint64 kExposureOffset = 10;
constexpr qint64 kDateOffset = 20;
constexpr qint64 kDateLength = 10;
constexpr qint64 kCcdTemperatureOffset = 36;
constexpr qint64 kFrameCountOffset = 34;
constexpr qint64 kXdimOffset = 42;
constexpr qint64 kDataTypeOffset = 108;
constexpr qint64 kYdimOffset = 656;
constexpr qint64 kFrameCount32Offset = 1446;
constexpr quint16 kFrameCountInLongField = 65535;

// Data type codes of the header word at 108.
constexpr quint16 kTypeFloat32 = 0;
constexpr quint16 kTypeInt32 = 1;
constexpr quint16 kTypeInt16 = 2;
constexpr quint16 kTypeUInt16 = 3;
constexpr quint16 kTypeUInt32 = 8;

enum NewlineStyle { Unix = 0, Dos = 1, Mac = 2 };

// What the header tells of the acquisition, where it tells it. The fields
// of a header that was never filled in hold zeros, and a zero exposure,
// temperature or date is taken as not recorded.
struct Acquisition {
    QString date;                         // ISO 8601, YYYY-MM-DD
    std::optional<float> exposure;        // seconds
    std::optional<float> ccdTemperature;  // degrees Celsius
};

// Reads the acquisition fields of a header of which `got` bytes are there.
Acquisition acquisitionFrom(const unsigned char *header, qint64 got);

struct EncodeError;
struct ImageStack;

// The one place that knows the file's byte order.
inline quint16 word16(const unsigned char *p)
{
    return quint16(p[0] | p[1] << 8);
}

inline quint32 word32(const unsigned char *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Decoded pixel values travel as 32 bits whose meaning the kind gives:
// a two's complement integer (16-bit signed data is sign-extended), an
// unsigned integer, or the bits of an IEEE single.
enum class ValueKind { Signed, Unsigned, Float };

// Memory for large tables, in huge pages where the system has them: a
// table is filled once and walked once, and faulting it in 4 KiB at a time
// would cost a good part of a conversion.
class TableMemory {
public:
    TableMemory() = default;
    ~TableMemory();
    TableMemory(TableMemory &&other) noexcept;
    TableMemory &operator=(TableMemory &&other) noexcept;

    // Replaces what the object holds by this many bytes, unset; false
    // when the system has no memory to give. Huge pages are for memory
    // that is filled whole: a huge page counts in full once touched.
    bool allocate(std::size_t size, bool hugePages = true);
    unsigned char *data() const { return bytes; }

private:
    unsigned char *bytes = nullptr;
    std::size_t length = 0;
};

// A band of pixel positions [first, first + width) taken across all frames,
// each value as the file holds it: frame f's slice of the band starts at
// byte f * stride. When the whole frames fit the memory budget, the band is
// the whole frame.
//
// A line of output takes one value from every slice. Were the slices a
// power of two apart, all of them would fall into the same cache sets and
// evict each other on every line; the stride is a cache line more than a
// multiple of the page size instead.
struct FrameTable {
    quint32 frames = 0;
    quint32 capacity = 0;  // positions per frame
    quint64 stride = 0;    // bytes from one frame's slice to the next
    quint64 first = 0;
    quint32 width = 0;     // positions filled by the last readFrames
    quint16 dataType = 0;  // how the bytes decode
    TableMemory memory;

    const unsigned char *frame(quint32 f) const { return memory.data() + f * stride; }

    // Decodes positions [from, from + count) of the band into out, position
    // by position: out[k * frames + f] is frame f's value at from + k.
    // Lines then read out front to back, while the copy reads each frame's
    // slice front to back: both stay in the cache.
    void transpose(quint32 from, quint32 count, quint32 *out) const;
};

// The converter object: one input, its header, and whatever output one
// conversion writes. Every operation that can fail reports on stderr, with
// the path and the reason, and returns false; after that the object only
// cleans up.
class SpeFile {
public:
    // Opens the input, reads its header, and prints the information block
    // (and the warnings the header calls for). Check isOpen() afterwards.
    explicit SpeFile(const QString &path);
    ~SpeFile();
    SpeFile(const SpeFile &) = delete;
    SpeFile &operator=(const SpeFile &) = delete;

    bool isOpen() const { return inFile.isOpen(); }

    void setNewline(int style);
    const QByteArray &newlineText() const { return newline; }

    // outName = the output base with every ".spe", in any letter case,
    // replaced. The base is inName unless set to a path elsewhere.
    void setOutputName(const QString &suffix);
    void setOutputBase(const QString &path) { outBase = path; }

    // Each writer names, opens, fills and closes its own output. They
    // return false when the conversion failed; the failure is reported.
    bool writeTxt();
    bool writeCsv();
    bool writeAsc();
    bool writePgm();
    bool writeTiff();
    bool writeFits();

    // Number of values the header announces.
    quint64 valueCount() const { return quint64(frames) * size; }
    ValueKind valueKind() const;
    int bytesPerValue() const;

    // Header fields, set once by the constructor.
    quint16 xdim = 0;
    quint16 ydim = 0;
    quint32 size = 0;
    quint32 frames = 0;
    quint16 dataType = 0;
    Acquisition acquisition;

    // Positions of a band whose table fits this many bytes.
    static constexpr quint64 kTableBudget = 48u << 20;
    // A line of txt or csv holds a value of every frame; past this many
    // frames one line's text would not fit in memory.
    static constexpr quint32 kMaxFramesPerLine = 1u << 20;
    // Values that one chunk of output holds, about.
    static constexpr quint32 kChunkValues = 32768;

private:
    friend class SpeFileTest;

    void readHeader();
    void printInfo() const;

    // Fills out with the bytes of n values from file order index first
    // on; the bytes of values the file does not hold in full are 0. Safe on
    // several threads at once. Returns 0 or the errno of a failed read.
    int readRaw(quint64 first, std::size_t n, unsigned char *out) const;
    // The same, decoded; scratch holds 4 * n bytes of the caller's own.
    int readValues(quint64 first, quint32 *out, std::size_t n, unsigned char *scratch) const;
    bool failRead(int errnum);

    // A band as wide as the budget allows, or refused when even one
    // position of every frame is too much.
    bool allocFrames(FrameTable &table);
    bool allocFrames(FrameTable &table, quint64 budget);
    // A band of exactly this many positions.
    bool allocBand(FrameTable &table, quint32 positions);
    // Fills the band from position first on, on several threads.
    bool readFrames(FrameTable &table, quint64 first);
    // Fills every shares-th frame's slice of the band, from frame share
    // on. Returns 0 or the errno of a failed read.
    int fillBand(FrameTable &table, quint64 first, unsigned share, unsigned shares) const;
    void freeFrames(FrameTable &table);

    // What the txt and csv writers share: every pixel position is a line,
    // and formatLines writes `count` lines from position first on, given
    // their values line by line; lineBytes bounds the text of one line.
    using FormatLines =
        std::function<char *(quint64 first, quint32 count, const quint32 *values, char *out)>;
    bool writeLines(std::size_t lineBytes, const FormatLines &formatLines);

    // Refuses, before anything is created, an output that cannot fit:
    // at least leastBytes bytes and `files` new files.
    bool checkRoom(quint64 leastBytes, quint64 files);
    bool openOutput();
    bool finishOutput();
    bool commitOutput();
    void discardOutput();
    // Closes the input, then the output, and puts the output in place.
    bool closeFiles();
    bool fail(const QString &message);
    // What the binary writers see of the input: one image per frame.
    ImageStack imageStack() const;
    bool failEncoding(const EncodeError &error);
    bool refuseUnrepresentable();
    bool write(const char *text, std::size_t size);

    QString inName;
    QFile inFile;
    FileId inId;
    qint64 inSize = 0;
    quint64 held = 0;

    quint64 tableBudget = kTableBudget;

    QString outBase;
    QString outName;
    OutputFile outFile;
    QByteArray newline;
    char separator = ';';
};

// Cores this process may run on, which can be fewer than the machine has.
unsigned usableCores();

// The input path with every ".spe", in any letter case, replaced by suffix.
QString outputNameFor(const QString &input, const QString &suffix);

// The information block's and the messages' form of a path.
QByteArray printablePath(const QString &path);
void printError(const QByteArray &line);
