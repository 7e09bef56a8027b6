/*
 * Pins down how SPE files are read and what a run makes of them, on small files built by
 * SpeFixture in temporary directories. One half runs the program and compares its status, output,
 * messages and files byte for byte. The other half holds a SpeFile directly, to limit the table's
 * memory, cut the input after it was opened, or count the reads. Expected texts are computed from
 * the same values that went into the file, so a wrong byte order, band or frame shows as a text
 * difference. A failed opening is followed through a whole list of operations inside a child
 * process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <limits>

#include "support/fixture.h"
#include "writers/band.h"
#include "writers/writers.h"

// Reaches the frame table, which only the writers use.
class SpeFileTest : public testing::Test {
protected:
    // The helpers are protected statics: a TEST_F body is a class derived from the fixture, so it
    // can call them by their bare names. The budget is in bytes, and only success or failure comes
    // back, not the message.
    static bool alloc(SpeFile &spe, FrameTable &table, quint64 budget)
    {
        return spe.allocFrames(table, budget).ok();
    }
    // Fills the table with the band that starts at position first. The band's size is left in
    // table.width, which the caller must add to first to reach the next band.
    static bool read(SpeFile &spe, FrameTable &table, quint64 first)
    {
        return spe.readFrames(table, first).ok();
    }
    static void release(SpeFile &spe, FrameTable &table) { spe.freeFrames(table); }
    static QByteArray newline(SpeFile &spe) { return spe.newlineText(); }
};

namespace {

// Compared with the whole of stderr, line end included, so a second message beside it fails the
// case too.
const QByteArray kTypeWarning = "Warning: input file seems to be in unsupported format!\n";

// The four bytes come out in the host's own order, so they match the little-endian file only on a
// little-endian host. The NaN in the decoding test is spelled out in hex, low byte first, for the
// same layout.
QByteArray floatBytes(float f)
{
    QByteArray b(4, '\0');
    std::memcpy(b.data(), &f, 4);
    return b;
}

// Converts to txt and returns the table, or what went wrong.
QByteArray txtOf(const SpeFixture &fixture, RunResult *run = nullptr)
{
    // The output takes the input's name with .spe replaced, so in.spe must give in.txt in the same
    // directory. The table is returned whatever the status was; a caller who wants status or
    // messages passes run.
    TempDir dir;
    const QString input = fixture.writeTo(dir.file(QStringLiteral("in.spe")));
    const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
    if (run)
        *run = r;
    return readFile(dir.file(QStringLiteral("in.txt")));
}

// Size is the values of one frame, 1340 * 100 = 134000, and its line keeps a blank before the line
// end. The warning counts the whole file instead: 134000 * 3 = 402000 values.
TEST(Header, InformationBlockShowsTheHeaderFields)
{
    TempDir dir;
    const QString input = SpeFixture()
                              .frameCount32(3)
                              .xdim(1340)
                              .ydim(100)
                              .dataType(kTypeUInt16)
                              .writeTo(dir.file(QStringLiteral("run 7.SPE")));
    const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
    EXPECT_EQ(r.out, "-----------------------\n"
                     "Input: " + input.toLocal8Bit() + "\n"
                     "x: 1340\n"
                     "y: 100\n"
                     "Size: 134000 \n"
                     "Number of frames: 3\n"
                     "Data format: 3\n"
                     "-----------------------\n");
    // The file holds no pixels at all: a truncation warning, no type warning.
    EXPECT_EQ(r.err, "Warning: " + input.toLocal8Bit()
                         + " holds 0 values, but its header announces 402000; the missing "
                           "values are written as 0\n");
}

// The 16-bit frame word counts by itself up to 65534, and a word of 7 wins over a long count of
// 99. Where the long count is used, one below 1 is shown as 1, so 0, -1 and the 32-bit minimum all
// give one frame.
TEST(Header, FrameCount)
{
    struct Case {
        const char *name;
        SpeFixture header;
        quint64 frames;
    };
    const Case cases[] = {
        {"word 0", SpeFixture().frames(0), 0},
        {"word 1", SpeFixture().frames(1), 1},
        {"word 65534", SpeFixture().frames(65534), 65534},
        {"word 7 ignores the long count",
         SpeFixture().frameCount32(99).frames(7), 7},
        {"long count 5", SpeFixture().frameCount32(5), 5},
        {"long count 1", SpeFixture().frameCount32(1), 1},
        {"long count 0", SpeFixture().frameCount32(0), 1},
        {"long count -1", SpeFixture().frameCount32(-1), 1},
        {"long count min", SpeFixture().frameCount32(std::numeric_limits<qint32>::min()), 1},
        {"long count max", SpeFixture().frameCount32(std::numeric_limits<qint32>::max()),
         2147483647},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A copy, because the cases are const and the setter changes the fixture it is called on.
        SpeFixture fixture = c.header;
        const QString input = fixture.dataType(kTypeUInt16).writeTo(dir.file(QStringLiteral("a.spe")));
        // A frame past any count stops it after the information block.
        const RunResult r = runRavelcam({"--frames=4294967296", input.toLocal8Bit(), "txt"});
        // The line ends on both sides make this a match of the whole line: a count of 7 is not
        // satisfied by 70 or 17.
        EXPECT_TRUE(r.out.contains("\nNumber of frames: " + QByteArray::number(c.frames) + "\n"))
            << r.out;
    }
}

// A frame word of 0 gives way to the long count only when that count is positive, a frame holds
// values, and the file holds each of the frames counted. Otherwise the file has 0 frames; no
// smaller number is worked out from its size.
TEST(Header, ZeroFrameWordTakesTheLongCountOfFramesTheFileHolds)
{
    struct Case {
        const char *name;
        quint16 xdim;
        qint32 longCount;
        std::vector<std::int64_t> values;  // int16, frames of xdim
        quint64 frames;
        QByteArray txt;
    };
    const std::vector<std::int64_t> three = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::int64_t> threeAndMore = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::int64_t> twoAndAHalf = {1, 2, 3, 4, 5, 6, 7};
    // Frames of 3 values make three frames need 9. With 9 or 10 values the count of 3 stands, and
    // the tenth is ignored. With 7 values, two and a half frames, the result is 0 and not 2. The
    // largest long count checks that the size needed is not computed with a wrap that would seem
    // to fit.
    const Case cases[] = {
        {"the file holds them", 3, 3, three, 3, "1 4 7\n2 5 8\n3 6 9\n"},
        {"more follows them", 3, 3, threeAndMore, 3, "1 4 7\n2 5 8\n3 6 9\n"},
        {"fewer than it counts", 3, 4, three, 0, ""},
        {"the last one cut short", 3, 3, twoAndAHalf, 0, ""},
        {"long count 0", 3, 0, three, 0, ""},
        {"long count -3", 3, -3, three, 0, ""},
        {"long count max", 3, std::numeric_limits<qint32>::max(), three, 0, ""},
        {"frames of no values", 0, 3, three, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The long count goes in as a raw field, so that it stands in the file together with a
        // frame word of 0. The cast keeps the bits of a negative count: -3 is stored as
        // 0xfffffffd.
        const Conversion run = convert(SpeFixture()
                                           .frames(0)
                                           .field(kFrameCount32Offset, quint32(c.longCount), 4)
                                           .xdim(c.xdim)
                                           .ydim(1)
                                           .dataType(kTypeInt16)
                                           .values(c.values),
                                       "txt");
        EXPECT_EQ(run.run.status, 0);
        EXPECT_EQ(run.run.out, infoBlock(run.input, c.xdim, 1, c.xdim, c.frames, kTypeInt16));
        // No warning is due even when the long count was rejected: 0 frames announce 0 values, so
        // none are missing.
        EXPECT_EQ(run.run.err, QByteArray());
        EXPECT_EQ(run.output("run1.txt"), c.txt);
    }
}

// An unsupported code only warns: the run still ends with status 0 and the information block shows
// the code as the file holds it. 65535 must appear as such and not as -1, which a signed 16-bit
// reading would give.
TEST(Header, DataTypeWarning)
{
    struct Case {
        const char *name;
        SpeFixture file;
        int shownType;
        bool warns;
    };
    const Case cases[] = {
        {"float", SpeFixture().dataType(0), 0, false},
        {"int32", SpeFixture().dataType(1), 1, false},
        {"int16", SpeFixture().dataType(2), 2, false},
        {"uint16", SpeFixture().dataType(3), 3, false},
        {"uint32", SpeFixture().dataType(8), 8, false},
        {"code 4", SpeFixture().dataType(4), 4, true},
        {"float64", SpeFixture().dataType(5), 5, false},
        {"uint8", SpeFixture().dataType(6), 6, false},
        {"code 7", SpeFixture().dataType(7), 7, true},
        {"code 65535", SpeFixture().dataType(65535), 65535, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString input = c.file.writeTo(dir.file(QStringLiteral("a.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warns ? kTypeWarning : QByteArray());
        EXPECT_TRUE(r.out.contains("\nData format: " + QByteArray::number(c.shownType) + "\n"));
    }
}

// The limit is the full 4100 bytes, whatever fields a shorter file still holds: 4099 bytes are
// refused, while the next test accepts 4100. The refusal comes before the information block, so
// stdout stays empty.
TEST(Header, FileShorterThanAHeaderIsRefusedAndNothingWritten)
{
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(300, '\x07');
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"empty file", {}},
        {"one byte", QByteArray(1, '\x01')},
        {"a text file", "frame,x,value\n1,1,7\n"},
        {"a PNG renamed", png},
        {"ends before the type word", SpeFixture().dataType(3).truncateTo(108).bytes()},
        {"ends inside the 32-bit frame count", SpeFixture().frameCount32(40000).truncateTo(1448).bytes()},
        {"header cut by one byte", SpeFixture().frames(2).xdim(3).ydim(1).dataType(3).truncateTo(4099).bytes()},
    };
    // IN stands for the input's path, filled in for each run. Each command needs at least two
    // arguments, since the trace message below reads the first two.
    const std::vector<std::vector<QByteArray>> commands = {
        {"IN", "txt"}, {"IN", "fits"}, {"-m", "IN"}, {"-m", "IN", "csv"}, {"--info", "IN"}, {"--info=json", "IN"},
    };
    for (const Case &c : cases) {
        for (const std::vector<QByteArray> &command : commands) {
            SCOPED_TRACE(std::string(c.name) + ": " + QByteArray(command[0] + " " + command[1]).toStdString());
            TempDir dir;
            const QString input = dir.file(QStringLiteral("a.spe"));
            writeFile(input, c.bytes);
            // The command is copied before the path goes in, so that the list keeps its IN for the
            // cases that follow.
            std::vector<QByteArray> args = command;
            for (QByteArray &arg : args) {
                if (arg == "IN")
                    arg = input.toLocal8Bit();
            }
            const RunResult r = runRavelcam(args);
            EXPECT_EQ(r.status, 253);
            EXPECT_EQ(r.out, QByteArray());
            EXPECT_EQ(r.err, "Cannot convert " + input.toLocal8Bit() + ": it holds "
                                 + QByteArray::number(c.bytes.size())
                                 + " bytes, less than the 4100 bytes of an SPE header\n");
            // Only the input may remain, which also rules out an empty or half-written output. Its
            // bytes are compared next, because a command that takes the input as its target would
            // leave the listing unchanged.
            EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a.spe")});
            EXPECT_EQ(readFile(input), c.bytes);
        }
    }
}

// The other side of the limit: one frame of 2 * 1 values is announced and none is held, so the run
// succeeds, warns, and writes both as 0.
TEST(Header, WholeHeaderWithoutItsFramesIsConvertedWithTheWarning)
{
    TempDir dir;
    const QString input = SpeFixture().frames(1).xdim(2).ydim(1).dataType(3).writeTo(dir.file(QStringLiteral("h.spe")));
    ASSERT_EQ(readFile(input).size(), 4100);
    const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, infoBlock(input, 2, 1, 2, 1, 3));
    EXPECT_EQ(r.err, "Warning: " + input.toLocal8Bit()
                         + " holds 0 values, but its header announces 2; the missing values are written as 0\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("h.txt"))), "0\n0\n");
}

// 65535 * 65535 = 4294836225 is above the signed 32-bit maximum of 2147483647, so the product
// needs a wider or unsigned type. With 0 frames there is nothing to convert, and the size can be
// checked without a file of that length.
TEST(Header, LargestSizeDoesNotOverflow)
{
    TempDir dir;
    const QString input =
        SpeFixture().frames(0).xdim(65535).ydim(65535).dataType(3).writeTo(
            dir.file(QStringLiteral("big.spe")));
    const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
    EXPECT_EQ(r.out, infoBlock(input, 65535, 65535, 4294836225u, 0, 3));
}

TEST(PixelValues, EveryDataTypeDecodesExactly)
{
    struct Case {
        const char *name;
        quint16 type;
        QByteArray data;
        QByteArray text;  // one frame, one value per line
    };
    const QByteArray nan = QByteArray::fromHex("0000c07f");
    // The same all-ones bytes must read as 65535 unsigned and -1 signed. Floats must print in
    // their short form: 0.1f as 0.1, not as 0.100000001.
    const Case cases[] = {
        {"uint16 ffff", 3, QByteArray::fromHex("ffff0100"), "65535\n1\n"},
        {"int16", 2, QByteArray::fromHex("ffff0080ff7f"), "-1\n-32768\n32767\n"},
        {"int32", 1, QByteArray::fromHex("ffffffff00000080ffffff7f"),
         "-1\n-2147483648\n2147483647\n"},
        {"uint32", 8, QByteArray::fromHex("ffffffff00000080"), "4294967295\n2147483648\n"},
        {"float", 0,
         floatBytes(23.0f) + floatBytes(-0.5f) + floatBytes(1.25e-7f) + floatBytes(0.1f),
         "23\n-0.5\n1.25e-07\n0.1\n"},
        {"float specials", 0,
         nan + floatBytes(std::numeric_limits<float>::infinity())
             + floatBytes(-std::numeric_limits<float>::infinity()),
         "nan\ninf\n-inf\n"},
        {"unknown code reads int32", 4, QByteArray::fromHex("ffffffff0100000000000080"),
         "-1\n1\n-2147483648\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Types 2 and 3 take two bytes a value and the rest of this list four, unknown code 4
        // among them. The width sets xdim, so 6 bytes of int16 make a frame of 3. A case of a type
        // with another width needs this line extended.
        const int width = c.type == 2 || c.type == 3 ? 2 : 4;
        const SpeFixture f = SpeFixture()
                                 .frames(1)
                                 .xdim(quint16(c.data.size() / width))
                                 .ydim(1)
                                 .dataType(c.type)
                                 .raw(c.data);
        EXPECT_EQ(txtOf(f), c.text);
    }
}

TEST(PixelValues, TruncatedDataReadsAsZerosWithAWarning)
{
    struct Case {
        const char *name;
        SpeFixture file;
        QByteArray text;
        QByteArray warning;  // after "Warning: <path> "
    };
    // Two frames of 3 values, so each case announces 6. In the txt table a frame is a column, so a
    // missing second frame shows as zeros in the second column.
    const auto two = [](quint16 type) {
        return SpeFixture().frames(2).xdim(3).ydim(1).dataType(type);
    };
    // Only whole values count. The int32 case keeps 15 bytes, which is 3 values and 3 bytes left
    // over; the uint16 case keeps 9, which is 4 values and one byte. Those 4 values are 7, 20, 300
    // and 8, so frame 2 holds 8 0 0 and the first line reads 7 8.
    const Case cases[] = {
        {"second frame missing", two(1).values({7, -20, 300}), "7 0\n-20 0\n300 0\n",
         "holds 3 values, but its header announces 6"},
        {"int32 cut inside a value", two(1).values({7, -20, 300, 8}).truncateTo(4100 + 4 * 4 - 1),
         "7 0\n-20 0\n300 0\n", "holds 3 values, but its header announces 6"},
        {"uint16 cut inside a value", two(3).values({7, 20, 300, 8, 9}).truncateTo(4100 + 9),
         "7 8\n20 0\n300 0\n", "holds 4 values, but its header announces 6"},
        {"header alone", two(3), "0 0\n0 0\n0 0\n", "holds 0 values, but its header announces 6"},
        {"extra bytes are not read", two(3).values({1, 2, 3, 4, 5, 6}).raw("\xff\xff"),
         "1 4\n2 5\n3 6\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString input = c.file.writeTo(dir.file(QStringLiteral("t.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(readFile(dir.file(QStringLiteral("t.txt"))), c.text);
        // An empty warning in a case means that stderr must be empty, not that it goes unchecked.
        const QByteArray expected =
            c.warning.isEmpty() ? QByteArray()
                                : "Warning: " + input.toLocal8Bit() + " " + c.warning
                                      + "; the missing values are written as 0\n";
        EXPECT_EQ(r.err, expected);
    }
}

TEST(OutputNames, EverySpeOfTheFileNameIsReplaced)
{
    struct Case {
        const char *input;
        const char *suffix;
        const char *output;
    };
    const Case cases[] = {
        {"data/run1.spe", ".csv", "data/run1.csv"},
        {"data/RUN1.SPE", ".csv", "data/RUN1.csv"},
        {"data/Run1.Spe", ".txt", "data/Run1.txt"},
        {"a/b.spe.spe", ".csv", "a/b.csv.csv"},
        {"runs.spe/x.spe", ".csv", "runs.spe/x.csv"},
        {"my.spectra/run1.spe", ".txt", "my.spectra/run1.txt"},
        {"x.specs/y.SPE.spe", "_0001.asc", "x.specs/y_0001.asc_0001.asc"},
        {"/a.spe/b.spe/c.spe", ".pgm", "/a.spe/b.spe/c.pgm"},
        {"run1.spe", ".txt", "run1.txt"},
        {"notes.spe/readme.md", ".txt", "notes.spe/readme.md"},
        {"data/run1.spe", "_0001.asc", "data/run1_0001.asc"},
        {"data/run1.spe", "_0002.asc", "data/run1_0002.asc"},
        {"data/run1.spex", ".pgm", "data/run1.pgmx"},
        {"data/run1.sp", ".pgm", "data/run1.sp"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(outputNameFor(QLatin1String(c.input), QLatin1String(c.suffix)),
                  QLatin1String(c.output))
            << c.input << " + " << c.suffix;
    }
}

// Whether the first page of p is in memory: a block kept from before
// is, since it was written; a block just mapped is not.
bool resident(const unsigned char *p)
{
    // mincore wants an address on a page boundary and fails otherwise, which counts here as not
    // resident. One byte is enough for the answer, since one page is asked about; only its lowest
    // bit is defined. The const_cast is there for the call's signature, as it does not write to
    // the page.
    unsigned char in = 0;
    return ::mincore(const_cast<unsigned char *>(p), 4096, &in) == 0 && (in & 1);
}

// A freed block is used again when asked <= freed and asked >= freed / 2. For a block of 4 MiB, 2
// MiB is the smallest request that still gets it, and 1.5 MiB is below the half.
TEST(TableMemory, AKeptBlockServesOnlyATableThatFitsAndIsAtLeastHalfIt)
{
    constexpr std::size_t kMiB = 1u << 20;
    struct Case {
        std::size_t freed;
        std::size_t asked;
        bool kept;
    };
    const Case cases[] = {
        {4 * kMiB, 4 * kMiB, true},
        {4 * kMiB, 3 * kMiB, true},
        {4 * kMiB, 2 * kMiB, true},
        {4 * kMiB, 3 * kMiB / 2, false},  // too large: given back instead
        {2 * kMiB, 4 * kMiB, false},      // too small
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freed << " freed, " << c.asked << " asked");
        {
            // The inner scope ends the life of this table before the next one asks, which is what
            // leaves a block to be kept. The memset brings its pages into memory; without it a
            // kept block would look like a new one.
            TableMemory before;
            ASSERT_TRUE(before.allocate(c.freed, false));
            std::memset(before.data(), 1, c.freed);
        }
        TableMemory table;
        ASSERT_TRUE(table.allocate(c.asked, false));
        // This has to come before the table is written, because writing would make the page
        // resident in either case.
        EXPECT_EQ(resident(table.data()), c.kept);
        // All of it is there to be written, kept or not.
        std::memset(table.data(), 2, c.asked);
    }
}

// A SpeFile starts with LF. Styles 1 and 2 choose CR LF and CR, and the other numbers tried, 3 and
// -1 included, fall back to LF instead of failing.
TEST_F(SpeFileTest, NewlineStyles)
{
    TempDir dir;
    const QString input = SpeFixture().writeTo(dir.file(QStringLiteral("n.spe")));
    SpeFile spe(input);
    EXPECT_EQ(newline(spe), "\n");
    const std::pair<int, QByteArray> cases[] = {
        {1, "\r\n"}, {2, "\r"}, {0, "\n"}, {3, "\n"}, {-1, "\n"},
    };
    for (const auto &c : cases) {
        spe.setNewline(c.first);
        EXPECT_EQ(newline(spe), c.second) << "style " << c.first;
    }
}

TEST_F(SpeFileTest, BandsCoverEveryPositionOfEveryFrame)
{
    TempDir dir;
    std::vector<std::int64_t> values;
    // 100 * frame + position makes each value name its own place: 207 found anywhere but at
    // position 7 of frame 2 shows what was mixed up.
    for (int f = 0; f < 3; ++f)
        for (int p = 0; p < 10; ++p)
            values.push_back(100 * f + p);
    const QString input = SpeFixture()
                              .frames(3)
                              .xdim(5)
                              .ydim(2)
                              .dataType(kTypeInt32)
                              .values(values)
                              .writeTo(dir.file(QStringLiteral("b.spe")));
    SpeFile spe(input);
    // Room for four positions of three frames: bands of 4, 4 and 2.
    FrameTable table;
    // One position of every frame costs 3 * 4 = 12 bytes, so 51 bytes hold four positions and the
    // 3 bytes over must not round the capacity up.
    ASSERT_TRUE(alloc(spe, table, 4 * 3 * 4 + 3));
    EXPECT_EQ(table.capacity, 4u);
    // 9999 marks a place that no band filled; the largest real value is 209.
    std::vector<quint32> seen(30, 9999);
    std::vector<quint32> widths;
    // The step is the width that the read has just set, 4, 4 and then the 2 that are left of 10.
    // The assertion inside ends the test when a read fails, before a stale width could drive the
    // loop.
    for (quint64 first = 0; first < 10; first += table.width) {
        ASSERT_TRUE(read(spe, table, first));
        widths.push_back(table.width);
        // transpose turns frames of positions into positions of frames, so position i of frame f
        // lies at i * 3 + f. In the last band, first = 8, i = 1 and f = 2 take lines[5] to
        // seen[29], which must be 209.
        std::vector<quint64> lines(std::size_t(table.width) * 3);
        table.transpose(0, table.width, lines.data());
        for (quint32 i = 0; i < table.width; ++i)
            for (quint32 f = 0; f < 3; ++f)
                seen[f * 10 + first + i] = quint32(lines[i * 3 + f]);
    }
    EXPECT_EQ(widths, (std::vector<quint32>{4, 4, 2}));
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], quint32(values[i])) << "value " << i;
    // Releasing must give up the memory and clear the pointer, so that a freed table cannot be
    // mistaken for a filled one.
    release(spe, table);
    EXPECT_EQ(table.memory.data(), nullptr);

    // Not even one position of every frame fits.
    FrameTable tooSmall;
    // One byte less than the 12 that a single position needs must be a failure, not a table of
    // capacity 0, with which a loop over bands would make no progress.
    EXPECT_FALSE(alloc(spe, tooSmall, 11));
}

TEST_F(SpeFileTest, ManyFramesGoThroughSeveralBands)
{
    // 100 frames of 50 positions; a budget of 7 positions of every frame.
    constexpr int kFrames = 100;
    // The largest value is 99 * 100 + 49 = 9949, well within uint16.
    constexpr int kPositions = 50;
    std::vector<std::int64_t> values;
    for (int f = 0; f < kFrames; ++f)
        for (int p = 0; p < kPositions; ++p)
            values.push_back(f * 100 + p);
    TempDir dir;
    const QString input = SpeFixture()
                              .frames(kFrames)
                              .xdim(10)
                              .ydim(5)
                              .dataType(kTypeUInt16)
                              .values(values)
                              .writeTo(dir.file(QStringLiteral("m.spe")));
    QByteArray txt;
    QByteArray csv;
    // The file stores frame after frame, but each line of the tables holds one position across the
    // frames, so the expected text is built with the loops the other way round.
    for (int p = 0; p < kPositions; ++p) {
        csv += QByteArray::number(p + 1) + ';';
        for (int f = 0; f < kFrames; ++f) {
            txt += QByteArray::number(f * 100 + p) + (f + 1 == kFrames ? "\r\n" : " ");
            csv += QByteArray::number(f * 100 + p) + (f + 1 == kFrames ? "\r\n" : ",");
        }
    }
    for (const bool asCsv : {false, true}) {
        SpeFile spe(input);
        spe.setNewline(Dos);
        // 7 * 100 * 2 = 1400 bytes hold 7 positions, so 50 positions take eight bands, the last of
        // a single one. The budget is a named object so that it lives until the writer below has
        // finished.
        const TableBudgetForTests budget(7 * kFrames * 2);
        ASSERT_TRUE((asCsv ? spe.writeCsv() : spe.writeTxt()).ok());
        EXPECT_EQ(readFile(dir.file(asCsv ? QStringLiteral("m.csv") : QStringLiteral("m.txt"))),
                  asCsv ? csv : txt);
    }
}

TEST_F(SpeFileTest, InputThatShrinksWhileReadFails)
{
    // Zeros stand only for values a file lacks when it is opened; values
    // that vanish afterwards fail the conversion, which leaves no output.
    struct Case {
        const char *format;
        // A pointer to member lets one loop run the six writers on a file that has already been
        // opened and cut.
        Status (SpeFile::*write)();
    };
    const Case cases[] = {
        {"txt", &SpeFile::writeTxt},
        {"csv", &SpeFile::writeCsv},
        {"asc", &SpeFile::writeAsc},
        {"pgm", &SpeFile::writePgm},
        {"tif", &SpeFile::writeTiff},
        {"fits", &SpeFile::writeFits},
    };
    // Frames of 1000 values, and frames of four, which are read many at
    // a time, also with 8 bytes of metadata after each, in a 3.0 file.
    struct Shape {
        quint16 frames;
        quint16 xdim;
        quint16 ydim;
        quint64 metaBytes = 0;
    };
    // Each shape holds 3000 values, as 3 * 1000 or 750 * 4, so the same cuts suit all three. They
    // leave nothing, the header alone, or 2001 bytes of data. That last cut falls inside value
    // 1001 of the plain files, and one byte into frame 126 of the file with metadata, whose frames
    // take 8 + 8 bytes.
    std::vector<std::pair<Shape, qint64>> cuts;
    for (const Shape &shape : {Shape{3, 100, 10}, Shape{750, 4, 1}, Shape{750, 4, 1, 8}}) {
        for (const qint64 left : {qint64(0), qint64(4100), qint64(4100 + 2 * 1000 + 1)})
            cuts.push_back({shape, left});
    }
    for (const Case &c : cases) {
        for (const auto &[shape, left] : cuts) {
            SCOPED_TRACE(testing::Message() << c.format << ", " << shape.frames << " frames, " << left
                                            << " bytes left");
            TempDir dir;
            std::vector<std::int64_t> values(3000, 5);
            SpeFixture file = SpeFixture()
                                  .frames(shape.frames)
                                  .xdim(shape.xdim)
                                  .ydim(shape.ydim)
                                  .dataType(kTypeUInt16)
                                  .values(values);
            if (shape.metaBytes > 0) {
                // The metadata goes in after each xdim * ydim values, and the footer must state
                // the same number of bytes, or the frame stride it gives would not match the file.
                file.metadata(quint64(shape.xdim) * shape.ydim, shape.metaBytes)
                    .footer(spectrumFooter(shape.frames, {{shape.xdim, shape.ydim, {}}}, {},
                                           "<FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/>",
                                           shape.metaBytes));
            }
            const QString input = file.writeTo(dir.file(QStringLiteral("s.spe")));
            // Opening has to come before the truncation: a file already short when opened is a
            // valid input with missing values, and the conversion would succeed with a warning.
            SpeFile spe(input);
            ASSERT_TRUE(spe.isOpen());
            ASSERT_EQ(::truncate(QFile::encodeName(input).constData(), left), 0);
            const Status status = (spe.*c.write)();
            EXPECT_FALSE(status.ok());
            EXPECT_EQ(status.message().toStdString(),
                      "Cannot read " + input.toStdString() + ": the file became shorter while it was read");
            // An output begun before the missing values were reached must be gone as well.
            EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("s.spe")});
        }
    }
}

TEST_F(SpeFileTest, InputThatCannotBeOpenedIsReported)
{
    SpeFile spe(QStringLiteral("/no/such/input.spe"));
    EXPECT_FALSE(spe.isOpen());
    EXPECT_EQ(spe.status().message(), QStringLiteral("Cannot open /no/such/input.spe: No such file or directory"));
    // The error number is kept beside the text, so a caller can tell the cause without parsing the
    // message.
    EXPECT_EQ(spe.status().errnum(), ENOENT);
}

// Every operation of the face that acts on the input.
struct Operation {
    const char *name;
    std::function<Status(SpeFile &)> run;
};

// The list gives both the calls made and the lines expected, so an operation added here is checked
// without further changes. They run in this order on one SpeFile, and a setting made by one stays
// for those after it.
const Operation kOperations[] = {
    {"writeTxt", [](SpeFile &s) { return s.writeTxt(); }},
    {"writeCsv", [](SpeFile &s) { return s.writeCsv(); }},
    {"writeAsc", [](SpeFile &s) { return s.writeAsc(); }},
    {"writePgm", [](SpeFile &s) { return s.writePgm(); }},
    {"writeTiff", [](SpeFile &s) { return s.writeTiff(); }},
    {"writeFits", [](SpeFile &s) { return s.writeFits(); }},
    {"convert h5", [](SpeFile &s) { return s.convert({nullptr, &::writeH5}); }},
    {"writeMetadata", [](SpeFile &s) { return s.writeMetadata(); }},
    {"metadata beside txt",
     [](SpeFile &s) {
         // The metadata switch stays on for the rest of the list, since nothing turns it off
         // again.
         s.setMetadata(true);
         return s.writeTxt();
     }},
    {"setAxis none", [](SpeFile &s) { return s.setAxis(Axis::None); }},
    {"setAxis wavelength", [](SpeFile &s) { return s.setAxis(Axis::Wavelength); }},
    {"setLaserLine", [](SpeFile &s) { return s.setLaserLine(532.0); }},
    {"allocFrames",
     [](SpeFile &s) {
         FrameTable table;
         return s.allocFrames(table);
     }},
    {"allocFrames in a budget",
     [](SpeFile &s) {
         FrameTable table;
         return s.allocFrames(table, 1u << 20);
     }},
    {"readFrames",
     [](SpeFile &s) {
         FrameTable table;
         return s.readFrames(table, 0);
     }},
    {"closeFiles", [](SpeFile &s) { return s.closeFiles(); }},
};

// The error number is part of the line, so an operation that repeats the message but loses the
// number is caught as well.
QByteArray lineOf(const char *name, const Status &status)
{
    return QByteArray(name) + ": " + (status.ok() ? "ok" : status.message().toUtf8()) + " (errno "
           + QByteArray::number(status.errnum()) + ")\n";
}

// What the face says of an input it could not open, a line at a time:
// the opening's, then each operation's and what the accessors give.
void faceOf(SpeFile &spe, const std::function<void(const QByteArray &)> &tell)
{
    tell(lineOf("opening", spe.status()));
    for (const Operation &op : kOperations)
        tell(lineOf(op.name, op.run(spe)));
    // This gives no status to compare; the point is that it can be called on an input that was not
    // opened. The accessors after it must give empty results in the same state.
    spe.setOutputName(QStringLiteral(".txt"));
    tell("open " + QByteArray::number(spe.isOpen()) + ", input " + (spe.data() ? "held" : "null") + ", "
         + QByteArray::number(spe.dataLayout().frames) + " frames, "
         + QByteArray::number(qulonglong(spe.dataLayout().regions.size())) + " regions, "
         + QByteArray::number(qulonglong(spe.printInfo().size())) + " notices, "
         + QByteArray::number(spe.warnings().size()) + " warnings\n");
}

// What faceOf gives when every operation gives the opening's failure.
QByteArray failingFace(const QByteArray &opening)
{
    // Each operation must repeat the opening's failure word for word, not one of its own, such as
    // a refused allocation or an empty table.
    QByteArray lines = "opening: " + opening + "\n";
    for (const Operation &op : kOperations)
        lines += QByteArray(op.name) + ": " + opening + "\n";
    return lines + "open 0, input null, 0 frames, 0 regions, 0 notices, 0 warnings\n";
}

// faceOf on path, run in a child process, so that a crash fails the case
// alone; as an unprivileged user when asked and the process is root.
// Exit status 3: the child could not become that user.
std::pair<int, QByteArray> faceInChild(const QString &path, bool unprivileged)
{
    // The child sends its lines through the pipe, and the parent returns them with the raw wait
    // status, which the caller takes apart with WIFEXITED and WTERMSIG.
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, {}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        constexpr uid_t kNobody = 65534;
        // The group is changed first, because once the user is no longer root the process may not
        // change its group. A process that is not root stays as it is, since file modes already
        // bind it.
        if (unprivileged && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        // From here the child leaves only through _exit, so it neither goes on with the remaining
        // tests nor flushes output buffers copied from the parent.
        SpeFile spe(path);
        bool written = true;
        // Each line as it comes, so that a crash shows where.
        faceOf(spe, [&](const QByteArray &line) {
            // A short write counts as a failure and ends in exit status 4, so a lost line is not
            // taken for one that the class left out.
            written &= ::write(fds[1], line.constData(), std::size_t(line.size())) == line.size();
        });
        ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, otherwise read would not see the end of the pipe
    // when the child exits. Reading comes before waitpid, because a child blocked on a full pipe
    // would not exit.
    QByteArray lines;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        lines.append(buffer, qsizetype(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, lines};
}

TEST_F(SpeFileTest, InputThatCannotBeOpenedFailsEveryOperationWithTheOpeningsFailure)
{
    struct Case {
        const char *name;
        const char *file;
        std::function<void(const QString &)> make;  // makes the input at its path
        bool unprivileged;
        QByteArray reason;
        int errnum;
    };
    // Missing and unreadable inputs carry the system's error number. A directory is turned down by
    // a check with its own wording, so its number is 0.
    const Case cases[] = {
        {"missing", "none.spe", [](const QString &) {}, false, "Cannot open %1: No such file or directory",
         ENOENT},
        {"a directory", "d.spe", [](const QString &path) { ASSERT_EQ(::mkdir(QFile::encodeName(path), 0755), 0); },
         false, "Cannot convert %1: it is a directory, not a regular file", 0},
        {"without read permission", "u.spe",
         [](const QString &path) {
             SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeUInt16).writeTo(path);
             ASSERT_EQ(::chmod(QFile::encodeName(path), 0), 0);
         },
         true, "Cannot open %1: Permission denied", EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The unprivileged user may reach the input, and is refused only by its own mode.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()), 0755), 0);
        const QString input = dir.file(QLatin1String(c.file));
        c.make(input);
        // Listed after the input was made, so that it contains the input itself, or nothing in the
        // missing case.
        const QStringList before = listDir(dir.path());
        const auto [status, lines] = faceInChild(input, c.unprivileged);
        // Skipping returns from the whole test, not just from this round, so the unprivileged case
        // has to stay last or the cases after it would go unchecked.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "no unprivileged user to become";  // the last case
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " : "exit status ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << " after:\n" << lines.toStdString();
        const QByteArray opening = QString::fromLatin1(c.reason).arg(input).toUtf8() + " (errno "
                                   + QByteArray::number(c.errnum) + ")";
        EXPECT_EQ(lines.toStdString(), failingFace(opening).toStdString());
        // Nothing written beside it.
        EXPECT_EQ(listDir(dir.path()), before);
    }
}

}  // namespace

namespace {

// The read calls and bytes that the process has made so far, as the
// kernel counts them.
struct ReadCount {
    quint64 calls = 0;
    quint64 bytes = 0;
};

// Reads the syscr and rchar lines of /proc/self/io, which count read calls and the bytes they
// returned, cached data included. When the file cannot be opened both stay 0, which the test takes
// as a reason to skip. Only the difference of two results is of use, and it includes a read made
// by this function itself.
ReadCount readsSoFar()
{
    ReadCount count;
    char text[1024] = {};
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return count;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const QByteArray lines(text, n > 0 ? qsizetype(n) : 0);
    for (const QByteArray &line : lines.split('\n')) {
        // Both labels with their colon and blank are 7 characters long, so the number starts at
        // index 7.
        if (line.startsWith("syscr: "))
            count.calls = line.mid(7).toULongLong();
        else if (line.startsWith("rchar: "))
            count.bytes = line.mid(7).toULongLong();
    }
    return count;
}

}  // namespace

TEST_F(SpeFileTest, FramesMetadataIsReadManyFramesAtATime)
{
    if (readsSoFar().calls == 0)
        GTEST_SKIP() << "/proc/self/io tells no reads";
    // 20,000 frames of four values, each with a time stamp and a tracking
    // number: a read a frame would be 20,000 of them.
    constexpr quint32 kFrames = 20000;
    // Four uint16 values take 8 bytes and the two 64-bit metadata fields 16, so a frame takes 24
    // bytes and the 20,000 frames 480,000.
    constexpr quint64 kStride = 4 * 2 + 16;
    std::vector<std::int64_t> values(std::size_t(kFrames) * 4);
    // The remainder keeps the 80,000 values below 65536, so that they fit uint16.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i % 60000);
    const SpeFixture file =
        SpeFixture()
            .frameCount32(qint32(kFrames))
            .dataType(kTypeUInt16)
            .values(values)
            .metadata(4, 16)
            .footer(spectrumFooter(kFrames, {{4, 1, {}}}, {},
                                   "<TimeStamp event=\"ExposureStarted\" type=\"Int64\" bitDepth=\"64\" "
                                   "resolution=\"1000000\"/><FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/>",
                                   16));
    const struct {
        Operation op;
        // Tells whether the operation reads pixel values besides metadata. The sidecar does not,
        // so it gets no extra reads for them in the limit below.
        bool values;
    } operations[] = {
        {{"fits", [](SpeFile &s) { return s.writeFits(); }}, true},
        {{"h5", [](SpeFile &s) { return s.convert({nullptr, &::writeH5}); }}, true},
        {{"ome", [](SpeFile &s) { return s.convert({nullptr, &::writeOme}); }}, true},
        {{"sidecar", [](SpeFile &s) { return s.writeMetadata(); }}, false},
    };
    // Every frame; every other one, whose gaps are read through; and two
    // runs far apart, whose gap is not.
    std::vector<FrameRun> everyOther;
    // This makes 10,000 runs of one frame. The values may cost a read for each run, but the
    // metadata may not, so the sidecar has to manage with fewer than 100 reads.
    for (quint32 f = 0; f < kFrames; f += 2)
        everyOther.push_back({f, 1});
    const struct {
        const char *name;
        std::optional<std::vector<FrameRun>> frames;
        // It is 0 for every frame, because adjacent frames form one run whose few reads fit in the
        // general allowance of 100. The bytes may reach three times the file's frames, 1,440,000.
        // For the two distant runs the limit is 65,536, which reading through the 480,000 bytes
        // would break, while the 200 chosen frames take only 4,800.
        quint64 valueReads;  // those of the values, a run of the frames each
        quint64 mostBytes;
    } selections[] = {
        {"every frame", std::nullopt, 0, 3 * kFrames * kStride},
        {"every other frame", everyOther, kFrames / 2, 3 * kFrames * kStride},
        {"two runs far apart", std::vector<FrameRun>{{0, 100}, {kFrames - 100, 100}}, 2, 64 << 10},
    };
    for (const auto &[op, readsValues] : operations) {
        for (const auto &selection : selections) {
            SCOPED_TRACE(testing::Message() << op.name << ", " << selection.name);
            TempDir dir;
            const QString input = file.writeTo(dir.file(QStringLiteral("m.spe")));
            SpeFile spe(input);
            ASSERT_TRUE(spe.isOpen());
            Choice choice;
            choice.frames = selection.frames;
            spe.choose(choice);
            // Counted after the opening and the choice, so that the reads of the header and footer
            // stay out of the difference.
            const ReadCount before = readsSoFar();
            const Status status = op.run(spe);
            const ReadCount after = readsSoFar();
            ASSERT_TRUE(status.ok()) << status.message().toStdString();
            // The metadata a window of the file at a time, as the values
            // of adjacent frames, and whatever the libraries read besides:
            // a few dozen reads.
            EXPECT_LT(after.calls - before.calls, 100 + (readsValues ? selection.valueReads : 0));
            EXPECT_LT(after.bytes - before.bytes, selection.mostBytes);
        }
    }
}
