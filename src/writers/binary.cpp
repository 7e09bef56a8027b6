#include "writers/binary.h"

#include <algorithm>
#include "writers/pipeline.h"
#include "writers/writers.h"

bool ImageStack::representable() const
{
    // Dividing the limit keeps the test itself from overflowing, as multiplying by images could:
    // images of 2^23 bytes may number up to 2^39. The zero test comes first because it guards the
    // division.
    constexpr quint64 kLargestFile = quint64(1) << 62;
    return imageBytes() == 0 || images <= kLargestFile / imageBytes();
}

ImageStack imageStackOf(const RegionView &view)
{
    ImageStack stack;
    stack.width = view.width();
    stack.height = view.height();
    stack.images = view.frames();
    stack.sample = traitsOf(view.type());
    const quint64 size = view.size();
    stack.read = [&view, size](quint64 image, quint64 first, std::size_t count, unsigned char *out) {
        return view.readRaw(image * size + first, count, out);
    };
    return stack;
}

quint64 tiffMemoryBound()
{
    // Deflated, the strips in flight and the plain samples of each worker's
    // with its deflater (zlib.h: 2^(windowBits + 2) + 2^(memLevel + 9)
    // bytes and a few kilobytes); else the slots of the chunks read ahead.
    // And what libtiff keeps of a page's directory, and the extents of the
    // file that its client holds.
    constexpr std::size_t kDeflaterBytes = (1u << 17) + (1u << 17) + (16u << 10);
    return std::max<quint64>(ChunkPipeline::memoryBound(kCompressedSlotBytes,
                                                        kCompressedStripBytes + kDeflaterBytes,
                                                        ChunkPipeline::costlyWorkers()),
                             ChunkPipeline::memoryBound(kEncodeChunkBytes, 0, 1))
           + (1u << 20) + kTiffClientBytes;
}

quint64 fitsMemoryBound()
{
    // The slots of the chunks in flight, the header CFITSIO builds, and
    // the rows of a table being formatted.
    return ChunkPipeline::memoryBound(kFitsChunkBytes, 0, ChunkPipeline::kWorkers) + (1u << 20)
           + kFitsTableChunkBytes;
}

Status refuseUnrepresentable(const RegionView &view, const QString &name)
{
    return Status::cannot("write", name,
                          QStringLiteral("its %1 values would take more bytes than a file can hold").arg(view.valueCount()));
}

Status encodingFailure(const Status &read, bool writeFailed, const OutputFile &out, const QString &library)
{
    if (!read.ok())
        return read;
    if (writeFailed)
        return Status::failure(out.name(), out.failure().message(), out.failure().errnum());
    const QString reason = library.isEmpty() ? QStringLiteral("the encoding library gave up") : library;
    return Status::cannot("write", out.name(), reason);
}
