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

// The file's bytes that a tile of a band takes on its way in: small enough
// to be turned while it is still in the cache, large enough that its reads
// cost little in calls.
constexpr std::size_t kTileBytes = 1u << 20;

// Frames that a tile of slices holds when it can: the values of a row
// that one step of turnAs writes fill a cache line.
constexpr quint64 kTileFrames = 64;

// Copies `slices` slices of `positions` values of W bytes, slice j at
// src + j * srcStride, into rows: value p of slice j goes to
// dst + p * dstStride + j * W.
template <std::size_t W>
void turnAs(const unsigned char *src, std::size_t srcStride, std::size_t slices, std::size_t positions,
            unsigned char *dst, std::size_t dstStride)
{
    // As many slices a step as fill a cache line of a row, so that each
    // line of a row is written whole at once, while the slices are read
    // side by side, each front to back.
    constexpr std::size_t kStep = 64 / W;
    std::size_t j0 = 0;
    for (; j0 + kStep <= slices; j0 += kStep) {
        const unsigned char *const s = src + j0 * srcStride;
        unsigned char *d = dst + j0 * W;
        for (std::size_t p = 0; p < positions; ++p, d += dstStride) {
            for (std::size_t j = 0; j < kStep; ++j)
                std::memcpy(d + j * W, s + j * srcStride + p * W, W);
        }
    }
    const std::size_t rest = slices - j0;
    if (rest == 0)
        return;
    const unsigned char *const s = src + j0 * srcStride;
    unsigned char *d = dst + j0 * W;
    for (std::size_t p = 0; p < positions; ++p, d += dstStride) {
        for (std::size_t j = 0; j < rest; ++j)
            std::memcpy(d + j * W, s + j * srcStride + p * W, W);
    }
}

void turn(std::size_t width, const unsigned char *src, std::size_t srcStride, std::size_t slices,
          std::size_t positions, unsigned char *dst, std::size_t dstStride)
{
    switch (width) {
    case 1:
        return turnAs<1>(src, srcStride, slices, positions, dst, dstStride);
    case 2:
        return turnAs<2>(src, srcStride, slices, positions, dst, dstStride);
    case 4:
        return turnAs<4>(src, srcStride, slices, positions, dst, dstStride);
    default:
        return turnAs<8>(src, srcStride, slices, positions, dst, dstStride);
    }
}

Status tooManyFrames(const RegionView &view)
{
    return Status::cannot("convert", view.inputPath(),
                          QStringLiteral("its %1 frames are too many to hold in memory").arg(view.frames()));
}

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

quint64 FrameTable::sliceStrideOf(quint64 bytes)
{
    return sliceStride(bytes);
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
    if (perPosition > budget || frames > kMaxFramesPerLine)
        return tooManyFrames(view);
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

BandReader::~BandReader()
{
    stop();
    if (crew)
        crew->join();
}

Status BandReader::open(const RegionView &source, bool turn, quint64 budget)
{
    view = source;
    const quint32 frames = view.frames();
    const quint64 size = view.size();
    const quint64 width = quint64(view.bytesPerValue());
    const quint64 perPosition = quint64(frames) * width;
    if (perPosition > budget || frames > kMaxFramesPerLine)
        return tooManyFrames(view);
    if (frames == 0 || size == 0)
        return {};
    // Two bands in memory at once, the one formatted and the one read.
    const quint64 half = std::max(budget / 2, perPosition);
    capacity = quint32(std::min(size, half / perPosition));
    if (!turn && frames > 1) {
        // Slice after slice, as allocFrames lays them out.
        sliced = true;
        const quint64 perFrame = half / frames;
        quint64 positions = perFrame / width;
        if (positions * width >= 2 * kPage)
            positions = (perFrame - kPage - kCacheLine) / width;
        capacity = quint32(std::min(size, std::max<quint64>(1, positions)));
        slice = ::sliceStride(quint64(capacity) * width);
        bandBytes = std::size_t(slice * frames);
        bandCount = (size + capacity - 1) / capacity;
        if (!buffers[0].memory.allocate(bandBytes)) {
            const int errnum = errno;
            return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
        }
        return {};
    }
    // Frames of few values, as they lie in the file, fit the budget whole:
    // they are read at once, and the bands are turned out of them. Bands
    // of an eighth of them let the first lines go out long before the last
    // are turned, where bands of all of them had the writing thread wait
    // for the whole file to be turned first.
    const quint64 stride = view.spanStride();
    const quint64 span = frames > 1 && stride ? (frames - 1) * stride + size * width : 0;
    whole = span > 0 && span <= budget && view.adjacentFrames(0, frames) == frames;
    if (whole) {
        constexpr quint64 kLeastBand = 64u << 10;
        const quint64 eighth = (size + 7) / 8;
        capacity = quint32(std::min<quint64>(capacity, std::max(eighth, (kLeastBand + perPosition - 1) / perPosition)));
        if (!staging.allocate(std::size_t(span))) {
            const int errnum = errno;
            return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
        }
    }
    bandCount = (size + capacity - 1) / capacity;
    bandBytes = std::size_t(capacity * perPosition);
    if (!buffers[0].memory.allocate(bandBytes)) {
        const int errnum = errno;
        return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
    }
    if (frames > 1 && !whole) {
        // No more than the band's values take, whole frames at a time when
        // they are read by the run, with room for the padding of slices.
        const quint64 spans = view.spanStride() ? (frames - 1) * view.spanStride() + size * width : 0;
        const quint64 slices = frames * (quint64(capacity) * width + 2 * kCacheLine);
        stagingBytes = std::size_t(std::min<quint64>(kTileBytes, std::max(spans, slices)));
        stagingStride = (stagingBytes + kPage + 2 * kCacheLine) / kCacheLine * kCacheLine;
        if (!staging.allocate(stagingStride * kShares)) {
            const int errnum = errno;
            return Status::cannot("convert", view.inputPath(), errnoText(errnum), errnum);
        }
    }
    return {};
}

quint32 BandReader::positionsOf(quint64 band) const
{
    return quint32(std::min<quint64>(capacity, view.size() - band * capacity));
}

Status BandReader::fill(quint64 band, unsigned char *out) const
{
    const quint64 frames = view.frames();
    const quint64 count = positionsOf(band);
    if (frames == 1)
        return view.readRaw(band * capacity, std::size_t(count), out);
    // Turning the values costs more than reading them, so the frames are
    // shared out among threads, as long as each has enough to pay for its
    // start, and beside other conversions only as many as they leave of
    // the cores. Each share's frames are whole steps of the turn, so that
    // no two threads write the same cache line of a row.
    constexpr quint64 kShareBytes = 1u << 20;
    const quint64 width = quint64(view.bytesPerValue());
    const quint64 bytes = whole && band == 0 ? frames * view.spanStride() : count * frames * width;
    const unsigned wanted = unsigned(std::min<quint64>(
        {usableCores(), kShares, std::max<quint64>(1, sliced ? frames : frames / kTileFrames), 1 + bytes / kShareBytes}));
    ThreadGrant helping(ThreadBudget::process(), wanted - 1);
    // Frames that the first band read are turned here alone, when they are
    // few enough not to pay for a thread.
    if (whole && band > 0 && bytes < 4 * kShareBytes)
        helping.keep(0);
    const unsigned shares = 1 + helping.count();
    const quint64 step = sliced ? 1 : kTileFrames;
    const quint64 steps = (frames + step - 1) / step;
    const auto share = [&](unsigned k) {
        const quint64 from = std::min(frames, steps * k / shares * step);
        const quint64 to = std::min(frames, steps * (k + 1) / shares * step);
        return fillFrames(band, out, from, to, staging.data() + k * stagingStride);
    };
    std::vector<Status> errors(shares);
    {
        WorkerThreads::Crew helpers =
            WorkerThreads::process().start(shares - 1, [&](unsigned helper) { errors[helper + 1] = share(helper + 1); });
        helping.keep(helpers.size());
        for (unsigned k = helpers.size() + 1; k < shares; ++k)
            errors[k] = share(k);
        errors[0] = share(0);
    }
    for (Status &s : errors) {
        if (!s.ok())
            return std::move(s);
    }
    return {};
}

Status BandReader::fillFrames(quint64 band, unsigned char *out, quint64 from, quint64 to, unsigned char *tile) const
{
    const quint64 frames = view.frames();
    const quint64 size = view.size();
    const std::size_t width = std::size_t(view.bytesPerValue());
    const quint64 first = band * capacity;
    const quint64 count = positionsOf(band);
    const std::size_t row = std::size_t(frames) * width;
    const quint64 stride = view.spanStride();
    const quint64 frameBytes = size * width;
    if (from >= to)
        return {};
    if (sliced) {
        for (quint64 f = from; f < to; ++f) {
            if (Status s = view.readRaw(f * size + first, std::size_t(count), out + f * slice); !s.ok())
                return s;
        }
        return {};
    }
    if (whole) {
        // The first band reads the frames, each share its own; every band
        // turns its positions out of them.
        if (band == 0) {
            Status s = to - from > 1 ? view.readFrameSpan(from, to - from, staging.data() + from * stride)
                                     : view.readRaw(from * size, std::size_t(size), staging.data() + from * stride);
            if (!s.ok())
                return s;
        }
        turn(width, staging.data() + from * stride + first * width, std::size_t(stride), std::size_t(to - from),
             std::size_t(count), out + from * width, row);
        return {};
    }
    // Whole frames, as many adjacent ones a read as the tile holds, when
    // what they hold beside the band costs less to read than a call for
    // each frame: then a band of part of each frame reads all of them.
    if (stride > 0 && stride - count * width <= kPage && stagingBytes >= frameBytes + stride) {
        const quint64 most = (stagingBytes - frameBytes) / stride + 1;
        for (quint64 f = from; f < to;) {
            const quint64 n = view.adjacentFrames(f, std::min(most, to - f));
            Status s = n > 1 ? view.readFrameSpan(f, n, tile) : view.readRaw(f * size, std::size_t(size), tile);
            if (!s.ok())
                return s;
            turn(width, tile + first * width, std::size_t(n > 1 ? stride : frameBytes), std::size_t(n),
                 std::size_t(count), out + f * width, row);
            f += n;
        }
        return {};
    }
    // Slices of the frames, a tile of positions of up to kTileFrames
    // frames at a time.
    const quint64 wanted = std::min(to - from, kTileFrames);
    const quint64 perTile = std::max<quint64>(1, std::min<quint64>(count, stagingBytes / (wanted * width)));
    const quint64 apart = ::sliceStride(perTile * width);
    const quint64 tileFrames = std::max<quint64>(1, stagingBytes / apart);
    for (quint64 p = 0; p < count; p += perTile) {
        const quint64 n = std::min(perTile, count - p);
        for (quint64 f = from; f < to;) {
            const quint64 g = std::min(tileFrames, to - f);
            for (quint64 j = 0; j < g; ++j) {
                if (Status s = view.readRaw((f + j) * size + first + p, std::size_t(n), tile + j * apart); !s.ok())
                    return s;
            }
            turn(width, tile, std::size_t(apart), std::size_t(g), std::size_t(n), out + (p * frames + f) * width, row);
            f += g;
        }
    }
    return {};
}

bool BandReader::start(quint64 users, quint64 usersOfLast)
{
    // A single band would only be waited for on another thread.
    if (bandCount < 2)
        return false;
    if (!buffers[1].memory.allocate(bandBytes))
        return false;
    grant = std::make_unique<ThreadGrant>(ThreadBudget::process(), 1);
    if (grant->count() == 0)
        return false;
    reading = true;
    crew = std::make_unique<WorkerThreads::Crew>(
        WorkerThreads::process().start(1, [this, users, usersOfLast](unsigned) { run(users, usersOfLast); }));
    grant->keep(crew->size());
    if (crew->size() == 0) {
        reading = false;
        crew.reset();
        return false;
    }
    return true;
}

void BandReader::run(quint64 users, quint64 usersOfLast)
{
    for (quint64 b = 0; b < bandCount; ++b) {
        Buffer &buffer = bufferOf(b);
        // The band read into this buffer before must be done with.
        for (;;) {
            const std::uint32_t seen = released.load();
            if (stopped.load())
                return;
            if (buffer.users.load() == 0)
                break;
            released.wait(seen);
        }
        Status read = fill(b, buffer.memory.data());
        buffer.users.store(b + 1 == bandCount ? usersOfLast : users);
        if (!read.ok()) {
            // No band after it is read: whoever waits for one stops too.
            readError.keep(std::move(read));
            stop();
            return;
        }
        publish(buffer, b, {});
    }
}

void BandReader::publish(Buffer &buffer, quint64 band, Status error)
{
    buffer.error = std::move(error);
    buffer.loaded.store(band + 1, std::memory_order_release);
    buffer.loaded.notify_all();
    // A stop made meanwhile may have been written over.
    if (stopped.load()) {
        buffer.loaded.store(kStopped);
        buffer.loaded.notify_all();
    }
}

Status BandReader::load(quint64 band)
{
    Buffer &buffer = bufferOf(band);
    Status read = fill(band, buffer.memory.data());
    publish(buffer, band, read);
    return read;
}

const unsigned char *BandReader::acquire(quint64 band, Status *error) const
{
    const Buffer &buffer = bufferOf(band);
    for (;;) {
        const quint64 held = buffer.loaded.load(std::memory_order_acquire);
        if (held == band + 1) {
            if (!buffer.error.ok()) {
                *error = buffer.error;
                return nullptr;
            }
            return buffer.memory.data();
        }
        if (held == kStopped) {
            *error = readError.status();
            return nullptr;
        }
        buffer.loaded.wait(held, std::memory_order_acquire);
    }
}

void BandReader::release(quint64 band)
{
    if (!reading)
        return;
    if (bufferOf(band).users.fetch_sub(1) == 1) {
        released.fetch_add(1);
        released.notify_all();
    }
}

void BandReader::stop()
{
    stopped.store(true);
    released.fetch_add(1);
    released.notify_all();
    for (Buffer &buffer : buffers) {
        buffer.loaded.store(kStopped);
        buffer.loaded.notify_all();
    }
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
