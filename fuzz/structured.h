#pragma once

// SPE 3.0 files whose footer adds up, built from a fuzzer's bytes. Random
// mutations of whole files break the sizes and strides of the footer at
// once, so that almost no input reaches what a usable footer feeds: the
// per-frame metadata, the calibrations, the regions. An input that starts
// with kStructuredMagic is read instead as fields, one byte each, that
// choose the frames, the regions, the pixel format, the metadata fields,
// the calibration, the laser line, and bytes 1 and 2 of the header (which
// fuzz_convert reads as its choice of frames and regions, and of
// deflating); the sizes are worked out from them,
// the bytes that follow become text of the footer (where the dictionary's
// words land) and the values.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "spe/format.h"

inline constexpr char kStructuredMagic[] = "SPEF";

inline bool isStructured(const std::uint8_t *data, std::size_t size)
{
    return size >= 4 && std::memcmp(data, kStructuredMagic, 4) == 0;
}

class FieldReader {
public:
    FieldReader(const std::uint8_t *data, std::size_t size) : p(data), end(data + size) {}
    unsigned next(unsigned modulo) { return p < end ? unsigned(*p++) % modulo : 0; }
    // The bytes up to the next NUL, or to the end.
    QByteArray text()
    {
        const std::uint8_t *start = p;
        while (p < end && *p != 0)
            ++p;
        QByteArray t(reinterpret_cast<const char *>(start), qsizetype(p - start));
        if (p < end)
            ++p;
        return t;
    }
    std::uint8_t byte(std::size_t i) const { return end > p ? p[i % std::size_t(end - p)] : std::uint8_t(i); }

private:
    const std::uint8_t *p;
    const std::uint8_t *end;
};

// The file that data (past the magic) describes.
inline QByteArray structuredSpe(const std::uint8_t *data, std::size_t size)
{
    FieldReader in(data + 4, size - 4);
    const quint64 frames = in.next(6);
    const unsigned regions = 1 + in.next(3);
    quint32 width[3] = {};
    quint32 height[3] = {};
    for (unsigned r = 0; r < regions; ++r) {
        width[r] = 1 + in.next(12);
        height[r] = 1 + in.next(3);
    }
    // The types a footer names, in the table's order.
    std::vector<const ValueTraits *> footerTypes;
    for (const ValueTraits &type : kValueTypes) {
        if (type.pixelFormat)
            footerTypes.push_back(&type);
    }
    const ValueTraits &format = *footerTypes[in.next(unsigned(footerTypes.size()))];
    const unsigned metaFields = in.next(64);
    const unsigned calibration = in.next(4);
    const bool laser = in.next(2) == 1;
    const bool binned = in.next(2) == 1;
    const unsigned chooser = in.next(256);
    const unsigned deflate = in.next(4);
    const QByteArray extra = in.text();

    // Per-frame metadata: each chosen field takes 8 bytes after the regions.
    QByteArray meta;
    quint64 metaBytes = 0;
    const char *const kFields[] = {
        "<TimeStamp event=\"ExposureStarted\" type=\"Int64\" bitDepth=\"64\" resolution=\"1000000\" "
        "absoluteTime=\"2024-05-02T10:15:00.1234567+02:00\"/>",
        "<TimeStamp event=\"ExposureEnded\" type=\"Double\" bitDepth=\"64\" resolution=\"1000\"/>",
        "<FrameTrackingNumber type=\"Int64\" bitDepth=\"64\"/>",
        "<GateTracking component=\"Delay\" type=\"Double\" bitDepth=\"64\"/>",
        "<GateTracking component=\"Width\" type=\"Double\" bitDepth=\"64\"/>",
        "<ModulationTracking component=\"Phase\" type=\"Double\" bitDepth=\"64\"/>",
    };
    for (unsigned f = 0; f < 6; ++f) {
        if (metaFields & (1u << f)) {
            meta += kFields[f];
            metaBytes += 8;
        }
    }
    quint64 frameSize = 0;
    QByteArray blocks;
    quint32 sensorWidth = 0;
    for (unsigned r = 0; r < regions; ++r) {
        const quint64 bytes = quint64(width[r]) * height[r] * quint64(format.bytes);
        frameSize += bytes;
        blocks += "<DataBlock type=\"Region\" count=\"1\" width=\"" + QByteArray::number(width[r]) + "\" height=\""
                  + QByteArray::number(height[r]) + "\" size=\"" + QByteArray::number(bytes) + "\" stride=\""
                  + QByteArray::number(bytes) + "\" calibrations=\"m" + QByteArray::number(r) + "\"/>";
        sensorWidth += width[r] * (binned ? 2 : 1);
    }
    const quint64 stride = frameSize + metaBytes;

    QByteArray calibrations;
    const auto wavelengths = [&](quint32 n, bool pairs) {
        QByteArray list;
        for (quint32 i = 0; i < n; ++i) {
            const double w = 400.0 + double(std::int8_t(in.byte(i))) * 0.75 + i;
            list += (i ? "," : "") + QByteArray::number(w, 'g', 17) + (pairs ? " 0.125" : "");
        }
        return list;
    };
    const QByteArray laserLine = laser ? " laserLine=\"" + QByteArray::number(500 + in.next(256)) + "\"" : "";
    if (calibration == 1) {
        // Lists as wide as the only region, or the first.
        calibrations += "<WavelengthMapping id=\"w\"" + laserLine + "><Wavelength>" + wavelengths(width[0], false)
                        + "</Wavelength></WavelengthMapping>";
    } else if (calibration >= 2) {
        // A list as wide as the sensor, each region placed on it.
        calibrations += "<WavelengthMapping id=\"w\"" + laserLine + ">"
                        + (calibration == 3 ? "<WavelengthError>" : "<Wavelength>") + wavelengths(sensorWidth, calibration == 3)
                        + (calibration == 3 ? "</WavelengthError>" : "</Wavelength>") + "</WavelengthMapping>";
        calibrations += "<SensorInformation id=\"s\" width=\"" + QByteArray::number(sensorWidth) + "\" height=\"8\"/>";
        quint32 x = 0;
        for (unsigned r = 0; r < regions; ++r) {
            const quint32 bin = binned ? 2 : 1;
            calibrations += "<SensorMapping id=\"m" + QByteArray::number(r) + "\" x=\"" + QByteArray::number(x)
                            + "\" y=\"0\" width=\"" + QByteArray::number(width[r] * bin) + "\" height=\""
                            + QByteArray::number(height[r]) + "\" xBinning=\"" + QByteArray::number(bin)
                            + "\" yBinning=\"1\"/>";
            x += width[r] * bin;
        }
    }
    QByteArray footer = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<SpeFormat version=\"3.0\" xmlns=\"http://www.princetoninstruments.com/spe/2009\">"
                        "<DataFormat><DataBlock type=\"Frame\" count=\""
                        + QByteArray::number(frames) + "\" pixelFormat=\"" + format.pixelFormat + "\" size=\""
                        + QByteArray::number(frameSize) + "\" stride=\"" + QByteArray::number(stride) + "\""
                        + (metaBytes ? " metaFormat=\"1\"" : "") + " calibrations=\"w,s\">" + blocks
                        + "</DataBlock></DataFormat>";
    if (metaBytes)
        footer += "<MetaFormat><MetaBlock id=\"1\">" + meta + "</MetaBlock></MetaFormat>";
    if (!calibrations.isEmpty())
        footer += "<Calibrations>" + calibrations + "</Calibrations>";
    footer += "<DataHistories><DataHistory><Origin softwareName=\"LightField\" softwareVersion=\"6\" "
              "created=\"2024-05-02T10:15:00+02:00\"/></DataHistory></DataHistories>"
              "<GeneralInformation>"
              + extra + "</GeneralInformation></SpeFormat>";

    QByteArray file(int(kHeaderSize), '\0');
    auto *h = reinterpret_cast<unsigned char *>(file.data());
    h[1] = static_cast<unsigned char>(chooser);
    h[2] = static_cast<unsigned char>(deflate);
    putWord(h + kDataTypeOffset, format.code, 2);
    putWord(h + kFrameCountOffset, kFrameCountInLongField, 2);
    putWord(h + kFrameCount32Offset, frames, 4);
    const float version = 3.0f;
    std::memcpy(h + kVersionOffset, &version, 4);
    QByteArray values(qsizetype(frames * stride), '\0');
    for (qsizetype i = 0; i < values.size(); ++i)
        values[i] = char(in.byte(std::size_t(i) * 7 + 3));
    const quint64 footerOffset = quint64(kHeaderSize) + quint64(values.size());
    putWord(h + kFooterOffsetOffset, footerOffset, 8);
    return file + values + footer;
}
