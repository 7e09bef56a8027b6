#pragma once

// Number text for the writers, formatted straight into an output buffer.
// Each function writes at p and returns the end of what it wrote; none
// writes more than kMaxNumberText bytes.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "spe/spefile.h"

constexpr int kMaxNumberText = 32;

inline char *writeUnsigned(char *p, std::uint64_t v)
{
    return std::to_chars(p, p + kMaxNumberText, v).ptr;
}

inline char *writeSigned(char *p, std::int64_t v)
{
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
        return writeSigned(p, qint32(bits));
    case ValueKind::Unsigned:
        return writeUnsigned(p, bits);
    case ValueKind::Float:
        break;
    }
    const float f = floatOf(bits);
    if (std::isnan(f)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    return std::to_chars(p, p + kMaxNumberText, f).ptr;
}

// printf's "%g" of an integer-valued double below 2^33 in magnitude:
// plain digits below a million, six significant digits with an exponent
// from there on. Rounds exactly as printf does, half to even.
inline char *writeIntegerAsG(char *p, double d)
{
    if (d < 0) {
        *p++ = '-';
        d = -d;
    }
    std::uint64_t m = std::uint64_t(d);
    if (m < 1000000)
        return writeUnsigned(p, m);
    int exponent = 6;
    std::uint64_t scale = 10;
    while (m / scale >= 1000000) {
        scale *= 10;
        ++exponent;
    }
    std::uint64_t q = m / scale;
    const std::uint64_t r = m % scale;
    if (2 * r > scale || (2 * r == scale && (q & 1)))
        ++q;
    if (q == 1000000) {
        q = 100000;
        ++exponent;
    }
    char digits[6];
    for (int i = 5; i >= 0; --i, q /= 10)
        digits[i] = char('0' + q % 10);
    int last = 5;
    while (last > 0 && digits[last] == '0')
        --last;
    *p++ = digits[0];
    if (last > 0) {
        *p++ = '.';
        std::memcpy(p, digits + 1, std::size_t(last));
        p += last;
    }
    *p++ = 'e';
    *p++ = '+';
    *p++ = char('0' + exponent / 10);
    *p++ = char('0' + exponent % 10);
    return p;
}

// The value as a single, at most six significant digits, as "%g" prints it.
inline char *writeSixDigits(char *p, ValueKind kind, quint32 bits)
{
    switch (kind) {
    case ValueKind::Signed:
        return writeIntegerAsG(p, double(float(qint32(bits))));
    case ValueKind::Unsigned:
        return writeIntegerAsG(p, double(float(bits)));
    case ValueKind::Float:
        break;
    }
    return p + std::snprintf(p, kMaxNumberText, "%g", double(floatOf(bits)));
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
    return qint64(std::round(f));
}
