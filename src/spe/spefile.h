#pragma once

// The converter object and the frame table. The file's layout is written
// down in spe/format.h; the header, the footer, the layout and the reading
// each have a unit of their own, which SpeFile puts together.

#include <QFile>
#include <QStringList>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sys/console.h"
#include "spe/format.h"
#include "spe/header.h"
#include "spe/layout.h"
#include "sys/outputfile.h"
#include "spe/reader.h"
#include "sys/memory.h"
#include "sys/runoutputs.h"

enum NewlineStyle { Unix = 0, Dos = 1, Mac = 2 };

struct EncodeError;
struct ImageStack;

// Where a region lies on the sensor, in unbinned pixels from 0, and its
// binning, as far as a 3.0 footer tells them.
struct SensorPlace {
    std::optional<quint64> x;
    std::optional<quint64> y;
    std::optional<quint64> xBinning;
    std::optional<quint64> yBinning;
};

// What the first value of every txt, csv and asc line gives: nothing, the
// wavelength in nm of the pixel's column, or its Raman shift in cm^-1.
enum class Axis { None, Wavelength, Raman };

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
    // Lines then read out front to back, while the slices are read front
    // to back side by side: both stay in the cache.
    void transpose(quint32 from, quint32 count, quint64 *out) const;
};

// The converter object: one input, its header, and whatever output one
// conversion writes. Every operation that can fail reports on the
// console's stderr, with the path and the reason, and returns false; after
// that the object only cleans up.
class SpeFile {
public:
    // Opens the input, reads its header, and prints the information block
    // (and the warnings the header calls for) on console, which must
    // outlive the object. Check isOpen() afterwards.
    explicit SpeFile(const QString &path, Console &console = Console::standard());
    ~SpeFile();
    SpeFile(const SpeFile &) = delete;
    SpeFile &operator=(const SpeFile &) = delete;

    bool isOpen() const { return inFile.isOpen(); }

    void setNewline(int style);
    const QByteArray &newlineText() const { return newline; }

    // outName = the output base (inName unless set to a path elsewhere)
    // with every ".spe" of its file name, in any letter case, replaced by
    // the suffix, which a file of several regions prefixes with the
    // region's "_roiK".
    void setOutputName(const QString &suffix);
    void setOutputBase(const QString &path) { outBase = path; }
    // The outputs of the whole run, so that an output that another input
    // of the run has written is refused; none: nothing is compared.
    void setRunOutputs(RunOutputs *outputs) { runOutputs = outputs; }

    // The laser line in nm, for the Raman shift and the metadata, in place
    // of the footer's.
    void setLaserLine(std::optional<double> nm) { givenLaser = nm; }
    // Computes every region's axis for the lines of txt, csv and asc.
    // False, reported, when a region has none: its calibration is missing
    // or does not fit, or the Raman shift has no laser line. Then nothing
    // may be written, since pixel numbers in its place would pass for it.
    bool setAxis(Axis axis);
    // Whether every writer also writes NAME.json (see spe/metadata.h),
    // put in place together with its outputs.
    void setMetadata(bool on) { sidecar = on; }

    // Each writer names, opens, fills and closes its own output, one set
    // for each region. They return false when the conversion failed; the
    // failure is reported, and no output of any region is left.
    bool writeTxt();
    bool writeCsv();
    bool writeAsc();
    bool writePgm();
    bool writeTiff();
    bool writeFits();
    // NAME.json alone.
    bool writeMetadata();

    // Number of values the file announces for the current region.
    quint64 valueCount() const { return quint64(frames) * size; }
    ValueKind valueKind() const;
    // Whether the values are float64, whose 64 bits the writers format.
    bool holdsDoubles() const { return dataType == kTypeFloat64; }
    // The values' text comes from the table of every 16-bit value's text:
    // they are of a type of 16 bits or fewer, and enough to pay for it.
    bool usesShortTexts() const;
    int bytesPerValue() const { return bytesPerValueOf(dataType); }

    // Where the values lie; its regions are converted one after the other.
    const Layout &dataLayout() const { return layout; }
    // Makes region r (from 0) the current one: the fields below, the
    // reading and the output names are then that region's.
    void selectRegion(std::size_t r);

    // The current region's shape and the file's frames and type, as the
    // footer gives them, or the header when there is no usable footer.
    quint32 xdim = 0;
    quint32 ydim = 0;
    quint32 size = 0;
    quint32 frames = 0;
    quint16 dataType = 0;
    // What the 2.x header tells of the acquisition.
    Acquisition acquisition;
    // What a usable 3.0 footer tells of the camera and of each region's
    // place on its sensor (empty otherwise).
    QString cameraModel;
    std::vector<SensorPlace> sensorPlaces;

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
    // Keeps the camera model and the regions' places of a usable footer.
    void readSensorFacts(const QByteArray &footerXml);
    // The input path, and for a file of several regions the current one's
    // place among them, as the information block and warnings show it.
    QString regionName() const;

    // The current region's values, from index frame * size + p on; see
    // RegionReader.
    int readRaw(quint64 first, std::size_t n, unsigned char *out) const
    {
        return reader.readRaw(first, n, out);
    }
    int readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const
    {
        return reader.readValues(first, out, n, scratch);
    }
    // Reports a read result of RegionReader.
    bool failRead(int error);

    // Runs convertRegion for every region in turn, writes NAME.json when
    // asked, then puts all their outputs in place together, or none of
    // them when one failed.
    bool forEachRegion(const std::function<bool()> &convertRegion);

    // Region r's wavelength in nm of each stored column, from the footer
    // of a file read by it, else from the header's polynomial.
    std::optional<std::vector<double>> wavelengths(std::size_t r, QString *reason) const;
    // The current region's axis for the lines, or null for none.
    const std::vector<double> *lineAxis() const { return axes.empty() ? nullptr : &axes[region]; }
    // NAME.json, given the names of the files written for each region.
    bool writeSidecar(const std::vector<QStringList> &outputs);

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
        std::function<char *(quint64 first, quint32 count, const quint64 *values, char *out)>;
    bool writeLines(std::size_t lineBytes, const FormatLines &formatLines);

    // Warns of the numbered asc files past the last frame that a
    // conversion of more frames left, region by region.
    void warnOfOlderFrames();

    // Refuses, before anything is created, an output that cannot fit:
    // at least leastBytes bytes and `files` new files.
    bool checkRoom(quint64 leastBytes, quint64 files);
    // Opens outName, and keeps it for the conversion's closeFiles; refuses
    // an outName that another input of the run has taken.
    bool startOutput();
    // The output being written is complete.
    bool finishOutput();
    // Puts every output in place, or on a failure none.
    bool commitOutput();
    void discardOutput();
    // Closes the input, then puts every finished output of the conversion
    // in place when ok holds, or removes them all.
    bool closeFiles(bool ok);
    bool fail(const QString &message);
    // What the binary writers see of the current region: one image per frame.
    ImageStack imageStack() const;
    bool failEncoding(const EncodeError &error);
    bool refuseUnrepresentable();
    bool write(const char *text, std::size_t size);
    bool write(const iovec *pieces, std::size_t count);

    Console &console;
    QString inName;
    QFile inFile;
    FileId inId;
    // The header's bytes as read, zeros where the file ends early.
    QByteArray headerBytes;
    float fileVersion = 0;
    // The footer the layout comes from; none for a file read by its header.
    std::optional<Footer> footer;
    Layout layout;
    std::size_t region = 0;
    RegionReader reader;

    quint64 tableBudget = kTableBudget;

    std::vector<std::vector<double>> axes;  // per region; empty: no axis
    std::optional<double> givenLaser;
    bool sidecar = false;
    // The file names of each region's outputs, while forEachRegion runs.
    std::vector<QStringList> written;

    QString outBase;
    QString outName;
    // Every output started, of all regions, committed together; outFile
    // is the one being written.
    OutputSet outputs;
    OutputFile *outFile = nullptr;
    RunOutputs *runOutputs = nullptr;
    QByteArray newline;
    char separator = ';';
};

// The input path with every ".spe", in any letter case, of its file name
// replaced by suffix; the directories are left as they are.
QString outputNameFor(const QString &input, const QString &suffix);
// Whether the file name of path holds a ".spe" to replace.
bool nameHoldsSpe(const QString &path);

// The information block's and the messages' form of a path.
QByteArray printablePath(const QString &path);
