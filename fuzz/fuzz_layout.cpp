// libFuzzer target for the header and the layout, in memory: the input is
// taken as a whole SPE file. The header must say what its bytes say, and
// the layout chosen from it (and from the footer it points to, if any)
// must only ever hand out values that lie in full within the data.

#include "spe/header.h"
#include "spe/layout.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "fuzz_layout: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A header word as the file gives it, 0 where the file ends first.
quint64 field(const std::uint8_t *data, std::size_t size, std::size_t offset, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | (offset + std::size_t(i) < size ? data[offset + std::size_t(i)] : 0);
    return v;
}

void checkHeader(const SpeHeader &h, const std::uint8_t *data, std::size_t size)
{
    if (h.xdim != field(data, size, kXdimOffset, 2) || h.ydim != field(data, size, kYdimOffset, 2)
        || h.dataType != field(data, size, kDataTypeOffset, 2))
        broken("the header's dimensions or data type are not its bytes'");
    const quint64 word = field(data, size, kFrameCountOffset, 2);
    // A count the file holds only in part reads as 0.
    const qint32 count = size >= std::size_t(kFrameCount32Offset + 4)
                             ? qint32(quint32(field(data, size, kFrameCount32Offset, 4)))
                             : 0;
    const quint64 frames = word != kFrameCountInLongField ? word : count >= 1 ? quint64(count) : 1;
    if (h.frames != frames)
        broken("the header's frame count is " + std::to_string(h.frames) + ", not " + std::to_string(frames));
    if (h.typeHeld != (size >= std::size_t(kDataTypeOffset + 2)))
        broken("the header says the data type word is held when it is not, or the other way");
}

// Every value that the layout says the file holds lies in full within the
// data, and the value after a run cut short does not.
void checkRegion(const Layout &layout, std::size_t region, quint64 fileSize)
{
    const quint64 values = layout.regions[region].values();
    const quint64 width = quint64(layout.bytesPerValue());
    const quint64 held = layout.heldValues(region);
    if (held > quint64(layout.frames) * values)
        broken("a region holds more values than its frames have");
    // Every frame of a few, or the first, the middle and the last one.
    const quint64 frames = layout.frames;
    const bool everyFrame = frames <= 64;
    std::vector<quint64> visited;
    for (quint64 f = 0; everyFrame && f < frames; ++f)
        visited.push_back(f);
    if (!everyFrame)
        visited = {0, frames / 2, frames - 1};
    quint64 counted = 0;
    for (const quint64 f : visited) {
        const quint64 run = layout.heldRun(f, region, 0, values);
        if (run > values)
            broken("a run is longer than asked");
        counted += run;
        if (run > 0 && layout.offsetOf(f, region, run - 1) + width > layout.dataEnd)
            broken("a value said to be held ends past the data");
        if (run < values && run > 0 && layout.offsetOf(f, region, run) + width <= layout.dataEnd)
            broken("a run stops before the data does");
    }
    if (everyFrame && counted != held)
        broken("the held values of a region are not the sum of its frames' runs");
    if (layout.dataEnd > fileSize)
        broken("the data ends past the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const SpeHeader header = parseHeader(data, qint64(std::min<std::size_t>(size, kHeaderSize)));
    checkHeader(header, data, size);

    QByteArray xml;
    const bool footerInFile = header.footerOffset >= quint64(kHeaderSize) && header.footerOffset < size;
    if (footerInFile)
        xml = QByteArray(reinterpret_cast<const char *>(data) + header.footerOffset,
                         qsizetype(size - header.footerOffset));
    QString fallback;
    const Layout layout = chooseLayout(header, size, footerInFile ? &xml : nullptr, &fallback);
    if (layout.regions.empty())
        broken("a layout has no region");
    if (header.version < kFooterVersion && !fallback.isEmpty())
        broken("a 2.x file gets a fallback reason");
    const std::size_t regions = std::min<std::size_t>(layout.regions.size(), 16);
    for (std::size_t r = 0; r < regions; ++r)
        checkRegion(layout, r, size);
    return 0;
}
