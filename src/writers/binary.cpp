#include "writers/binary.h"

SampleType sampleTypeOf(quint16 dataType)
{
    switch (dataType) {
    case kTypeFloat32:
        return {SampleFormat::Float, 4};
    case kTypeFloat64:
        return {SampleFormat::Float, 8};
    case kTypeUInt8:
        return {SampleFormat::Unsigned, 1};
    case kTypeInt16:
        return {SampleFormat::Signed, 2};
    case kTypeUInt16:
        return {SampleFormat::Unsigned, 2};
    case kTypeUInt32:
        return {SampleFormat::Unsigned, 4};
    default:
        return {SampleFormat::Signed, 4};
    }
}

bool ImageStack::representable() const
{
    constexpr quint64 kLargestFile = quint64(1) << 62;
    return imageBytes() == 0 || images <= kLargestFile / imageBytes();
}

ImageStack SpeFile::imageStack() const
{
    ImageStack stack;
    stack.width = xdim;
    stack.height = ydim;
    stack.images = frames;
    stack.sample = sampleTypeOf(dataType);
    stack.read = [this](quint64 image, quint64 first, std::size_t count, unsigned char *out) {
        return readRaw(image * size + first, count, out);
    };
    return stack;
}

bool SpeFile::refuseUnrepresentable()
{
    return fail(QStringLiteral("Cannot write %1: its %2 values would take more bytes than a file can hold")
                    .arg(outName)
                    .arg(valueCount()));
}

bool SpeFile::failEncoding(const EncodeError &error)
{
    if (error.readErrno)
        return failRead(error.readErrno);
    if (error.writeFailed)
        return fail(outFile->error());
    const QString reason = error.library.isEmpty() ? QStringLiteral("the encoding library gave up") : error.library;
    return fail(QStringLiteral("Cannot write %1: %2").arg(outName, reason));
}
