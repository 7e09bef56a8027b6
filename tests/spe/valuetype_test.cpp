/*
 * Checks the lookup from 16-bit type codes to value types, first by sweeping the whole code range
 * for the fallback, then by walking kValueTypes and, where a type has a pixel format, opening a
 * generated file whose header and footer disagree.
 */
#include <gtest/gtest.h>

#include <set>

#include "spe/format.h"
#include "spe/metadata.h"
#include "support/fixture.h"

namespace {

TEST(ValueTypes, EveryCodeThatNoTypeHasIsReadAsInt32)
{
    // The codes of the format's seven types.
    const std::set<quint32> known = {0, 1, 2, 3, 5, 6, 8};
    // The counter is wider than the code: a quint16 would wrap from 0xffff to 0 and the loop would
    // never end.
    for (quint32 code = 0; code <= 0xffff; ++code) {
        const quint16 c = quint16(code);
        ASSERT_EQ(isKnownDataType(c), known.count(code) == 1) << "code " << code;
        if (known.count(code))
            continue;
        ASSERT_EQ(valueTypeOf(c), ValueType::Int32) << "code " << code;
        ASSERT_EQ(bytesPerValueOf(c), 4) << "code " << code;
        ASSERT_TRUE(dataTypeName(c).isNull()) << "code " << code;
    }
}

TEST(ValueTypes, EveryTypeIsReachedByItsCodeAndAFooterByItsPixelFormat)
{
    for (const ValueTraits &type : kValueTypes) {
        SCOPED_TRACE(type.name);
        EXPECT_EQ(valueTypeOf(type.code), type.type);
        EXPECT_EQ(bytesPerValueOf(type.code), type.bytes);
        EXPECT_EQ(dataTypeName(type.code).toString(), QLatin1String(type.name));
        if (!type.pixelFormat)
            continue;
        // The header says int16; the footer's pixel format decides.
        TempDir dir;
        // Two frames of 3x1 pixels, sized by the footer's type: a 4-byte type needs 24 bytes,
        // where the header's int16 would give 12.
        const QByteArray values(2 * 3 * type.bytes, '\x01');
        const QString input = SpeFixture()
                                  .frames(2)
                                  .xdim(3)
                                  .ydim(1)
                                  .dataType(kTypeInt16)
                                  .raw(values)
                                  .footer(footerXml(2, type.code, {{3, 1}}))
                                  .writeTo(dir.file(QStringLiteral("f.spe")));
        SpeFile spe(input);
        ASSERT_TRUE(spe.isOpen());
        // Without this check, a type equal to the header's int16 could pass although no footer was
        // read.
        ASSERT_NE(spe.data()->footer(), nullptr);
        EXPECT_EQ(spe.dataLayout().dataType, type.code);
        EXPECT_EQ(spe.dataLayout().bytesPerValue(), type.bytes);
        EXPECT_EQ(spe.data()->view(0).type(), type.type);
    }
}

}  // namespace
