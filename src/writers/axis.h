#pragma once

// The text of a region's axis, formatted once per column: every line of a
// column starts with the same text, and formatting a double costs more
// than copying it.

#include <cstddef>
#include <cstring>
#include <vector>

#include "writers/numbers64.h"

class AxisText {
public:
    // The bytes that write() may touch, copies past the text included.
    static constexpr int kSlot = kMaxNumberText;

    // Each value as the shortest text that reads back as the same double;
    // no text at all without an axis.
    explicit AxisText(const std::vector<double> *axis)
    {
        if (!axis)
            return;
        text.resize(axis->size() * kSlot);
        lengths.resize(axis->size());
        for (std::size_t c = 0; c < axis->size(); ++c) {
            char *const slot = text.data() + c * kSlot;
            lengths[c] = static_cast<unsigned char>(writeExactDouble(slot, (*axis)[c]) - slot);
        }
    }

    bool empty() const { return lengths.empty(); }
    std::size_t columns() const { return lengths.size(); }

    // Writes column c's text at p; copies the whole slot, which costs less
    // than copying just the text.
    char *write(char *p, std::size_t column) const
    {
        std::memcpy(p, text.data() + column * kSlot, kSlot);
        return p + lengths[column];
    }

private:
    std::vector<char> text;
    std::vector<unsigned char> lengths;
};
