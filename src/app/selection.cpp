/*
 * Turns a typed list of numbers and ranges into ascending, disjoint runs of 0-based indices, in
 * two steps. Parsing knows no count: it keeps each range beside its typed text and marks an open
 * end as ~0. Resolving checks the ranges against a count, then sorts and merges a copy, so one
 * list can be resolved against several counts.
 */
#include "app/selection.h"

#include <QList>

#include <algorithm>

namespace {

// A number of at most 18 digits, not 0; more are past any file's count
// anyway, and are taken as the largest.
std::optional<quint64> numberOf(const QByteArray &digits)
{
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    quint64 n = 0;
    for (const char c : digits) {
        n = n * 10 + quint64(c - '0');
        // Tested after each digit, so n is at most 10^18 before the next one and n * 10 + 9 still
        // fits 64 bits.
        if (n > quint64(1e18))
            return quint64(1e18);
    }
    if (n == 0)
        return std::nullopt;
    return n;
}

}  // namespace

std::optional<IndexList> IndexList::parse(const QByteArray &text)
{
    IndexList list;
    for (const QByteArray &item : text.split(',')) {
        const qsizetype dash = item.indexOf('-');
        Range range;
        if (dash < 0) {
            const std::optional<quint64> n = numberOf(item);
            if (!n)
                return std::nullopt;
            range = {*n, *n, item, item};
        } else {
            const std::optional<quint64> first = numberOf(item.left(dash));
            const QByteArray end = item.mid(dash + 1);
            // A second dash lands in the end and fails there: "2-5-7" leaves "5-7".
            const std::optional<quint64> last = end.isEmpty() ? std::optional<quint64>(~quint64(0)) : numberOf(end);
            if (!first || !last || *last < *first)
                return std::nullopt;
            range = {*first, *last, item.left(dash), end};
        }
        list.ranges.push_back(range);
    }
    return list;
}

bool IndexList::resolve(quint64 count, std::vector<FrameRun> *runs, quint64 *past) const
{
    QByteArray typed;
    if (resolve(count, runs, &typed))
        return true;
    *past = numberOf(typed).value_or(0);
    return false;
}

bool IndexList::resolve(quint64 count, std::vector<FrameRun> *runs, QByteArray *past) const
{
    // Checked in typed order before *runs is touched, so a failure leaves it as it was.
    for (const Range &r : ranges) {
        const bool open = r.last == ~quint64(0);
        if (r.first > count || (!open && r.last > count)) {
            *past = open || r.first > count ? r.typedFirst : r.typedLast;
            return false;
        }
    }
    std::vector<Range> sorted = ranges;
    for (Range &r : sorted)
        r.last = std::min(r.last, count);
    std::sort(sorted.begin(), sorted.end(), [](const Range &a, const Range &b) { return a.first < b.first; });
    runs->clear();
    quint64 end = 0;  // one past the last number taken, 1-based
    for (const Range &r : sorted) {
        // Skips what earlier ranges took: "2-5,4-7" gives {1, 4}, then from = 6 extends it to {1,
        // 6}.
        const quint64 from = std::max(r.first, end + 1);
        if (from > r.last)
            continue;
        // A list starting at 1 also has from == end + 1, but no run to extend yet.
        if (!runs->empty() && from == end + 1)
            runs->back().count += quint32(r.last - from + 1);
        else
            runs->push_back({quint32(from - 1), quint32(r.last - from + 1)});
        end = r.last;
    }
    return true;
}
