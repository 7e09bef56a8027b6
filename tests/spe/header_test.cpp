/*
 * Checks parseHeader on headers built in memory: plain fields, the rule for announcing a footer,
 * input that ends early, and the date and times of the acquisition. SpeBuilder supplies the bytes,
 * some tests then overwrite texts at fixed offsets, and the parser gets the bytes with a count of
 * how many it may read. The table-driven tests run one row at a time under SCOPED_TRACE, so a
 * failure names its row.
 */
#include <gtest/gtest.h>

#include "tools/builder.h"
#include "spe/header.h"

namespace {

// Passes the array's full size as the readable length. Tests of truncated input call parseHeader
// directly instead, because there the length has to be smaller than the array.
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
    // 1340 x 100 = 134000 does not fit in 16 bits, so this fails if the product is narrowed to the
    // type of the two dimensions.
    EXPECT_EQ(h.size(), 134000u);
    EXPECT_EQ(h.dataType, kTypeUInt16);
    EXPECT_TRUE(h.typeHeld);
    EXPECT_EQ(h.version, 3.0f);
    // The value needs more than 32 bits, so reading only the low half of the field would give
    // 0x3456789a.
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
    // Both conditions must hold: a version of at least 3.0 (2.5 is refused) and an offset not
    // inside the 4100-byte header. 4100 is the first accepted offset and 4099 the last refused
    // one.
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
        // The byte count given to the parser, not the size of the array behind it.
        qint64 held;
        quint32 frames;
        quint16 xdim;
        bool typeHeld;
        quint64 footerOffset;
    };
    const QByteArray full =
        SpeBuilder().frameCount32(7).xdim(9).dataType(kTypeInt16).version(3.0f).footerOffset(9000).bytes();
    // A field counts only when all its bytes are held. With 1449 bytes, three of the four bytes of
    // the long count at 1446 are there, and in little-endian order they would already spell 7, yet
    // the expected count is 1. Likewise 109 bytes hold half of the type, so typeHeld is false.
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
        // Replaces the tail by as many bytes of 0x7f, so the array keeps its size. A read past the
        // limit then yields a wrong value instead of a zero that would pass unnoticed. For the
        // whole header the tail is empty unless the array is longer than the header.
        bytes.replace(c.held, bytes.size() - c.held, QByteArray(bytes.size() - c.held, '\x7f'));
        const SpeHeader h = parseHeader(reinterpret_cast<const unsigned char *>(bytes.constData()), c.held);
        EXPECT_EQ(h.frames, c.frames);
        EXPECT_EQ(h.xdim, c.xdim);
        EXPECT_EQ(h.typeHeld, c.typeHeld);
        EXPECT_EQ(h.footerOffset, c.footerOffset);
    }
}

TEST(HeaderParser, DateAndTimesOfTheAcquisition)
{
    struct Case {
        const char *name;
        QByteArray date, local, utc;  // header texts, or empty
        QByteArray localDateTime, utcDateTime;
    };
    // The date belongs to the local time; the UTC date is the same day or a neighbour. Two clock
    // times fix the zone only up to 24 hours: 10:00 local with 21:00 UTC could be -11 h or +13 h,
    // and the rows expect +13 h, hence the day before. 15:00 with 01:00 could be +14 h or -10 h,
    // and -10 h is expected, hence the day after. A time that cannot be read leaves only its own
    // result empty.
    const Case cases[] = {
        {"both times", "20Dec2024", "143015", "133015", "2024-12-20T14:30:15", "2024-12-20T13:30:15"},
        {"UTC alone falls on the date", "20Dec2024", {}, "133015", {}, "2024-12-20T13:30:15"},
        {"local alone", "20Dec2024", "143015", {}, "2024-12-20T14:30:15", {}},
        {"no times", "20Dec2024", {}, {}, {}, {}},
        {"times without a date", {}, "143015", "133015", {}, {}},
        {"UTC the day before", "01Jan2025", "003000", "233000", "2025-01-01T00:30:00", "2024-12-31T23:30:00"},
        {"UTC the day after", "31Dec2024", "233000", "003000", "2024-12-31T23:30:00", "2025-01-01T00:30:00"},
        {"UTC before a leap day", "29Feb2024", "000500", "230500", "2024-02-29T00:05:00", "2024-02-28T23:05:00"},
        {"+13 h, New Zealand's summer", "20Dec2024", "130000", "000000", "2024-12-20T13:00:00",
         "2024-12-20T00:00:00"},
        {"+13 h across midnight", "20Dec2024", "100000", "210000", "2024-12-20T10:00:00",
         "2024-12-19T21:00:00"},
        {"-10 h, Hawaii", "20Dec2024", "100000", "200000", "2024-12-20T10:00:00", "2024-12-20T20:00:00"},
        {"-10 h across midnight", "20Dec2024", "150000", "010000", "2024-12-20T15:00:00",
         "2024-12-21T01:00:00"},
        {"blanks around a time", "20Dec2024", " 143015", "133015 ", "2024-12-20T14:30:15", "2024-12-20T13:30:15"},
        {"no such hour", "20Dec2024", "143015", "243015", "2024-12-20T14:30:15", {}},
        {"no such minute", "20Dec2024", "146015", "133015", {}, "2024-12-20T13:30:15"},
        {"too short", "20Dec2024", "14301", "1330", {}, {}},
        {"not digits", "20Dec2024", "14:30:", "13h30m", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = SpeBuilder().bytes();
        // Each replace removes as many bytes as it inserts, so later fields stay at their offsets,
        // and an empty text changes nothing.
        bytes.replace(kDateOffset, c.date.size(), c.date);
        bytes.replace(kLocalTimeOffset, c.local.size(), c.local);
        bytes.replace(kUtcTimeOffset, c.utc.size(), c.utc);
        const Acquisition a = parsed(bytes).acquisition;
        // These texts carry no zone suffix, not even the UTC one.
        EXPECT_EQ(a.localDateTime.toLatin1(), c.localDateTime);
        EXPECT_EQ(a.utcDateTime.toLatin1(), c.utcDateTime);
    }
}

TEST(HeaderParser, TimesCutShortAreNotRecorded)
{
    const QByteArray bytes = SpeBuilder()
                                 .bytes()
                                 .replace(kDateOffset, 9, "20Dec2024")
                                 .replace(kLocalTimeOffset, 6, "143015")
                                 .replace(kUtcTimeOffset, 6, "133015");
    // For a six-digit time, offset + 6 covers the digits but not the NUL and must give nothing;
    // offset + 7 is the first length that records it. The UTC field lies after the local one, so
    // the local time is already present in both UTC rows.
    struct Case {
        qint64 held;
        bool local, utc;
    };
    // Each text and its NUL must be held.
    const Case cases[] = {{kLocalTimeOffset + 6, false, false},
                          {kLocalTimeOffset + 7, true, false},
                          {kUtcTimeOffset + 6, true, false},
                          {kUtcTimeOffset + 7, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held);
        const Acquisition a =
            parseHeader(reinterpret_cast<const unsigned char *>(bytes.constData()), c.held).acquisition;
        EXPECT_EQ(a.localDateTime.isEmpty(), !c.local);
        EXPECT_EQ(a.utcDateTime.isEmpty(), !c.utc);
    }
}

}  // namespace
