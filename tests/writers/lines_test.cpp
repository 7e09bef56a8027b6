// The lines of txt and csv: every position's values of every frame, read
// band after band, whatever the shape of the frames and where they lie in
// the file.

#include <gtest/gtest.h>

#include <QDir>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "spe/header.h"
#include "spe/layout.h"
#include "spe/reader.h"
#include "support/fixture.h"
#include "sys/progress.h"
#include "sys/workers.h"
#include "writers/band.h"
#include "writers/writers.h"

namespace {

// A value that tells its frame and its position apart: one that lands in
// the wrong column or line shows.
std::int64_t valueAt(std::int64_t frame, std::int64_t position)
{
    return (frame * 131 + position * 7) % 65536;
}

// The file's values, frame after frame.
std::vector<std::int64_t> framesOf(int frames, int positions)
{
    std::vector<std::int64_t> values;
    for (int f = 0; f < frames; ++f)
        for (int p = 0; p < positions; ++p)
            values.push_back(valueAt(f, p));
    return values;
}

// txt and csv of these frames (numbers from 0) of a file of `positions`
// values a frame; frames from `heldFrom` on hold `held` values in the file,
// the rest reading as zero.
QByteArray tableOf(bool csv, const std::vector<int> &frames, int positions, int heldFrom = -1, int held = 0)
{
    QByteArray text;
    for (int p = 0; p < positions; ++p) {
        if (csv)
            text += QByteArray::number(p + 1) + ';';
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const int f = frames[k];
            const bool zero = heldFrom >= 0 && (f > heldFrom || (f == heldFrom && p >= held));
            text += QByteArray::number(zero ? 0 : valueAt(f, p));
            text += k + 1 == frames.size() ? '\n' : csv ? ',' : ' ';
        }
    }
    return text;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> r;
    for (int f = from; f < to; ++f)
        r.push_back(f);
    return r;
}

// The one output of a conversion in dir with this suffix.
QByteArray outputIn(const TempDir &dir, const char *suffix)
{
    const QStringList names = QDir(dir.path()).entryList({QStringLiteral("*") + QLatin1String(suffix)}, QDir::Files);
    return names.size() == 1 ? readFile(dir.file(names.front())) : QByteArray("no single output");
}

// A 3.0 file of frames of these regions, 16 bytes of metadata after each.
SpeFixture withMetadata(int frames, const std::vector<SpectrumRegion> &regions, std::vector<std::int64_t> values,
                        quint64 valuesPerFrame)
{
    return SpeFixture()
        .frameCount32(frames)
        .dataType(kTypeUInt16)
        .values(std::move(values))
        .metadata(valuesPerFrame, 16)
        .footer(spectrumFooter(quint64(frames), regions, {},
                               "<FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/><Humidity stride=\"8\"/>", 16));
}

TEST(TableLines, EveryValueLandsInItsLineAndColumnWhateverTheBands)
{
    struct Case {
        const char *name;
        SpeFixture file;
        quint64 budget;  // of the bands together; 0 for the program's own
        Choice choice;
        std::vector<int> frames;  // those written
        int positions;
        int heldFrom = -1;  // frames the file holds in part
        int held = 0;
    };
    constexpr int kFrames = 300;
    // Budgets of a band of 3 positions of 300 frames, and of every frame
    // whole, which the bands are then turned out of, several of them.
    constexpr quint64 kThree = 2 * 3 * kFrames * 2;
    constexpr quint64 kWide = 2 * 500 * kFrames * 2;
    const SpeFixture plain = SpeFixture().frames(kFrames).xdim(50).ydim(10).dataType(kTypeUInt16).values(framesOf(kFrames, 500));
    const SpeFixture fewFrames = SpeFixture().frames(100).xdim(50).ydim(10).dataType(kTypeUInt16).values(framesOf(100, 500));
    const SpeFixture sixteenFrames = SpeFixture().frames(16).xdim(4000).ydim(1).dataType(kTypeUInt16).values(framesOf(16, 4000));
    std::vector<int> fewChosen = range(0, 10);
    for (const int f : range(20, 100))
        fewChosen.push_back(f);
    const SpeFixture metaLess = SpeFixture().frames(kFrames).xdim(5).ydim(2).dataType(kTypeUInt16).values(framesOf(kFrames, 10));
    const std::vector<FrameRun> someFrames = {{0, 10}, {20, 100}, {150, 1}, {200, 99}};
    const std::vector<FrameRun> someOfFew = {{0, 10}, {20, 80}};
    std::vector<int> chosen = range(0, 10);
    for (const int f : range(20, 120))
        chosen.push_back(f);
    chosen.push_back(150);
    for (const int f : range(200, 299))
        chosen.push_back(f);
    // Two regions a frame, 4 x 1 and 3 x 2, the second's values after the
    // first's; then 16 bytes of metadata.
    std::vector<std::int64_t> twoRegions;
    for (int f = 0; f < kFrames; ++f) {
        for (int p = 0; p < 4; ++p)
            twoRegions.push_back(60000 + p);
        for (int p = 0; p < 6; ++p)
            twoRegions.push_back(valueAt(f, p));
    }
    const SpeFixture long40000 = SpeFixture().frameCount32(40000).xdim(3).ydim(1).dataType(kTypeUInt16).values(framesOf(40000, 3));
    const Case cases[] = {
        // Few frames: bands of slices side by side, gathered by the lines.
        {"slices of few frames", fewFrames, 2 * 3 * 100 * 2, {}, range(0, 100), 500},
        {"slices of few frames, chosen", fewFrames, 2 * 3 * 100 * 2, {someOfFew, {}}, fewChosen, 500},
        {"slices of few frames, a short file", SpeFixture(fewFrames).truncateTo(4100 + 2 * (500 * 50 + 4)),
         2 * 3 * 100 * 2, {}, range(0, 100), 500, 50, 4},
        {"few frames of many values", sixteenFrames, 0, {}, range(0, 16), 4000},
        {"few frames of many values, several bands", sixteenFrames, 2 * 16 * 1000 * 2, {}, range(0, 16), 4000},
        // Many: bands turned position by position.
        {"bands of a part of every frame", plain, kThree, {}, range(0, kFrames), 500},
        {"all frames read at once, bands turned out of them", plain, kWide, {}, range(0, kFrames), 500},
        {"frames of the program's own budget", plain, 0, {}, range(0, kFrames), 500},
        {"frames chosen, runs of them apart", plain, kThree, {someFrames, {}}, chosen, 500},
        {"frames chosen, read at once", plain, kWide, {someFrames, {}}, chosen, 500},
        {"metadata after every frame", withMetadata(kFrames, {{50, 10, {}}}, framesOf(kFrames, 500), 500), kThree, {},
         range(0, kFrames), 500},
        {"metadata after every frame, read at once", withMetadata(kFrames, {{50, 10, {}}}, framesOf(kFrames, 500), 500),
         kWide, {}, range(0, kFrames), 500},
        {"the second of two regions", withMetadata(kFrames, {{4, 1, {}}, {3, 2, {}}}, twoRegions, 10), kThree,
         {std::nullopt, std::vector<std::size_t>{1}}, range(0, kFrames), 6},
        // The file ends 4 values into frame 150: a band of part of every
        // frame meets it halfway, and so does a run of frames.
        {"a short file", SpeFixture(plain).truncateTo(4100 + 2 * (500 * 150 + 4)), kThree, {}, range(0, kFrames),
         500, 150, 4},
        {"a short file, by the run", SpeFixture(metaLess).truncateTo(4100 + 2 * (10 * 150 + 4)), 2 * 3 * kFrames * 2,
         {}, range(0, kFrames), 10, 150, 4},
        {"a short file, read at once", SpeFixture(plain).truncateTo(4100 + 2 * (500 * 150 + 4)), kWide, {},
         range(0, kFrames), 500, 150, 4},
        // More frames than a chunk holds values: lines go out in parts.
        {"lines longer than a chunk", long40000, 0, {}, range(0, 40000), 3},
        {"lines longer than a chunk, several bands", long40000, 2 * 40000 * 2, {}, range(0, 40000), 3},
    };
    // Without threads, the bands are read between the lines of each, or
    // each chunk of lines reads its own slices.
    struct ThreadsLimit {
        explicit ThreadsLimit(int count) { WorkerThreads::limitStarts(count); }
        ~ThreadsLimit() { WorkerThreads::limitStarts(-1); }
    };
    for (const Case &c : cases) {
        for (const int threads : {-1, 0})
        for (const bool csv : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (csv ? ", csv" : ", txt") << (threads ? "" : ", no threads"));
            const ThreadsLimit limit(threads);
            TempDir dir;
            const QString input = c.file.writeTo(dir.file(QStringLiteral("m.spe")));
            SpeFile spe(input);
            ASSERT_TRUE(spe.isOpen());
            spe.choose(c.choice);
            std::optional<TableBudgetForTests> budget;
            if (c.budget)
                budget.emplace(c.budget);
            const Status status = csv ? spe.writeCsv() : spe.writeTxt();
            ASSERT_TRUE(status.ok()) << status.message();
            EXPECT_TRUE(outputIn(dir, csv ? ".csv" : ".txt") == tableOf(csv, c.frames, c.positions, c.heldFrom, c.held));
        }
    }
}

TEST(TableLines, ChoiceReadsOnlyWhatItWrites)
{
    // Frames of two regions, 4 x 1 and 3 x 2, and metadata: the values of
    // the region chosen are all that is read of them, and of the frames
    // chosen, which are read by the run.
    constexpr int kFrames = 300;
    std::vector<std::int64_t> two(std::size_t(kFrames) * 10, 9);
    const SpeFixture twoRegions = withMetadata(kFrames, {{4, 1, {}}, {3, 2, {}}}, two, 10);
    const SpeFixture oneRegion = withMetadata(kFrames, {{5, 2, {}}}, framesOf(kFrames, 10), 10);
    struct Case {
        const char *name;
        SpeFixture file;
        Choice choice;
        quint64 bytes;  // of values read
    };
    const Case cases[] = {
        {"the second region", twoRegions, {std::nullopt, std::vector<std::size_t>{1}}, kFrames * 6 * 2},
        {"frames 11 to 20", oneRegion, {std::vector<FrameRun>{{10, 10}}, std::nullopt}, 10 * 10 * 2},
        {"frames 11 to 20 of the second region", twoRegions,
         {std::vector<FrameRun>{{10, 10}}, std::vector<std::size_t>{1}}, 10 * 6 * 2},
    };
    for (const Case &c : cases) {
        for (const bool csv : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (csv ? ", csv" : ", txt"));
            TempDir dir;
            SpeFile spe(c.file.writeTo(dir.file(QStringLiteral("m.spe"))));
            ASSERT_TRUE(spe.isOpen());
            spe.choose(c.choice);
            const quint64 before = Progress::read();
            ASSERT_TRUE((csv ? spe.writeCsv() : spe.writeTxt()).ok());
            EXPECT_EQ(Progress::read() - before, c.bytes);
        }
    }
}

// Reads a file as its header lays it out, and cuts it short at the start
// of read call `at` (from 0): the file shrinks between the bands that were
// read and the next.
class ShrinkingFile : public RegionSource {
public:
    ShrinkingFile(const QString &path, int at, qint64 left) : path(path), at(at), left(left)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        unsigned char head[kHeaderSize];
        const ssize_t got = ::pread(fd, head, sizeof head, 0);
        layout = Layout::fromHeader(parseHeader(head, got), quint64(::lseek(fd, 0, SEEK_END)));
        reader = RegionReader(fd, &layout, 0);
    }
    ~ShrinkingFile() override { ::close(fd); }

    Status readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out,
                   const QString &where) const override
    {
        call();
        return reader.readRaw(frame, p, n, out, where);
    }
    quint64 spanStride() const override { return reader.spanStride(); }
    Status readSpan(quint64 frame, quint64 count, unsigned char *out, const QString &where) const override
    {
        call();
        return reader.readSpan(frame, count, out, where);
    }

    RegionView view() const
    {
        RegionView v(this, ValueType::UInt16, layout.regions[0].width, layout.regions[0].height, layout.frames);
        v.setPlace(path, 0, 1);
        return v;
    }
    bool shrank() const { return calls.load() > at; }

private:
    void call() const
    {
        if (calls.fetch_add(1) == at)
            EXPECT_EQ(::ftruncate(fd, left), 0);
    }

    QString path;
    int at;
    qint64 left;
    int fd = -1;
    Layout layout;
    RegionReader reader;
    mutable std::atomic<int> calls{0};
};

TEST(TableLines, FileThatShrinksBetweenBandsFails)
{
    struct Case {
        const char *name;
        int frames;
        int positions;
        quint64 budget;
        int at;  // the first read of the second band
    };
    const Case cases[] = {
        // Bands of 500 positions of 64 frames, a read for each frame.
        {"slices", 64, 4000, 2 * 500 * 64 * 2, 64},
        // Bands of 49 positions of 300 frames of 100, turned, all frames
        // of a band in one read.
        {"runs of frames", 300, 100, 300 * 200 - 1, 1},
    };
    for (const Case &c : cases) {
        for (const bool csv : {false, true}) {
            for (const bool none : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.name << (csv ? ", csv" : ", txt") << (none ? ", no values left" : ""));
                TempDir dir;
                const QString input = SpeFixture()
                                          .frames(quint16(c.frames))
                                          .xdim(quint16(c.positions))
                                          .ydim(1)
                                          .dataType(kTypeUInt16)
                                          .values(framesOf(c.frames, c.positions))
                                          .writeTo(dir.file(QStringLiteral("s.spe")));
                const ShrinkingFile file(input, c.at, none ? 4100 : 4100 + 2 * c.positions * 40);
                const TableBudgetForTests budget(c.budget);
                OutputSession session(input, FileId());
                const Status status = (csv ? writeCsv : writeTxt)(file.view(), TextStyle{}, session);
                session.discard();
                EXPECT_TRUE(file.shrank());
                EXPECT_FALSE(status.ok());
                EXPECT_EQ(status.message().toStdString(),
                          "Cannot read " + input.toStdString() + ": the file became shorter while it was read");
                EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("s.spe")});
            }
        }
    }
}

}  // namespace
