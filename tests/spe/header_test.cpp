#include <gtest/gtest.h>

#include "tools/builder.h"
#include "spe/header.h"

namespace {

SpeHeader parsed(const QByteArray &bytes)
{
    return parseHeader(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

TEST(HeaderParser, FieldsFromBytes)
{
    const SpeHeader h = parsed(SpeBuilder()
                                   .frameCount32(20)
                                   .xdim(1340)
                                   .ydim(100)
                                   .dataType(kTypeUInt16)
                                   .version(3.0f)
                                   .footerOffset(0x123456789aULL)
                                   .bytes());
    EXPECT_EQ(h.frames, 20u);
    EXPECT_EQ(h.xdim, 1340);
    EXPECT_EQ(h.ydim, 100);
    EXPECT_EQ(h.size(), 134000u);
    EXPECT_EQ(h.dataType, kTypeUInt16);
    EXPECT_TRUE(h.typeHeld);
    EXPECT_EQ(h.version, 3.0f);
    EXPECT_EQ(h.footerOffset, 0x123456789aULL);
    EXPECT_TRUE(h.announcesFooter());
}

TEST(HeaderParser, FooterIsAnnouncedByVersionAndOffset)
{
    struct Case {
        const char *name;
        float version;
        quint64 offset;
        bool announced;
    };
    const Case cases[] = {
        {"3.0 past the header", 3.0f, 4100, true},
        {"3.1", 3.1f, 5000, true},
        {"2.5", 2.5f, 5000, false},
        {"version 0", 0.0f, 5000, false},
        {"offset 0", 3.0f, 0, false},
        {"offset inside the header", 3.0f, 4099, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SpeHeader h = parsed(SpeBuilder().version(c.version).footerOffset(c.offset).bytes());
        EXPECT_EQ(h.announcesFooter(), c.announced);
    }
}

TEST(HeaderParser, MissingBytesReadAsZero)
{
    struct Case {
        const char *name;
        qint64 held;
        quint32 frames;
        quint16 xdim;
        bool typeHeld;
        quint64 footerOffset;
    };
    const QByteArray full =
        SpeBuilder().frameCount32(7).xdim(9).dataType(kTypeInt16).version(3.0f).footerOffset(9000).bytes();
    const Case cases[] = {
        {"nothing", 0, 0, 0, false, 0},
        {"ends before xdim", 42, 1, 0, false, 0},
        {"ends before the long count", 1446, 1, 9, true, 9000},
        {"ends inside the type", 109, 1, 9, false, 0},
        {"ends before the footer offset", 678, 1, 9, true, 0},
        {"ends inside the long count", 1449, 1, 9, true, 9000},
        {"whole", kHeaderSize, 7, 9, true, 9000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes past `held` hold other values, which must not be read.
        QByteArray bytes = full;
        bytes.replace(c.held, bytes.size() - c.held, QByteArray(bytes.size() - c.held, '\x7f'));
        const SpeHeader h = parseHeader(reinterpret_cast<const unsigned char *>(bytes.constData()), c.held);
        EXPECT_EQ(h.frames, c.frames);
        EXPECT_EQ(h.xdim, c.xdim);
        EXPECT_EQ(h.typeHeld, c.typeHeld);
        EXPECT_EQ(h.footerOffset, c.footerOffset);
    }
}

}  // namespace
