#pragma once

#include <cstdint>

// The table of four-digit texts that the number writers copy from.

// "0000" to "9999", four characters each, and padding that the copies of
// the shortest numbers may read.
struct DigitQuads {
    char text[10000 * 4 + 4];
};

constexpr DigitQuads makeDigitQuads()
{
    DigitQuads q{};
    for (int i = 0; i < 10000; ++i) {
        q.text[4 * i] = char('0' + i / 1000);
        q.text[4 * i + 1] = char('0' + i / 100 % 10);
        q.text[4 * i + 2] = char('0' + i / 10 % 10);
        q.text[4 * i + 3] = char('0' + i % 10);
    }
    return q;
}

inline constexpr DigitQuads kDigitQuads = makeDigitQuads();

// 10^0 to 10^19, every power of ten a 64-bit integer holds.
inline constexpr std::uint64_t kPowersOfTen[] = {1,
                                                 10,
                                                 100,
                                                 1000,
                                                 10000,
                                                 100000,
                                                 1000000,
                                                 10000000,
                                                 100000000,
                                                 1000000000,
                                                 10000000000,
                                                 100000000000,
                                                 1000000000000,
                                                 10000000000000,
                                                 100000000000000,
                                                 1000000000000000,
                                                 10000000000000000,
                                                 100000000000000000,
                                                 1000000000000000000,
                                                 10000000000000000000u};
