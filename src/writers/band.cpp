#include "writers/band.h"

#include "spe/spefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/threadbudget.h"
#include "sys/workers.h"

namespace {

constexpr quint64 kPage = 4096;
constexpr quint64 kCacheLine = 64;

// Bytes from one frame's slice to the next for slices of this many bytes.
quint64 sliceStride(quint64 bytes)
{
    if (bytes >= kPage)
        return (bytes + kPage - 1) / kPage * kPage + kCacheLine;
    // Shorter slices an even number of cache lines apart would still share
    // a few cache sets between them all.
    const quint64 lines = (bytes + kCacheLine - 1) / kCacheLine;
    return bytes <= kCacheLine ? bytes : (lines | 1) * kCacheLine;
}

std::atomic<quint64> budgetForTests{0};

}  // namespace

TableBudgetForTests::TableBudgetForTests(quint64 bytes)
{
    budgetForTests.store(bytes);
}

TableBudgetForTests::~TableBudgetForTests()
{
    budgetForTests.store(0);
}

quint64 tableBudget()
{
    const quint64 set = budgetForTests.load(std::memory_order_relaxed);
    return set ? set : kTableBudget;
}

void FrameTable::transpose(quint32 from, quint32 count, quint64 *out) const
{
    const std::size_t width = std::size_t(bytesOf(type));
    if (frames > 0)
        decodeAcross(type, frame(0) + from * width, std::size_t(stride), frames, count, out);
}

Status allocFrames(const RegionView &view, FrameTable &table, quint64 budget)
{
    const quint32 frames = view.frames();
    const quint32 size = view.size();
    const quint64 width = quint64(view.bytesPerValue());
    const quint64 perPosition = quint64(frames) * width;
    if (perPosition > budget || frames > kMaxFramesPerLine) {
        return Status::cannot("convert", view.inputPath(),
                              QStringLiteral("its %1 frames are too many to hold in memory").arg(frames));
    }
    quint64 positions = size;
    if (frames > 0 && sliceStride(quint64(size) * width) * frames > budget) {
        const quint64 perFrame = budget / frames;
        positions = perFrame / width;
        // Leave room for the padding of the stride.
        if (positions * width >= 2 * kPage)
            positions = (perFrame - kPage - kCacheLine) / width;
    }
    return allocBand(view, table, quint32(std::min<quint64>(positions, size)));
}

Status allocBand(const RegionView &view, FrameTable &table, quint32 positions)
{
    table.frames = view.frames();
    table.type = view.type();
    table.capacity = positions;
    table.stride = sliceStride(quint64(positions) * quint64(view.bytesPerValue()));
    table.first = 0;
    table.width = 0;
    // In small pages: on a virtual machine that hands freed memory back to
    // its host, each huge page of a new table had to be given back first,
    // which stalled one conversion in three by a tenth of a second or more.
    if (!table.memory.allocate(std::size_t(table.stride * table.frames), false)) {
        const int errnum = errno;
        return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
    }
    return {};
}

Status fillBand(const RegionView &view, FrameTable &table, quint64 first, unsigned share, unsigned shares)
{
    const quint64 size = view.size();
    for (quint32 f = share; f < table.frames; f += shares) {
        unsigned char *slice = table.memory.data() + f * table.stride;
        if (Status s = view.readRaw(quint64(f) * size + first, table.width, slice); !s.ok())
            return s;
    }
    return {};
}

Status readFrames(const RegionView &view, FrameTable &table, quint64 first)
{
    table.first = first;
    table.width = quint32(std::min<quint64>(table.capacity, view.size() - first));
    // Copying the slices out of the page cache is a good part of the work,
    // so the frames are shared out among threads, as long as each has
    // enough to copy to pay for its start, and beside other conversions
    // only as many as they leave of the cores.
    constexpr quint64 kShareBytes = 1u << 20;
    const quint64 bandBytes = quint64(table.width) * quint64(view.bytesPerValue()) * table.frames;
    const unsigned wanted = unsigned(std::min<quint64>(
        {usableCores(), 8u, std::max<quint32>(table.frames, 1), 1 + bandBytes / kShareBytes}));
    ThreadGrant grant(ThreadBudget::process(), wanted - 1);
    const unsigned shares = 1 + grant.count();
    std::vector<Status> errors(shares);
    {
        // Share 0 is read here; when fewer helpers run than were granted,
        // the shares left are read here too.
        WorkerThreads::Crew helpers = WorkerThreads::process().start(shares - 1, [&](unsigned helper) {
            errors[helper + 1] = fillBand(view, table, first, helper + 1, shares);
        });
        grant.keep(helpers.size());
        for (unsigned share = helpers.size() + 1; share < shares; ++share)
            errors[share] = fillBand(view, table, first, share, shares);
        errors[0] = fillBand(view, table, first, 0, shares);
    }
    for (Status &s : errors) {
        if (!s.ok())
            return std::move(s);
    }
    return {};
}

void freeFrames(FrameTable &table)
{
    table.memory = TableMemory();
    table.capacity = 0;
    table.width = 0;
}

Status SpeFile::allocFrames(FrameTable &table) const
{
    if (!input)
        return opening;
    return ::allocFrames(input->view(0), table);
}

Status SpeFile::allocFrames(FrameTable &table, quint64 budget) const
{
    if (!input)
        return opening;
    return ::allocFrames(input->view(0), table, budget);
}

Status SpeFile::readFrames(FrameTable &table, quint64 first) const
{
    if (!input)
        return opening;
    return ::readFrames(input->view(0), table, first);
}

void SpeFile::freeFrames(FrameTable &table) const
{
    ::freeFrames(table);
}
