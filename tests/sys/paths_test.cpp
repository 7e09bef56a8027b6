#include <gtest/gtest.h>

#include "sys/paths.h"
#include "support/fixture.h"

namespace {

TEST(Paths, EveryByteStringComesBack)
{
    const QByteArray cases[] = {
        "",
        "plain/run1.spe",
        "caf\xe9.spe",                          // Latin-1
        "\xff\xfe\x80.SPE",                     // bytes that never start UTF-8
        "Messung \xc3\xa4/caf\xc3\xa9.spe",     // UTF-8
        "\xc3",                                 // a sequence cut short at the end
        "\xc3(x",                               // cut short before ASCII
        "\xc0\xaf.spe",                         // an overlong '/'
        "\xed\xa0\x80\xed\xb2\xa9",             // UTF-8 of surrogates, which is no UTF-8
        "\xf4\x90\x80\x80",                     // above U+10FFFF
        "\xf0\x9f\x93\xb7\xe9",                 // a four-byte character, then Latin-1
        "\xef\xbb\xbf" "bom.spe",               // a byte-order mark is part of the name
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(encodePath(decodePath(bytes)), bytes);
    }
}

TEST(Paths, Utf8IsReadAsText)
{
    EXPECT_EQ(decodePath("caf\xc3\xa9/\xf0\x9f\x93\xb7.spe"),
              QString::fromUtf8("caf\xc3\xa9/\xf0\x9f\x93\xb7.spe"));
    EXPECT_EQ(encodePath(QString::fromUtf8("caf\xc3\xa9")), "caf\xc3\xa9");
    // Only the bytes that are no UTF-8 become escapes; what is around them
    // stays text, so that the path can be taken apart at its slashes.
    const QString mixed = decodePath("d\xc3\xa9j\xe0/x.spe");
    EXPECT_EQ(mixed.size(), 10);
    EXPECT_EQ(mixed.left(3), QString::fromUtf8("d\xc3\xa9j"));
    EXPECT_EQ(fileNameOf(mixed), QStringLiteral("x.spe"));
    EXPECT_EQ(encodePath(directoryOf(mixed)), "d\xc3\xa9j\xe0");
}

TEST(Paths, DirectoryAndFileName)
{
    struct Case {
        const char *path;
        const char *directory;
        const char *name;
    };
    const Case cases[] = {
        {"run1.spe", ".", "run1.spe"},
        {"data/run1.spe", "data", "run1.spe"},
        {"/run1.spe", "/", "run1.spe"},
        {"/a/b/", "/a/b", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(directoryOf(QLatin1String(c.path)), QLatin1String(c.directory));
        EXPECT_EQ(fileNameOf(QLatin1String(c.path)), QLatin1String(c.name));
    }
}

TEST(Paths, SystemCallsSeeTheBytes)
{
    TempDir dir;
    const QByteArray path = dir.path().toUtf8() + "/caf\xe9.spe";
    writeFileAt(path, "x");
    const QString decoded = decodePath(path);
    struct stat st;
    EXPECT_TRUE(statPath(decoded, &st));
    EXPECT_TRUE(lstatPath(decoded, &st));
    EXPECT_TRUE(isReadablePath(decoded));
    EXPECT_EQ(encodePath(canonicalPath(decoded)), encodePath(canonicalPath(dir.path())) + "/caf\xe9.spe");
    // Qt's own decoding names another file.
    EXPECT_FALSE(statPath(QString::fromUtf8(path), &st));
}

}  // namespace
