#include "writers/numbers.h"

#include <algorithm>

std::unique_ptr<const ShortTexts> makeShortTexts()
{
    auto texts = std::make_unique<ShortTexts>();
    std::uint64_t *const zero = texts->entry - ShortTexts::kLeast;
    // The digits counted up, most significant first, rather than worked
    // out for each value.
    char digits[5] = {'0', '0', '0', '0', '0'};
    int length = 1;
    for (std::int32_t v = 0; v <= ShortTexts::kMost; ++v) {
        std::uint64_t e = std::uint64_t(length) << 56;
        for (int i = 0; i < length; ++i)
            e |= std::uint64_t(std::uint8_t(digits[5 - length + i])) << (8 * i);
        zero[v] = e;
        int d = 4;
        while (d >= 0 && digits[d] == '9')
            digits[d--] = '0';
        if (d >= 0)
            ++digits[d];
        length = std::max(length, 5 - d);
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
