/*
 * Checks that --info and --info=json show a file's version in its short decimal form. Each case
 * writes a small fixture with that version, runs the converter on it in both modes and compares
 * the text.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "support/fixture.h"

namespace {

// The line of --info's summary that starts with key, without its line end.
QByteArray summaryLine(const QByteArray &out, const QByteArray &key)
{
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(key))
            return line;
    }
    return {};
}

}  // namespace

TEST(Info, VersionIsShownAsTheFileWritesIt)
{
    struct Case {
        float version;
        QByteArray text;
    };
    // 2.2f widened to double is about 2.20000005, so printing the stored float at double precision
    // fails here; 1.0f is to come out without a decimal part.
    const Case cases[] = {
        {2.2f, "2.2"}, {1.6f, "1.6"}, {2.17f, "2.17"}, {2.5f, "2.5"}, {1.0f, "1"}, {0.1f, "0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.constData());
        const SpeFixture file = SpeFixture().version(c.version).frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2});
        const Conversion info = convertWith(file, {"--info", "IN"});
        EXPECT_EQ(info.run.status, 0) << info.run.err;
        EXPECT_EQ(summaryLine(info.run.out, "Version: "), "Version: " + c.text);
        const Conversion json = convertWith(file, {"--info=json", "IN"});
        EXPECT_EQ(json.run.status, 0) << json.run.err;
        // The character after the number is part of the match, else 2.2 would also accept
        // 2.20000005.
        EXPECT_TRUE(json.run.out.contains(",\"version\":" + c.text + "}") || json.run.out.contains("\"version\":" + c.text + ","))
            << json.run.out;
    }
}
