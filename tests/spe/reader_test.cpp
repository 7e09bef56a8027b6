#include <gtest/gtest.h>

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "spe/input.h"
#include "spe/reader.h"
#include "support/fixture.h"

namespace {

// Frames of this stride, of regions of these values (uint16), one after
// the other.
Layout layoutOf(quint64 stride, const std::vector<quint32> &regionValues)
{
    Layout layout;
    layout.frames = 10;
    layout.dataType = 3;
    layout.frameStride = stride;
    quint64 offset = 0;
    for (const quint32 values : regionValues) {
        layout.regions.push_back({values, 1, offset});
        offset += 2 * quint64(values);
    }
    layout.dataEnd = 4100 + 10 * stride;
    return layout;
}

TEST(RegionReader, FramesAreReadByTheRunOnlyWhereLittleElseLiesBetween)
{
    struct Case {
        const char *name;
        Layout layout;
        std::size_t region;
        quint64 spanStride;
    };
    const Case cases[] = {
        {"frames back to back", layoutOf(200, {100}), 0, 200},
        {"metadata after each", layoutOf(224, {100}), 0, 224},
        // Between two frames of a region lie the others' values, which a
        // conversion of it alone does not read.
        {"the first of two regions", layoutOf(300, {100, 50}), 0, 0},
        {"the second of two regions", layoutOf(300, {100, 50}), 1, 0},
        // More besides the values than the values and a few hundred bytes.
        {"a wide gap", layoutOf(200 + 513, {100}), 0, 0},
        {"a gap as large as the values", layoutOf(400, {100}), 0, 400},
        {"a small frame, a gap of a few hundred bytes", layoutOf(4 + 512, {2}), 0, 516},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RegionReader reader(-1, &c.layout, c.region);
        EXPECT_EQ(reader.spanStride(), c.spanStride);
    }
}

}  // namespace

// A region's values read many frames at a time: frames of a few values,
// with per-frame metadata and other regions between them, read from any
// value on, on views narrowed to some frames, must give each frame's
// values and nothing of the bytes between them.

namespace {

// One region of a file: its shape on each frame.
struct Shape {
    quint32 width;
    quint32 height;
};

// The value of position p of region r in frame f: no two alike in a
// frame, none that the metadata's bytes (0xA5 and the frame's number)
// would read as, and none that a frame or region out of place would give.
std::int64_t valueAt(std::size_t r, quint64 f, quint64 p)
{
    return std::int64_t(1 + r * 20000 + (f * 7 + p * 3) % 19997);
}

struct Case {
    const char *name;
    std::vector<Shape> regions;
    quint32 frames;
    quint64 metaBytes;       // after every frame, in a 3.0 file
    qint64 cutTo = -1;       // the file cut to this many bytes
};

// The file of a case: a 2.x file for one region without metadata, else
// a 3.0 file whose footer describes the regions and the metadata.
SpeFixture fileOf(const Case &c)
{
    std::vector<std::int64_t> values;
    quint64 perFrame = 0;
    for (const Shape &s : c.regions)
        perFrame += quint64(s.width) * s.height;
    for (quint64 f = 0; f < c.frames; ++f) {
        for (std::size_t r = 0; r < c.regions.size(); ++r) {
            for (quint64 p = 0; p < quint64(c.regions[r].width) * c.regions[r].height; ++p)
                values.push_back(valueAt(r, f, p));
        }
    }
    SpeFixture file;
    file.frameCount32(qint32(c.frames)).dataType(kTypeUInt16).values(values);
    if (c.regions.size() == 1 && c.metaBytes == 0) {
        file.xdim(quint16(c.regions[0].width)).ydim(quint16(c.regions[0].height));
    } else {
        std::vector<SpectrumRegion> regions;
        for (const Shape &s : c.regions)
            regions.push_back({s.width, s.height, {}});
        const QByteArray entries =
            c.metaBytes == 0 ? QByteArray()
                             : QByteArray("<FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/>")
                                   .repeated(qsizetype(c.metaBytes / 8));
        file.metadata(perFrame, c.metaBytes).footer(spectrumFooter(c.frames, regions, {}, entries, c.metaBytes));
    }
    if (c.cutTo >= 0)
        file.truncateTo(c.cutTo);
    return file;
}

// The values a view of region r over these frames of the file must read,
// with zeros for frames the file does not hold in whole: `held` values of
// the region in all.
std::vector<quint64> expectedValues(std::size_t r, const Shape &s, const std::vector<quint32> &frames, quint64 held)
{
    std::vector<quint64> values;
    const quint64 size = quint64(s.width) * s.height;
    for (const quint32 f : frames) {
        for (quint64 p = 0; p < size; ++p)
            values.push_back(f * size + p < held ? quint64(valueAt(r, f, p)) : 0);
    }
    return values;
}

// Reads the view in pieces of `piece` values from `first` on, and the
// values before first in one read; each read goes into room of its own
// size, followed by bytes that no read may touch.
std::vector<quint64> readInPieces(const RegionView &view, std::size_t first, std::size_t piece)
{
    constexpr unsigned char kGuard = 0xEE;
    constexpr std::size_t kGuardBytes = 256;
    const std::size_t total = std::size_t(view.valueCount());
    const std::size_t width = std::size_t(view.bytesPerValue());
    std::vector<quint64> values(total);
    const auto read = [&](std::size_t at, std::size_t n) {
        std::vector<unsigned char> bytes(n * width + kGuardBytes, kGuard);
        const Status s = view.readRaw(at, n, bytes.data());
        ASSERT_TRUE(s.ok()) << "at " << at << ": " << s.message();
        EXPECT_EQ(std::count(bytes.begin() + std::ptrdiff_t(n * width), bytes.end(), kGuard),
                  std::ptrdiff_t(kGuardBytes))
            << "a read of " << n << " values at " << at << " wrote past them";
        decodeValues(view.type(), bytes.data(), n, values.data() + at, 1);
    };
    read(0, std::min(first, total));
    for (std::size_t at = first; at < total; at += piece)
        read(at, std::min(piece, total - at));
    return values;
}

}  // namespace

TEST(RegionReader, FramesReadTogetherGiveEachFramesValuesInOrder)
{
    const Case cases[] = {
        {"2.x, 3000 frames of 64x1 back to back", {{64, 1}}, 3000, 0},
        {"2.x, frames of one value", {{1, 1}}, 5000, 0},
        // More than a megabyte of frames back to back, in one read.
        {"2.x, 300,000 frames of 2x1", {{2, 1}}, 300000, 0},
        {"3.0, frames of 5x1 with 24 bytes of metadata", {{5, 1}}, 3000, 24},
        {"3.0, two regions and 16 bytes of metadata", {{3, 1}, {2, 2}}, 2000, 16},
        {"3.0, two regions without metadata", {{70, 1}, {5, 1}}, 3000, 0},
        {"3.0, a region beside one too large to read through", {{2, 1}, {5000, 1}}, 300, 8},
        // 1000.5 frames: 64 values of frame 1000, the rest zeros.
        {"2.x, cut in the middle of a frame", {{128, 1}}, 2000, 0, 4100 + 2 * 128 * 1000 + 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = fileOf(c).writeTo(dir.file(QStringLiteral("r.spe")));
        Status status;
        const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
        ASSERT_TRUE(input) << status.message();
        ASSERT_EQ(input->regionCount(), c.regions.size());
        for (std::size_t r = 0; r < c.regions.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "region " << r + 1);
            const RegionView whole = input->view(r);
            ASSERT_EQ(whole.frames(), c.frames);
            const quint64 held = input->layout().heldValues(r);
            std::vector<quint32> every(c.frames);
            for (quint32 f = 0; f < c.frames; ++f)
                every[f] = f;
            // Every frame but the first, a run in the middle, and single
            // frames, as --frames chooses them.
            std::vector<quint32> some;
            for (quint32 f = 1; f < c.frames; ++f) {
                if (f < 40 || (f >= 100 && f < c.frames / 2) || f % 97 == 0 || f + 1 == c.frames)
                    some.push_back(f);
            }
            const RegionView chosen = whole.withFrameList(some);
            // Narrowed once more: from the view's fifth frame on.
            std::vector<FrameRun> later = {{4, quint32(some.size() - 4)}};
            std::vector<quint32> someLater(some.begin() + 4, some.end());
            const RegionView chosenLater = chosen.withFrames(later);
            const struct {
                const char *name;
                const RegionView &view;
                const std::vector<quint32> &frames;
            } views[] = {{"every frame", whole, every}, {"some frames", chosen, some}, {"narrowed twice", chosenLater, someLater}};
            for (const auto &v : views) {
                SCOPED_TRACE(v.name);
                const std::vector<quint64> expected = expectedValues(r, c.regions[r], v.frames, held);
                // In one read; in pieces that start and end within frames;
                // and from a value in the middle of a frame on.
                for (const auto [first, piece] : {std::pair<std::size_t, std::size_t>{0, expected.size() + 1},
                                                  {0, 7}, {0, 1000}, {3, 100000}}) {
                    SCOPED_TRACE(testing::Message() << "from " << first << ", " << piece << " at a time");
                    EXPECT_EQ(readInPieces(v.view, first, piece), expected);
                }
            }
        }
    }
}

TEST(RegionReader, FramesReadTogetherFromAFileThatShrankFailAsItShrank)
{
    for (const quint64 metaBytes : {quint64(0), quint64(24)}) {
        SCOPED_TRACE(metaBytes ? "metadata between" : "back to back");
        const Case c = {"", {{3, 1}}, 5000, metaBytes};
        TempDir dir;
        const QString path = fileOf(c).writeTo(dir.file(QStringLiteral("in.spe")));
        Status status;
        const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
        ASSERT_TRUE(input) << status.message();
        ASSERT_TRUE(QFile::resize(path, 4100 + 2000 * 6));
        const RegionView view = input->view(0);
        std::vector<unsigned char> all(std::size_t(view.valueCount()) * 2);
        const Status read = view.readRaw(0, std::size_t(view.valueCount()), all.data());
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(read.message(), shrankFailure(path).message());
    }
}

namespace {

// The metadata that fileOf puts after frame f: its number from 1, then
// bytes of 0xA5.
QByteArray metaOf(quint64 f, quint64 size)
{
    QByteArray bytes(qsizetype(size), char(0xa5));
    const quint64 number = qToLittleEndian(f + 1);
    std::memcpy(bytes.data(), &number, std::min<std::size_t>(8, std::size_t(size)));
    return bytes;
}

}  // namespace

TEST(RegionReader, FramesMetadataReadTogetherGivesEachFrameItsOwn)
{
    const Case cases[] = {
        // More frames than one batch of the cursor holds.
        {"20,000 frames of 4x1 with 16 bytes", {{4, 1}}, 20000, 16},
        {"two regions and 24 bytes", {{3, 1}, {2, 2}}, 3000, 24},
        // Too far apart to be read together.
        {"frames of 5000 values with 8 bytes", {{5000, 1}}, 40, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = fileOf(c).writeTo(dir.file(QStringLiteral("m.spe")));
        Status status;
        const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
        ASSERT_TRUE(input) << status.message();
        const RegionView whole = input->view(c.regions.size() - 1);
        std::vector<quint32> every(c.frames);
        for (quint32 f = 0; f < c.frames; ++f)
            every[f] = f;
        // Runs, single frames and gaps of one frame to many.
        std::vector<quint32> some;
        for (quint32 f = 1; f < c.frames; ++f) {
            if (f < 40 || (f >= 100 && f < c.frames / 2 && f % 3 != 0) || f % 97 == 0 || f + 1 == c.frames)
                some.push_back(f);
        }
        const RegionView chosen = whole.withFrameList(some);
        const RegionView chosenLater = chosen.withFrames({{4, quint32(some.size() - 4)}});
        const std::vector<quint32> someLater(some.begin() + 4, some.end());
        const struct {
            const char *name;
            const RegionView &view;
            const std::vector<quint32> &frames;
        } views[] = {{"every frame", whole, every}, {"some frames", chosen, some}, {"narrowed twice", chosenLater, someLater}};
        for (const auto &v : views) {
            SCOPED_TRACE(v.name);
            // In order, as the writers ask, and the last frames backwards,
            // each a batch read anew.
            for (const bool backwards : {false, true}) {
                SCOPED_TRACE(backwards ? "backwards" : "in order");
                FrameMetaCursor cursor(v.view, c.metaBytes);
                quint64 wrong = 0;
                const quint64 asked = backwards ? std::min<quint64>(v.frames.size(), 100) : v.frames.size();
                for (quint64 i = 0; i < asked; ++i) {
                    const quint64 k = backwards ? v.frames.size() - 1 - i : i;
                    const unsigned char *meta = nullptr;
                    const Status s = cursor.at(k, &meta);
                    ASSERT_TRUE(s.ok()) << s.message();
                    ASSERT_NE(meta, nullptr) << "frame " << k;
                    if (QByteArray(reinterpret_cast<const char *>(meta), qsizetype(c.metaBytes))
                        != metaOf(v.frames[k], c.metaBytes))
                        ++wrong;
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

TEST(RegionReader, FramesMetadataReadTogetherFromAFileThatShrankFailsAsItShrank)
{
    const Case c = {"", {{3, 1}}, 5000, 24};
    TempDir dir;
    const QString path = fileOf(c).writeTo(dir.file(QStringLiteral("in.spe")));
    Status status;
    const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
    ASSERT_TRUE(input) << status.message();
    ASSERT_TRUE(QFile::resize(path, 4100 + 2000 * 30 + 10));
    const RegionView view = input->view(0);
    FrameMetaCursor cursor(view, c.metaBytes);
    const unsigned char *meta = nullptr;
    const Status read = cursor.at(0, &meta);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.message(), shrankFailure(path).message());
    EXPECT_EQ(meta, nullptr);
}
