// Replays, through the built program and in every format, the inputs that
// fuzzing found to break the converter (fuzz/regressions/), and a table of
// hostile headers of our own, so that the suite keeps them fixed even
// where no fuzzer runs. Each conversion must end as a conversion may:
// done or refused, never killed by a signal or a sanitizer, and leaving
// nothing but its outputs, and none at all when it failed.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include <sys/statvfs.h>

#include "support/fixture.h"
#include "writers/band.h"
#include "writers/formats.h"

namespace {

const QByteArray kNewlines[] = {"unix", "dos", "mac"};

// The bounds of fuzz/fuzz_convert.cpp: past them a header can make a
// conversion run for minutes on a large disk, unless it must be refused.
constexpr quint64 kMaxValues = quint64(1) << 16;
constexpr quint64 kMaxAscFrames = 1u << 10;

struct Case {
    QString name;
    QByteArray bytes;
    bool smallDisk = false;  // converted on a small tmpfs, which only root can mount
};

// Names in a directory that a conversion of in.spe into format never
// leaves: hidden temporary files, and whatever is not the input or one of
// its outputs.
QStringList strays(const QStringList &names, const OutputFormat &format)
{
    const QRegularExpression frameFile(QStringLiteral("^in_[0-9]{4,}%1$")
                                           .arg(QRegularExpression::escape(QLatin1String(format.suffix))));
    QStringList found;
    for (const QString &name : names) {
        const bool output = format.has(kFilePerFrame) ? frameFile.match(name).hasMatch()
                                                : name == QLatin1String("in") + QLatin1String(format.suffix);
        if (name != QLatin1String("in.spe") && !output)
            found << name;
    }
    return found;
}

// The header as the program reads it, from its information block.
struct Announced {
    qint64 size = -1;
    qint64 frames = -1;
    quint64 values() const { return quint64(size) * quint64(frames); }
};

Announced announced(const QByteArray &out)
{
    Announced a;
    static const QRegularExpression size(QStringLiteral("^Size: (\\d+) $"),
                                         QRegularExpression::MultilineOption);
    static const QRegularExpression frames(QStringLiteral("^Number of frames: (\\d+)$"),
                                           QRegularExpression::MultilineOption);
    const QString text = QString::fromLocal8Bit(out);
    const QRegularExpressionMatch s = size.match(text);
    const QRegularExpressionMatch f = frames.match(text);
    if (s.hasMatch() && f.hasMatch()) {
        a.size = s.captured(1).toLongLong();
        a.frames = f.captured(1).toLongLong();
    }
    return a;
}

// As fuzz_convert admits a conversion: small, or sure to be refused
// before anything is written, whatever else the disk holds.
bool cheap(const QByteArray &format, const Announced &a, const QString &dir)
{
    struct statvfs vfs;
    if (::statvfs(QFile::encodeName(dir).constData(), &vfs) != 0)
        return false;
    const quint64 diskBytes = quint64(vfs.f_blocks) * vfs.f_frsize;
    const quint64 diskInodes = vfs.f_files == 0 ? ~quint64(0) : quint64(vfs.f_files);
    const quint64 values = a.values();
    const quint64 frames = quint64(a.frames);
    // h5 holds every value, at a byte each at the least, and every frame's
    // number: it must refuse what the disk cannot hold, or be small.
    if (format == "h5")
        return values + 8 * frames > diskBytes || values + frames <= kMaxValues;
    // csv writes a line for every pixel position, frames or none.
    const quint64 work = values + (format == "csv" ? quint64(a.size) : 0);
    if (work == 0 || 2 * work > diskBytes)
        return true;
    if ((format == "txt" || format == "csv") && frames > kMaxFramesPerLine)
        return true;
    if (format == "asc")
        return frames > diskInodes || (work <= kMaxValues && frames <= kMaxAscFrames);
    return work <= kMaxValues;
}

void removeAll(const QString &dir)
{
    for (const QString &name : listDir(dir))
        QFile::remove(dir + QLatin1Char('/') + name);
}

// Converts c into every format in dir, which it leaves empty. Returns the
// number of conversions run.
int replay(const Case &c, const QString &dir, int rotation)
{
    const QString input = dir + QStringLiteral("/in.spe");
    const QByteArray inputArg = QFile::encodeName(input);
    writeFile(input, c.bytes);
    // A frame past any count the header can give is refused after the
    // information block and before anything is written; the block tells
    // whether converting is cheap. What is shorter than a header is no
    // SPE file, refused before any block.
    const RunResult probe = runRavelcam({"--frames=4294967296", inputArg, "txt"});
    const bool refused = c.bytes.size() < kHeaderSize;
    EXPECT_EQ(probe.status, 253) << "reading the header, stderr: " << probe.err;
    EXPECT_TRUE(probe.err.endsWith(refused ? QByteArray(" bytes, less than the 4100 bytes of an SPE header\n")
                                           : QByteArray(", but frame 4294967296 was asked for\n")))
        << probe.err;
    const Announced a = announced(probe.out);
    if (!refused)
        EXPECT_GE(a.size, 0) << "no information block in " << probe.out;

    int ran = 0;
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        const QByteArray format = kFormats[i].keyword;
        const QByteArray &newline = kNewlines[(std::size_t(rotation) + i) % std::size(kNewlines)];
        SCOPED_TRACE(("format " + format + ", newline " + newline).constData());
        if (!refused && (a.size < 0 || !cheap(format, a, dir)))
            continue;
        ++ran;
        const RunResult r = runRavelcam({inputArg, format, newline});
        if (refused)
            EXPECT_EQ(r.status, 253) << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 253)
            << "exit status " << r.status << (r.status >= 128 ? " (a signal)" : "")
            << ", stderr: " << r.err;
        EXPECT_FALSE(r.err.contains("Sanitizer") || r.err.contains("runtime error"))
            << r.err;

        const QStringList names = listDir(dir);
        EXPECT_EQ(strays(names, kFormats[i]), QStringList()) << "left beside the outputs";
        const qsizetype outputs = names.size() - (names.contains(QStringLiteral("in.spe")) ? 1 : 0);
        EXPECT_TRUE(names.contains(QStringLiteral("in.spe"))) << "the input is gone";
        if (r.status == 253) {
            EXPECT_EQ(outputs, 0) << "a failed conversion left output: " << names.join(QLatin1Char(' '));
        } else if (r.status == 0) {
            const qint64 expected =
                !kFormats[i].has(kFilePerFrame) ? 1 : (a.values() > 0 ? a.frames : 0);
            EXPECT_EQ(outputs, expected) << names.join(QLatin1Char(' '));
        }
        for (const QString &name : names) {
            if (name != QLatin1String("in.spe"))
                QFile::remove(dir + QLatin1Char('/') + name);
        }
    }
    removeAll(dir);
    return ran;
}

QByteArray floatBytes(const std::vector<float> &values)
{
    return SpeFixture().frames(1).xdim(quint16(values.size())).ydim(1).floats(values).bytes();
}

// Headers that could break a converter's arithmetic or its reading past
// the end of the file.
std::vector<Case> nastyHeaders()
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<Case> cases = {
        {QStringLiteral("empty file"), QByteArray()},
        {QStringLiteral("one byte"), QByteArray(1, '\x01')},
        {QStringLiteral("cut before xdim"), SpeFixture().frames(3).truncateTo(40).bytes()},
        {QStringLiteral("cut inside the 32-bit frame count"),
         SpeFixture().frameCount32(1000).xdim(4).ydim(4).truncateTo(1448).bytes()},
        {QStringLiteral("negative 32-bit frame count"),
         SpeFixture().frameCount32(-1).xdim(2).ydim(1).dataType(kTypeInt16).values({-1, 1}).bytes()},
        {QStringLiteral("all fields at their largest"),
         SpeFixture().frameCount32(std::numeric_limits<qint32>::max()).xdim(65535).ydim(65535)
             .dataType(kTypeUInt32).bytes()},
        {QStringLiteral("zero frames"), SpeFixture().frames(0).xdim(3).ydim(2).bytes()},
        {QStringLiteral("xdim 0"), SpeFixture().frames(3).xdim(0).ydim(5).bytes()},
        {QStringLiteral("unknown data type"),
         SpeFixture().frames(1).xdim(2).ydim(1).dataType(0xffff).values({-2, 3}).bytes()},
        {QStringLiteral("extreme 32-bit integers"),
         SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeInt32)
             .values({std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), -1, 0})
             .bytes()},
        {QStringLiteral("extreme unsigned"),
         SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt32).values({0xffffffffLL, 0}).bytes()},
        {QStringLiteral("special floats"), floatBytes({nan, inf, -inf, -0.0f, tiny, -3.4028235e38f})},
        {QStringLiteral("a value cut in half"),
         SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeInt32).values({5, 0x7fffffff})
             .truncateTo(kHeaderSize + 6).bytes()},
        {QStringLiteral("header only, 40000 values announced"),
         SpeFixture().frames(1).xdim(200).ydim(200).dataType(kTypeUInt16).bytes()},
        {QStringLiteral("too many frames for a line"),
         SpeFixture().frameCount32(qint32(kMaxFramesPerLine) + 1).xdim(1).ydim(1)
             .dataType(kTypeUInt16).bytes()},
    };
    // Beside its input, a 128 KiB disk has room for two bytes a value, not
    // for the six of "65535" and its line end: it fills part way, and the
    // temporary file must go.
    cases.push_back({QStringLiteral("disk full part way"),
                     SpeFixture().frames(1).xdim(200).ydim(100).dataType(kTypeUInt16)
                         .values(std::vector<std::int64_t>(20000, 65535)).bytes(),
                     true});
    return cases;
}

std::vector<Case> keptInputs()
{
    std::vector<Case> cases;
    const QDir dir(QStringLiteral(RAVELCAM_SOURCE_DIR "/fuzz/regressions"));
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        if (name == QLatin1String("README"))
            continue;
        cases.push_back({QStringLiteral("fuzz/regressions/") + name, readFile(dir.filePath(name))});
    }
    return cases;
}

}  // namespace

TEST(FuzzReplay, StraysAreTheHiddenAndForeignNames)
{
    const QStringList names{QStringLiteral(".in.txt.1234-abc.tmp"), QStringLiteral("in.spe"),
                            QStringLiteral("in.txt"), QStringLiteral("in_0001.asc"),
                            QStringLiteral("other")};
    EXPECT_EQ(strays(names, *formatFor("txt")),
              (QStringList{QStringLiteral(".in.txt.1234-abc.tmp"), QStringLiteral("in_0001.asc"),
                           QStringLiteral("other")}));
    EXPECT_EQ(strays(names, *formatFor("asc")),
              (QStringList{QStringLiteral(".in.txt.1234-abc.tmp"), QStringLiteral("in.txt"),
                           QStringLiteral("other")}));
    EXPECT_EQ(strays({QStringLiteral("in.spe"), QStringLiteral("in_12345.asc")}, *formatFor("asc")),
              QStringList());
}

TEST(FuzzReplay, AnnouncedCountsComeFromTheInformationBlock)
{
    const Announced a = announced(infoBlock(QStringLiteral("x/in.spe"), 3, 2, 6, 7, 3));
    EXPECT_EQ(a.size, 6);
    EXPECT_EQ(a.frames, 7);
    EXPECT_EQ(announced("Unknown format none\n").size, -1);
}

TEST(FuzzReplay, KeptInputsAndNastyHeadersConvertOrAreRefused)
{
    std::vector<Case> cases = keptInputs();
    const std::size_t kept = cases.size();
    for (Case &c : nastyHeaders())
        cases.push_back(std::move(c));

    int conversions = 0;
    int skippedSmallDisk = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        if (c.smallDisk) {
            SmallDisk disk("128k");
            if (!disk.mounted()) {
                ++skippedSmallDisk;
                continue;
            }
            conversions += replay(c, disk.path(), int(i));
        } else {
            TempDir dir;
            conversions += replay(c, dir.path(), int(i));
        }
    }
    // A bound that skipped too much would leave the table testing nothing.
    EXPECT_GE(conversions, 4 * 10);
    RecordProperty("kept_inputs", int(kept));
    RecordProperty("conversions", conversions);
    if (skippedSmallDisk > 0)
        std::printf("[ NOTE     ] %d case(s) need root for a small tmpfs, not run\n", skippedSmallDisk);
}
