#include "spe/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

Layout Layout::fromHeader(const SpeHeader &header, quint64 fileSize)
{
    Layout layout;
    layout.frames = header.frames;
    layout.dataType = header.dataType;
    layout.frameStride = quint64(header.size()) * quint64(bytesPerValueOf(header.dataType));
    layout.dataEnd = fileSize;
    // Some writers leave the frame word at 0 and count only at 1446; that
    // count is believed when the file holds every frame it announces, and
    // a file that does not stays one of no frames.
    const quint64 data = fileSize > quint64(kHeaderSize) ? fileSize - quint64(kHeaderSize) : 0;
    // The division drops a frame cut short: with a stride of 2680 and 26800 bytes of data, a count
    // of 10 is taken and 11 leaves the layout at 0 frames. The test for a stride above 0 must stay
    // before it.
    if (header.frames == 0 && header.longFrameCount > 0 && layout.frameStride > 0
        && data / layout.frameStride >= quint64(header.longFrameCount))
        layout.frames = quint32(header.longFrameCount);
    layout.regions = {RegionLayout{header.xdim, header.ydim, 0}};
    return layout;
}

bool Layout::fromFooter(const Footer &footer, quint64 footerOffset, Layout *layout, QString *reason)
{
    const FooterFrame &frame = footer.frame;
    if (const QString shape = frameShapeError(frame); !shape.isEmpty()) {
        *reason = shape;
        return false;
    }
    // Filled locally and moved out at the very end, so a refusal leaves *layout as the caller had
    // it.
    Layout l;
    l.dataType = frame.dataType;
    l.frameStride = frame.stride;
    l.dataEnd = footerOffset;
    quint64 offset = 0;
    quint64 pixelsEnd = 0;  // of the last region's pixels within a frame
    for (const FooterRegion &r : frame.regions) {
        // Widened before multiplying, or 65536 by 65536 would wrap to 0 in 32 bits and pass the
        // limit below.
        const quint64 values = quint64(r.width) * r.height;
        if (values > std::numeric_limits<quint32>::max()) {
            *reason = QStringLiteral("a region of %1 values is more than one conversion holds").arg(values);
            return false;
        }
        l.regions.push_back(RegionLayout{r.width, r.height, offset});
        // Size counts a region's pixels and stride the step to the next region. Two regions of
        // size 100 and stride 120 give a pixelsEnd of 220, not 240.
        pixelsEnd = offset + r.size;
        offset += r.stride;
    }
    // The pixels of every frame must lie before the footer; what follows
    // the last frame's pixels (its metadata) may be missing.
    const quint64 room = footerOffset - quint64(kHeaderSize);
    // Division instead of count * stride keeps a huge count from overflowing. With room 1000,
    // stride 300 and pixelsEnd 250, (1000 - 250) / 300 is 2, so three frames fit, the last ending
    // at 850. The room itself needs a footerOffset of at least kHeaderSize, which chooseLayout
    // checks before it calls.
    if (frame.count > 0
        && (pixelsEnd > room
            || (frame.stride > 0 && frame.count - 1 > (room - pixelsEnd) / frame.stride))) {
        *reason = QStringLiteral("its %1 frames of %2 bytes run past the footer offset %3")
                      .arg(frame.count)
                      .arg(frame.stride)
                      .arg(footerOffset);
        return false;
    }
    // Tested before the cast below, which would turn 4294967296 frames into 0.
    if (frame.count > std::numeric_limits<quint32>::max()) {
        *reason = QStringLiteral("its %1 frames are more than one conversion holds").arg(frame.count);
        return false;
    }
    l.frames = quint32(frame.count);
    *layout = std::move(l);
    return true;
}

// Frame 2 with a stride of 2680, region offset 0 and value 10 of two bytes gives 4100 + 5360 + 20
// = 9480.
quint64 Layout::offsetOf(quint64 frame, std::size_t region, quint64 p) const
{
    return quint64(kHeaderSize) + frame * frameStride + regions[region].offset
           + p * quint64(bytesPerValue());
}

quint64 Layout::heldRun(quint64 frame, std::size_t region, quint64 p, quint64 n) const
{
    const quint64 width = quint64(bytesPerValue());
    const quint64 base = quint64(kHeaderSize) + regions[region].offset;
    if (n == 0 || dataEnd <= base)
        return 0;
    // Keeps frame * frameStride within dataEnd - base, so the product below cannot overflow and
    // start cannot pass dataEnd.
    if (frameStride > 0 && frame > (dataEnd - base) / frameStride)
        return 0;
    const quint64 start = base + frame * frameStride;
    // Rounds down, so a value cut short is not counted: 7 bytes hold 3 values of two bytes. Of
    // these, a request for 5 values from p = 1 gets 2.
    const quint64 room = (dataEnd - start) / width;
    return room > p ? std::min(n, room - p) : 0;
}

quint64 Layout::heldValues(std::size_t region) const
{
    const RegionLayout &r = regions[region];
    const quint64 values = r.values();
    const quint64 bytes = values * quint64(bytesPerValue());
    const quint64 base = quint64(kHeaderSize) + r.offset;
    // Also guards the subtraction below, which would wrap if not even the first frame's region
    // were complete.
    if (frames == 0 || values == 0 || dataEnd < base + bytes)
        return frames == 0 || values == 0 ? 0 : heldRun(0, region, 0, values);
    // Whole frames, then at most one frame cut short: the next frame's
    // region begins a stride later, past the end of this one.
    const quint64 whole =
        frameStride == 0 ? frames : std::min<quint64>(frames, (dataEnd - base - bytes) / frameStride + 1);
    // For 100 values of two bytes, stride 300 and 750 bytes after base, whole is (750 - 200) / 300
    // + 1 = 2. The third frame starts at 600 and has room for 75 more, 275 in all.
    quint64 held = whole * values;
    if (whole < frames)
        held += heldRun(whole, region, 0, values);
    return held;
}

quint64 Layout::frameByteOffset(quint64 frame, quint64 at) const
{
    return quint64(kHeaderSize) + frame * frameStride + at;
}

quint64 Layout::heldBytes(quint64 frame, quint64 at, quint64 n) const
{
    const quint64 base = quint64(kHeaderSize);
    if (dataEnd <= base || (frameStride > 0 && frame > (dataEnd - base) / frameStride))
        return 0;
    // Cannot wrap, since the test above bounds the frame. Unlike heldRun this counts single bytes,
    // so an item cut short is included in part.
    const quint64 room = dataEnd - base - frame * frameStride;
    return at < room ? std::min(n, room - at) : 0;
}

Layout chooseLayout(const SpeHeader &header, quint64 fileSize, const QByteArray *footerXml,
                    QString *fallback, std::optional<Footer> *used)
{
    fallback->clear();
    if (header.version < kFooterVersion)
        return Layout::fromHeader(header, fileSize);
    const bool inFile = header.footerOffset >= quint64(kHeaderSize) && header.footerOffset < fileSize;
    if (std::isnan(header.version)) {
        // Neither old nor new, so its footer was never read; where the
        // values end is taken as for a footer that cannot be read.
        *fallback = QStringLiteral("its version is not a number");
        return Layout::fromHeader(header, inFile ? header.footerOffset : fileSize);
    }
    if (inFile && !footerXml) {
        *fallback = QStringLiteral("its footer of %1 bytes is too large to be read")
                        .arg(fileSize - header.footerOffset);
        return Layout::fromHeader(header, header.footerOffset);
    }
    if (!inFile) {
        *fallback = header.footerOffset == 0
                        ? QStringLiteral("its version is 3 or later, but it holds no footer offset")
                        : QStringLiteral("its footer offset %1 lies outside the data (the file has %2 bytes)")
                              .arg(header.footerOffset)
                              .arg(fileSize);
        return Layout::fromHeader(header, fileSize);
    }
    Footer footer;
    QString error;
    Layout layout;
    if (!parseFooter(*footerXml, &footer, &error)
        || !Layout::fromFooter(footer, header.footerOffset, &layout, &error)) {
        *fallback = QStringLiteral("its XML footer cannot be used: ") + error;
        // The header's values end where the footer begins.
        return Layout::fromHeader(header, header.footerOffset);
    }
    if (used)
        *used = std::move(footer);
    return layout;
}
