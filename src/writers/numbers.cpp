#include "writers/numbers.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<const ShortTexts> makeShortTexts()
{
    auto texts = std::make_unique<ShortTexts>();
    std::uint64_t *const zero = texts->entry - ShortTexts::kLeast;
    // From the table of fours, ten thousand values a step: the table is
    // made on the first value of a conversion, while the other threads
    // wait for it, and digits counted up one by one took a millisecond.
    for (std::int32_t low = 0; low < 10000; ++low) {
        std::uint32_t quad;
        std::memcpy(&quad, kDigitQuads.text + 4 * low, 4);
        const int length = 1 + (low >= 10) + (low >= 100) + (low >= 1000);
        zero[low] = std::uint64_t(quad >> (8 * (4 - length))) | std::uint64_t(length) << 56;
    }
    for (std::int32_t high = 1; high * 10000 <= ShortTexts::kMost; ++high) {
        const std::int32_t count = std::min<std::int32_t>(10000, ShortTexts::kMost + 1 - high * 10000);
        std::uint64_t *const out = zero + high * 10000;
        const std::uint64_t lead = std::uint64_t('0' + high) | std::uint64_t(5) << 56;
        for (std::int32_t low = 0; low < count; ++low) {
            std::uint32_t quad;
            std::memcpy(&quad, kDigitQuads.text + 4 * low, 4);
            out[low] = lead | std::uint64_t(quad) << 8;
        }
    }
    // A negative value's text is its magnitude's after a minus sign.
    for (std::int32_t v = 1; v <= -ShortTexts::kLeast; ++v) {
        const std::uint64_t m = zero[v];
        const std::uint64_t n = m >> 56;
        const std::uint64_t chars = m & ((std::uint64_t(1) << (8 * n)) - 1);
        zero[-v] = ((n + 1) << 56) | (chars << 8) | std::uint64_t('-');
    }
    return texts;
}
