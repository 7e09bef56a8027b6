// Writes a demo SPE file: a short kinetic series of spectra, each a few
// Gaussian peaks that grow and shift over time, on a noisy baseline.
//
//   make-sample OUT.spe

#include "spe/spefile.h"

#include <QFile>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

void put16(QByteArray &b, qint64 offset, quint16 v)
{
    b[offset] = char(v & 0xff);
    b[offset + 1] = char(v >> 8);
}

void put32(QByteArray &b, qint64 offset, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[offset + i] = char((v >> (8 * i)) & 0xff);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-sample OUT.spe\n");
        return 2;
    }
    constexpr quint16 kPixels = 512;
    constexpr quint32 kFrames = 10;
    QByteArray data(kHeaderSize, '\0');
    put16(data, kFrameCountOffset, kFrameCountInLongField);
    put32(data, kFrameCount32Offset, kFrames);
    put16(data, kXdimOffset, kPixels);
    put16(data, kYdimOffset, 1);
    put16(data, kDataTypeOffset, kTypeUInt16);

    std::mt19937 random(20100303);
    std::normal_distribution<double> noise(0.0, 12.0);
    const double centres[] = {120.0, 260.0, 300.0, 410.0};
    const double widths[] = {6.0, 10.0, 4.0, 8.0};
    const double heights[] = {9000.0, 4000.0, 15000.0, 2500.0};
    for (quint32 frame = 0; frame < kFrames; ++frame) {
        const double t = double(frame) / kFrames;
        for (int x = 0; x < kPixels; ++x) {
            double v = 600.0 + 0.4 * x + noise(random);
            for (int k = 0; k < 4; ++k) {
                const double centre = centres[k] + 6.0 * t * (k % 2 ? 1 : -1);
                const double d = (x - centre) / widths[k];
                v += heights[k] * (0.3 + t) * std::exp(-0.5 * d * d);
            }
            const quint16 value = quint16(std::lround(std::clamp(v, 0.0, 65535.0)));
            data.append(char(value & 0xff));
            data.append(char(value >> 8));
        }
    }
    QFile out(QFile::decodeName(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.flush()) {
        std::fprintf(stderr, "Cannot write %s: %s\n", argv[1], qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
