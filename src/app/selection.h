#pragma once

// Lists of 1-based numbers, as --frames and --region take them: "7",
// "2-5" and "10-" joined by commas, in any order, overlapping or not.

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

#include "spe/view.h"

class IndexList {
public:
    // The list that text spells; none when it spells no list: an empty
    // item, a number below 1, a range whose end is below its start, or
    // anything but digits, '-' and ','.
    static std::optional<IndexList> parse(const QByteArray &text);

    // The numbers up to count as runs of indices from 0, ascending, apart,
    // each number once. False when the list asks for a number past count;
    // *past is then the first such number as typed (a range's end).
    bool resolve(quint64 count, std::vector<FrameRun> *runs, quint64 *past) const;
    // The same, with *past as it was typed: a number past 10^18 is taken
    // as 10^18, but is named in its own digits.
    bool resolve(quint64 count, std::vector<FrameRun> *runs, QByteArray *past) const;

private:
    struct Range {
        quint64 first = 0;
        quint64 last = 0;  // for an open range, ~0
        QByteArray typedFirst, typedLast;
    };
    std::vector<Range> ranges;
};
