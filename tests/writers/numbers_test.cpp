#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "writers/numbers64.h"

namespace {

quint32 bitsOf(float f)
{
    quint32 b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::string sixDigits(ValueKind kind, quint32 bits)
{
    char buf[kMaxNumberText];
    return std::string(buf, writeSixDigits(buf, kind, bits));
}

std::string exact(ValueKind kind, quint32 bits)
{
    char buf[kMaxNumberText];
    return std::string(buf, writeExact(buf, kind, bits));
}

std::string printfG(double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

TEST(SixDigits, IntegersPrintAsPrintfDoes)
{
    const std::pair<qint32, const char *> examples[] = {
        {0, "0"},
        {65535, "65535"},
        {-20, "-20"},
        {999999, "999999"},
        {1000000, "1e+06"},
        {1500000, "1.5e+06"},
        {1234567, "1.23457e+06"},
        {1234565, "1.23456e+06"},  // a tie rounds to even
        {9999995, "1e+07"},
        {2147483647, "2.14748e+09"},
        {-2147483647 - 1, "-2.14748e+09"},
    };
    for (const auto &e : examples)
        EXPECT_EQ(sixDigits(ValueKind::Signed, quint32(e.first)), e.second) << e.first;
    EXPECT_EQ(sixDigits(ValueKind::Unsigned, 4294967295u), "4.29497e+09");

    // Against printf itself, over edges of every decade and random values.
    std::vector<qint64> values;
    for (qint64 p = 1; p <= 4000000000LL; p *= 10)
        for (qint64 d : {-6, -5, -1, 0, 1, 4, 5, 6, 50, 499999, 500000, 500001})
            values.push_back(p + d * (p / 1000000 + 1));
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i)
        values.push_back(qint64(random() % 8589934592ULL) - 4294967296LL);
    for (qint64 v : values) {
        if (v >= -2147483648LL && v <= 2147483647LL) {
            ASSERT_EQ(sixDigits(ValueKind::Signed, quint32(qint32(v))),
                      printfG(double(float(qint32(v)))))
                << v;
        }
        if (v >= 0 && v <= 4294967295LL) {
            ASSERT_EQ(sixDigits(ValueKind::Unsigned, quint32(v)), printfG(double(float(quint32(v)))))
                << v;
        }
    }
}

TEST(SixDigits, FloatsPrintAsPrintfDoes)
{
    const std::pair<float, const char *> examples[] = {
        {23.0f, "23"},       {-0.5f, "-0.5"}, {1.25e-7f, "1.25e-07"}, {0.1f, "0.1"},
        {123456.7f, "123457"}, {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto &e : examples)
        EXPECT_EQ(sixDigits(ValueKind::Float, bitsOf(e.first)), e.second) << e.first;
    EXPECT_EQ(sixDigits(ValueKind::Float, 0x7fc00000u), "nan");
}

// Bit patterns of every class of single: zeros, subnormals, normals of
// every exponent, the largest, infinities, NaNs of either sign with
// several payloads, the singles on either side of every point where the
// six digits round up into one more digit (9.999995 * 10^k) and where
// "%g" changes between plain and exponent notation (1e-4 and 1e6), and
// random patterns.
std::vector<quint32> floatTable()
{
    std::vector<quint32> bits = {
        0x00000000u, 0x80000000u,              // zeros
        0x00000001u, 0x80000001u, 0x007fffffu, // subnormals, smallest and largest
        0x00400000u, 0x807fffffu,
        0x00800000u, 0x80800000u,              // smallest normals
        0x7f7fffffu, 0xff7fffffu,              // largest
        0x7f800000u, 0xff800000u,              // infinities
        0x7fc00000u, 0xffc00000u,              // quiet NaNs
        0x7f800001u, 0xff800001u, 0x7fbfffffu, // signalling NaNs
        0x7fffffffu, 0xffffffffu, 0x7fc12345u, 0xffd00001u,
    };
    const auto around = [&](float f) {
        float below = f;
        float above = f;
        for (int i = 0; i < 3; ++i) {
            bits.push_back(bitsOf(below));
            bits.push_back(bitsOf(-below));
            bits.push_back(bitsOf(above));
            bits.push_back(bitsOf(-above));
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, std::numeric_limits<float>::infinity());
        }
    };
    for (int k = -45; k <= 38; ++k) {
        around(float(std::pow(10.0, k)));
        around(float(9.999995 * std::pow(10.0, k)));
        around(float(9.999985 * std::pow(10.0, k)));
        around(float(1.000005 * std::pow(10.0, k)));
    }
    for (float f : {999999.5f, 999999.4f, 999999.6f, 999998.5f, 123456.5f, 0.5f, 1e-5f, 9.9999e-5f,
                    1.5e-5f, 0.0001f, 0.00012345649f, 1e6f, 16777216.0f, 3.4028235e38f})
        around(f);
    for (quint32 e = 0; e < 256; ++e) {
        bits.push_back(e << 23);
        bits.push_back(e << 23 | 0x007fffffu);
        bits.push_back(e << 23 | 0x80000000u | 0x00400000u);
    }
    std::mt19937 random(5);
    for (int i = 0; i < 200000; ++i)
        bits.push_back(random());
    return bits;
}

TEST(SixDigits, FloatsOfEveryClassPrintAsPrintfDoes)
{
    const std::vector<quint32> table = floatTable();
    for (const quint32 b : table)
        ASSERT_EQ(sixDigits(ValueKind::Float, b), printfG(double(floatOf(b)))) << std::hex << b;
    // The table holds what it promises: both NaN signs, subnormals, and
    // values on both sides of the notation change.
    EXPECT_EQ(sixDigits(ValueKind::Float, 0xffc00000u), "-nan");
    EXPECT_EQ(sixDigits(ValueKind::Float, 0x00000001u), "1.4013e-45");
    EXPECT_EQ(sixDigits(ValueKind::Float, bitsOf(999999.5f)), "1e+06");
    EXPECT_EQ(sixDigits(ValueKind::Float, bitsOf(0.0001f)), "0.0001");
    EXPECT_EQ(sixDigits(ValueKind::Float, bitsOf(9.9999e-5f)), "9.9999e-05");
    EXPECT_EQ(sixDigits(ValueKind::Float, 0x80000000u), "-0");
    // Exact ties at the sixth digit round to even, as printf rounds them.
    const std::pair<float, const char *> ties[] = {
        {100000.5f, "100000"}, {100001.5f, "100002"}, {12345.25f, "12345.2"},
        {12345.75f, "12345.8"}, {-1.0000025f, "-1"},  {0.000123456f, "0.000123456"},
    };
    for (const auto &t : ties)
        EXPECT_EQ(sixDigits(ValueKind::Float, bitsOf(t.first)), t.second) << t.first;
    // Every half between two six-digit texts from 1e5 to 1e6, and a
    // quarter from 1e4 to 1e5, where the single holds the tie exactly.
    for (float f = 100000.5f; f < 1000000.0f; f += 997.0f)
        ASSERT_EQ(sixDigits(ValueKind::Float, bitsOf(f)), printfG(double(f))) << f;
    for (float f = 10000.25f; f < 100000.0f; f += 99.5f)
        ASSERT_EQ(sixDigits(ValueKind::Float, bitsOf(f)), printfG(double(f))) << f;
}

// The texts of the edges of every path, as printf's "%g" wrote them with
// the same rounding (the single or the integer made a double first):
// zeros, subnormals, the largest and the infinities and NaNs, each power
// of ten where the notation or the count of digits changes, the values
// that round up into another digit (999999.5, 9999995), exact ties at
// the sixth digit, the ends of the integer types, and the whole numbers
// of 2^23 to 2^32 that a single rounds to 24 bits.
TEST(SixDigits, EdgesAsPrintfWritesThem)
{
    const std::pair<quint32, const char *> singles[] = {
        {0x00000000u, "0"},
        {0x80000000u, "-0"},
        {0x00000001u, "1.4013e-45"},
        {0x807fffffu, "-1.17549e-38"},
        {0x00800000u, "1.17549e-38"},
        {0x7f7fffffu, "3.40282e+38"},
        {0xff800000u, "-inf"},
        {0x7f800000u, "inf"},
        {0x7fc00000u, "nan"},
        {0xffc00000u, "-nan"},
        {0x7f800001u, "nan"},
        {0x3751b717u, "1.25e-05"},
        {0x497423f8u, "1e+06"},
        {0x497423f7u, "999999"},
        {0x4b18967bu, "1e+07"},
        {0xcb18967bu, "-1e+07"},
        {0x38d1b717u, "0.0001"},
        {0x38d1b716u, "0.0001"},
        {0x33d6bf95u, "1e-07"},
        {0x33d6bf94u, "1e-07"},
        {0x33d6bf8eu, "1e-07"},
        {0x3727c5acu, "1e-05"},
        {0x3f000000u, "0.5"},
        {0x3f800000u, "1"},
        {0x41200000u, "10"},
        {0x47c35000u, "100000"},
        {0x49742400u, "1e+06"},
        {0x4b189680u, "1e+07"},
        {0x4e6e6b28u, "1e+09"},
        {0x501502f9u, "1e+10"},
        {0x47c35040u, "100000"},
        {0x47c350c0u, "100002"},
        {0x4640e500u, "12345.2"},
        {0xba83126eu, "-0.001"},
        {0x4affffffu, "8.38861e+06"},
        {0x4b000000u, "8.38861e+06"},
        {0x4b800000u, "1.67772e+07"},
        {0x4f7fffffu, "4.29497e+09"},
        {0x4f800000u, "4.29497e+09"},
        {0x47f1205au, "123457"},
        {0x3dcccccdu, "0.1"},
        {0xc1b80000u, "-23"},
        {0x477fffffu, "65536"},
    };
    for (const auto &[bits, text] : singles)
        EXPECT_EQ(sixDigits(ValueKind::Float, bits), text) << std::hex << bits;
    const std::pair<qint32, const char *> signedValues[] = {
        {0, "0"},
        {1, "1"},
        {-1, "-1"},
        {9, "9"},
        {10, "10"},
        {99999, "99999"},
        {100000, "100000"},
        {999999, "999999"},
        {-999999, "-999999"},
        {1000000, "1e+06"},
        {-1000000, "-1e+06"},
        {1000005, "1e+06"},
        {1000015, "1.00002e+06"},
        {1234565, "1.23456e+06"},
        {9999994, "9.99999e+06"},
        {9999995, "1e+07"},
        {-9999995, "-1e+07"},
        {16777217, "1.67772e+07"},
        {99999950, "1e+08"},
        {123456789, "1.23457e+08"},
        {999999500, "9.99999e+08"},
        {2147483647, "2.14748e+09"},
        {-2147483647 - 1, "-2.14748e+09"},
    };
    for (const auto &[v, text] : signedValues)
        EXPECT_EQ(sixDigits(ValueKind::Signed, quint32(v)), text) << v;
    const std::pair<quint32, const char *> unsignedValues[] = {
        {0u, "0"},
        {999999u, "999999"},
        {1000000u, "1e+06"},
        {4294967295u, "4.29497e+09"},
        {4294967040u, "4.29497e+09"},
        {4294967167u, "4.29497e+09"},
        {4294967168u, "4.29497e+09"},
        {2147483648u, "2.14748e+09"},
        {3000000500u, "3e+09"},
    };
    for (const auto &[v, text] : unsignedValues)
        EXPECT_EQ(sixDigits(ValueKind::Unsigned, v), text) << v;
    const std::pair<quint64, const char *> doubles[] = {
        {0x0000000000000000u, "0"},
        {0x8000000000000000u, "-0"},
        {0x3eea36e2eb1c432du, "1.25e-05"},
        {0x412e847f00000000u, "1e+06"},
        {0x412e847effffffffu, "999999"},
        {0x416312cf60000000u, "1e+07"},
        {0x40fe240800000000u, "123456"},
        {0x40fe241800000000u, "123458"},
        {0x3fb999999999999au, "0.1"},
        {0x3fd5555555555555u, "0.333333"},
        {0x3f1a36e2eb1c432du, "0.0001"},
        {0x3f1a36e2eb1c432cu, "0.0001"},
        {0x3d06849b86a12b9bu, "1e-14"},
        {0x3d06849b86a12b9au, "1e-14"},
        {0x3d06849ac9bc2336u, "9.99999e-15"},
        {0x3cd203af9ee75616u, "1e-15"},
        {0x0000000000000001u, "4.94066e-324"},
        {0x0010000000000000u, "2.22507e-308"},
        {0x7fefffffffffffffu, "1.79769e+308"},
        {0x54b249ad2594c37du, "1e+100"},
        {0xab2bff2ee48e0530u, "-1e-100"},
        {0x41efffffffe00000u, "4.29497e+09"},
        {0xc1e0000000000000u, "-2.14748e+09"},
        {0x3ff000008637bd06u, "1"},
        {0x3ff0000192a73711u, "1"},
        {0x40effffffffde721u, "65536"},
        {0x7ff0000000000000u, "inf"},
        {0xfff0000000000000u, "-inf"},
        {0x7ff8000000000000u, "nan"},
        {0xfff8000000000000u, "-nan"},
    };
    for (const auto &[bits, text] : doubles) {
        char buf[kMaxNumberText];
        EXPECT_EQ(std::string(buf, writeSixDigitsValue(buf, ValueKind::Float, true, bits)), text)
            << std::hex << bits;
    }
}

TEST(ExactText, IntegersAndShortestFloats)
{
    EXPECT_EQ(exact(ValueKind::Signed, 0x80000000u), "-2147483648");
    EXPECT_EQ(exact(ValueKind::Signed, 0xffffffffu), "-1");
    EXPECT_EQ(exact(ValueKind::Unsigned, 0xffffffffu), "4294967295");
    const std::pair<float, const char *> examples[] = {
        {23.0f, "23"},
        {-0.5f, "-0.5"},
        {1.25e-7f, "1.25e-07"},
        {0.1f, "0.1"},
        {16777216.0f, "16777216"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto &e : examples)
        EXPECT_EQ(exact(ValueKind::Float, bitsOf(e.first)), e.second) << e.first;
    EXPECT_EQ(exact(ValueKind::Float, 0xffc00000u), "nan");  // NaN with the sign bit

    // Every finite float comes back as itself.
    std::mt19937 random(11);
    for (int i = 0; i < 200000; ++i) {
        const quint32 bits = random();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f))
            continue;
        const std::string text = exact(ValueKind::Float, bits);
        ASSERT_EQ(bitsOf(std::strtof(text.c_str(), nullptr)), bits) << text;
    }
}

template <typename T>
std::string libraryText(T value)
{
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string exactDouble(double d)
{
    char buf[kMaxNumberText];
    return std::string(buf, writeExactDouble(buf, d));
}

// Each notation and each rule of the choice between them: fixed wherever it
// is no longer than scientific, on both sides of 1e-4 and 1e5; large
// integers exactly, not as their shortest digits and zeros.
TEST(ExactText, FloatsChooseTheirNotationAsTheLibraryDoes)
{
    const std::pair<quint32, const char *> singles[] = {
        {0x3a83126fu, "0.001"},        {0x38d1b717u, "1e-04"},         {0x38fba882u, "0.00012"},
        {0x3749539cu, "1.2e-05"},      {0x4640e6b6u, "12345.678"},     {0x47c35000u, "1e+05"},
        {0x47f12000u, "123456"},       {0x49b71b00u, "1500000"},       {0x4b800000u, "16777216"},
        {0x4b800001u, "16777218"},     {0x501502f9u, "1e+10"},         {0x7f7fffffu, "3.4028235e+38"},
        {0x80000000u, "-0"},           {0x00800000u, "1.1754944e-38"}, {0x00000001u, "1e-45"},
        {0x477fffffu, "65535.996"},    {0xbf000000u, "-0.5"},          {0x4b18967fu, "9999999"},
        {0x4b189680u, "1e+07"},        {0x51e5f4c9u, "123456790528"},  {0x50000026u, "8589973504"},
        {0xff800000u, "-inf"},
    };
    for (const auto &[bits, text] : singles)
        EXPECT_EQ(exact(ValueKind::Float, bits), text) << std::hex << bits;
    const std::pair<quint64, const char *> doubles[] = {
        {0x3f50624dd2f1a9fcu, "0.001"},
        {0x3f1a36e2eb1c432du, "1e-04"},
        {0x3f1f75104d551d69u, "0.00012"},
        {0x4480f0cf064dd592u, "1e+22"},
        {0x441ac53a7e04bcdau, "123456789012345683968"},
        {0x4340000000000000u, "9007199254740992"},
        {0x43f0000000000000u, "18446744073709551616"},
        {0x0000000000000001u, "5e-324"},
        {0x0010000000000000u, "2.2250738585072014e-308"},
        {0x7fefffffffffffffu, "1.7976931348623157e+308"},
        {0x3fb999999999999au, "0.1"},
        {0x54b249ad2594c37du, "1e+100"},
        {0x41678c29dccccccdu, "12345678.9"},
        {0x2b2bff2ee48e0530u, "1e-100"},
        {0x8000000000000000u, "-0"},
        {0x7ff0000000000000u, "inf"},
        {0xfff8000000000000u, "nan"},
    };
    for (const auto &[bits, text] : doubles)
        EXPECT_EQ(exactDouble(std::bit_cast<double>(bits)), text) << std::hex << bits;
}

// Against the library itself, over singles of every class and doubles of
// every exponent; scripts/check-float-text.sh goes through every single.
TEST(ExactText, FloatsAndDoublesAsTheLibraryWritesThem)
{
    for (const quint32 b : floatTable()) {
        const float f = floatOf(b);
        ASSERT_EQ(exact(ValueKind::Float, b), std::isnan(f) ? "nan" : libraryText(f)) << std::hex << b;
    }
    std::mt19937_64 random(3);
    for (int i = 0; i < 200000; ++i) {
        const quint64 bits = random();
        for (const double d : {std::bit_cast<double>(bits), std::ldexp(double(bits >> 11), int(bits % 120) - 113),
                               double(bits % 1000000) / 1000}) {
            if (!std::isnan(d))
                ASSERT_EQ(exactDouble(d), libraryText(d)) << std::hex << std::bit_cast<quint64>(d);
        }
    }
}

// Singles from 1e-5 to 2^23 are mostly found without Dragonbox, by trying
// one, two and three digits fewer side by side: every such exponent at its
// ends and over a spread of mantissas, and the cases it leaves to
// Dragonbox: three digits saved, a power of two and whole numbers of tens;
// and two candidates equally near, which go to the even one.
TEST(ExactText, SinglesOfFewDigitsAsTheLibraryWritesThem)
{
    for (quint32 exponent = 100; exponent < 160; ++exponent) {
        for (quint32 mantissa = 0; mantissa < 0x800000u; mantissa += mantissa < 64 ? 1 : 4093) {
            for (const quint32 m : {mantissa, 0x7fffffu - mantissa}) {
                const quint32 b = exponent << 23 | m;
                ASSERT_EQ(exact(ValueKind::Float, b), libraryText(floatOf(b))) << std::hex << b;
            }
        }
    }
    const std::pair<quint32, const char *> singles[] = {
        {0x4a000001u, "2097152.2"}, {0x4a000003u, "2097152.8"}, {0x40194120u, "2.3946"},
        {0x40c4f5c3u, "6.155"},     {0x3f800000u, "1"},         {0x3e800000u, "0.25"},
        {0x48f42410u, "500000.5"},  {0x3727c5acu, "1e-05"},     {0x4afffffeu, "8388607"},  {0x49742400u, "1e+06"},    {0x4996b438u, "1234567"},
    };
    for (const auto &[bits, text] : singles)
        EXPECT_EQ(exact(ValueKind::Float, bits), text) << std::hex << bits;
}

// The table behind the 16-bit types, checked whole against the library.
TEST(ExactText, EveryValueOfTheSixteenBitTypesFromItsTable)
{
    for (std::int32_t v = -32768; v <= 65535; ++v) {
        char buf[kMaxValueText + 4];
        std::memset(buf, '#', sizeof buf);
        const char *const end = writeShortValue(buf, shortTexts(), v);
        ASSERT_EQ(std::string(static_cast<const char *>(buf), end), std::to_string(v));
        for (std::size_t i = 8; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << v;
    }
}

// The writers size their buffers by kMaxValueText a value: no text, nor
// any copy past its end, may touch a byte beyond it.
TEST(ValueText, NothingIsWrittenPastTheBound)
{
    std::vector<quint32> bits = floatTable();
    for (const quint32 b : {0x80000000u, 0x7fffffffu, 0xffffffffu, 999999u, 1000000u, 123456789u})
        bits.push_back(b);
    for (const ValueKind kind : {ValueKind::Float, ValueKind::Signed, ValueKind::Unsigned}) {
        for (const quint32 b : bits) {
            for (int which = 0; which < 2; ++which) {
                char buf[kMaxNumberText];
                std::memset(buf, '#', sizeof buf);
                const char *const end = which == 0 ? writeSixDigits(buf, kind, b) : writeExact(buf, kind, b);
                ASSERT_LE(end - buf, kMaxValueText);
                for (int i = kMaxValueText; i < kMaxNumberText; ++i)
                    ASSERT_EQ(buf[i], '#') << int(kind) << ' ' << std::hex << b << ' ' << which;
            }
        }
    }
}

TEST(GrayLevel, FloatsRoundHalfAwayFromZeroAndClamp)
{
    const std::pair<float, qint64> cases[] = {
        {2.5f, 3},
        {-2.5f, -3},
        {0.4f, 0},
        {-0.4f, 0},
        {1.5f, 2},
        {3e9f, 2147483647},
        {-3e9f, -2147483648LL},
        {2147483647.0f, 2147483647},
        {std::numeric_limits<float>::infinity(), 2147483647},
        {-std::numeric_limits<float>::infinity(), -2147483648LL},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(grayLevel(ValueKind::Float, bitsOf(c.first)), c.second) << c.first;

    // As std::round rounds, for the singles on both sides of every half
    // where rounding by adding 0.5 goes wrong, where the singles lose
    // their fraction, and at random over the range that is not clamped.
    std::vector<float> near = {0.5f, -0.5f, 8388607.5f, -8388607.5f, 4194303.5f, 8388608.0f,
                               16777215.0f, 2147483520.0f, -2147483520.0f, 1e-40f, -1e-40f};
    for (float f = 0.5f; f < 5e6f; f = f * 3.0f + 0.5f)
        near.insert(near.end(), {f, -f});
    std::mt19937 random(5);
    for (int i = 0; i < 200000; ++i) {
        const float f = floatOf(random());
        if (std::isfinite(f))
            near.push_back(f);
    }
    for (const float f : std::vector<float>(near)) {
        near.push_back(std::nextafter(f, 0.0f));
        near.push_back(std::nextafter(f, 2 * f));
    }
    for (const float f : near) {
        if (std::fabs(f) <= 2147483520.0f)  // the largest single below 2^31
            ASSERT_EQ(grayLevel(ValueKind::Float, bitsOf(f)), qint64(std::round(f))) << f;
    }
    EXPECT_EQ(grayLevel(ValueKind::Float, bitsOf(std::nextafter(0.5f, 0.0f))), 0);

    EXPECT_EQ(grayLevel(ValueKind::Unsigned, 4294967295u), 4294967295LL);
    EXPECT_EQ(grayLevel(ValueKind::Signed, 4294967295u), -1);
}

}  // namespace
