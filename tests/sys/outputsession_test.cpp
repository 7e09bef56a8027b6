// The names the output session gives: the one place output names are made.

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "sys/outputsession.h"

namespace {

// The directory part is left alone and each .spe in the file name, in either letter case, gives
// way to the suffix: d.spe/a.spe.spe becomes d.spe/a.h5.h5. A base, when set, takes the input
// path's place.
TEST(OutputSession, NamesEveryOutputFromItsBase)
{
    struct Case {
        const char *input;
        const char *base;  // nullptr: none set
        const char *suffix;
        // Regions count from 0 here but from 1 in names, and _roi appears only when there are
        // several: region 1 of 2 gives _roi2, region 0 of 1 nothing.
        std::size_t region, regions;
        // Frames already count from 1 and are padded to four digits: 7 becomes _0007, while 12345
        // keeps all five.
        quint64 frame;  // 0: no frame file
        const char *name;
    };
    const Case cases[] = {
        {"d/run1.spe", nullptr, ".txt", 0, 1, 0, "d/run1.txt"},
        {"d/run1.SPE", nullptr, ".tif", 0, 1, 0, "d/run1.tif"},
        {"d.spe/a.spe.spe", nullptr, ".h5", 0, 1, 0, "d.spe/a.h5.h5"},
        {"d/run1.spe", nullptr, ".csv", 1, 2, 0, "d/run1_roi2.csv"},
        {"d/run1.spe", nullptr, ".asc", 0, 1, 7, "d/run1_0007.asc"},
        {"d/run1.spe", nullptr, ".asc", 2, 3, 12345, "d/run1_roi3_12345.asc"},
        {"d/run1.spe", "out/sub/run1.spe", ".ome.tif", 0, 1, 0, "out/sub/run1.ome.tif"},
        {"d/run1.spe", "out/run1.spe", ".asc", 0, 2, 1, "out/run1_roi1_0001.asc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OutputSession session(QLatin1String(c.input), FileId());
        if (c.base)
            session.setBase(QLatin1String(c.base));
        const QString suffix = QLatin1String(c.suffix);
        EXPECT_EQ(c.frame ? session.frameNameFor(suffix, c.frame, c.region, c.regions)
                          : session.nameFor(suffix, c.region, c.regions),
                  QLatin1String(c.name));
    }
}

// With an empty third argument only the input's file name is kept under the directory; otherwise
// that relative path is.
TEST(OutputSession, BasesInAnOutputDirectoryMirrorTheTree)
{
    EXPECT_EQ(outputBaseIn(QStringLiteral("out"), QStringLiteral("/t/a/run1.spe"), QString()),
              QStringLiteral("out/run1.spe"));
    EXPECT_EQ(outputBaseIn(QStringLiteral("out/"), QStringLiteral("/t/a/run1.spe"), QStringLiteral("a/run1.spe")),
              QStringLiteral("out/a/run1.spe"));
    // The result is a cleaned path: out/.. cancels out and the leading ./ goes.
    EXPECT_EQ(outputBaseIn(QStringLiteral("./out/../o"), QStringLiteral("x.spe"), QString()),
              QStringLiteral("o/x.spe"));
}

TEST(OutputSession, BasesWhoseOutputsCouldMeetShareAKey)
{
    // Equal keys: the endings that regions and frames add cut off, letter
    // case ignored.
    const std::pair<const char *, const char *> meet[] = {
        {"t/run.spe", "t/run.SPE"},
        {"t/x.spe", "t/x_roi1.spe"},
        {"t/k.spe", "t/k_0001.spe"},
        {"t/k.spe", "t/K_roi2_0003.Spe"},
    };
    for (const auto &[a, b] : meet)
        EXPECT_EQ(outputCollisionKey(QLatin1String(a)), outputCollisionKey(QLatin1String(b))) << a << " " << b;
    // An ending is cut only when it is complete and last: _roi without a number stays, and so does
    // _roi1 with a letter after it. The directory is part of the key.
    const std::pair<const char *, const char *> apart[] = {
        {"t/run.spe", "u/run.spe"},
        {"t/x.spe", "t/x_roi.spe"},
        {"t/x.spe", "t/xy.spe"},
        {"t/x_roi1a.spe", "t/x.spe"},
    };
    for (const auto &[a, b] : apart)
        EXPECT_NE(outputCollisionKey(QLatin1String(a)), outputCollisionKey(QLatin1String(b))) << a << " " << b;
}

}  // namespace
