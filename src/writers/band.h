#pragma once

// The frames as the text tables read them: a band of pixel positions taken
// across every frame, as many positions as fit a memory budget.

#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "spe/view.h"
#include "sys/memory.h"
#include "sys/status.h"
#include "sys/threadbudget.h"
#include "sys/workers.h"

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
    // The stride of slices of this many bytes.
    static quint64 sliceStrideOf(quint64 bytes);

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

// Bands of positions read ahead of the lines that take them. Each band
// holds its values position by position, as the lines take them: the
// value of frame f at the band's position i is value i * frames + f, in
// the bytes the file holds. While the lines of one band are formatted, a
// thread of its own reads the next: reading between bands left the
// writing thread idle for every band, which cost a file of 256 frames a
// third of its time. A band is read in tiles that fit the cache, each
// turned position by position as it comes in; adjacent frames are read by
// the run, one call for as many as a tile holds, where the file keeps
// nothing but metadata between them.
class BandReader {
public:
    BandReader() = default;
    ~BandReader();
    BandReader(const BandReader &) = delete;
    BandReader &operator=(const BandReader &) = delete;

    // Bands of the view's values of at most half the budget each (one
    // position of every frame at the least); refused, as allocFrames
    // refuses them, when one position of every frame is too much. Without
    // `turn`, a band holds each frame's positions side by side instead,
    // slice after slice, sliceStride() apart (a frame alone is both).
    Status open(const RegionView &view, bool turn, quint64 budget = tableBudget());
    bool sideBySide() const { return sliced; }
    quint64 sliceStride() const { return slice; }

    // Positions of every band but the last, which may hold fewer.
    quint32 positions() const { return capacity; }
    quint64 bands() const { return bandCount; }
    quint32 positionsOf(quint64 band) const;

    // Reads the bands on a thread of its own, from the first on and two
    // ahead at most: band b + 2 only once every one of the `users` of band
    // b (usersOfLast for the last) has released it. False when no thread
    // could start; then each band is read by load(), on the caller's
    // thread.
    bool start(quint64 users, quint64 usersOfLast);
    // Reads band b, when no thread reads them.
    Status load(quint64 band);
    // Waits until band b is in and returns its values; null when it could
    // not be read (*error is then the read's error) or when the reading was
    // stopped (*error a success).
    const unsigned char *acquire(quint64 band, Status *error) const;
    // One user of band b is done with its values.
    void release(quint64 band);
    // Stops the reading: every acquire now and after fails.
    void stop();

private:
    struct Buffer {
        TableMemory memory;
        // The band it holds, plus one; 0 before the first, kStopped once
        // stopped.
        std::atomic<quint64> loaded{0};
        std::atomic<quint64> users{0};
        Status error;  // of the band it holds; set before loaded
    };
    static constexpr quint64 kStopped = ~quint64(0);

    Buffer &bufferOf(quint64 band) { return buffers[reading && bandCount > 1 ? band % 2 : 0]; }
    const Buffer &bufferOf(quint64 band) const { return buffers[reading && bandCount > 1 ? band % 2 : 0]; }
    Status fill(quint64 band, unsigned char *out) const;
    // Frames [from, to) of the band, through this tile.
    Status fillFrames(quint64 band, unsigned char *out, quint64 from, quint64 to, unsigned char *tile) const;
    // Threads that read a band together at most, each through a tile of
    // its own.
    static constexpr unsigned kShares = 4;
    void run(quint64 users, quint64 usersOfLast);
    void publish(Buffer &buffer, quint64 band, Status error);

    RegionView view;
    quint32 capacity = 0;
    quint64 bandCount = 0;
    std::size_t stagingBytes = 0;  // of a tile
    std::size_t stagingStride = 0;  // from one tile to the next
    TableMemory staging;
    Buffer buffers[2];
    bool reading = false;  // a thread reads the bands
    // Every frame is read into staging by the first band, as the file
    // holds them, spanStride() apart.
    bool whole = false;
    bool sliced = false;  // the band holds slices, slice bytes apart
    quint64 slice = 0;
    std::size_t bandBytes = 0;
    std::atomic<bool> stopped{false};
    FirstFailure readError;  // the read that stopped the reading
    // Counts each band's last release and the stop, for the reading
    // thread to wait on.
    std::atomic<std::uint32_t> released{0};
    std::unique_ptr<ThreadGrant> grant;
    std::unique_ptr<WorkerThreads::Crew> crew;
};
