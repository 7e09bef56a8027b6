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
// Inlined into every loop of values: a call a value, which the compiler
// chose once a writer had two loops of them, cost the lines of floats a
// tenth of their time.
[[gnu::always_inline]] inline char *writeExact(char *p, ValueKind kind, quint32 bits)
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

// Six significant digits, as printf's "%g" writes them: the value is
// rounded to them first, half to even as printf rounds, exactly, in
// integers; the text is made from that. Loops of many values do the two
// apart, each over a block of values (see writeSixDigitLines): one
// value's rounding and text make a chain of dependent steps longer than
// the processor looks ahead, and in two loops it keeps several values'
// chains going at once.
namespace sixdigits {

// A value rounded to six significant digits: digits from 100000 to 999999
// and the decimal exponent of the first, or 0 and 0 for zero. `other` for
// the values whose text is made another way: NaN, the infinities and
// magnitudes outside what is rounded here, which are left to the library.
struct Rounded {
    std::uint32_t digits;
    std::int32_t exponent;
    bool negative;
    bool other;
};

// A carry into a seventh digit moves the exponent on.
inline Rounded carried(std::uint32_t digits, int exponent, bool negative)
{
    const bool over = digits == 1000000;
    return {over ? 100000 : digits, exponent + over, negative, false};
}

// Below 10^6 an integer's digits are its text: scaled up to six, by a
// multiplication rather than a branch on its length.
inline Rounded ofSmall(std::uint32_t n, bool negative)
{
    const int exponent = (n >= 10) + (n >= 100) + (n >= 1000) + (n >= 10000) + (n >= 100000);
    return {n * std::uint32_t(kPowersOfTen[5 - exponent]), exponent, negative, false};
}

// An integer n from 10^6 to below 10^10.
inline Rounded ofLarge(std::uint64_t n, bool negative)
{
    const int dropped = 1 + (n >= 10000000) + (n >= 100000000) + (n >= 1000000000);
    // The quotient from the reciprocal, exact below 10^10 for these
    // divisors, and the remainder against half the divisor.
    const std::uint64_t q = std::uint64_t((unsigned __int128)(n)*shortest::kReciprocals[dropped] >> 64);
    const std::uint64_t r = n - q * kPowersOfTen[dropped];
    const std::uint64_t half = kPowersOfTen[dropped] / 2;
    return carried(std::uint32_t(q + ((r > half) | ((r == half) & q & 1))), 5 + dropped, negative);
}

// "%g" prints a 32-bit integer as the single it is closest to: exactly
// below 10^6 in magnitude, a whole number below 2^32 rounded to 24 bits
// from there on.
inline Rounded ofSigned(std::int32_t v)
{
    const bool negative = v < 0;
    const std::uint32_t magnitude = negative ? 0u - std::uint32_t(v) : std::uint32_t(v);
    if (magnitude < 1000000)
        return ofSmall(magnitude, negative);
    return ofLarge(std::uint64_t(std::fabs(float(v))), negative);
}

inline Rounded ofUnsigned(std::uint32_t v)
{
    if (v < 1000000)
        return ofSmall(v, false);
    return ofLarge(std::uint64_t(float(v)), false);
}

// The product's whole part after a shift right by s, s from 1 to 127,
// rounded half to even: adding just under a half, and one more when the
// whole part is odd, carries exactly when it rounds up.
template <typename Wide>
inline Wide roundedShift(Wide product, int s)
{
    const Wide half = Wide(1) << (s - 1);
    return (product + (half - 1) + ((product >> s) & 1)) >> s;
}

// The decimal exponent of 2^e or one less: floor(e log10(2)) for e within
// a few hundred of 0.
inline int decimalExponentOfPowerOfTwo(int e)
{
    return (e * 1233) >> 12;
}

// A single's bits. Rounded here: magnitudes from 1e-7 to below 999999.5,
// and the whole numbers from 2^23 to below 2^32; zero. A single is m 2^-s,
// m of 24 bits; times 10^k, k up to 12, it is a whole number of 2^-s of
// at most 64 bits, whose rounding to an integer is exact.
inline Rounded ofSingle(std::uint32_t bits)
{
    const bool negative = bits >> 31;
    const int biased = int(bits >> 23 & 0xff);
    const std::uint64_t m = (bits & 0x7fffff) | 0x800000;
    if (biased >= 150) {
        if (biased >= 150 + 9) [[unlikely]]
            return {0, 0, negative, true};
        return ofLarge(m << (biased - 150), negative);
    }
    // The exponent is `estimate` or one more; of the two scales, the one
    // that leaves six digits before the point is taken.
    const int estimate = decimalExponentOfPowerOfTwo(biased - 127);
    if (biased == 0 || unsigned(estimate + 7) > 12) [[unlikely]]
        return {0, 0, negative, (bits & 0x7fffffff) != 0};
    const int s = 150 - biased;
    const std::uint64_t low = m * kPowersOfTen[5 - estimate];
    const std::uint64_t high = m * kPowersOfTen[std::max(4 - estimate, 0)];
    const bool up = (low >> s) >= 1000000;
    if (up && estimate == 5) [[unlikely]]
        return {0, 0, negative, true};
    return carried(std::uint32_t(roundedShift(up ? high : low, s)), estimate + up, negative);
}

// A double's bits, from 1e-14 to below 999999.5 and zero, in the same way:
// m of 53 bits, times 10^k for k up to 19, has 117 bits at most.
inline Rounded ofDouble(std::uint64_t bits)
{
    const bool negative = bits >> 63;
    const int biased = int(bits >> 52 & 0x7ff);
    const int estimate = decimalExponentOfPowerOfTwo(biased - 1023);
    if (biased == 0 || unsigned(estimate + 14) > 19) [[unlikely]]
        return {0, 0, negative, (bits & 0x7fffffffffffffffu) != 0};
    using Wide = unsigned __int128;
    const std::uint64_t m = (bits & 0xfffffffffffffu) | 0x10000000000000u;
    const int s = 1075 - biased;
    const Wide low = Wide(m) * kPowersOfTen[5 - estimate];
    const Wide high = Wide(m) * kPowersOfTen[std::max(4 - estimate, 0)];
    const bool up = (low >> s) >= 1000000;
    if (up && estimate == 5) [[unlikely]]
        return {0, 0, negative, true};
    return carried(std::uint32_t(roundedShift(up ? high : low, s)), estimate + up, negative);
}

// The six digits' characters, the first in the lowest byte.
inline std::uint64_t digitText(std::uint32_t d)
{
    const std::uint32_t high = d / 10000;
    std::uint16_t first;
    std::uint32_t rest;
    std::memcpy(&first, kDigitQuads.text + 4 * high + 2, 2);
    std::memcpy(&rest, kDigitQuads.text + 4 * (d - high * 10000), 4);
    return std::uint64_t(first) | std::uint64_t(rest) << 16;
}

// "e+07", "e-05": the exponent below 100 in magnitude, two digits at least.
inline std::uint32_t exponentText(int x)
{
    const std::uint32_t sign = x < 0 ? '-' : '+';
    const std::uint32_t magnitude = x < 0 ? -x : x;
    const std::uint32_t tens = magnitude / 10;
    return 'e' | sign << 8 | ('0' + tens) << 16 | ('0' + magnitude - 10 * tens) << 24;
}

// The text of a value rounded here (not `other`): plain notation for
// exponents from -4 to 5, an exponent of two digits after that; trailing
// zeros after the point dropped, and the point with them. 14 bytes at
// most are touched. Put together in a register and stored whole, whatever
// its length: copies of lengths known only here would be loops of bytes.
inline char *write(char *p, const Rounded &r)
{
    const std::uint64_t text = digitText(r.digits);
    // The digits kept: up to the last that is not 0. The low bit stands in
    // for the first digit of zero, which is the only one then.
    const int kept = 6 - __builtin_clzll((text ^ 0x303030303030u) << 16 | 1) / 8;
    const int x = r.exponent;
    *p = '-';
    p += r.negative;
    if (unsigned(x + 4) < 10) {
        if (x >= 0) {
            const int whole = x + 1;
            const int length = std::max(kept, whole);
            const std::uint64_t pointed = (text & ((std::uint64_t(1) << (8 * whole)) - 1))
                                          | std::uint64_t('.') << (8 * whole)
                                          | (text >> (8 * whole)) << (8 * whole + 8);
            std::memcpy(p, &pointed, 8);
            return p + length + (length > whole);
        }
        // "0." and the zeros before the digits.
        const int lead = 1 - x;
        std::memcpy(p, "0.000000", 8);
        std::memcpy(p + lead, &text, 8);
        return p + lead + kept;
    }
    const std::uint64_t mantissa = (text & 0xff) | std::uint64_t('.') << 8 | (text >> 8) << 16;
    std::memcpy(p, &mantissa, 8);
    p += kept + (kept > 1);
    const std::uint32_t exponent = exponentText(x);
    std::memcpy(p, &exponent, 4);
    return p + 4;
}

}  // namespace sixdigits

// printf's "%g" of an integer-valued double below 10^10 in magnitude.
inline char *writeIntegerAsG(char *p, double d)
{
    const bool negative = d < 0;
    const std::uint64_t n = std::uint64_t(negative ? -d : d);
    return sixdigits::write(p, n < 1000000 ? sixdigits::ofSmall(std::uint32_t(n), negative)
                                           : sixdigits::ofLarge(n, negative));
}

// printf's "%g" of a single, from its rounding here or else to_chars, which
// at a precision rounds the exact value as printf does and writes printf's
// "nan", "-nan", "inf" and "-inf".
inline char *writeFloatAsG(char *p, float f)
{
    const sixdigits::Rounded r = sixdigits::ofSingle(std::bit_cast<std::uint32_t>(f));
    if (r.other) [[unlikely]]
        return std::to_chars(p, p + kMaxNumberText, f, std::chars_format::general, 6).ptr;
    return sixdigits::write(p, r);
}

// printf's "%g" of a double, as of a single.
inline char *writeDoubleAsG(char *p, double v)
{
    const sixdigits::Rounded r = sixdigits::ofDouble(std::bit_cast<std::uint64_t>(v));
    if (r.other) [[unlikely]]
        return std::to_chars(p, p + kMaxNumberText, v, std::chars_format::general, 6).ptr;
    return sixdigits::write(p, r);
}

// The value as a single, at most six significant digits, as "%g" prints it.
// Integers below 10^6 in magnitude are written as integers, which is
// cheaper than their rounding.
inline char *writeSixDigits(char *p, ValueKind kind, quint32 bits)
{
    switch (kind) {
    case ValueKind::Signed:
        if (qint32(bits) > -1000000 && qint32(bits) < 1000000)
            return writeSigned32(p, qint32(bits));
        return sixdigits::write(p, sixdigits::ofSigned(qint32(bits)));
    case ValueKind::Unsigned:
        if (bits < 1000000)
            return writeUnsigned32(p, bits);
        return sixdigits::write(p, sixdigits::ofUnsigned(bits));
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
