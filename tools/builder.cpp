/*
 * Assembles an SPE file in memory and writes the XML footer that describes its frames. Setters
 * write straight into the header buffer; values, raw bytes and footer text wait until bytes() lays
 * them out, in that order, after a copy of the header. The value width is read back from the
 * header's data type field, so dataType() may follow values(). footerXml() shares no state with
 * the builder: its caller passes the type and metadata size again.
 */
#include "tools/builder.h"

#include <algorithm>
#include <cstring>

// The range from offset to offset + bytes must lie inside the header, which has a fixed size.
void SpeBytes::setField(qint64 offset, quint64 v, int bytes)
{
    putWord(reinterpret_cast<unsigned char *>(header.data()) + offset, v, bytes);
}

quint16 SpeBytes::dataTypeField() const
{
    return word16(reinterpret_cast<const unsigned char *>(header.constData()) + kDataTypeOffset);
}

QByteArray SpeBytes::bytes() const
{
    QByteArray b = header;
    const int width = bytesPerValueOf(dataTypeField());
    QByteArray meta(qsizetype(metaBytes), char(0xa5));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const qsizetype at = b.size();
        b.resize(at + width);
        putWord(reinterpret_cast<unsigned char *>(b.data()) + at, quint64(pixels[i]), width);
        // Testing frameValues first keeps the modulo from dividing by zero. With 3 values a frame,
        // i = 2 closes frame 1 and i = 5 frame 2; a partial last frame gets no metadata.
        if (metaBytes > 0 && frameValues > 0 && (i + 1) % frameValues == 0) {
            putWord(reinterpret_cast<unsigned char *>(meta.data()), (i + 1) / frameValues,
                    int(std::min<quint64>(8, metaBytes)));
            b += meta;
        }
    }
    b += tail;
    if (!footerText.isEmpty()) {
        // Both header writes through this pointer must precede the append below, which may
        // reallocate b. Until then b.size() is also the offset where the footer will start.
        unsigned char *h = reinterpret_cast<unsigned char *>(b.data());
        if (!footerAt)
            putWord(h + kFooterOffsetOffset, quint64(b.size()), 8);
        if (word32(h + kVersionOffset) == 0) {
            const float v = kFooterVersion;
            quint32 bits;
            std::memcpy(&bits, &v, sizeof bits);
            putWord(h + kVersionOffset, bits, 4);
        }
        b += footerText;
    }
    // Cutting last leaves the footer offset as computed for the whole file. Zero gives an empty
    // result; a negative cut means none.
    if (cut >= 0)
        b.truncate(cut);
    return b;
}

namespace {

// The footer's name of the type; a type that has none gets float32's, so
// that a test can build a footer that disagrees with the header.
const char *pixelFormatOf(quint16 dataType)
{
    const ValueTraits *type = traitsOfCode(dataType);
    return type && type->pixelFormat ? type->pixelFormat : traitsOf(ValueType::Float32).pixelFormat;
}

}  // namespace

QByteArray footerXml(quint64 frames, quint16 dataType, const std::vector<FooterRegionShape> &regions,
                     quint64 metaBytes)
{
    const quint64 width = quint64(bytesPerValueOf(dataType));
    quint64 size = 0;
    QByteArray blocks;
    for (const FooterRegionShape &r : regions) {
        // Widening first keeps the product from wrapping at 32 bits.
        const quint64 bytes = quint64(r.width) * r.height * width;
        size += bytes;
        blocks += "      <DataBlock type=\"Region\" count=\"1\" width=\"" + QByteArray::number(r.width)
                  + "\" height=\"" + QByteArray::number(r.height) + "\" size=\""
                  + QByteArray::number(bytes) + "\" stride=\"" + QByteArray::number(bytes) + "\"/>\n";
    }
    // The frame's stride adds the metadata to its size: regions of 512x1 and 32x16 two-byte values
    // give size 2048 and, with 16 bytes of metadata, stride 2064.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<SpeFormat version=\"3.0\" xmlns=\"http://www.princetoninstruments.com/spe/2009\">\n"
                     "  <DataFormat>\n"
                     "    <DataBlock type=\"Frame\" count=\"" + QByteArray::number(frames)
                     + "\" pixelFormat=\"" + pixelFormatOf(dataType) + "\" size=\""
                     + QByteArray::number(size) + "\" stride=\"" + QByteArray::number(size + metaBytes)
                     + "\"" + (metaBytes > 0 ? " metaFormat=\"1\"" : "") + ">\n" + blocks
                     + "    </DataBlock>\n"
                       "  </DataFormat>\n";
    if (metaBytes > 0) {
        xml += "  <MetaFormat>\n    <MetaBlock id=\"1\">\n"
               "      <FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/>\n";
        // Starts at 1 because the tracking number is field 0: 16 bytes give one time stamp, 8 give
        // none.
        for (quint64 field = 1; field < metaBytes / 8; ++field) {
            xml += "      <TimeStamp event=\"ExposureStarted\" type=\"Int64\" bitDepth=\"64\" "
                   "resolution=\"1000000\"/>\n";
        }
        xml += "    </MetaBlock>\n  </MetaFormat>\n";
    }
    return xml + "</SpeFormat>\n";
}
