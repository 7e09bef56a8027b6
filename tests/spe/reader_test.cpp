#include <gtest/gtest.h>

#include "spe/reader.h"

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
