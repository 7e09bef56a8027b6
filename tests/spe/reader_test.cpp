#include <gtest/gtest.h>

#include <QFile>
#include <QtEndian>

#include <vector>

#include "spe/input.h"
#include "support/fixture.h"

// A view's read of many whole frames at once, which the reader makes in
// windows of the file rather than a call a frame: it must give what the
// reads frame by frame give, whatever lies between the frames, wherever
// the file ends, and for any frames chosen.

namespace {

// What a read of every value of the view gives.
QByteArray readAll(const RegionView &view)
{
    QByteArray bytes(qsizetype(view.valueCount() * quint64(view.bytesPerValue())), '\x7e');
    const int error = view.readRaw(0, std::size_t(view.valueCount()), reinterpret_cast<unsigned char *>(bytes.data()));
    EXPECT_EQ(error, 0);
    return bytes;
}

// The same, one frame at a time.
QByteArray readFrameByFrame(const RegionView &view)
{
    QByteArray bytes;
    QByteArray frame(qsizetype(quint64(view.size()) * quint64(view.bytesPerValue())), '\0');
    for (quint64 k = 0; k < view.frames(); ++k) {
        EXPECT_EQ(view.readRaw(k * view.size(), view.size(), reinterpret_cast<unsigned char *>(frame.data())), 0);
        bytes += frame;
    }
    return bytes;
}

// u16 value of frame f, position p, region r: distinct for every one.
std::int64_t valueAt(std::int64_t f, std::int64_t p, std::int64_t r)
{
    return (f * 13 + p * 7 + r * 1000) % 65536;
}

struct ReadCase {
    const char *name;
    SpeFixture file;
    std::size_t region;
    std::vector<quint16> frameOf;  // the file frame of each frame read; empty: every frame
    std::vector<FrameRun> chosen;  // the frames chosen; empty: every frame
    QByteArray expected;           // little-endian u16, or empty: what frame by frame gives
};

QByteArray u16Bytes(const std::vector<std::int64_t> &values)
{
    QByteArray bytes(qsizetype(values.size() * 2), '\0');
    for (std::size_t i = 0; i < values.size(); ++i)
        qToLittleEndian<quint16>(quint16(values[i]), bytes.data() + i * 2);
    return bytes;
}

// frames of regions of these widths (height 1), metaBytes after each.
SpeFixture framesOf(int frames, const std::vector<quint32> &widths, quint64 metaBytes, QByteArray *regionBytes,
                    std::size_t region)
{
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> of;
    std::vector<FooterRegionShape> shapes;
    quint64 perFrame = 0;
    for (const quint32 w : widths) {
        shapes.push_back({w, 1});
        perFrame += w;
    }
    for (int f = 0; f < frames; ++f) {
        for (std::size_t r = 0; r < widths.size(); ++r) {
            for (quint32 p = 0; p < widths[r]; ++p) {
                all.push_back(valueAt(f, p, std::int64_t(r)));
                if (r == region)
                    of.push_back(all.back());
            }
        }
    }
    *regionBytes = u16Bytes(of);
    SpeFixture file;
    file.frameCount32(frames).dataType(kTypeUInt16).values(all);
    if (widths.size() == 1 && metaBytes == 0)
        return file.xdim(quint16(widths[0])).ydim(1);
    return file.metadata(perFrame, metaBytes).footer(footerXml(quint64(frames), kTypeUInt16, shapes, metaBytes));
}

TEST(RegionReader, ManyFramesReadAtOnceAreTheFramesOneByOne)
{
    std::vector<ReadCase> cases;
    QByteArray bytes;
    // Over a megabyte of frames back to back: several windows.
    SpeFixture file = framesOf(300000, {2}, 0, &bytes, 0);
    cases.push_back({"back to back", file, 0, {}, {}, bytes});
    file = framesOf(5000, {3}, 24, &bytes, 0);
    cases.push_back({"metadata between", file, 0, {}, {}, bytes});
    file = framesOf(4000, {5, 70}, 16, &bytes, 1);
    cases.push_back({"the second of two regions", file, 1, {}, {}, bytes});
    file = framesOf(3000, {70, 5}, 0, &bytes, 1);
    cases.push_back({"the second of two regions, no metadata", file, 1, {}, {}, bytes});
    // 1000 frames of 4 values announced, 600 and a half held: the rest
    // reads as zeros.
    file = framesOf(1000, {4}, 0, &bytes, 0);
    QByteArray held = bytes.left(600 * 8 + 4) + QByteArray(400 * 8 - 4, '\0');
    cases.push_back({"short file", file.truncateTo(kHeaderSize + 600 * 8 + 4), 0, {}, {}, held});
    file = framesOf(1000, {4}, 0, &bytes, 0);
    cases.push_back({"chosen frames", file, 0, {}, {{0, 3}, {10, 500}, {999, 1}},
                     bytes.mid(0, 3 * 8) + bytes.mid(10 * 8, 500 * 8) + bytes.mid(999 * 8, 8)});
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = c.file.writeTo(dir.file(QStringLiteral("in.spe")));
        Status status;
        const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
        ASSERT_TRUE(input) << status.message();
        RegionView view = input->view(c.region);
        if (!c.chosen.empty())
            view = view.withFrames(c.chosen);
        const QByteArray all = readAll(view);
        EXPECT_TRUE(all == c.expected);
        EXPECT_TRUE(all == readFrameByFrame(view));
    }
}

TEST(RegionReader, ManyFramesOfAFileThatShrankFailAsItShrank)
{
    for (const quint64 metaBytes : {quint64(0), quint64(24)}) {
        SCOPED_TRACE(metaBytes ? "metadata between" : "back to back");
        QByteArray bytes;
        TempDir dir;
        const QString path = framesOf(5000, {3}, metaBytes, &bytes, 0).writeTo(dir.file(QStringLiteral("in.spe")));
        Status status;
        const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
        ASSERT_TRUE(input) << status.message();
        ASSERT_TRUE(QFile::resize(path, kHeaderSize + 2000 * 6));
        const RegionView view = input->view(0);
        QByteArray all(qsizetype(view.valueCount() * 2), '\0');
        EXPECT_EQ(view.readRaw(0, std::size_t(view.valueCount()), reinterpret_cast<unsigned char *>(all.data())),
                  kFileShrank);
    }
}

}  // namespace
