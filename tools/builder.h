#pragma once

// Builds the bytes of an SPE file from its fields: header fields, pixel
// values, per-frame metadata and an XML footer. The tests' fixtures, the
// fuzzer's seeds and the demo sample are all made with it, so that the
// encoding is written down once, beside the reading.

#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "spe/format.h"

// The fields and how they become bytes; SpeBuilderOf adds the calls that
// chain.
class SpeBytes {
public:
    // The file as the fields say: the header, the values (with metadata
    // after each frame's), the raw bytes, the footer; cut if asked.
    QByteArray bytes() const;

protected:
    void setField(qint64 offset, quint64 v, int bytes);
    quint16 dataTypeField() const;

    QByteArray header = QByteArray(kHeaderSize, '\0');
    std::vector<std::int64_t> pixels;
    quint64 frameValues = 0;  // values of a frame, when metadata follows each
    quint64 metaBytes = 0;
    QByteArray tail;
    QByteArray footerText;
    bool footerAt = false;  // the footer offset field is set by hand
    qint64 cut = -1;
};

template <typename Self>
class SpeBuilderOf : public SpeBytes {
public:
    // Any header field, little-endian, in `bytes` bytes.
    Self &field(qint64 offset, quint64 v, int bytes)
    {
        setField(offset, v, bytes);
        return self();
    }
    // The 16-bit frame count word at byte 34.
    Self &frames(quint16 word) { return field(kFrameCountOffset, word, 2); }
    // The 32-bit frame count at byte 1446, with 65535 in the word at 34.
    Self &frameCount32(qint32 count)
    {
        frames(kFrameCountInLongField);
        return field(kFrameCount32Offset, quint32(count), 4);
    }
    Self &xdim(quint16 v) { return field(kXdimOffset, v, 2); }
    Self &ydim(quint16 v) { return field(kYdimOffset, v, 2); }
    Self &dataType(quint16 code) { return field(kDataTypeOffset, code, 2); }
    Self &version(float v)
    {
        quint32 bits;
        std::memcpy(&bits, &v, sizeof bits);
        return field(kVersionOffset, bits, 4);
    }
    // Pixel values, encoded as the data type says when bytes() is called:
    // one byte for code 6, two for codes 2 and 3, eight for code 5, four
    // for every other code.
    Self &values(std::vector<std::int64_t> v)
    {
        pixels = std::move(v);
        return self();
    }
    // Pixel values as IEEE singles (data type 0).
    Self &floats(const std::vector<float> &v) { return bitsOf<quint32>(v, kTypeFloat32); }
    // Pixel values as IEEE doubles (data type 5).
    Self &doubles(const std::vector<double> &v) { return bitsOf<quint64>(v, kTypeFloat64); }
    // `bytes` bytes of metadata after every frame of `values` values: the
    // frame's number (from 1) as an int64, then bytes of 0xA5.
    Self &metadata(quint64 valuesPerFrame, quint64 bytes)
    {
        frameValues = valuesPerFrame;
        metaBytes = bytes;
        return self();
    }
    // Bytes appended after the pixel values.
    Self &raw(const QByteArray &bytes)
    {
        tail += bytes;
        return self();
    }
    // An XML footer after everything else, with its offset at 678 and the
    // version 3.0 at 1992 (unless they were set by hand).
    Self &footer(const QByteArray &xml)
    {
        footerText = xml;
        return self();
    }
    // The footer offset field, set by hand.
    Self &footerOffset(quint64 offset)
    {
        footerAt = true;
        return field(kFooterOffsetOffset, offset, 8);
    }
    // Cuts the file to this many bytes.
    Self &truncateTo(qint64 length)
    {
        cut = length;
        return self();
    }

private:
    Self &self() { return static_cast<Self &>(*this); }

    template <typename Bits, typename Real>
    Self &bitsOf(const std::vector<Real> &v, quint16 code)
    {
        dataType(code);
        pixels.clear();
        for (const Real r : v) {
            Bits bits;
            std::memcpy(&bits, &r, sizeof bits);
            pixels.push_back(std::int64_t(bits));
        }
        return self();
    }
};

class SpeBuilder : public SpeBuilderOf<SpeBuilder> {};

// One region of a footer: its width and height in values.
struct FooterRegionShape {
    quint32 width = 0;
    quint32 height = 0;
};

// A footer as LightField writes it, for `frames` frames of these regions
// (values of the type code 0, 3 or 8), each frame followed by metaBytes
// bytes of metadata, which it describes as 8-byte fields.
QByteArray footerXml(quint64 frames, quint16 dataType, const std::vector<FooterRegionShape> &regions,
                     quint64 metaBytes = 0);
