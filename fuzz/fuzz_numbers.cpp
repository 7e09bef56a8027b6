// libFuzzer target for the number text, in memory: every four bytes of
// the input are a value, formatted by every function of writers/numbers.h
// and checked against printf, strtof and std::to_chars. Each text goes
// into a buffer of exactly the room the function promises to stay within,
// copies past the text included, so that AddressSanitizer catches a write
// beyond it.

#include "writers/numbers64.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void broken(const char *function, std::uint64_t value, const std::string &ours,
                         const std::string &expected)
{
    std::fprintf(stderr, "fuzz_numbers: %s(0x%" PRIx64 ") wrote \"%s\", not \"%s\"\n", function,
                 value, ours.c_str(), expected.c_str());
    std::fflush(stderr);
    std::abort();
}

// A buffer of exactly `room` bytes on the heap: AddressSanitizer reports
// any byte a function writes past it.
class Room {
public:
    explicit Room(std::size_t room) : bytes(std::make_unique<char[]>(room)) {}

    char *clear() { return bytes.get(); }
    std::string text(const char *end) const { return std::string(static_cast<const char *>(bytes.get()), end); }

private:
    std::unique_ptr<char[]> bytes;
};

std::string printed(const char *format, double d)
{
    char text[64];
    std::snprintf(text, sizeof text, format, d);
    return text;
}

std::string printedDigits(int digits, double d)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, d);
    return text;
}

// std::to_chars's shortest text, which the exact text of floats matches.
template <typename T>
std::string libraryText(T value)
{
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

template <typename T>
std::string printedInteger(const char *format, T v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

void expectText(const char *function, std::uint64_t value, const std::string &ours,
                const std::string &expected)
{
    if (ours != expected)
        broken(function, value, ours, expected);
}

// The value text of a pixel: printf's "%g" for the six-digit text, and
// for the exact one integers in decimal and singles as std::to_chars
// writes them, which read back as themselves.
void checkValueText(quint32 bits, Room &room)
{
    const float f = floatOf(bits);
    const std::string g = printed("%g", double(f));
    expectText("writeSixDigits/float", bits, room.text(writeSixDigits(room.clear(), ValueKind::Float, bits)), g);
    expectText("writeSixDigits/signed", bits,
               room.text(writeSixDigits(room.clear(), ValueKind::Signed, bits)),
               printed("%g", double(float(qint32(bits)))));
    expectText("writeSixDigits/unsigned", bits,
               room.text(writeSixDigits(room.clear(), ValueKind::Unsigned, bits)),
               printed("%g", double(float(bits))));

    expectText("writeExact/signed", bits, room.text(writeExact(room.clear(), ValueKind::Signed, bits)),
               printedInteger("%" PRId32, qint32(bits)));
    expectText("writeExact/unsigned", bits,
               room.text(writeExact(room.clear(), ValueKind::Unsigned, bits)),
               printedInteger("%" PRIu32, bits));
    const std::string exact = room.text(writeExact(room.clear(), ValueKind::Float, bits));
    if (std::isnan(f)) {
        expectText("writeExact/float", bits, exact, "nan");
        return;
    }
    // Byte for byte the library's shortest text.
    expectText("writeExact/float", bits, exact, libraryText(f));
    if (std::isinf(f)) {
        expectText("writeExact/float", bits, exact, f > 0 ? "inf" : "-inf");
    } else {
        const float back = std::strtof(exact.c_str(), nullptr);
        if (std::memcmp(&back, &f, sizeof f) != 0)
            broken("writeExact/float", bits, exact, "text that reads back as the same single");
        // And is no longer than printf's text of the fewest digits that
        // read back, which is in one of the two notations that the
        // shortest text chooses between.
        int digits = 1;
        while (std::strtof(printedDigits(digits, double(f)).c_str(), nullptr) != f)
            ++digits;
        const std::string fewest = printedDigits(digits, double(f));
        if (exact.size() > fewest.size())
            broken("writeExact/float", bits, exact, fewest);
    }
}

// The integer helpers the writers build on, over their whole ranges.
void checkIntegers(std::uint64_t wide, Room &room)
{
    const quint32 low = quint32(wide);
    expectText("writeUnsigned32", low, room.text(writeUnsigned32(room.clear(), low)),
               printedInteger("%" PRIu32, low));
    expectText("writeSigned32", low, room.text(writeSigned32(room.clear(), qint32(low))),
               printedInteger("%" PRId32, qint32(low)));
    expectText("writeUnsigned", wide, room.text(writeUnsigned(room.clear(), wide)),
               printedInteger("%" PRIu64, wide));
    expectText("writeSigned", wide, room.text(writeSigned(room.clear(), std::int64_t(wide))),
               printedInteger("%" PRId64, std::int64_t(wide)));
    const quint32 small = low % 10000;
    expectText("writeShort", small, room.text(writeShort(room.clear(), small)),
               printedInteger("%" PRIu32, small));
    expectText("writeQuad", small, room.text(writeQuad(room.clear(), small)),
               printedInteger("%04" PRIu32, small));
    // Integer-valued doubles below 10^10, of either sign.
    const double integer = double(std::int64_t(wide % 19999999999ULL) - 9999999999LL);
    expectText("writeIntegerAsG", wide, room.text(writeIntegerAsG(room.clear(), integer)),
               printed("%g", integer));
}

// Half away from zero, held to the signed 32-bit range, NaN as 0. The
// part after the point is exact in a double, and so is the comparison.
qint64 expectedGrayLevel(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    if (d <= -2147483648.0)
        return -2147483648LL;
    const double whole = std::floor(std::fabs(d));
    const qint64 magnitude = qint64(whole) + (std::fabs(d) - whole >= 0.5);
    return d < 0 ? -magnitude : magnitude;
}

void checkGrayLevel(quint32 bits)
{
    const qint64 expected = expectedGrayLevel(double(floatOf(bits)));
    const qint64 ours = grayLevel(ValueKind::Float, bits);
    if (ours != expected)
        broken("grayLevel", bits, std::to_string(ours), std::to_string(expected));
    if (grayLevel(ValueKind::Signed, bits) != qint32(bits) || grayLevel(ValueKind::Unsigned, bits) != bits)
        broken("grayLevel/integer", bits, "", "the integer itself");
}

// The float64 text: "%g" for six digits, std::to_chars's shortest text
// for the exact one, and the gray level by the rules for singles.
void checkDoubleText(quint64 bits, Room &room)
{
    const double d = doubleOf(bits);
    expectText("writeSixDigitsValue/double", bits,
               room.text(writeSixDigitsValue(room.clear(), ValueKind::Float, true, bits)),
               printed("%g", d));
    const std::string exact = room.text(writeExactValue(room.clear(), ValueKind::Float, true, bits));
    if (std::isnan(d)) {
        expectText("writeExactDouble", bits, exact, "nan");
    } else {
        expectText("writeExactDouble", bits, exact, libraryText(d));
        const double back = std::strtod(exact.c_str(), nullptr);
        if (std::memcmp(&back, &d, sizeof d) != 0)
            broken("writeExactDouble", bits, exact, "text that reads back as the same double");
    }
    if (grayLevelOfDouble(d) != expectedGrayLevel(d))
        broken("grayLevelOfDouble", bits, std::to_string(grayLevelOfDouble(d)),
               std::to_string(expectedGrayLevel(d)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Each function's own promise: a pixel value's text within
    // kMaxValueText, every other text within kMaxNumberText.
    static Room valueRoom(kMaxValueText);
    static Room numberRoom(kMaxNumberText);
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, data + at, 4);
        checkValueText(bits, valueRoom);
        checkGrayLevel(bits);
        std::uint64_t wide = bits;
        if (at + 8 <= size)
            std::memcpy(&wide, data + at, 8);
        checkIntegers(wide, numberRoom);
        checkDoubleText(wide, numberRoom);
    }
    return 0;
}
