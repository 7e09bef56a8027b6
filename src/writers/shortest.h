#pragma once

// The shortest text that reads back as the same single or double, byte for
// byte as std::to_chars(first, last, value) writes it: fixed or scientific
// notation, whichever is shorter, fixed on a tie; at least two exponent
// digits; a large integer in fixed notation written exactly, not as its
// shortest digits followed by zeros. Dragonbox finds the digits, for less
// than the library's own search costs; the text is put together here.
// Callers handle NaN themselves.

#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <dragonbox/dragonbox.h>

#include "writers/digits.h"

namespace shortest {

// Bytes in memory order, the first byte the lowest: text is put together in
// registers and stored in one go. Stored and reloaded piece by piece, it
// would stall on every value.
using Bytes = unsigned __int128;

inline constexpr std::uint64_t kZeros = 0x3030303030303030u;  // "00000000"

// The lowest `count` bytes set, count 0 to 15.
inline Bytes lowBytes(int count)
{
    return (Bytes(1) << (8 * count)) - 1;
}

// v below 10^8 as eight digits, leading zeros included, the first digit in
// the lowest byte.
inline std::uint64_t eightDigits(std::uint32_t v)
{
    // Two copies from the table of fours: worked out in the lanes of a
    // word instead, the digits take several times the instructions.
    const std::uint32_t high = v / 10000;
    std::uint32_t first;
    std::uint32_t second;
    std::memcpy(&first, kDigitQuads.text + 4 * high, 4);
    std::memcpy(&second, kDigitQuads.text + 4 * (v - high * 10000), 4);
    return first | std::uint64_t(second) << 32;
}

// The number of decimal digits of v, which is not 0.
inline int digitCount(std::uint64_t v)
{
    // 1233 / 4096 is a little above log10(2): a first guess, one too low
    // at most.
    const int guess = ((64 - std::countl_zero(v)) * 1233) >> 12;
    return guess + (v >= kPowersOfTen[guess]);
}

// 2^64 / 10^i rounded up: for v below 2^32, the high half of v times it is
// v / 10^i, i from 1 to 9, without a division.
inline constexpr std::uint64_t kReciprocals[] = {
    0,
    0x199999999999999au,
    0x028f5c28f5c28f5du,
    0x004189374bc6a7f0u,
    0x00068db8bac710ccu,
    0x0000a7c5ac471b48u,
    0x000010c6f7a0b5eeu,
    0x000001ad7f29abcbu,
    0x0000002af31dc462u,
    0x000000044b82fa0au,
};

// The digits of s, which has n of them, n from 1 to 9.
inline Bytes digitsOf(std::uint32_t s, int n)
{
    const std::uint32_t first = s / 100000000;
    const Bytes nine = Bytes('0' + first) | Bytes(eightDigits(s - first * 100000000)) << 8;
    return nine >> (8 * (9 - n));
}

// "e+07", "e-45": the exponent below 100 in magnitude, two digits at least.
inline std::uint32_t exponentText(int x)
{
    const std::uint32_t sign = x < 0 ? '-' : '+';
    const std::uint32_t magnitude = x < 0 ? -x : x;
    const std::uint32_t tens = magnitude / 10;
    return 'e' | sign << 8 | ('0' + tens) << 16 | ('0' + magnitude - 10 * tens) << 24;
}

// Whether the fixed notation of n significant digits, the last of them at
// 10^e, is no longer than the scientific one, whose exponent x = e + n - 1
// is below 100 in magnitude: from 1e-3 with one digit and 1.2e-4 with more,
// to 10000 and 120000.
inline bool fixedIsShorter(int n, int e, int x)
{
    if (e >= 0)
        return e <= 4 + (n > 1);
    return x >= -(3 + (n > 1));
}

// The most fractional digits that a single of this biased exponent can
// need, d0: the least d with 10^d above 2^q, where the single is a whole
// number of 2^-q, q = 150 - exponent. -1 where d0 would pass 12, or the
// single has no fractional digit.
struct FractionalDigits {
    std::int8_t most[256];
};

inline constexpr FractionalDigits kFractionalDigits = [] {
    FractionalDigits table{};
    for (int exponent = 0; exponent < 256; ++exponent) {
        table.most[exponent] = -1;
        const int q = 150 - exponent;
        if (exponent < 1 || q < 1 || q >= 40)
            continue;
        std::uint64_t power = 1;
        for (int d = 0; d <= 12; ++d, power *= 10) {
            if (power > std::uint64_t(1) << q) {
                table.most[exponent] = std::int8_t(d);
                break;
            }
        }
    }
    return table;
}();

// The search below rounds by adding and taking away 2^52, which holds
// only where doubles are computed as doubles, not in wider registers.
static_assert(FLT_EVAL_METHOD == 0, "doubles are evaluated in wider registers");

// 10^(i - 3): the scales of the candidates, three below 10^0 for the
// exponents whose d0 is small.
inline constexpr double kScales[] = {1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2,  1e3,  1e4,
                                     1e5,  1e6,  1e7,  1e8, 1e9, 1e10, 1e11, 1e12};

// The shortest digits of a single from about 1.5e-5 to 2^23, as
// Dragonbox finds them, in half its time and without a branch that the
// data steers; false for the few it leaves to Dragonbox. Times 10^d, for
// d up to 12, the single is exact in a double, and so is half its
// spacing. The nearest number of d0 fractional digits always reads back
// as the single; of one, two or three fewer, the nearest may. The four
// are tried side by side: one of fewer digits reads back only when the
// one of a digit more does too, so the count of those that read back is
// the count of digits saved. None lies on a bound of the interval: its
// distance from the single is a whole number of 2^(d-q), half the
// spacing an odd number of 2^(d-q-1). Of two candidates equally near
// (only d0 of exponent 148 has them), the rounding takes the even one,
// as Dragonbox does. Left to Dragonbox: a power of two, whose interval
// is not symmetric; three digits saved; and a whole number of tens,
// whose significand would keep its zeros.
[[gnu::always_inline]] inline bool shortDecimal(std::uint32_t magnitude, std::uint32_t &significand,
                                                int &exponent)
{
    const unsigned biased = magnitude >> 23;
    const int most = kFractionalDigits.most[biased];
    if (most < 1 || (magnitude & 0x7fffff) == 0) [[unlikely]]
        return false;
    const double value = double(std::bit_cast<float>(magnitude));
    const double halfSpacing = std::bit_cast<double>(std::uint64_t(biased + 1023 - 151) << 52);
    struct Candidate {
        double digits;
        double distance;
        double reach;
    };
    const auto candidate = [&](int fewer) {
        const double scale = kScales[most - fewer + 3];
        const double scaled = value * scale;
        // Rounds to the nearest whole number, ties to even, as the
        // default rounding mode does: exact below 2^52.
        const double digits = (scaled + 0x1p52) - 0x1p52;
        return Candidate{digits, __builtin_fabs(scaled - digits), halfSpacing * scale};
    };
    const Candidate c0 = candidate(0);
    const Candidate c1 = candidate(1);
    const Candidate c2 = candidate(2);
    const Candidate c3 = candidate(3);
    const bool one = c1.distance < c1.reach;
    const bool two = c2.distance < c2.reach;
    const bool three = c3.distance < c3.reach;
    const int saved = int(one) + int(two);
    if (three | (saved > most)) [[unlikely]]
        return false;
    // Chosen with masks: which candidate wins is as random as the data.
    const std::uint32_t s0 = std::uint32_t(std::int64_t(c0.digits));
    const std::uint32_t s1 = std::uint32_t(std::int64_t(c1.digits));
    const std::uint32_t s2 = std::uint32_t(std::int64_t(c2.digits));
    const std::uint32_t s01 = s0 ^ ((s0 ^ s1) & -std::uint32_t(one));
    significand = s01 ^ ((s01 ^ s2) & -std::uint32_t(two));
    exponent = saved - most;
    return true;
}

// The text of a finite single of this sign and magnitude (the
// magnitude's bits), 15 characters at most; no byte from p + 16 on is
// touched.
[[gnu::always_inline]] inline char *writeFloat(char *p, bool negative, std::uint32_t magnitude)
{
    const float f = std::bit_cast<float>(magnitude);
    // Integers below 10^5 have no notation shorter than their digits, and
    // need no search; they are common in data taken as counts.
    if (f < 100000.0f && float(std::int32_t(f)) == f) {
        const std::uint32_t w = std::uint32_t(std::int32_t(f));
        const int n = 1 + (w >= 10) + (w >= 100) + (w >= 1000) + (w >= 10000);
        Bytes text = Bytes(eightDigits(w) >> (8 * (8 - n))) << 8 * negative | Bytes(negative ? '-' : 0);
        std::memcpy(p, &text, 16);
        return p + n + negative;
    }
    std::uint32_t s;
    int e;
    if (!shortDecimal(magnitude, s, e)) [[unlikely]] {
        const auto decimal = jkj::dragonbox::to_decimal<float>(
            jkj::dragonbox::signed_significand_bits<float>(magnitude & 0x7fffff), magnitude >> 23,
            jkj::dragonbox::policy::sign::ignore);
        s = decimal.significand;
        e = decimal.exponent;
    }
    const int n = digitCount(s);
    const int x = e + n - 1;
    // The commonest shape, digits on both sides of the point and at most
    // six before it, without the wide shifts of the general case. Of
    // eight digits or fewer, they are made in one word, and the point is
    // put in after the k before it.
    const int k = n + e;
    if (e < 0 && unsigned(k - 1) < 6 && n <= 8) {
        const std::uint64_t digits = eightDigits(s) >> (8 * (8 - n));
        const std::uint64_t whole = digits & ((std::uint64_t(1) << (8 * k)) - 1);
        const std::uint64_t rest = digits >> (8 * k);
        const std::uint64_t low = whole | std::uint64_t('.') << (8 * k) | rest << (8 * k + 8);
        *p = '-';
        p += negative;
        std::memcpy(p, &low, 8);
        // The ninth character, when the digits and the point take nine.
        p[8] = char(rest >> (56 - 8 * k));
        return p + n + 1;
    }
    // Of nine, the parts before and after the point are made apart, then
    // put side by side in a word and two more bytes.
    if (e < 0 && unsigned(k - 1) < 6) {
        const int fraction = -e;
        const std::uint32_t whole = std::uint32_t((Bytes(s) * kReciprocals[fraction]) >> 64);
        const std::uint32_t rest = s - whole * std::uint32_t(kPowersOfTen[fraction]);
        const std::uint64_t wholeDigits = eightDigits(whole) >> (8 * (8 - k));
        const std::uint64_t restDigits = eightDigits(rest * std::uint32_t(kPowersOfTen[8 - fraction]));
        const std::uint64_t low = wholeDigits | std::uint64_t('.') << (8 * k) | restDigits << (8 * k + 8);
        const std::uint16_t high = std::uint16_t(restDigits >> (56 - 8 * k));
        *p = '-';
        p += negative;
        std::memcpy(p, &low, 8);
        std::memcpy(p + 8, &high, 2);
        return p + n + 1;
    }
    const Bytes digits = digitsOf(s, n);
    Bytes text;
    int length;
    if (fixedIsShorter(n, e, x)) {
        if (e >= 0) {
            // From 2^24 on, the single is an integer that its shortest
            // digits may not be: fixed notation writes it exactly.
            if (magnitude >= 0x4b800000u) {
                *p = '-';
                p += negative;
                const std::uint64_t exact = std::uint64_t(f);
                const std::uint32_t high = std::uint32_t(exact / 100000000);
                const std::uint32_t low = std::uint32_t(exact - std::uint64_t(high) * 100000000);
                // 2^24 has eight digits already.
                if (high != 0) {
                    const int highCount = digitCount(high);
                    const std::uint64_t highDigits = eightDigits(high) >> (8 * (8 - highCount));
                    std::memcpy(p, &highDigits, 8);
                    p += highCount;
                }
                const std::uint64_t lowDigits = eightDigits(low);
                std::memcpy(p, &lowDigits, 8);
                return p + 8;
            }
            text = digits | (Bytes(kZeros) & lowBytes(e)) << (8 * n);
            length = n + e;
        } else if (x >= 0) {
            const int k = x + 1;
            text = (digits & lowBytes(k)) | Bytes('.') << (8 * k) | (digits >> (8 * k)) << (8 * (k + 1));
            length = n + 1;
        } else {
            // "0." and the zeros after the point.
            const int lead = 1 - x;
            text = (Bytes(0x303030302e30u) & lowBytes(lead)) | digits << (8 * lead);
            length = n + lead;
        }
    } else {
        const int point = n > 1;
        const Bytes mantissa = point ? (digits & 0xff) | Bytes('.') << 8 | (digits >> 8) << 16 : digits;
        length = n + point;
        text = mantissa | Bytes(exponentText(x)) << (8 * length);
        length += 4;
    }
    text = text << (8 * negative) | Bytes(negative ? '-' : 0);
    std::memcpy(p, &text, 16);
    return p + length + negative;
}

// The text of a finite double, 24 characters at most; no byte from p + 24
// on is touched.
inline char *writeDouble(char *p, bool negative, std::uint64_t magnitude)
{
    const double d = std::bit_cast<double>(magnitude);
    // As for singles; zero is one of them, which the search does not take.
    if (d < 100000.0 && double(std::int32_t(d)) == d) {
        const std::uint32_t w = std::uint32_t(std::int32_t(d));
        const int n = 1 + (w >= 10) + (w >= 100) + (w >= 1000) + (w >= 10000);
        Bytes text = Bytes(eightDigits(w) >> (8 * (8 - n))) << 8 * negative | Bytes(negative ? '-' : 0);
        std::memcpy(p, &text, 16);
        return p + n + negative;
    }
    const auto decimal = jkj::dragonbox::to_decimal<double>(
        jkj::dragonbox::signed_significand_bits<double>(magnitude & 0xfffffffffffffu),
        unsigned(magnitude >> 52), jkj::dragonbox::policy::sign::ignore);
    const std::uint64_t s = decimal.significand;
    const int e = decimal.exponent;
    const int n = digitCount(s);
    const int x = e + n - 1;
    // From 2^53 on, a double in fixed notation is written exactly, which
    // takes more than its shortest digits: rare enough for the library.
    if (e >= 0 && magnitude >= 0x4340000000000000u && fixedIsShorter(n, e, x))
        return std::to_chars(p, p + 24, negative ? -d : d).ptr;

    // Up to 17 digits, put together in memory; written as 24 bytes.
    char digits[48];
    const std::uint64_t top = s / 10000000000000000u;
    const std::uint64_t rest = s - top * 10000000000000000u;
    const std::uint64_t middle = rest / 100000000;
    digits[0] = char('0' + top);
    const std::uint64_t middleDigits = eightDigits(std::uint32_t(middle));
    const std::uint64_t lowDigits = eightDigits(std::uint32_t(rest - middle * 100000000));
    std::memcpy(digits + 1, &middleDigits, 8);
    std::memcpy(digits + 9, &lowDigits, 8);
    // Zeros after them, for integers that end in zeros, and so that every
    // copy below reads bytes that were written.
    std::memcpy(digits + 17, "000000000000000000000000", 24);
    const char *const first = digits + 17 - n;

    char text[48];
    char *t = text;
    *t = '-';
    t += negative;
    if (fixedIsShorter(n, e, x)) {
        if (e >= 0) {
            // The digits, then e zeros, which the copy brings along.
            std::memcpy(t, first, 24);
            t += n + e;
        } else if (x >= 0) {
            const int k = x + 1;
            std::memcpy(t, first, 24);
            t[k] = '.';
            std::memcpy(t + k + 1, first + k, 24);
            t += n + 1;
        } else {
            const int lead = 1 - x;
            std::memcpy(t, "0.000000", 8);
            std::memcpy(t + lead, first, 24);
            t += n + lead;
        }
    } else {
        *t++ = first[0];
        if (n > 1) {
            *t++ = '.';
            std::memcpy(t, first + 1, 24);
            t += n - 1;
        }
        *t++ = 'e';
        *t++ = x < 0 ? '-' : '+';
        unsigned magnitudeOfX = x < 0 ? -x : x;
        if (magnitudeOfX >= 100) {
            *t++ = char('0' + magnitudeOfX / 100);
            magnitudeOfX %= 100;
        }
        *t++ = char('0' + magnitudeOfX / 10);
        *t++ = char('0' + magnitudeOfX % 10);
    }
    std::memcpy(p, text, 24);
    return p + (t - text);
}

}  // namespace shortest
