// Writes a demo SPE file as LightField writes one: SPE 3.0, with its XML
// footer and per-frame metadata. Its region is a short kinetic series of
// spectra, each a few Gaussian peaks that grow and shift over time on a
// noisy baseline; with --two-regions a second region follows, a small
// image of a spot that drifts across it. After every frame come 16 bytes
// of metadata, its frame number and the start of its exposure (a frame
// every 0.1 s), which a converter must skip from the values. The footer
// gives the wavelength axis as LightField does, as wide as the sensor
// (512 columns, 540 nm on in steps of 0.0625 nm), with each region's place
// on the sensor: the spectra take every column of rows 0 to 99, binned
// into one row; the image takes columns 200 to 231 of rows 40 to 55. Its
// laser line is 532 nm. The README's recipes are checked on files that
// lack either: --no-frame-metadata leaves the 16 bytes out, and
// --no-calibration the wavelength axis and the laser line.
//
//   make-sample [--two-regions] [--no-frame-metadata] [--no-calibration] OUT.spe

#include "tools/builder.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

int main(int argc, char **argv)
{
    bool twoRegions = false;
    bool frameMetadata = true;
    bool calibration = true;
    int flags = 1;
    for (; flags < argc - 1; ++flags) {
        if (std::strcmp(argv[flags], "--two-regions") == 0)
            twoRegions = true;
        else if (std::strcmp(argv[flags], "--no-frame-metadata") == 0)
            frameMetadata = false;
        else if (std::strcmp(argv[flags], "--no-calibration") == 0)
            calibration = false;
        else
            break;
    }
    if (argc < 2 || flags != argc - 1 || argv[flags][0] == '-') {
        std::fprintf(stderr, "usage: make-sample [--two-regions] [--no-frame-metadata] [--no-calibration] OUT.spe\n");
        return 2;
    }
    const char *const path = argv[argc - 1];
    constexpr quint32 kPixels = 512;
    constexpr quint32 kSpotWidth = 32;
    constexpr quint32 kSpotHeight = 16;
    constexpr quint32 kFrames = 10;
    // A frame tracking number and a time stamp, 8 bytes each.
    const quint64 metaBytes = frameMetadata ? 16 : 0;

    std::mt19937 random(20100303);
    std::normal_distribution<double> noise(0.0, 12.0);
    const double centres[] = {120.0, 260.0, 300.0, 410.0};
    const double widths[] = {6.0, 10.0, 4.0, 8.0};
    const double heights[] = {9000.0, 4000.0, 15000.0, 2500.0};
    const auto level = [](double v) { return std::int64_t(std::lround(std::clamp(v, 0.0, 65535.0))); };
    std::vector<std::int64_t> values;
    for (quint32 frame = 0; frame < kFrames; ++frame) {
        const double t = double(frame) / kFrames;
        for (quint32 x = 0; x < kPixels; ++x) {
            double v = 600.0 + 0.4 * x + noise(random);
            for (int k = 0; k < 4; ++k) {
                const double centre = centres[k] + 6.0 * t * (k % 2 ? 1 : -1);
                const double d = (x - centre) / widths[k];
                v += heights[k] * (0.3 + t) * std::exp(-0.5 * d * d);
            }
            values.push_back(level(v));
        }
        if (!twoRegions)
            continue;
        const double spotX = 6.0 + 20.0 * t;
        const double spotY = 8.0;
        for (quint32 y = 0; y < kSpotHeight; ++y) {
            for (quint32 x = 0; x < kSpotWidth; ++x) {
                const double r2 = (x - spotX) * (x - spotX) + (y - spotY) * (y - spotY);
                values.push_back(level(300.0 + noise(random) + 20000.0 * std::exp(-r2 / 8.0)));
            }
        }
    }
    std::vector<FooterRegionShape> regions = {{kPixels, 1}};
    if (twoRegions)
        regions.push_back({kSpotWidth, kSpotHeight});
    // The 2.x fields hold what LightField leaves there: the shape of one
    // region, zeros for several.
    const std::size_t perFrame = values.size() / kFrames;
    QByteArray frames;
    for (quint32 frame = 0; frame < kFrames; ++frame) {
        for (std::size_t i = 0; i < perFrame; ++i) {
            unsigned char word[2];
            putWord(word, quint64(values[frame * perFrame + i]), 2);
            frames.append(reinterpret_cast<const char *>(word), 2);
        }
        if (!frameMetadata)
            continue;
        // The footer's MetaBlock: the frame tracking number, then a time
        // stamp in microseconds.
        unsigned char meta[16];
        putWord(meta, frame + 1, 8);
        putWord(meta + 8, quint64(frame) * 100000, 8);
        frames.append(reinterpret_cast<const char *>(meta), metaBytes);
    }
    QByteArray axis;
    for (quint32 x = 0; x < kPixels; ++x)
        axis += (x ? "," : "") + QByteArray::number(540.0 + 0.0625 * x, 'g', 17);
    QByteArray footer = footerXml(kFrames, kTypeUInt16, regions, metaBytes);
    // The Frame block names the axis and the sensor, each region its place.
    footer.replace("<DataBlock type=\"Frame\"",
                   calibration ? "<DataBlock type=\"Frame\" calibrations=\"1,2\"" : "<DataBlock type=\"Frame\" calibrations=\"2\"");
    const qsizetype first = footer.indexOf("<DataBlock type=\"Region\"");
    footer.insert(first + qsizetype(qstrlen("<DataBlock type=\"Region\"")), " calibrations=\"3\"");
    if (twoRegions) {
        const qsizetype second = footer.indexOf("<DataBlock type=\"Region\"", first + 1);
        footer.insert(second + qsizetype(qstrlen("<DataBlock type=\"Region\"")), " calibrations=\"4\"");
    }
    const QByteArray mapping = "    <WavelengthMapping id=\"1\" laserLine=\"532\"><Wavelength xml:space=\"preserve\">"
                               + axis + "</Wavelength></WavelengthMapping>\n";
    footer.replace("</SpeFormat>",
                   "  <Calibrations>\n" + (calibration ? mapping : QByteArray())
                       + "    <SensorInformation id=\"2\" width=\"512\" height=\"100\" orientation=\"Normal\"/>\n"
                         "    <SensorMapping id=\"3\" x=\"0\" y=\"0\" width=\"512\" height=\"100\" xBinning=\"1\" "
                         "yBinning=\"100\"/>\n"
                         "    <SensorMapping id=\"4\" x=\"200\" y=\"40\" width=\"32\" height=\"16\" xBinning=\"1\" "
                         "yBinning=\"1\"/>\n"
                         "  </Calibrations>\n"
                         "</SpeFormat>");
    const QByteArray data = SpeBuilder()
                                .frameCount32(kFrames)
                                .xdim(twoRegions ? 0 : kPixels)
                                .ydim(twoRegions ? 0 : 1)
                                .dataType(kTypeUInt16)
                                .raw(frames)
                                .footer(footer)
                                .bytes();
    QFile out(QFile::decodeName(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.flush()) {
        std::fprintf(stderr, "Cannot write %s: %s\n", path, qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
