#pragma once

// The frames as the text tables read them: a band of pixel positions taken
// across every frame, as many positions as fit a memory budget.

#include <QtGlobal>

#include <cstddef>

#include "spe/view.h"
#include "sys/memory.h"
#include "sys/status.h"

// A band of pixel positions [first, first + width) taken across all frames,
// each value as the file holds it: frame f's slice of the band starts at
// byte f * stride. When the whole frames fit the memory budget, the band is
// the whole frame.
//
// A line of output takes one value from every slice. Were the slices a
// power of two apart, all of them would fall into the same cache sets and
// evict each other on every line; the stride is a cache line more than a
// multiple of the page size instead.
struct FrameTable {
    quint32 frames = 0;
    quint32 capacity = 0;  // positions per frame
    quint64 stride = 0;    // bytes from one frame's slice to the next
    quint64 first = 0;
    quint32 width = 0;     // positions filled by the last readFrames
    ValueType type = ValueType::Int32;  // how the bytes decode
    TableMemory memory;

    const unsigned char *frame(quint32 f) const { return memory.data() + f * stride; }

    // Decodes positions [from, from + count) of the band into out, position
    // by position: out[k * frames + f] is frame f's value at from + k.
    // Lines then read out front to back, while the slices are read front
    // to back side by side: both stay in the cache.
    void transpose(quint32 from, quint32 count, quint64 *out) const;
};

// Positions of a band whose table fits this many bytes. A table larger
// than the cache was no faster, and its new memory is what the host of a
// virtual machine makes a process wait for.
constexpr quint64 kTableBudget = 16u << 20;
// A line of txt or csv holds a value of every frame; past this many
// frames one line's text would not fit in memory.
constexpr quint32 kMaxFramesPerLine = 1u << 20;

// For tests: bands made while it lives take at most this many bytes in
// place of kTableBudget.
class TableBudgetForTests {
public:
    explicit TableBudgetForTests(quint64 bytes);
    ~TableBudgetForTests();
    TableBudgetForTests(const TableBudgetForTests &) = delete;
    TableBudgetForTests &operator=(const TableBudgetForTests &) = delete;
};

// A band as wide as the budget allows, or refused when even one position
// of every frame is too much.
// The budget of bands: kTableBudget, unless a test has set another.
quint64 tableBudget();
Status allocFrames(const RegionView &view, FrameTable &table, quint64 budget = tableBudget());
// A band of exactly this many positions.
Status allocBand(const RegionView &view, FrameTable &table, quint32 positions);
// Fills the band from position first on, on several threads.
Status readFrames(const RegionView &view, FrameTable &table, quint64 first);
// Fills every shares-th frame's slice of the band, from frame share on.
Status fillBand(const RegionView &view, FrameTable &table, quint64 first, unsigned share, unsigned shares);
void freeFrames(FrameTable &table);
