/*
 * Feeds damaged inputs to the converter program and checks how it ends, not what values it writes.
 * Each test derives its bytes from a fixture, and the converter runs once for each text or image
 * format in kFormats. convertEveryFormat holds the checks of the two tests that know the outcome
 * in advance; the random test, which can't know it, repeats the looser ones itself. Status 0
 * stands for a conversion and 253 for a refusal.
 */
#include <gtest/gtest.h>

#include <QFileInfo>

#include <csignal>
#include <random>

#include "support/fixture.h"
#include "support/process.h"

namespace {

const QByteArray kFormats[] = {"txt", "csv", "asc", "pgm"};

// A small valid file: two frames of 4 x 3 unsigned 16-bit values.
SpeFixture valid()
{
    // 2 frames of 4 x 3 take 24 values, from 7 to 23007: all differ and fit 16 bits.
    std::vector<std::int64_t> values;
    for (int i = 0; i < 24; ++i)
        values.push_back(1000 * i + 7);
    return SpeFixture().frames(2).xdim(4).ydim(3).dataType(kTypeUInt16).values(values);
}

struct Outcome {
    int status;
    // Checked both ways: false demands silence, and a refusal has to say something too.
    bool warns;  // something on stderr
};

// Runs every format on the input in dir and checks what must hold for any
// input: the expected status, the input untouched, no temporary file left,
// and an answer within seconds of the processor's time, which a busy
// machine does not stretch as it does the clock's.
void convertEveryFormat(const QString &dir, const QByteArray &bytes, const Outcome &expected)
{
    const QString input = dir + QStringLiteral("/in.spe");
    for (const QByteArray &format : kFormats) {
        SCOPED_TRACE(format.constData());
        // Written anew for each format, so a run that damaged the input can't affect the next one.
        writeFile(input, bytes);
        // The soft limit of 10 seconds raises SIGXCPU, the hard one of 11 SIGKILL; the next check
        // looks for both as 128 plus the signal's number.
        const RunResult r = runWith(kRavelcam, {input.toLocal8Bit(), format}, {}, {{RLIMIT_CPU, 10, 11}});
        EXPECT_FALSE(r.status == 128 + SIGXCPU || r.status == 128 + SIGKILL) << "ten seconds of work were not enough";
        EXPECT_EQ(r.status, expected.status) << r.err;
        EXPECT_EQ(!r.err.isEmpty(), expected.warns) << r.err;
        EXPECT_TRUE(readFile(input) == bytes);
        for (const QString &name : listDir(dir)) {
            EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << name;
            // A refusal may leave nothing but the input. After a success the outputs are removed,
            // or a later format that is refused would find them here.
            if (expected.status != 0)
                EXPECT_EQ(name, QStringLiteral("in.spe"));
            else if (name != QLatin1String("in.spe"))
                QFile::remove(dir + QLatin1Char('/') + name);
        }
    }
}

TEST(MalformedInput, ShortAndOddFilesConvertWithZerosOrAreRefused)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        Outcome outcome;
    };
    const QByteArray file = valid().bytes();
    // The header is 4100 bytes: with 4099 the file is refused, with 4100 and no values it converts
    // with a warning. The cut inside a value keeps 2 * 9 + 1 = 19 bytes of data, nine values and
    // half of the tenth.
    const Case cases[] = {
        {"empty", QByteArray(), {253, true}},
        {"one byte", QByteArray(1, '\x01'), {253, true}},
        {"header cut by a byte", file.left(4099), {253, true}},
        {"header alone", file.left(4100), {0, true}},
        {"cut inside a value", file.left(4100 + 2 * 9 + 1), {0, true}},
        {"long frame count 0", SpeFixture(valid()).frameCount32(0).bytes(), {0, false}},
        {"long frame count -1", SpeFixture(valid()).frameCount32(-1).bytes(), {0, false}},
        {"long frame count minimum", SpeFixture(valid()).frameCount32(-2147483647 - 1).bytes(),
         {0, false}},
        {"data type 4", SpeFixture(valid()).dataType(4).bytes(), {0, true}},
        {"data type 65535", SpeFixture(valid()).dataType(65535).bytes(), {0, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        convertEveryFormat(dir.path(), c.bytes, c.outcome);
    }
}

TEST(MalformedInput, AbsurdDeclaredSizesAreRefusedAtOnce)
{
    struct Case {
        const char *name;
        SpeFixture file;
    };
    // These fixtures are given no values, so the sizes exist only in the header.
    const Case cases[] = {
        {"4 * 10^9 values", SpeFixture().frames(1).xdim(65535).ydim(65535).dataType(3)},
        {"2^31 - 1 frames", SpeFixture().frameCount32(2147483647).xdim(1).ydim(1).dataType(3)},
        {"2^31 - 1 frames of 4 * 10^9",
         SpeFixture().frameCount32(2147483647).xdim(65535).ydim(65535).dataType(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk("1m");
        // The skip ends the whole test, not just this case.
        if (!disk.mounted())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        convertEveryFormat(disk.path(), c.file.bytes(), {253, true});
    }
}

TEST(MalformedInput, RandomBitFlipsNeverBreakTheConverter)
{
    SmallDisk disk("8m");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const QByteArray original = valid().frameCount32(2).bytes();
    // The header words that are read, and some of the data.
    const int targets[] = {34, 35, 42, 43, 108, 109, 656, 657, 1446, 1447, 1448, 1449, 4100, 4120};
    // The fixed seed gives the same flips in every run, so a failing round can be repeated by its
    // number.
    std::mt19937 random(17);
    for (int round = 0; round < 24; ++round) {
        QByteArray bytes = original;
        // Flips may hit the same bit twice and cancel out, so a round can change fewer than three
        // bits.
        for (int flip = 0; flip < 3; ++flip) {
            const int at = targets[random() % std::size(targets)];
            bytes[at] = char(bytes[at] ^ (1 << (random() % 8)));
        }
        SCOPED_TRACE(round);
        const QString input = disk.file(QStringLiteral("in.spe"));
        for (const QByteArray &format : kFormats) {
            writeFile(input, bytes);
            const RunResult r = runRavelcam({input.toLocal8Bit(), format});
            // Flipped data bits leave a valid file while flipped header bits may not, so either
            // status passes.
            EXPECT_TRUE(r.status == 0 || r.status == 253) << format.constData() << ' ' << r.status;
            EXPECT_TRUE(readFile(input) == bytes);
            for (const QString &name : listDir(disk.path())) {
                EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << name;
                // Outputs go after every run, whatever its status, to free the small disk for the
                // next.
                if (name != QLatin1String("in.spe"))
                    QFile::remove(disk.file(name));
            }
        }
    }
}

}  // namespace
