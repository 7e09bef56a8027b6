// Compares the shortest text of singles and doubles with std::to_chars,
// byte for byte: every single (or every stride-th), and a large sample of
// doubles with the edges where the text changes shape. Also checks that no
// text, nor any copy past its end, goes beyond its bound. The same for the
// six-digit text of asc, against std::to_chars at a precision of 6, which
// rounds as printf's "%g" does: of those singles, of the 32-bit integers
// (every 61st, and all within two million of either end of both kinds),
// and of the doubles; each one alone, and in the lines that asc writes.
//
//   float_text_check [--stride N] [--doubles COUNT] [--threads N]
//
// Exit status 0 when every text matched, 1 on the first mismatches (up to
// 20 printed), 2 on unusable arguments.

#include <QByteArray>

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "writers/numbers64.h"

namespace {

std::atomic<int> mismatches{0};
std::mutex printing;

void report(const char *what, std::uint64_t bits, std::string_view ours, std::string_view expected)
{
    if (mismatches.fetch_add(1) >= 20)
        return;
    const std::lock_guard<std::mutex> lock(printing);
    std::fprintf(stderr, "%s 0x%" PRIx64 ": wrote \"%.*s\", to_chars \"%.*s\"\n", what, bits, int(ours.size()),
                 ours.data(), int(expected.size()), expected.data());
}

constexpr char kUntouched = '#';

template <typename T>
std::string_view sixDigitsReference(char *buf, T value)
{
    return {buf, std::size_t(std::to_chars(buf, buf + 64, value, std::chars_format::general, 6).ptr - buf)};
}

// Values of one kind, checked one by one as they come, and in lines of a
// block once it is full.
template <typename Kind>
class SixDigitLines {
public:
    explicit SixDigitLines(const char *what) : what(what) {}
    ~SixDigitLines() { flush(); }

    void add(quint64 v)
    {
        using Value = std::conditional_t<Kind::doubles, double, float>;
        Value value;
        if constexpr (Kind::doubles)
            value = doubleOf(v);
        else if constexpr (Kind::kind == ValueKind::Signed)
            value = float(qint32(quint32(v)));
        else if constexpr (Kind::kind == ValueKind::Unsigned)
            value = float(quint32(v));
        else
            value = floatOf(quint32(v));
        char theirs[64];
        const std::string_view reference = sixDigitsReference(theirs, value);
        char ours[kMaxNumberText + 8];
        std::memset(ours, kUntouched, sizeof ours);
        const std::string_view text(ours, std::size_t(Kind::writeSixDigits(ours, v) - ours));
        if (text != reference)
            report(what, v, text, reference);
        for (std::size_t i = maxValueText(Kind::doubles); i < sizeof ours; ++i) {
            if (ours[i] != kUntouched) {
                report(what, v, "a text past its bound", reference);
                break;
            }
        }
        values[count++] = v;
        expected.append(reference);
        expected.push_back('\n');
        if (count == kBlock)
            flush();
    }

private:
    void flush()
    {
        if (count == 0)
            return;
        char lines[kBlock * (kMaxDoubleText + 1) + 64];
        const LineEnd lineEnd(QByteArray("\n"));
        const char *const end =
            Kind::writeSixDigitLines(lines, values, count, lineEnd, [](char *q) { return q; });
        if (std::string_view(lines, std::size_t(end - lines)) != expected)
            report(what, values[0], "lines of a block unlike each value's text", expected.substr(0, 40));
        count = 0;
        expected.clear();
    }

    // More than one block of asc's, so that blocks start within it.
    static constexpr std::size_t kBlock = 300;
    const char *const what;
    quint64 values[kBlock];
    std::size_t count = 0;
    std::string expected;
};

// Singles from `first`, every `step`-th, up to 2^32.
void checkSingles(std::uint64_t first, std::uint64_t step)
{
    char ours[kMaxNumberText];
    char theirs[64];
    std::memset(ours, kUntouched, sizeof ours);
    SixDigitLines<KindOf<ValueKind::Float, false>> sixSingles("six digits of a single");
    SixDigitLines<KindOf<ValueKind::Signed, false>> sixSigned("six digits of a signed integer");
    SixDigitLines<KindOf<ValueKind::Unsigned, false>> sixUnsigned("six digits of an unsigned integer");
    for (std::uint64_t b = first; b <= 0xffffffffu; b += step) {
        const auto bits = quint32(b);
        const float f = floatOf(bits);
        sixSingles.add(bits);
        if (b % 61 == 0 || b < 2000000 || b > 0xffffffffu - 2000000 || (b > 0x7fffffffu - 2000000 && b < 0x80000000u + 2000000)) {
            sixSigned.add(bits);
            sixUnsigned.add(bits);
        }
        const char *const end = writeExact(ours, ValueKind::Float, bits);
        const std::string_view text(ours, std::size_t(end - ours));
        if (std::isnan(f)) {
            if (text != "nan")
                report("single", bits, text, "nan");
        } else {
            const char *const theirEnd = std::to_chars(theirs, theirs + sizeof theirs, f).ptr;
            const std::string_view expected(theirs, std::size_t(theirEnd - theirs));
            if (text != expected)
                report("single", bits, text, expected);
        }
        for (int i = kMaxValueText; i < kMaxNumberText; ++i) {
            if (ours[i] != kUntouched) {
                report("single, past its bound", bits, text, "");
                ours[i] = kUntouched;
            }
        }
        if (mismatches.load(std::memory_order_relaxed) >= 20)
            return;
    }
}

void checkDouble(double d)
{
    char ours[kMaxNumberText + 8];
    char theirs[64];
    std::memset(ours, kUntouched, sizeof ours);
    const auto bits = std::bit_cast<std::uint64_t>(d);
    thread_local SixDigitLines<KindOf<ValueKind::Float, true>> sixDoubles("six digits of a double");
    sixDoubles.add(bits);
    const char *const end = writeExactDouble(ours, d);
    const std::string_view text(ours, std::size_t(end - ours));
    if (std::isnan(d)) {
        if (text != "nan")
            report("double", bits, text, "nan");
    } else {
        const char *const theirEnd = std::to_chars(theirs, theirs + sizeof theirs, d).ptr;
        const std::string_view expected(theirs, std::size_t(theirEnd - theirs));
        if (text != expected)
            report("double", bits, text, expected);
    }
    for (std::size_t i = kMaxDoubleText; i < sizeof ours; ++i) {
        if (ours[i] != kUntouched) {
            report("double, past its bound", bits, text, "");
            break;
        }
    }
}

// A double and its three neighbours on either side, of both signs.
void checkAround(double d)
{
    double below = d;
    double above = d;
    for (int i = 0; i < 4; ++i) {
        for (const double v : {below, above}) {
            checkDouble(v);
            checkDouble(-v);
        }
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
    }
}

// Where the text of a double changes shape or is easy to get wrong.
void checkDoubleEdges()
{
    for (const std::uint64_t bits :
         {0x0ull, 0x1ull, 0x2ull, 0xfffffffffffffull, 0x10000000000000ull, 0x7fefffffffffffffull,
          0x7ff0000000000000ull, 0x7ff8000000000000ull, 0x7ff0000000000001ull, 0xfff8000000000000ull}) {
        checkDouble(std::bit_cast<double>(bits));
        checkDouble(-std::bit_cast<double>(bits));
    }
    // Every power of ten, and the digits 1 to 9 before their zeros.
    for (int k = -325; k <= 308; ++k) {
        const double power = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        for (int digit = 1; digit <= 9; ++digit)
            checkAround(digit * power);
        checkAround(1.2 * power);
        checkAround(1.25 * power);
        checkAround(9.999999999999999 * power);
        checkAround(1.0000000000000002 * power);
    }
    // Every power of two, and the integers around 2^53 and 2^64.
    for (int k = -1074; k <= 1023; ++k)
        checkAround(std::ldexp(1.0, k));
    for (const double base : {9007199254740992.0, 18446744073709551616.0})
        for (int i = -64; i <= 64; ++i)
            checkAround(base + i * 2.0);
    // Where fixed and scientific notation trade places: 1e-5 to 1e-3 and
    // 1e4 to 1e23, with every count of digits.
    std::mt19937_64 random(1);
    for (int k = -6; k <= 23; ++k) {
        for (int digits = 1; digits <= 17; ++digits) {
            for (int i = 0; i < 200; ++i) {
                const std::uint64_t limit = std::uint64_t(std::pow(10.0, digits - 1));
                const std::uint64_t significand = limit + random() % (9 * limit);
                const std::string text = std::to_string(significand) + "e" + std::to_string(k - digits + 1);
                checkAround(std::strtod(text.c_str(), nullptr));
            }
        }
    }
    // Integers below 10^6, all of them, and subnormals at random.
    for (int i = 0; i < 1000000; ++i)
        checkDouble(i + 0.0);
    for (int i = 0; i < 100000; ++i)
        checkDouble(std::bit_cast<double>(random() & 0x800fffffffffffffu));
}

// Random bit patterns, random values of every exponent, and decimals of
// few digits, as measured data and axes hold them.
void checkRandomDoubles(std::uint64_t seed, std::uint64_t count)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t bits = random();
        checkDouble(std::bit_cast<double>(bits));
        checkDouble(std::ldexp(double(bits >> 11), exponent(random) - 53));
        checkDouble(double(bits % 100000000) / std::pow(10.0, int(bits >> 60)));
        if (mismatches.load(std::memory_order_relaxed) >= 20)
            return;
    }
}

std::uint64_t number(const char *text)
{
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (!*text || *end || v == 0) {
        std::fprintf(stderr, "float_text_check: not a positive number: %s\n", text);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    std::uint64_t stride = 1;
    std::uint64_t doubles = 100000000;
    std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 == argc || (option != "--stride" && option != "--doubles" && option != "--threads")) {
            std::fprintf(stderr, "usage: float_text_check [--stride N] [--doubles COUNT] [--threads N]\n");
            return 2;
        }
        const std::uint64_t v = number(argv[++i]);
        (option == "--stride" ? stride : option == "--doubles" ? doubles : threads) = v;
    }

    std::vector<std::thread> workers;
    // Thread t takes the singles t * stride, (t + threads) * stride, ...
    for (std::uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            checkSingles(t * stride, threads * stride);
            checkRandomDoubles(t + 1, doubles / threads + (t < doubles % threads));
            if (t == 0)
                checkDoubleEdges();
        });
    }
    for (auto &w : workers)
        w.join();
    const int found = mismatches.load();
    if (found > 0) {
        std::fprintf(stderr, "float_text_check: %d texts differ from std::to_chars\n", found);
        return 1;
    }
    std::printf("float_text_check: singles every %" PRIu64 ", %" PRIu64
                " random doubles (three kinds each) and the edges, shortest and six digits: as std::to_chars\n",
                stride, doubles);
    return 0;
}
