/*
 * Checks the arithmetic that finds a value in a file and tells how much of the data is really
 * there. Layouts are filled in by hand, derived from a header or a footer, or picked between the
 * two by chooseLayout, which also says why a footer was passed over. The data begins at byte 4100,
 * behind the header, and dataEnd and the footer offsets are positions in the file, not lengths.
 * The last test writes files and reads them back through a RegionView, a counting source and a
 * RegionReader, so that it sees both the values and the number of reads.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <tuple>
#include <vector>

#include "spe/layout.h"
#include "spe/reader.h"
#include "spe/view.h"
#include "support/fixture.h"

namespace {

// Three frames of two uint16 regions, 4 x 2 and 3 x 1, 10 bytes of
// metadata after each frame: a frame stride of 16 + 6 + 10 = 32 bytes.
Layout twoRegions(quint64 dataEnd)
{
    // A region is given as width, height and its offset in the frame: the second starts at 16,
    // after 4 x 2 values of 2 bytes. A dataEnd of 4100 + 96 holds all three frames.
    Layout l;
    l.frames = 3;
    l.dataType = kTypeUInt16;
    l.frameStride = 32;
    l.dataEnd = dataEnd;
    l.regions = {RegionLayout{4, 2, 0}, RegionLayout{3, 1, 16}};
    return l;
}

TEST(Layout, OffsetsOfFramesRegionsAndValues)
{
    const Layout l = twoRegions(4100 + 96);
    struct Case {
        quint64 frame;
        std::size_t region;
        quint64 p;
        quint64 offset;
    };
    // An offset is 4100, plus the frame's strides, the region's offset and 2 bytes a value. The
    // last row is 4100 + 2 * 32 + 16 + 2 = 4182.
    const Case cases[] = {
        {0, 0, 0, 4100}, {0, 0, 7, 4114}, {0, 1, 0, 4116}, {0, 1, 2, 4120},
        {1, 0, 0, 4132}, {2, 1, 1, 4100 + 64 + 16 + 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(l.offsetOf(c.frame, c.region, c.p), c.offset)
            << "frame " << c.frame << " region " << c.region << " value " << c.p;
    }
}

TEST(Layout, HeldRunsEndWhereTheDataEnds)
{
    // The data ends 5 bytes into frame 1's second region: two whole values.
    const Layout l = twoRegions(4100 + 32 + 16 + 5);
    struct Case {
        quint64 frame;
        std::size_t region;
        quint64 p;
        quint64 n;
        quint64 held;
    };
    // A half value does not count: of frame 1's second region 5 bytes are there, so 2 values from
    // value 0, 1 from value 1 and none from value 2. A frame far past the end gives 0 as well.
    const Case cases[] = {
        {0, 0, 0, 8, 8}, {0, 1, 0, 3, 3}, {1, 0, 2, 6, 6}, {1, 1, 0, 3, 2},
        {1, 1, 1, 2, 1}, {1, 1, 2, 1, 0}, {2, 0, 0, 8, 0}, {2, 1, 0, 3, 0},
        {std::numeric_limits<quint32>::max(), 0, 0, 8, 0}, {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(l.heldRun(c.frame, c.region, c.p, c.n), c.held)
            << "frame " << c.frame << " region " << c.region << " values " << c.p << "+" << c.n;
    }
    // Whole values of each frame, metadata never counted.
    EXPECT_EQ(l.heldValues(0), 16u);
    // The argument is a region, and the count runs over all frames: region 1 has 3 values in frame
    // 0 and 2 in frame 1.
    EXPECT_EQ(l.heldValues(1), 5u);
    EXPECT_EQ(twoRegions(4100 + 96).heldValues(0), 24u);
    // Without the last frame's 10 bytes of metadata, region 1 still has all of its 3 x 3 values.
    EXPECT_EQ(twoRegions(4100 + 96 - 10).heldValues(1), 9u);
    EXPECT_EQ(twoRegions(4100 + 3).heldValues(0), 1u);
    // An end before the data's start must give 0; the unsigned difference would otherwise wrap to
    // a huge count.
    EXPECT_EQ(twoRegions(0).heldValues(1), 0u);
}

TEST(Layout, HeaderLayoutIsFramesBackToBack)
{
    // A frame here takes 17179344900 bytes, past 32 bits, and the offset of the last frame would
    // pass 64 bits. heldRun must still answer 0 for it, not wrap round into the data.
    SpeHeader h;
    h.frames = 4000000000u;
    h.xdim = 65535;
    h.ydim = 65535;
    h.dataType = kTypeInt32;
    const Layout l = Layout::fromHeader(h, 4100 + 4 * 10 + 3);
    EXPECT_EQ(l.frameStride, 65535ull * 65535 * 4);
    ASSERT_EQ(l.regions.size(), 1u);
    EXPECT_EQ(l.offsetOf(0, 0, 9), 4100u + 36);
    // The 43 bytes of data hold ten values of 4 bytes, and 3 bytes over.
    EXPECT_EQ(l.heldValues(0), 10u);
    EXPECT_EQ(l.heldRun(3999999999u, 0, 0, 1), 0u);
}

// Fills in the Frame block alone. The type is fixed at 2 bytes a value, which the callers' region
// sizes have to match.
Footer footerOf(quint64 count, quint64 size, quint64 stride, std::vector<FooterRegion> regions)
{
    Footer f;
    f.frame.count = count;
    f.frame.dataType = kTypeUInt16;
    f.frame.size = size;
    f.frame.stride = stride;
    f.frame.regions = std::move(regions);
    return f;
}

TEST(Layout, FooterIsCheckedAgainstTheFile)
{
    // Regions are given as width, height, size and stride. The sizes add up to the frame's 22,
    // which leaves 10 of its 32 bytes for metadata.
    const std::vector<FooterRegion> two = {{4, 2, 16, 16, {}}, {3, 1, 6, 6, {}}};
    struct Case {
        const char *name;
        Footer footer;
        quint64 footerOffset;
        const char *reason;  // empty when usable
    };
    // The last frame needs its values but not its metadata: 4100 + 64 + 22 = 4186 fits and 4185
    // does not. The huge count times 32 would wrap in 64 bits, and must be refused all the same.
    // In the last row the second region starts at 26, so its values end at 4196, past the footer
    // at 4194, though the frame's size alone would end at 4186.
    const Case cases[] = {
        {"fits exactly", footerOf(3, 22, 32, two), 4100 + 96, ""},
        {"last frame's metadata missing", footerOf(3, 22, 32, two), 4100 + 86, ""},
        {"last frame cut", footerOf(3, 22, 32, two), 4100 + 85,
         "its 3 frames of 32 bytes run past the footer offset 4185"},
        {"no frames", footerOf(0, 22, 32, two), 4100, ""},
        {"frame larger than the data", footerOf(1, 22, 32, two), 4110,
         "its 1 frames of 32 bytes run past the footer offset 4110"},
        {"huge count", footerOf(std::numeric_limits<quint64>::max(), 22, 32, two), 4100 + 96,
         "its 18446744073709551615 frames of 32 bytes run past the footer offset 4196"},
        {"frame stride below its size", footerOf(3, 22, 20, two), 4100 + 96,
         "the frame's stride 20 is smaller than its size 22"},
        {"region size is not its values'", footerOf(1, 22, 32, {{4, 2, 15, 16, {}}, {3, 1, 6, 6, {}}}),
         4196, "region 1's size is 15, but 4 x 2 values of 2 bytes take 16"},
        {"no region", footerOf(1, 0, 0, {}), 4196, "the Frame block holds no region"},
        {"strides past the frame's", footerOf(3, 22, 30, {{4, 2, 16, 20, {}}, {3, 1, 6, 12, {}}}), 4100 + 96,
         "the regions' strides add up to 32, past the frame's stride 30"},
        {"padded first region pushes the last past the footer",
         footerOf(3, 22, 32, {{4, 2, 16, 26, {}}, {3, 1, 6, 6, {}}}), 4100 + 64 + 22 + 8,
         "its 3 frames of 32 bytes run past the footer offset 4194"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        QString reason;
        const bool ok = Layout::fromFooter(c.footer, c.footerOffset, &l, &reason);
        EXPECT_EQ(reason, QLatin1String(c.reason));
        // The layout is usable exactly when no reason is given.
        EXPECT_EQ(ok, *c.reason == '\0');
        if (ok) {
            EXPECT_EQ(l.frames, c.footer.frame.count);
            EXPECT_EQ(l.frameStride, 32u);
            EXPECT_EQ(l.dataEnd, c.footerOffset);
            ASSERT_EQ(l.regions.size(), 2u);
            // A region begins where the stride of the one before it ends, not its size.
            EXPECT_EQ(l.regions[1].offset, c.footer.frame.regions[0].stride);
            EXPECT_EQ(l.regions[1].width, 3u);
        }
    }
}

TEST(Layout, ChoiceBetweenFooterAndHeader)
{
    // The same header serves all the choices below, and each step changes it further, so their
    // order matters.
    SpeHeader h;
    h.frames = 2;
    h.xdim = 3;
    h.ydim = 1;
    h.dataType = kTypeUInt16;
    QString fallback;

    // 2.x: the header, and the data up to the end of the file.
    Layout l = chooseLayout(h, 5000, nullptr, &fallback);
    EXPECT_TRUE(fallback.isEmpty());
    EXPECT_EQ(l.dataEnd, 5000u);

    // 3.0 whose footer cannot be parsed: the header, up to the footer.
    h.version = 3.0f;
    // 4112 is just past the two frames of 3 values, 12 bytes after the header.
    h.footerOffset = 4112;
    const QByteArray broken = "<SpeFormat";
    l = chooseLayout(h, 5000, &broken, &fallback);
    EXPECT_TRUE(fallback.startsWith(QLatin1String("its XML footer cannot be used: "))) << fallback;
    EXPECT_EQ(l.dataEnd, 4112u);
    EXPECT_EQ(l.regions[0].width, 3u);

    // A footer too large to be read.
    l = chooseLayout(h, 5000, nullptr, &fallback);
    // A footer that was not loaded is passed as null; its size is worked out as 5000 - 4112 = 888.
    EXPECT_EQ(fallback, QLatin1String("its footer of 888 bytes is too large to be read"));
    EXPECT_EQ(l.dataEnd, 4112u);

    // An offset past the end of the file.
    h.footerOffset = 6000;
    l = chooseLayout(h, 5000, nullptr, &fallback);
    EXPECT_EQ(fallback, QLatin1String("its footer offset 6000 lies outside the data (the file has 5000 bytes)"));
    EXPECT_EQ(l.dataEnd, 5000u);
}

// A file's reader that counts its reads.
class CountedReads : public RegionSource {
public:
    explicit CountedReads(const RegionReader &reader) : reader(reader) {}
    int readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out) const override
    {
        ++reads;
        return reader.readRaw(frame, p, n, out);
    }
    // Passed on, so that a view sees the same answer here as from the reader itself.
    bool framesAdjoin() const override { return reader.framesAdjoin(); }
    // Mutable because readRaw is const. The test sets it back to 0 before each read it counts.
    mutable int reads = 0;

private:
    const RegionReader &reader;
};

TEST(RegionReader, FramesThatFollowEachOtherAreReadInOneCall)
{
    // Six frames of four uint16 values, value v of the file being v; the
    // file ends a value and a half into frame 3, whose rest and later
    // frames read as zeros. Bytes of metadata after each frame, or a
    // second region, put something between the frames' values.
    struct Case {
        const char *name;
        quint64 stride;
        std::vector<RegionLayout> regions;
        bool adjoin;
    };
    const Case cases[] = {
        {"frames back to back", 8, {RegionLayout{4, 1, 0}}, true},
        {"metadata after each frame", 10, {RegionLayout{4, 1, 0}}, false},
        {"a second region", 12, {RegionLayout{4, 1, 0}, RegionLayout{2, 1, 8}}, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint64 end = 3 * c.stride + 3;
        QByteArray bytes(4100, '\0');
        // Rounds up, so that the value cut in half is written too, and then cut. With a stride of
        // 8 the data ends at 27: 14 values make 28 bytes, and truncate takes one off.
        for (quint64 v = 0; v < (end + 1) / 2; ++v)
            bytes.append(char(v & 0xff)).append(char(v >> 8));
        bytes.truncate(qsizetype(4100 + end));
        const QString path = dir.file(QString::fromLatin1(c.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Layout l;
        l.frames = 6;
        l.dataType = kTypeUInt16;
        l.frameStride = c.stride;
        l.dataEnd = 4100 + end;
        l.regions = c.regions;
        const RegionReader reader(fd, &l, 0);
        EXPECT_EQ(reader.framesAdjoin(), c.adjoin);
        const CountedReads counted(reader);
        const RegionView all(&counted, ValueType::UInt16, 4, 1, 6);
        // Frames 4 and 5, then 0 to 2, from value 1 of frame 4 on.
        const RegionView chosen = all.withFrames({{4, 2}, {0, 3}});
        // Each view comes with the value to start from, inside a frame, and the number of runs of
        // consecutive frames it covers: one for all six, two for frames 4 and 5 followed by 0 to
        // 2.
        for (const auto &[view, first, runs] : {std::tuple{&all, quint64(2), 1}, std::tuple{&chosen, quint64(1), 2}}) {
            const std::size_t n = std::size_t(view->valueCount() - first);
            // Filled with a value that the file does not hold, so that a place left unwritten
            // differs from the 0 expected past the end.
            std::vector<quint16> got(n, 0xffff);
            counted.reads = 0;
            ASSERT_EQ(view->readRaw(first, n, reinterpret_cast<unsigned char *>(got.data())), 0);
            std::vector<quint16> expected;
            for (quint64 k = first; k < view->valueCount(); ++k) {
                // frameNumber counts from 1. With a stride of 8, value 1 of frame 3 is at byte 26
                // and would end at 28, past 27, so 0 is expected; the value before it, at 24, is
                // 12.
                const quint64 at = (view->frameNumber(k / 4) - 1) * c.stride + (k % 4) * 2;
                expected.push_back(at + 2 <= end ? quint16(at / 2) : 0);
            }
            EXPECT_EQ(got, expected);
            // The frames touched, the first of them in part: for the chosen view (1 + 19 + 3) / 4
            // - 0 = 5. Where frames do not adjoin, each costs a read, even one past the end of the
            // data.
            const int frames = int((first + n + 3) / 4 - first / 4);
            EXPECT_EQ(counted.reads, c.adjoin ? runs : frames);
        }
        ::close(fd);
    }
}

}  // namespace
