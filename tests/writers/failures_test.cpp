#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/fixture.h"
#include "sys/outputfile.h"
#include "support/process.h"

namespace {

// One output format as given on the command line, with the ending of the file it writes first.
struct Format {
    QByteArray keyword;
    const char *suffix;  // of the first output
};

// Other tables in these tests pick entries by index, [3] being asc, so the order matters.
const Format kFormats[] = {
    {"txt", ".txt"},
    {"csv", ".csv"},
    {"pgm", ".pgm"},
    {"asc", "_0001.asc"},
};

// Their exact size is known in advance, so the room check alone keeps
// them from filling a disk.
const Format kBinaryFormats[] = {
    {"tif", ".tif"},
    {"fits", ".fits"},
};

// The path of the first output: stem "a" gives a.txt for txt, but a_0001.asc for asc, whose later
// frames have to be named separately.
QString outputOf(const QString &dir, const char *stem, const Format &format)
{
    return dir + QLatin1Char('/') + QLatin1String(stem) + QLatin1String(format.suffix);
}

// Everything below a directory, hidden files (such as temporary ones) included.
QStringList everything(const QString &dir)
{
    QStringList all;
    for (const QString &name : listDir(dir)) {
        all << name;
        // Inner names carry their directory in front, as in "out/a.spe", so one list describes the
        // whole tree. The directory itself is listed too.
        if (QFileInfo(dir + QLatin1Char('/') + name).isDir()) {
            for (const QString &inner : everything(dir + QLatin1Char('/') + name))
                all << name + QLatin1Char('/') + inner;
        }
    }
    return all;
}

// The room check counts on at least 2 bytes a value, 100000 in all, and lets the output start. The
// real text takes 6 bytes a value, 300000, which does not fit beside the input, so writing fails
// midway.
TEST(WriterFailures, DiskFullPartWayLeavesTheOldOutput)
{
    for (const Format &format : kFormats) {
        SCOPED_TRACE(format.keyword.constData());
        // A new disk for each format, so that nothing left by one run takes room from the next.
        SmallDisk disk("320k");
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        // 50000 values of "65535": room for 2 bytes a value, not for 6.
        // The ASC writer fills its first frame file and fails on the second.
        const QString input =
            SpeFixture().frames(2).xdim(250).ydim(100).dataType(3)
                .values(std::vector<std::int64_t>(50000, 65535))
                .writeTo(disk.file(QStringLiteral("full.spe")));
        const QString output = outputOf(disk.path(), "full", format);
        writeFile(output, "old output\n");

        const RunResult r = runRavelcam({input.toLocal8Bit(), format.keyword});
        EXPECT_EQ(r.status, 253);
        // For asc the old output is the first frame's file, while the failure is on the second.
        // Frame 1 is already complete by then and still must not replace the old file.
        const QString failing = format.keyword == "asc" ? disk.file(QStringLiteral("full_0002.asc")) : output;
        EXPECT_EQ(r.err, "Cannot write " + failing.toLocal8Bit() + ": No space left on device\n");
        EXPECT_EQ(readFile(output), "old output\n");
        QStringList expected{QStringLiteral("full.spe"), QFileInfo(output).fileName()};
        // The order of the two names depends on the format: full.csv comes before full.spe,
        // full.txt after it.
        expected.sort();
        EXPECT_EQ(everything(disk.path()), expected);
    }
}

TEST(WriterFailures, OutputThatCannotFitIsRefusedAtOnce)
{
    for (const Format &format : kFormats) {
        SCOPED_TRACE(format.keyword.constData());
        SmallDisk disk("64k");
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        // A header alone that declares 4 * 10^9 values.
        const QString input = SpeFixture().frames(1).xdim(65535).ydim(65535).dataType(3).writeTo(
            disk.file(QStringLiteral("huge.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), format.keyword});
        EXPECT_EQ(r.status, 253);
        // The frame file of asc takes whole blocks of the tmpfs, of 4096 bytes.
        const quint64 bytes = 2 * 4294836225ULL + (format.keyword == "csv" ? 2 * 4294836225ULL : 0);
        const quint64 least = format.keyword == "asc" ? (bytes + 4095) / 4096 * 4096 : bytes;
        const QByteArray expected = "Cannot write " + outputOf(disk.path(), "huge", format).toLocal8Bit()
                                    + ": it needs at least " + QByteArray::number(least) + " bytes, but only ";
        EXPECT_TRUE(r.err.contains(expected)) << r.err;
        EXPECT_TRUE(r.err.endsWith(" are free\n")) << r.err;
        EXPECT_EQ(everything(disk.path()), QStringList{QStringLiteral("huge.spe")});
    }
}

// The free space of a directory is asked once for a batch; what the
// outputs let through need is taken off it, and a refusal asks again.
TEST(WriterFailures, BatchRefusesByTheSpaceTheOutputsBeforeLeft)
{
    SmallDisk disk("100k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // The inputs lie outside the small disk, which leaves its 102400 bytes to the outputs.
    TempDir inputs;
    // 20000 values of 1: 40000 bytes of txt, and at least as many.
    for (const char *name : {"a.spe", "b.spe", "c.spe"}) {
        SpeFixture().frames(1).xdim(200).ydim(100).dataType(3)
            .values(std::vector<std::int64_t>(20000, 1))
            .writeTo(inputs.file(QLatin1String(name)));
    }
    // One job, so that the outputs are written one after another. Two of 40000 bytes fit, and the
    // third then finds roughly 20000 left.
    const RunResult r = runRavelcam({"-j", "1", "-o", disk.path().toLocal8Bit(), inputs.path().toLocal8Bit(), "txt"});
    quint64 freeBytes = 0;
    quint64 freeInodes = 0;
    // Asked after the run, this must equal the figure in the message: the refused output took
    // nothing, so the free space has not changed since the refusal.
    ASSERT_TRUE(OutputFile::freeSpace(disk.file(QStringLiteral("x")), &freeBytes, &freeInodes));
    ASSERT_LT(freeBytes, 40000u);
    // Two fit; the last one walked is refused.
    const QStringList written = everything(disk.path());
    EXPECT_EQ(written.size(), 2) << written.join(QLatin1Char(' '));
    // The order in which the directory is walked is not assumed; the refused output is the one
    // that is missing.
    QString refused;
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        if (!written.contains(QLatin1String(name)))
            refused = QLatin1String(name);
    }
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(r.err.endsWith("Cannot write " + disk.file(refused).toLocal8Bit()
                               + ": it needs at least 40000 bytes, but only "
                               + QByteArray::number(freeBytes) + " are free\n"))
        << r.err;
}

// The bytes would fit easily, but each frame needs an inode and the disk has 20 for everything.
// The message names the first frame's file on behalf of all 100.
TEST(WriterFailures, FrameFilesThatCannotFitTheInodesAreRefused)
{
    SmallDisk disk("1m,nr_inodes=20");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const QString input = SpeFixture().frames(100).xdim(1).ydim(1).dataType(3).values(
        std::vector<std::int64_t>(100, 1)).writeTo(disk.file(QStringLiteral("many.spe")));
    const RunResult r = runRavelcam({input.toLocal8Bit(), "asc"});
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(r.err.startsWith("Cannot write " + disk.file(QStringLiteral("many_0001.asc")).toLocal8Bit()
                                 + ": it needs 100 files, but only "))
        << r.err;
    EXPECT_EQ(everything(disk.path()), QStringList{QStringLiteral("many.spe")});
}

TEST(WriterFailures, BinaryOutputThatCannotFitIsRefusedAtOnce)
{
    // 65535 x 65535 unsigned 16-bit values, 8589672450 bytes. The TIFF is a
    // BigTIFF: its header, the pixels from byte 64 on, a directory of 12
    // entries (256 bytes) and the 14-byte description. The FITS file is one
    // header block and 2982526 blocks of data, the last one partly padding.
    const std::pair<Format, quint64> cases[] = {
        {kBinaryFormats[0], 64 + 8589672450ULL + 256 + 14},
        {kBinaryFormats[1], 2880 + 2982526ULL * 2880},
    };
    // The exact sizes are 8589672784 and 8589677760 bytes. A BigTIFF directory is an 8-byte count,
    // 12 entries of 20 bytes and an 8-byte link, 256 in all. FITS data fills whole blocks of 2880
    // bytes: 2982526 of them hold 8589674880, the last 2430 being padding.
    for (const auto &[format, size] : cases) {
        SCOPED_TRACE(format.keyword.constData());
        SmallDisk disk("64k");
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        const QString input = SpeFixture().frames(1).xdim(65535).ydim(65535).dataType(3).writeTo(
            disk.file(QStringLiteral("huge.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), format.keyword});
        EXPECT_EQ(r.status, 253);
        EXPECT_TRUE(r.err.contains("Cannot write " + outputOf(disk.path(), "huge", format).toLocal8Bit()
                                   + ": it needs at least " + QByteArray::number(size) + " bytes, but only "))
            << r.err;
        EXPECT_EQ(everything(disk.path()), QStringList{QStringLiteral("huge.spe")});
    }
}

TEST(WriterFailures, BinaryOutputBeyondAnyFileIsRefused)
{
    // 2^31 - 1 frames of 65535 x 65535 signed 32-bit values: 2^65 bytes
    // and more, past what file offsets hold, on a disk of any size.
    for (const Format &format : kBinaryFormats) {
        SCOPED_TRACE(format.keyword.constData());
        // The count of values, 9223090559730712575, still fits a signed 64-bit number, but at 4
        // bytes each the size overflows even an unsigned one. A size that wrapped round could look
        // small enough to pass.
        const Conversion conv =
            convert(SpeFixture().frameCount32(2147483647).xdim(65535).ydim(65535).dataType(1), format.keyword);
        EXPECT_EQ(conv.run.status, 253);
        EXPECT_TRUE(conv.run.err.endsWith("Cannot write " + outputOf(conv.dir->path(), "run1", format).toLocal8Bit()
                                          + ": its 9223090559730712575 values would take more bytes than a "
                                            "file can hold\n"))
            << conv.run.err;
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
}

// Past the limit on a file's size, with SIGXFSZ ignored, every write fails
// as on a full disk: the failure is reported, and no part of it is left.
TEST(WriterFailures, BinaryOutputPastTheFileSizeLimitIsReported)
{
    for (const Format &format : kBinaryFormats) {
        SCOPED_TRACE(format.keyword.constData());
        TempDir dir;
        // Its 4000 bytes of values pass the limit, which lets the message through.
        const QString input = SpeFixture().frames(2).xdim(100).ydim(10).dataType(kTypeUInt16).values(std::vector<std::int64_t>(2000, 7)).writeTo(
            dir.file(QStringLiteral("a.spe")));
        const QString output = outputOf(dir.path(), "a", format);
        Process p(kRavelcam, {QFile::encodeName(input), format.keyword}, {}, {{RLIMIT_FSIZE, 1024, 1024}}, {SIGXFSZ});
        ASSERT_TRUE(p.wait(60000));
        EXPECT_EQ(p.status(), 253);
        EXPECT_EQ(p.err(), "Cannot write " + QFile::encodeName(output) + ": File too large\n");
        EXPECT_EQ(everything(dir.path()), QStringList{QStringLiteral("a.spe")});
    }
}

// The binary formats as they close: libhdf5 writes the file's structure,
// its superblock among it, only as the file is closed, libtiff may write
// what it holds of a directory as it closes, and a FITS file ends in its
// padding. A write that fails there fails the output as any other does.
struct Closing {
    const char *name;
    QByteArray keyword;
    std::vector<QByteArray> flags;
    const char *suffix;
    bool exactRoom;  // its size is known in advance and checked
};

const Closing kClosing[] = {
    {"h5", "h5", {}, ".h5", false},
    {"h5 --compress", "h5", {"--compress"}, ".h5", false},
    {"tif", "tif", {}, ".tif", true},
    {"tif --compress", "tif", {"--compress"}, ".tif", false},
    {"fits", "fits", {}, ".fits", true},
};

// Four frames of 64 x 16 values that deflate does not make small.
SpeFixture closingInput()
{
    std::vector<std::int64_t> values(4 * 64 * 16);
    quint32 x = 2463534242u;
    for (std::int64_t &v : values) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = std::int64_t(x & 0xffff);
    }
    return SpeFixture().frames(4).xdim(64).ydim(16).dataType(3).values(values);
}

std::vector<QByteArray> closingArgs(const Closing &c, const QString &input, const QString &outputDir)
{
    std::vector<QByteArray> args(c.flags);
    for (const QByteArray &a : {QByteArray("-o"), QFile::encodeName(outputDir), QFile::encodeName(input), c.keyword})
        args.push_back(a);
    return args;
}

// The output as a conversion without limits writes it.
QByteArray wholeOutput(const Closing &c, const QString &input)
{
    TempDir dir;
    const RunResult r = runRavelcam(closingArgs(c, input, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(dir.file(QLatin1String("in") + QLatin1String(c.suffix)));
}

TEST(WriterFailures, FileSizeLimitWhileClosingLeavesTheOldOutput)
{
    const QByteArray old = "old output\n";
    for (const Closing &c : kClosing) {
        TempDir inputs;
        const QString input = closingInput().writeTo(inputs.file(QStringLiteral("in.spe")));
        const qint64 size = wholeOutput(c, input).size();
        ASSERT_GT(size, 8192) << c.name;
        // Short by one byte, the last write fails, which libhdf5 makes as
        // it closes the file; the others fail on the way. The limit holds
        // for the captured stderr too, which takes the message whole.
        for (const qint64 limit : {size - 1, size - 512, size / 2, qint64(4096)}) {
            SCOPED_TRACE(testing::Message() << c.name << ", at most " << limit << " of " << size << " bytes");
            TempDir dir;
            const QString output = dir.file(QLatin1String("in") + QLatin1String(c.suffix));
            writeFile(output, old);
            Process p(kRavelcam, closingArgs(c, input, dir.path()), {},
                      {{RLIMIT_FSIZE, rlim_t(limit), rlim_t(limit)}}, {SIGXFSZ});
            ASSERT_TRUE(p.wait(60000));
            EXPECT_EQ(p.status(), 253);
            EXPECT_EQ(p.err(), "Cannot write " + QFile::encodeName(output) + ": " + std::strerror(EFBIG) + "\n");
            EXPECT_EQ(readFile(output), old);
            EXPECT_EQ(everything(dir.path()), QStringList{QFileInfo(output).fileName()});
        }
    }
}

TEST(WriterFailures, DiskFullWhileClosingLeavesTheOldOutput)
{
    const QByteArray old = "old output\n";
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    for (const Closing &c : kClosing) {
        SCOPED_TRACE(c.name);
        TempDir inputs;
        const QString input = closingInput().writeTo(inputs.file(QStringLiteral("in.spe")));
        const qint64 size = wholeOutput(c, input).size();
        SmallDisk disk("256k");
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        const QString output = disk.file(QLatin1String("in") + QLatin1String(c.suffix));
        writeFile(output, old);
        // The disk keeps one page less than the output takes: the formats
        // of a size known in advance are refused before they begin.
        const quint64 room = quint64((size + page - 1) / page - 1) * quint64(page);
        quint64 freeBytes = 0;
        quint64 freeInodes = 0;
        ASSERT_TRUE(OutputFile::freeSpace(output, &freeBytes, &freeInodes));
        ASSERT_GT(freeBytes, room);
        writeFile(disk.file(QStringLiteral("filler")), QByteArray(qsizetype(freeBytes - room), 'f'));
        ASSERT_TRUE(OutputFile::freeSpace(output, &freeBytes, &freeInodes));
        ASSERT_EQ(freeBytes, room);

        const RunResult r = runRavelcam(closingArgs(c, input, disk.path()));
        EXPECT_EQ(r.status, 253);
        const QByteArray reason = c.exactRoom ? "it needs at least " + QByteArray::number(size) + " bytes, but only "
                                                    + QByteArray::number(room) + " are free"
                                              : QByteArray(std::strerror(ENOSPC));
        EXPECT_EQ(r.err, "Cannot write " + QFile::encodeName(output) + ": " + reason + "\n");
        EXPECT_EQ(readFile(output), old);
        QStringList expected{QStringLiteral("filler"), QFileInfo(output).fileName()};
        expected.sort();
        EXPECT_EQ(everything(disk.path()), expected);
    }
}

TEST(WriterFailures, DirectoryNamedSpeKeepsItsName)
{
    // The output of runs.spe/x.spe once went to runs.txt/x.txt, over
    // whatever file had that name.
    std::vector<Format> formats(std::begin(kFormats), std::end(kFormats));
    formats.insert(formats.end(), std::begin(kBinaryFormats), std::end(kBinaryFormats));
    for (const Format &format : formats) {
        SCOPED_TRACE(format.keyword.constData());
        TempDir dir;
        QDir(dir.path()).mkdir(QStringLiteral("runs.spe"));
        // For txt this makes a directory runs.txt holding x.txt, just where the output would land
        // if the suffix were replaced in the whole path rather than in the file's name.
        QDir(dir.path()).mkdir(QStringLiteral("runs") + QLatin1String(format.suffix));
        const QString unrelated = outputOf(dir.file(QStringLiteral("runs")) + QLatin1String(format.suffix),
                                           "x", format);
        writeFile(unrelated, "not an output\n");
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("runs.spe/x.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), format.keyword});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(unrelated), "not an output\n");
        // The output belongs beside its input, inside runs.spe.
        EXPECT_TRUE(exists(outputOf(dir.file(QStringLiteral("runs.spe")), "x", format)));
    }
}

// A hard link at the output's name is the input itself, and is refused; a
// symbolic link to the input is replaced, and the input stays as it was.
TEST(WriterFailures, OutputLinkedToTheInputNeverWritesIt)
{
    struct Case {
        Format format;
        const char *linkName;
    };
    const Case cases[] = {
        {kFormats[0], "a.txt"},      {kFormats[1], "a.csv"},      {kFormats[2], "a.pgm"},
        {kFormats[3], "a_0001.asc"}, {kFormats[3], "a_0002.asc"}, {kBinaryFormats[0], "a.tif"},
        {kBinaryFormats[1], "a.fits"},
    };
    for (const Case &c : cases) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(std::string(c.linkName) + (hard ? " hard link" : " symbolic link"));
            TempDir dir;
            const QByteArray original = twoFramesOfThree().bytes();
            const QString input = dir.file(QStringLiteral("a.spe"));
            writeFile(input, original);
            const QString link = dir.file(QLatin1String(c.linkName));
            const QByteArray from = QFile::encodeName(input);
            const QByteArray to = QFile::encodeName(link);
            ASSERT_EQ(hard ? ::link(from, to) : ::symlink(from, to), 0);

            const RunResult r = runRavelcam({from, c.format.keyword});
            EXPECT_EQ(readFile(input), original);
            if (hard) {
                EXPECT_EQ(r.status, 253);
                EXPECT_EQ(r.err, "Cannot write " + to + ": it is the input file " + from + "\n");
                QStringList expected{QStringLiteral("a.spe"), QLatin1String(c.linkName)};
                expected.sort();
                EXPECT_EQ(everything(dir.path()), expected);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(QFileInfo(link).isSymLink());
            EXPECT_TRUE(QFileInfo(link).isFile());
            EXPECT_NE(readFile(link), original);
        }
    }
}

// Writes over a longer old file and then over the converter's own output; the text must be the
// same each time.
TEST(WriterFailures, OldOutputIsReplacedNotAppendedTo)
{
    const std::pair<Format, QByteArray> cases[] = {
        {kFormats[0], "7 8\n-20 0\n300 65536\n"},
        {kFormats[1], "1;7,8\n2;-20,0\n3;300,65536\n"},
        {kFormats[2], "P2\n3 2\n65536\n7 -20 300 8 0 65536 "},
        {kFormats[3], "7\n-20\n300\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.keyword.constData());
        TempDir dir;
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        const QString output = outputOf(dir.path(), "a", c.first);
        // At 5000 bytes the old file is longer than any of the new texts, so a tail left over from
        // it would show.
        writeFile(output, QByteArray(5000, 'x'));
        ::chmod(QFile::encodeName(output).constData(), 0640);
        // The second run starts with the first run's output in place and has to replace it in the
        // same way.
        for (int run = 0; run < 2; ++run) {
            const RunResult r = runRavelcam({input.toLocal8Bit(), c.first.keyword});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(readFile(output), c.second);
        }
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &st), 0);
        // The replaced file keeps the mode it had before, not one that the process would give a
        // new file.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // The input plus one output, or plus two for asc, one per frame.
        EXPECT_EQ(everything(dir.path()).size(), c.first.keyword == "asc" ? 3 : 2);
    }
}

// A symbolic link at an output's name is replaced by the output, as gzip
// -f replaces one: what it leads to, a file, a device or nothing, stays as
// it was, and so does the link's own target when it dangles.
TEST(WriterFailures, ALinkAtTheOutputsNameIsReplacedNeverFollowed)
{
    struct Case {
        const char *name;
        QByteArray format;
        const char *output;  // the link, in out/
        const char *to;      // what it holds; "@" stands for the test's directory
        const char *led;     // what it leads to, which must stay as it was
    };
    const Case cases[] = {
        {"to another file", "txt", "a.txt", "@/data/elsewhere.txt", "data/elsewhere.txt"},
        {"relative", "csv", "a.csv", "../data/elsewhere.txt", "data/elsewhere.txt"},
        {"to a device", "csv", "a.csv", "/dev/null", nullptr},
        {"dangling, relative", "txt", "a.txt", "../data/new.txt", "data/new.txt"},
        {"dangling, absolute", "txt", "a.txt", "@/data/new.txt", "data/new.txt"},
        {"a chain of links", "txt", "a.txt", "b.txt", "out/b.txt"},
        {"one frame of several", "asc", "a_0002.asc", "@/data/elsewhere.txt", "data/elsewhere.txt"},
        {"binary", "tif", "a.tif", "@/data/elsewhere.txt", "data/elsewhere.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("out")));
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data")));
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("elsewhere")));
        twoFramesOfThree().writeTo(dir.file(QStringLiteral("out/a.spe")));
        writeFile(dir.file(QStringLiteral("data/elsewhere.txt")), "kept\n");
        // The second link of the chain dangles.
        ASSERT_EQ(::symlink("../data/new.txt", QFile::encodeName(dir.file(QStringLiteral("out/b.txt"))).constData()), 0);
        QByteArray to(c.to);
        if (to.startsWith('@'))
            to = QFile::encodeName(dir.path()) + to.mid(1);
        const QString output = dir.file(QStringLiteral("out/") + QLatin1String(c.output));
        ASSERT_EQ(::symlink(to.constData(), QFile::encodeName(output).constData()), 0);
        struct stat device;
        ASSERT_EQ(::stat("/dev/null", &device), 0);

        // Started elsewhere, so that a relative link could not be read from
        // the working directory.
        const RunResult r = runRavelcam({"../out/a.spe", c.format}, dir.file(QStringLiteral("elsewhere")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, QByteArray());
        EXPECT_FALSE(QFileInfo(output).isSymLink());
        EXPECT_TRUE(QFileInfo(output).isFile());
        EXPECT_GT(QFileInfo(output).size(), 0);
        EXPECT_EQ(readFile(dir.file(QStringLiteral("data/elsewhere.txt"))), "kept\n");
        EXPECT_FALSE(exists(dir.file(QStringLiteral("data/new.txt"))));
        if (!c.led) {
            struct stat now;
            ASSERT_EQ(::stat("/dev/null", &now), 0);
            EXPECT_TRUE(S_ISCHR(now.st_mode));
            EXPECT_EQ(now.st_rdev, device.st_rdev);
        }
        QStringList data = listDir(dir.file(QStringLiteral("data")));
        EXPECT_EQ(data, QStringList{QStringLiteral("elsewhere.txt")});
        // The chain's second link is no output of this conversion.
        if (QLatin1String(c.output) != QLatin1String("b.txt"))
            EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("out/b.txt"))).isSymLink());
    }
}

// A link among the directories of the output's path leads on: -o given as
// a link writes into the directory it leads to.
TEST(WriterFailures, ALinkedOutputDirectoryIsFollowed)
{
    TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("real/sub")));
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    ASSERT_EQ(::symlink("real", QFile::encodeName(dir.file(QStringLiteral("out"))).constData()), 0);
    const RunResult r = runRavelcam({"-o", QFile::encodeName(dir.file(QStringLiteral("out"))), QFile::encodeName(input), "txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file(QStringLiteral("real/a.txt"))), "7 8\n-20 0\n300 65536\n");
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("out"))).isSymLink());
}

TEST(WriterFailures, ADirectoryInTheOutputsPlaceIsRefused)
{
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("a.pgm")));
    const RunResult r = runRavelcam({QFile::encodeName(input), "pgm"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, "Cannot create " + QFile::encodeName(dir.file(QStringLiteral("a.pgm")))
                         + ": Is a directory\n");
}

// A line of txt or csv holds one pixel's values from all frames, and the message shows that the
// frames are to be held in memory for it. With 1 x 1 pixels the frame count alone causes the
// refusal.
TEST(WriterFailures, TooManyFramesForMemoryAreRefused)
{
    for (const QByteArray format : {"txt", "csv"}) {
        SCOPED_TRACE(format.constData());
        const Conversion conv =
            convert(SpeFixture().frameCount32(2147483647).xdim(1).ydim(1).dataType(3), format);
        EXPECT_EQ(conv.run.status, 253);
        EXPECT_TRUE(conv.run.err.endsWith("Cannot convert " + conv.input.toLocal8Bit()
                                          + ": its 2147483647 frames are too many to hold in memory\n"))
            << conv.run.err;
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
}

// A temporary name made by adding to the output's name would exceed the limit here, so the writers
// cannot depend on one.
TEST(WriterFailures, LongestLegalNamesConvert)
{
    for (const Format &format : kFormats) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(format.keyword.constData()) + (replacing ? " over an old output" : ""));
            TempDir dir;
            // The output's name takes the whole 255 bytes a name may have.
            const int stem = 255 - int(std::strlen(format.suffix));
            const QByteArray name(stem, 'n');
            const QString input = twoFramesOfThree().writeTo(dir.file(QLatin1String(name + ".spe")));
            const QString output = outputOf(dir.path(), name.constData(), format);
            if (replacing)
                writeFile(output, "old\n");
            const RunResult r = runRavelcam({QFile::encodeName(input), format.keyword});
            EXPECT_EQ(r.status, 0) << r.err;
            // Only pgm has something to say: the fixture's values reach from -20 to 65536, and it
            // warns about that range.
            EXPECT_EQ(r.err, format.keyword == "pgm" ? graymapWarning(output, -20, 65536) : QByteArray());
            // When replacing, the old text must be gone; otherwise the output must not be empty.
            EXPECT_NE(readFile(output), replacing ? "old\n" : "");
            EXPECT_EQ(everything(dir.path()).size(), format.keyword == "asc" ? 3 : 2);
        }
    }
}

// A replacement made as a new file would belong to root, who runs this test, unless the old owner,
// group and mode are carried over.
TEST(WriterFailures, ReplacedOutputKeepsItsOwnerAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    for (const Format &format : kFormats) {
        SCOPED_TRACE(format.keyword.constData());
        TempDir dir;
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        const QString output = outputOf(dir.path(), "a", format);
        writeFile(output, "theirs\n");
        const QByteArray encoded = QFile::encodeName(output);
        ASSERT_EQ(::chown(encoded.constData(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(encoded.constData(), 0640), 0);
        EXPECT_EQ(runRavelcam({QFile::encodeName(input), format.keyword}).status, 0);
        struct stat st;
        ASSERT_EQ(::stat(encoded.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        // The mask 07777 takes in the set-id and sticky bits too, so none of them may appear.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_NE(readFile(output), "theirs\n");
    }
}

TEST(WriterFailures, ThreadsThatCannotStartFailTheConversion)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot lay out its memory with stacks that large";
#endif
    // Every thread's stack would take a terabyte, so no thread starts.
    const Limit hugeStacks{RLIMIT_STACK, rlim_t(1) << 40, RLIM_INFINITY};
    for (const Format &format : kFormats) {
        SCOPED_TRACE(format.keyword.constData());
        TempDir dir;
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        const QString output = outputOf(dir.path(), "a", format);
        writeFile(output, "old\n");
        const RunResult r = runWith(kRavelcam, {QFile::encodeName(input), format.keyword}, {}, {hugeStacks});
        // Converting with fewer threads, or none, is as good as failing cleanly.
        if (r.status == 0) {
            EXPECT_NE(readFile(output), "old\n");
            EXPECT_EQ(everything(dir.path()).size(), format.keyword == "asc" ? 3 : 2);
        } else {
            EXPECT_EQ(r.status, 253);
            // The reason is the system's text for EAGAIN, the error with which starting a thread
            // fails.
            EXPECT_EQ(r.err, "Cannot convert " + QFile::encodeName(input) + ": Resource temporarily unavailable\n");
            EXPECT_EQ(readFile(output), "old\n");
            // Two files for asc as well: the input and the old first frame, with no second frame
            // beside it.
            EXPECT_EQ(everything(dir.path()).size(), 2);
        }
    }
}

TEST(WriterFailures, MemoryThatRunsOutFailsTheConversionWithoutAnAbort)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    // 16 frames of 1024 x 1024 uint16 values, 32 MiB, under address-space
    // limits from too small to start to enough: wherever memory runs out,
    // in the main thread, in a worker or in a thread's start, the run ends
    // as a reported failure that leaves nothing, or converts.
    TempDir dir;
    // 2^24 values, which is 16 * 1024 * 1024.
    std::vector<std::int64_t> values(std::size_t(1) << 24);
    // The multiplication scatters the values over the uint16 range, so that the numbers differ in
    // length: i = 1 gives 31161, i = 2 gives 62322 and i = 3 gives 27947.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t((i * 2654435761u) % 65536);
    const QString input = SpeFixture().frames(16).xdim(1024).ydim(1024).dataType(kTypeUInt16).values(values).writeTo(
        dir.file(QStringLiteral("big.spe")));
    const QByteArray path = QFile::encodeName(input);
    for (const Format &format : kFormats) {
        // 25 limits for each format, 4000 KiB apart, so that memory gives out at different points
        // of the run.
        for (rlim_t kib = 84000; kib <= 180000; kib += 4000) {
            SCOPED_TRACE(testing::Message() << format.keyword.constData() << " in " << kib << " KiB");
            // The limit is set in bytes, hence the shift by 10. Soft and hard limit are equal, so
            // the process cannot raise its own.
            const RunResult r = runWith(kRavelcam, {path, format.keyword}, {}, {{RLIMIT_AS, kib << 10, kib << 10}});
            // An abort or a crash would show as another status. The test stops there, since the
            // checks below know only these two outcomes.
            ASSERT_TRUE(r.status == 0 || r.status == 253) << r.status << ' ' << r.err;
            if (r.status == 253) {
                EXPECT_TRUE(r.err.startsWith("Cannot convert " + path + ": ")) << r.err;
                EXPECT_EQ(everything(dir.path()), QStringList{QStringLiteral("big.spe")});
            } else {
                EXPECT_TRUE(exists(outputOf(dir.path(), "big", format)));
            }
            // The large input is written once and shared by all runs, so the outputs of a run that
            // succeeded must go before the next one. Otherwise a later failure would seem to have
            // left files behind.
            for (const QString &name : everything(dir.path())) {
                if (name != QLatin1String("big.spe"))
                    QFile::remove(dir.file(name));
            }
        }
    }
}

// Holding a descriptor for each unfinished frame would take 300, far more than the 40 the process
// starts with.
TEST(WriterFailures, FrameFilesBeyondTheDescriptorLimitConvert)
{
    // 300 frames, each pending until the last is written.
    const Limit limits[] = {
        {RLIMIT_NOFILE, 40, 40},    // the limit cannot be raised: finished frames get names
        {RLIMIT_NOFILE, 40, 1024},  // raised once
    };
    std::vector<std::int64_t> values(300);
    // Frame n holds the single value n - 1, so a mix-up of frames shows in the text.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i);
    for (const Limit &limit : limits) {
        SCOPED_TRACE(limit.hard);
        TempDir dir;
        const QString input = SpeFixture().frames(300).xdim(1).ydim(1).dataType(3).values(values).writeTo(
            dir.file(QStringLiteral("many.spe")));
        const RunResult r = runWith(kRavelcam, {QFile::encodeName(input), "asc"}, {}, {limit});
        EXPECT_EQ(r.status, 0) << r.err;
        // The 300 frame files and the input, with no temporary name remaining.
        EXPECT_EQ(everything(dir.path()).size(), 301);
        // The first and last frames, one from the middle, and two close to the 40th descriptor,
        // where the handling has to change. The number is padded to four digits: frame 38 is
        // many_0038.asc.
        for (const int frame : {1, 38, 39, 150, 300}) {
            const QString name = QStringLiteral("many_%1.asc").arg(frame, 4, 10, QLatin1Char('0'));
            EXPECT_EQ(readFile(dir.file(name)), QByteArray::number(frame - 1) + "\n") << name;
        }
    }
}

TEST(WriterFailures, NamedTemporariesGiveTheSameOutputs)
{
    for (const Format &format : kFormats) {
        SCOPED_TRACE(format.keyword.constData());
        std::vector<QStringList> listings;
        std::vector<QByteArray> outputs;
        // The same conversion by two builds of the program, each in a directory of its own with
        // the same file names, so that the listings can be compared directly.
        for (const char *binary : {kRavelcam, kRavelcamNamedTemporaries}) {
            TempDir dir;
            // 3 * 40 * 30 = 3600 values, as many as the three frames hold.
            const QString input = SpeFixture().frames(3).xdim(40).ydim(30).dataType(1)
                                      .values(valuesOfEveryLength(3600, 11))
                                      .writeTo(dir.file(QStringLiteral("a.spe")));
            writeFile(outputOf(dir.path(), "a", format), "old\n");
            const RunResult r = runWith(binary, {QFile::encodeName(input), format.keyword, "dos"});
            EXPECT_EQ(r.status, 0) << r.err;
            listings.push_back(everything(dir.path()));
            outputs.push_back(readFile(outputOf(dir.path(), "a", format)));
        }
        EXPECT_EQ(listings[0], listings[1]);
        EXPECT_EQ(outputs[0], outputs[1]);
        // Two runs that both left the old file alone would also agree with each other, so a new
        // text is required as well.
        EXPECT_NE(outputs[0], "old\n");
    }
}

}  // namespace

namespace {

TEST(WriterFailures, WhatCannotFitWithEachFramesOwnBytesIsRefusedBeforeAnythingIsWritten)
{
    // A header alone that declares many frames of one value: the values
    // are written as 0, and what each format adds for every frame (h5 its
    // frame number, tif a directory, asc a file of whole blocks)
    // outgrows the disk long before the values do. Each is refused at once,
    // as its values alone would be.
    SmallDisk disk("64m,nr_inodes=4m");
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(QFile::encodeName(disk.path()).constData(), &vfs), 0);
    const quint64 free = quint64(vfs.f_bavail) * vfs.f_frsize;
    struct Case {
        qint32 frames;
        std::vector<QByteArray> args;
        const char *output;
    };
    constexpr qint32 kMost = 2147483647;
    const Case cases[] = {
        // Uncompressed chunks hold many frames: the numbers outgrow it.
        {8000000, {"h5"}, "many.h5"},
        {2000000, {"asc"}, "many_0001.asc"},
        {700000, {"--compress", "tif"}, "many.tif"},
        {kMost, {"h5"}, "many.h5"},
        {kMost, {"fits"}, "many.fits"},
        {kMost, {"tif"}, "many.tif"},
        {kMost, {"txt"}, "many.txt"},
        {kMost, {"csv"}, "many.csv"},
        {kMost, {"pgm"}, "many.pgm"},
        {kMost, {"asc"}, "many_0001.asc"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.args.back().constData()
                                        << (c.args.size() > 1 ? " compressed" : ""));
        const QString input = SpeFixture().frameCount32(c.frames).xdim(1).ydim(1).dataType(kTypeUInt16).writeTo(
            dir.file(QStringLiteral("many.spe")));
        std::vector<QByteArray> args{"-q", "-o", QFile::encodeName(disk.path())};
        args.insert(args.end(), c.args.begin(), c.args.end() - 1);
        args.push_back(QFile::encodeName(input));
        args.push_back(c.args.back());
        Process p(kRavelcam, args);
        ASSERT_TRUE(p.wait(60000)) << "still writing after a minute";
        EXPECT_EQ(p.status(), 253);
        EXPECT_EQ(p.out(), QByteArray());
        const QByteArray warning = "Warning: " + QFile::encodeName(input) + " holds 0 values, but its header announces "
                                   + QByteArray::number(c.frames) + "; the missing values are written as 0\n";
        const QByteArray refusal = "Cannot write " + QFile::encodeName(disk.file(QLatin1String(c.output)))
                                   + ": it needs at least ";
        const QByteArray tail = " bytes, but only " + QByteArray::number(free) + " are free\n";
        ASSERT_TRUE(p.err().startsWith(warning + refusal) && p.err().endsWith(tail)) << p.err();
        const QByteArray needed = p.err().mid(warning.size() + refusal.size());
        bool number = false;
        EXPECT_GT(needed.left(needed.size() - tail.size()).toULongLong(&number), free);
        EXPECT_TRUE(number);
        EXPECT_EQ(listDir(disk.path()), QStringList());
    }
}

TEST(WriterFailures, CompressedFramesOfOneValueShareChunksAndFit)
{
    // Compressed, two million frames of one value share chunks and their
    // numbers are deflated: what took an index entry and eight bytes a
    // frame, more than the disk, now fits it.
    SmallDisk disk("64m");
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    TempDir dir;
    const QString input = SpeFixture().frameCount32(2000000).xdim(1).ydim(1).dataType(kTypeUInt16).writeTo(
        dir.file(QStringLiteral("many.spe")));
    Process p(kRavelcam, {"-q", "-o", QFile::encodeName(disk.path()), "--compress", QFile::encodeName(input), "h5"});
    ASSERT_TRUE(p.wait(60000)) << "still writing after a minute";
    EXPECT_EQ(p.status(), 0) << p.err().constData();
    EXPECT_LT(QFileInfo(disk.file(QStringLiteral("many.h5"))).size(), 8 * 2000000);
}

}  // namespace
