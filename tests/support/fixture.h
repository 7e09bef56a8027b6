#pragma once

// Builds SPE files from named header fields, runs the built program on
// them, and looks at what it wrote.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/builder.h"
#include "spe/spefile.h"

// An SPE file built from fields (see SpeBuilderOf), which writes itself.
class SpeFixture : public SpeBuilderOf<SpeFixture> {
public:
    // Header bytes put at offset as they are, such as a text field.
    SpeFixture &headerBytes(qint64 offset, const QByteArray &bytes);
    // Writes the file and returns its path.
    QString writeTo(const QString &path) const;
};

// The table writers' worked example: two frames of three signed 32-bit
// values, 7 -20 300 and 8 0 65536.
SpeFixture twoFramesOfThree();

// `count` values from lowest to highest: the extremes and their
// neighbours, 0 and +-1 where they are in range, then a spread over it.
std::vector<std::int64_t> valuesOf(std::int64_t lowest, std::int64_t highest, std::size_t count);

// The file with a 2.x x calibration in its header: the polynomial's
// coefficients, the constant term first, marked valid or not.
SpeFixture calibrated(SpeFixture file, const std::vector<double> &coefficients, bool valid = true);

// A region of a spectrum's footer: its size in stored pixels and the ids
// of the calibrations it names.
struct SpectrumRegion {
    quint32 width = 0;
    quint32 height = 1;
    QByteArray calibrations;
};

// The footer of an SPE 3.0 file of `frames` frames of uint16 regions.
// Each frame is followed by metaBytes bytes that a MetaBlock of these
// entries describes (no metadata without entries), and `children` (the
// Calibrations, GeneralInformation and the like) follows the DataFormat.
// The Frame block names the calibrations frameCalibrations.
QByteArray spectrumFooter(quint64 frames, const std::vector<SpectrumRegion> &regions,
                          const QByteArray &children, const QByteArray &metaEntries = {},
                          quint64 metaBytes = 0, const QByteArray &frameCalibrations = {});

// Signed 32-bit values of every text length, from a fixed seed.
std::vector<std::int64_t> valuesOfEveryLength(std::size_t count, unsigned seed);

// A directory that is removed with everything in it at the end of a test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    QString path() const { return dir.path(); }
    QString file(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

private:
    QTemporaryDir dir;
};

struct RunResult {
    int status = -1;  // the exit status as a shell sees it, 0 to 255
    QByteArray out;
    QByteArray err;
};

// Runs the built ravelcam with these arguments, in cwd if it is given,
// with extra environment variables ("NAME=value") added.
RunResult runRavelcam(const std::vector<QByteArray> &args, const QString &cwd = {},
                      const std::vector<QByteArray> &extraEnv = {});

// One run of the program on a fixture written into a fresh directory.
struct Conversion {
    std::unique_ptr<TempDir> dir;
    QString input;
    RunResult run;

    QByteArray output(const char *name) const;
    // The directory's entries, the input among them.
    QStringList files() const;
};

Conversion convert(const SpeFixture &fixture, const QByteArray &format,
                   const QByteArray &newline = {}, const char *inputName = "run1.spe");

// Runs the program in a fresh directory on the fixture written there as
// run1.spe; "IN" among the arguments stands for its path.
Conversion convertWith(const SpeFixture &fixture, std::vector<QByteArray> args);

// The names, sorted as listDir sorts them.
QStringList sortedNames(std::initializer_list<const char *> names);

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);
bool exists(const QString &path);
// The same for a path given as bytes, which need not be UTF-8: QFile
// would decode the name and open another file. readFileAt gives an empty
// array for a missing file.
QByteArray readFileAt(const QByteArray &path);
void writeFileAt(const QByteArray &path, const QByteArray &bytes);
// Names in a directory, sorted, hidden ones included.
QStringList listDir(const QString &path);

// The information block the program prints for an input.
QByteArray infoBlock(const QString &input, int xdim, int ydim, quint64 size, quint64 frames,
                     int dataType);
// The warning that a graymap outside what image readers take gets, or
// nothing when readers take values from least to largest.
QByteArray graymapWarning(const QString &pgm, qint64 least, qint64 largest);
// The usage text, as it must appear on stderr.
QByteArray usageText();

// A small tmpfs mounted for the length of a test; only root can have one.
class SmallDisk {
public:
    explicit SmallDisk(const char *size);
    ~SmallDisk();
    bool mounted() const { return ok; }
    QString path() const { return dir.path(); }
    QString file(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

private:
    TempDir dir;
    bool ok = false;
};

// Readable failure messages: bytes are shown with their control
// characters escaped, so line ends can be told apart.
std::ostream &operator<<(std::ostream &os, const QByteArray &bytes);
std::ostream &operator<<(std::ostream &os, const QString &s);
// What GoogleTest prints for the two in a failed comparison.
void PrintTo(const QByteArray &bytes, std::ostream *os);
void PrintTo(const QString &s, std::ostream *os);
