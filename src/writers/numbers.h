#pragma once

// Number text for the writers, formatted straight into an output buffer.
// Each function writes at p and returns the end of what it wrote; none
// writes more than kMaxNumberText bytes.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <QByteArray>

#include "spe/format.h"
#include "writers/digits.h"
#include "writers/shortest.h"

// The most any of these functions writes, copies past the end included.
constexpr int kMaxNumberText = 32;
// The most that a pixel value's text takes, copies past its end included.
constexpr int kMaxValueText = 16;

// Four digits, leading zeros included.
inline char *writeQuad(char *p, std::uint32_t v)
{
    std::memcpy(p, kDigitQuads.text + 4 * v, 4);
    return p + 4;
}

// v below 10000, without leading zeros. Copies four bytes whatever the
// length, which is cheaper than copying just the digits.
inline char *writeShort(char *p, std::uint32_t v)
{
    const int n = 1 + (v >= 10) + (v >= 100) + (v >= 1000);
    std::memcpy(p, kDigitQuads.text + 4 * v + 4 - n, 4);
    return p + n;
}

// The text of every value that a type of 16 bits or fewer holds, -32768 to
// 65535: up to six characters, then its length in the last of eight bytes.
// A copy of the eight bytes and a step by the length cost a few
// instructions a value, against some fifty for the digits worked out.
struct ShortTexts {
    static constexpr std::int32_t kLeast = -32768;
    static constexpr std::int32_t kMost = 65535;
    // Making the table costs about what formatting this many values the
    // long way does; a conversion of fewer does without it.
    static constexpr std::uint64_t kWorthFrom = kMost - kLeast + 1;
    std::uint64_t entry[kMost - kLeast + 1];
};

std::unique_ptr<const ShortTexts> makeShortTexts();

// Made on the first call, once, whichever thread makes it.
inline const ShortTexts &shortTexts()
{
    static const std::unique_ptr<const ShortTexts> texts = makeShortTexts();
    return *texts;
}

// v from -32768 to 65535. Copies eight bytes whatever the length. The
// table is passed in, so that loops fetch it once rather than a value.
inline char *writeShortValue(char *p, const ShortTexts &texts, std::int32_t v)
{
    // Little-endian, so that the characters come first in memory.
    static_assert(std::endian::native == std::endian::little);
    const std::uint64_t e = texts.entry[v - ShortTexts::kLeast];
    std::memcpy(p, &e, 8);
    return p + (e >> 56);
}

inline char *writeUnsigned32(char *p, std::uint32_t v)
{
    if (v < 100000000) {
        // Without a branch on the length, which mixed lengths would
        // mispredict: the low four digits are copied whatever comes first,
        // and kept only after a high part.
        const std::uint32_t high = v / 10000;
        const std::uint32_t low = v - high * 10000;
        const bool hasHigh = high != 0;
        p = writeShort(p, hasHigh ? high : low);
        std::memcpy(p, kDigitQuads.text + 4 * low, 4);
        return p + (hasHigh ? 4 : 0);
    }
    const std::uint32_t top = v / 100000000;
    const std::uint32_t rest = v - top * 100000000;
    const std::uint32_t middle = rest / 10000;
    return writeQuad(writeQuad(writeShort(p, top), middle), rest - middle * 10000);
}

// Without a branch on the sign, which random data would mispredict half
// the time.
inline char *writeSigned32(char *p, std::int32_t v)
{
    const bool negative = v < 0;
    *p = '-';
    p += negative;
    const std::uint32_t magnitude = negative ? 0u - std::uint32_t(v) : std::uint32_t(v);
    return writeUnsigned32(p, magnitude);
}

inline char *writeUnsigned(char *p, std::uint64_t v)
{
    if (v <= 0xffffffffu)
        return writeUnsigned32(p, std::uint32_t(v));
    return std::to_chars(p, p + kMaxNumberText, v).ptr;
}

inline char *writeSigned(char *p, std::int64_t v)
{
    if (v >= INT32_MIN && v <= INT32_MAX)
        return writeSigned32(p, std::int32_t(v));
    return std::to_chars(p, p + kMaxNumberText, v).ptr;
}

inline float floatOf(quint32 bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Exact text: integers in decimal, floats as the shortest text that reads
// back as the same single, with nan, inf and -inf for the special values.
inline char *writeExact(char *p, ValueKind kind, quint32 bits)
{
    switch (kind) {
    case ValueKind::Signed:
        return writeSigned32(p, qint32(bits));
    case ValueKind::Unsigned:
        return writeUnsigned32(p, bits);
    case ValueKind::Float:
        break;
    }
    const bool negative = bits >> 31;
    const quint32 magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) [[unlikely]] {
        if (magnitude > 0x7f800000u) {
            std::memcpy(p, "nan", 3);
            return p + 3;
        }
        *p = '-';
        p += negative;
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    return shortest::writeFloat(p, negative, magnitude);
}

// printf's "%g" of an integer-valued double below 10^10 in magnitude:
// plain digits below a million, six significant digits with an exponent
// from there on. Rounds exactly as printf does, half to even.
inline char *writeIntegerAsG(char *p, double d)
{
    if (d < 0) {
        *p++ = '-';
        d = -d;
    }
    const std::uint64_t m = std::uint64_t(d);
    if (m < 1000000)
        return writeUnsigned32(p, std::uint32_t(m));
    // Constant divisors, which the compiler turns into multiplications.
    std::uint64_t q;
    std::uint64_t r;
    std::uint64_t half;
    int exponent;
    if (m < 10000000) {
        q = m / 10, r = m % 10, half = 5, exponent = 6;
    } else if (m < 100000000) {
        q = m / 100, r = m % 100, half = 50, exponent = 7;
    } else if (m < 1000000000) {
        q = m / 1000, r = m % 1000, half = 500, exponent = 8;
    } else {
        q = m / 10000, r = m % 10000, half = 5000, exponent = 9;
    }
    if (r > half || (r == half && (q & 1)))
        ++q;
    if (q == 1000000) {
        q = 100000;
        ++exponent;
    }
    // q holds the six digits: the first, a point, and the other five
    // without their trailing zeros (and without the point if none is left).
    const std::uint32_t five = std::uint32_t(q % 100000);
    char digits[8];
    digits[0] = char('0' + five / 10000);
    writeQuad(digits + 1, five % 10000);
    int kept = 5;
    while (kept > 0 && digits[kept - 1] == '0')
        --kept;
    *p++ = char('0' + q / 100000);
    *p = '.';
    p += kept > 0;
    std::memcpy(p, digits, sizeof digits);
    p += kept;
    *p++ = 'e';
    *p++ = '+';
    *p++ = char('0' + exponent / 10);
    *p++ = char('0' + exponent % 10);
    return p;
}

// printf's "%g" of a single. Magnitudes from 1e-4 to below 999999.5, the
// ones "%g" writes without an exponent and the commonest in measured data,
// are scaled to six digits before the point: by a power of ten up to 10^9,
// which is 5^9 * 2^9, so the 24 bits of the single and the 21 bits of 5^9
// make a product that a double holds exactly. So the rounding to six
// digits, half to even as printf rounds, is exact too. Everything else
// goes through to_chars, which at a precision rounds the exact value as
// printf does and writes printf's "nan", "-nan", "inf" and "-inf".
inline char *writeFloatAsG(char *p, float f)
{
    const double d = std::fabs(double(f));
    if (!(d >= 1e-4 && d < 999999.5))
        return std::to_chars(p, p + kMaxNumberText, f, std::chars_format::general, 6).ptr;
    static constexpr double kScale[] = {1e9, 1e8, 1e7, 1e6, 1e5, 1e4, 1e3, 1e2, 1e1, 1e0};
    // The decimal exponent, -4 to 5.
    int exponent = (d >= 1e-3) + (d >= 1e-2) + (d >= 1e-1) + (d >= 1) + (d >= 1e1) + (d >= 1e2)
                   + (d >= 1e3) + (d >= 1e4) + (d >= 1e5) - 4;
    const double scaled = d * kScale[exponent + 4];
    std::uint32_t digits = std::uint32_t(scaled);
    const double rest = scaled - digits;
    // Without a branch, which the random half of the values would mispredict.
    digits += unsigned(rest > 0.5) | (unsigned(rest == 0.5) & (digits & 1));
    if (digits == 1000000) {
        digits = 100000;
        ++exponent;
    }
    // The six digits as the bytes of one word, the first lowest, so that
    // they are put together and stored from a register: building them in
    // memory and loading them back in words stalls on every value.
    std::uint16_t high;
    std::uint32_t low;
    std::memcpy(&high, kDigitQuads.text + 4 * (digits / 10000) + 2, 2);
    std::memcpy(&low, kDigitQuads.text + 4 * (digits % 10000), 4);
    const std::uint64_t six = std::uint64_t(high) | std::uint64_t(low) << 16;
    // Trailing zeros after the point are dropped, and the point with them.
    // The first digit is never 0, so some byte differs from '0'.
    const int whole = exponent >= 0 ? exponent + 1 : 0;
    const std::uint64_t nonZero = (six ^ 0x303030303030u) << 16;
    const int kept = std::max(6 - std::countl_zero(nonZero) / 8, whole);
    *p = '-';
    p += std::signbit(f);
    // Eight bytes at a time, whatever the lengths: copies of a length known
    // only here become loops of single bytes. None reaches past
    // kMaxValueText.
    if (exponent >= 0) {
        std::memcpy(p, &six, 8);
        p += whole;
        if (kept > whole) {
            *p++ = '.';
            const std::uint64_t after = six >> (8 * whole);
            std::memcpy(p, &after, 8);
            p += kept - whole;
        }
        return p;
    }
    std::memcpy(p, "0.000000", 8);  // "0." and the zeros before the digits
    p += 1 - exponent;
    std::memcpy(p, &six, 8);
    return p + kept;
}

// The value as a single, at most six significant digits, as "%g" prints it.
inline char *writeSixDigits(char *p, ValueKind kind, quint32 bits)
{
    switch (kind) {
    case ValueKind::Signed:
        // Below a million the single holds the integer exactly.
        if (qint32(bits) > -1000000 && qint32(bits) < 1000000)
            return writeSigned32(p, qint32(bits));
        return writeIntegerAsG(p, double(float(qint32(bits))));
    case ValueKind::Unsigned:
        if (bits < 1000000)
            return writeUnsigned32(p, bits);
        return writeIntegerAsG(p, double(float(bits)));
    case ValueKind::Float:
        break;
    }
    return writeFloatAsG(p, floatOf(bits));
}

// A value as a PGM gray level: integers exactly, a float rounded half away
// from zero and held to the signed 32-bit range, NaN as 0.
inline qint64 grayLevel(ValueKind kind, quint32 bits)
{
    switch (kind) {
    case ValueKind::Signed:
        return qint32(bits);
    case ValueKind::Unsigned:
        return bits;
    case ValueKind::Float:
        break;
    }
    const float f = floatOf(bits);
    if (std::isnan(f))
        return 0;
    if (f >= 2147483647.0f)
        return 2147483647;
    if (f <= -2147483648.0f)
        return -2147483648LL;
    // std::round, without its call into libm: in this range the truncated
    // value and the fraction that it leaves are both exact singles.
    const qint64 whole = qint64(f);
    const float fraction = f - float(whole);
    return whole + (fraction >= 0.5f) - (fraction <= -0.5f);
}

// A line end of one or two characters. Copies two bytes whatever its length.
inline char *writeNewline(char *p, const QByteArray &newline)
{
    std::memcpy(p, newline.constData(), 2);
    return p + newline.size();
}

// A line end copied out of its QByteArray, for loops that write one for
// every few values: a local copy stays in registers, where the array's
// bytes would be loaded again after every write of text, which may alias
// them.
struct LineEnd {
    explicit LineEnd(const QByteArray &newline) : size(int(newline.size()))
    {
        std::memcpy(bytes, newline.constData(), 2);
    }
    char *write(char *p) const
    {
        std::memcpy(p, bytes, 2);
        return p + size;
    }

    char bytes[2];
    int size;
};
