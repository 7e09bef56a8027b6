#pragma once

// Number text for values as they travel from the reader, in 64 bits: the
// float64 values that use all of them, and the others through numbers.h.
// The same promises as there: each function writes at p, returns the end
// of what it wrote, and writes no more than kMaxNumberText bytes.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "writers/numbers.h"

// The most that a float64's shortest text takes, "-2.2250738585072014e-308".
constexpr int kMaxDoubleText = 24;

// The most that the text of one value of these takes.
constexpr int maxValueText(bool doubles)
{
    return doubles ? kMaxDoubleText : kMaxValueText;
}

inline double doubleOf(quint64 bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The shortest text that reads back as the same double, with nan, inf and
// -inf for the special values, as writeExact writes singles.
inline char *writeExactDouble(char *p, double d)
{
    const quint64 bits = std::bit_cast<quint64>(d);
    const bool negative = bits >> 63;
    const quint64 magnitude = bits & 0x7fffffffffffffffu;
    if (magnitude >= 0x7ff0000000000000u) [[unlikely]] {
        if (magnitude > 0x7ff0000000000000u) {
            std::memcpy(p, "nan", 3);
            return p + 3;
        }
        *p = '-';
        p += negative;
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    return shortest::writeDouble(p, negative, magnitude);
}

inline char *writeExactValue(char *p, ValueKind kind, bool doubles, quint64 v)
{
    if (doubles)
        return writeExactDouble(p, doubleOf(v));
    return writeExact(p, kind, quint32(v));
}

// Six significant digits, as "%g" prints them.
inline char *writeSixDigitsValue(char *p, ValueKind kind, bool doubles, quint64 v)
{
    if (doubles)
        return writeDoubleAsG(p, doubleOf(v));
    return writeSixDigits(p, kind, quint32(v));
}

// One kind of value, known when the code is compiled: hot loops take it
// as a template argument, and forKind picks it once for a whole chunk.
// Choosing the text's function for each value would cost as much as its
// digits.
template <ValueKind valueKind, bool float64>
struct KindOf {
    static constexpr ValueKind kind = valueKind;
    static constexpr bool doubles = float64;

    [[gnu::always_inline]] static char *writeExact(char *p, quint64 v)
    {
        if constexpr (doubles)
            return writeExactDouble(p, doubleOf(v));
        else
            return ::writeExact(p, kind, quint32(v));
    }

    static char *writeSixDigits(char *p, quint64 v) { return writeSixDigitsValue(p, kind, doubles, v); }

    // An integer below 10^6 in magnitude, whose text is its digits.
    static bool isPlainInteger(quint64 v)
    {
        if constexpr (kind == ValueKind::Signed)
            return quint32(v) + 999999u < 1999999u;
        else
            return quint32(v) < 1000000u;
    }

    // Integers below 10^6 in magnitude are left to writeSixDigits, as
    // `other`.
    static sixdigits::Rounded roundToSixDigits(quint64 v)
    {
        if constexpr (doubles) {
            return sixdigits::ofDouble(v);
        } else if constexpr (kind == ValueKind::Float) {
            return sixdigits::ofSingle(quint32(v));
        } else {
            if (isPlainInteger(v))
                return {0, 0, false, true};
            if constexpr (kind == ValueKind::Signed)
                return sixdigits::ofSigned(qint32(quint32(v)));
            else
                return sixdigits::ofUnsigned(quint32(v));
        }
    }

    // The six-digit text of each of values[0, n), after what before(p)
    // writes and followed by the line end. A block of values is rounded,
    // then the block's texts written (see sixdigits).
    template <typename Before>
    static char *writeSixDigitLines(char *p, const quint64 *values, std::size_t n, const LineEnd &lineEnd,
                                    Before &&before)
    {
        constexpr std::size_t kBlock = 128;
        sixdigits::Rounded rounded[kBlock];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t count = std::min(kBlock, n - start);
            // A block of integers below 10^6 in magnitude, as most are,
            // in one loop: the text is their digits.
            if constexpr (!doubles && kind != ValueKind::Float) {
                unsigned notPlain = 0;
                for (std::size_t i = 0; i < count; ++i)
                    notPlain |= !isPlainInteger(values[start + i]);
                if (notPlain == 0) {
                    for (std::size_t i = 0; i < count; ++i) {
                        const quint32 v = quint32(values[start + i]);
                        if constexpr (kind == ValueKind::Signed)
                            p = lineEnd.write(writeSigned32(before(p), qint32(v)));
                        else
                            p = lineEnd.write(writeUnsigned32(before(p), v));
                    }
                    continue;
                }
            }
            for (std::size_t i = 0; i < count; ++i)
                rounded[i] = roundToSixDigits(values[start + i]);
            for (std::size_t i = 0; i < count; ++i) {
                p = before(p);
                if (rounded[i].other)
                    p = writeSixDigits(p, values[start + i]);
                else
                    p = sixdigits::write(p, rounded[i]);
                p = lineEnd.write(p);
            }
        }
        return p;
    }
};

// The types of 16 bits or fewer, whose texts come from the table it holds.
struct ShortKind {
    static constexpr ValueKind kind = ValueKind::Signed;
    static constexpr bool doubles = false;
    const ShortTexts *texts;

    char *writeExact(char *p, quint64 v) const { return writeShortValue(p, *texts, std::int32_t(quint32(v))); }
    // Below a million in magnitude, "%g" prints an integer's digits.
    char *writeSixDigits(char *p, quint64 v) const { return writeExact(p, v); }

    template <typename Before>
    char *writeSixDigitLines(char *p, const quint64 *values, std::size_t n, const LineEnd &lineEnd,
                             Before &&before) const
    {
        for (std::size_t i = 0; i < n; ++i)
            p = lineEnd.write(writeSixDigits(before(p), values[i]));
        return p;
    }
};

// Whether the values' text comes from the table of every 16-bit value's
// text: they are of a type of 16 bits or fewer, and enough to pay for it.
// The table is made here, on the calling thread, so that memory that
// cannot be had for it fails the conversion instead of a worker thread.
inline bool usesShortTexts(ValueType type, quint64 values)
{
    if (!isShortInteger(type) || values < ShortTexts::kWorthFrom)
        return false;
    shortTexts();
    return true;
}

// Calls body(KindOf<...>{}), or body(ShortKind{...}) when the texts come
// from the table, for values of this type; body's result. Bodies call the
// functions through the object.
template <typename Body>
decltype(auto) forType(ValueType type, bool shortTexts, Body &&body)
{
    if (isDouble(type))
        return body(KindOf<ValueKind::Float, true>{});
    if (shortTexts)
        return body(ShortKind{&::shortTexts()});
    switch (kindOf(type)) {
    case ValueKind::Signed:
        return body(KindOf<ValueKind::Signed, false>{});
    case ValueKind::Unsigned:
        return body(KindOf<ValueKind::Unsigned, false>{});
    case ValueKind::Float:
        break;
    }
    return body(KindOf<ValueKind::Float, false>{});
}

// A float64 as a PGM gray level, by the rules for singles: rounded half
// away from zero and held to the signed 32-bit range, NaN as 0.
inline qint64 grayLevelOfDouble(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    if (d <= -2147483648.0)
        return -2147483648LL;
    return qint64(std::round(d));
}
