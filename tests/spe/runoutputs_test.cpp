/*
 * Checks the register that keeps two inputs from writing the same output: claim gives an output to
 * the first input that asks and tells a later one who owns it, and release gives up an input's
 * claims. Devices such as /dev/null can be claimed by several inputs.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "spe/runoutputs.h"
#include "support/fixture.h"

namespace {

TEST(RunOutputs, AnOutputBelongsToTheFirstInputUntilItFails)
{
    TempDir dir;
    const QString out = dir.file(QStringLiteral("run.txt"));
    const QString a = dir.file(QStringLiteral("run.spe"));
    const QString b = dir.file(QStringLiteral("run.SPE"));
    RunOutputs outputs;
    QString owner;
    EXPECT_TRUE(outputs.claim(out, a, &owner));
    EXPECT_TRUE(outputs.claim(out, a, &owner));  // a writes it again, say one region after another
    EXPECT_FALSE(outputs.claim(out, b, &owner));
    EXPECT_EQ(owner, a);
    // The same file by another name.
    QDir().mkpath(dir.file(QStringLiteral("sub")));
    EXPECT_FALSE(outputs.claim(dir.path() + QLatin1String("/./sub/../run.txt"), b, &owner));
    // Up to here the output did not exist on disk. The claim has to hold before the file is
    // created as well as after.
    writeFile(out, "written");
    EXPECT_FALSE(outputs.claim(out, b, &owner));

    outputs.release(b);  // gives back nothing of a's
    EXPECT_FALSE(outputs.claim(out, b, &owner));
    outputs.release(a);
    EXPECT_TRUE(outputs.claim(out, b, &owner));
}

TEST(RunOutputs, DevicesAreNotCounted)
{
    RunOutputs outputs;
    QString owner;
    EXPECT_TRUE(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("a.spe"), &owner));
    EXPECT_TRUE(outputs.claim(QStringLiteral("/dev/null"), QStringLiteral("b.spe"), &owner));
}

}  // namespace
