// libFuzzer target for the metadata of an SPE 3.0 file, in memory: the
// per-frame metadata of every frame into the sidecar's times and numbers,
// the wavelengths and Raman shifts of each region, and the acquisition's
// texts. The input is a footer's XML text, its length in the first two
// bytes (little-endian), and then the bytes that the frames' metadata is
// read from, one frame after the other, as short as the fuzzer makes them.
//
// Beyond the sanitizers, it aborts when the sidecar is no JSON object, when
// the document written as it is made is not byte for byte the document
// held whole, or when an axis or its shifts are not as long as the region
// is wide.

#include "spe/calibration.h"
#include "spe/footer.h"
#include "spe/metadata.h"

#include <QJsonDocument>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "fuzz_metadata: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Frames whose metadata is read: the times of many frames add nothing that
// a few do not reach.
constexpr quint64 kMostFrames = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t xmlSize = std::min<std::size_t>(size - 2, std::size_t(data[0]) | std::size_t(data[1]) << 8);
    const QByteArray xml(reinterpret_cast<const char *>(data + 2), qsizetype(xmlSize));
    const QByteArray frameBytes(reinterpret_cast<const char *>(data + 2 + xmlSize), qsizetype(size - 2 - xmlSize));
    Footer footer;
    QString error;
    if (!parseFooter(xml, &footer, &error))
        return 0;

    QString metaReason;
    MetadataInput input = metadataFromFooter(footer, &metaReason);
    input.file = QStringLiteral("fuzz.spe");
    input.version = 3.0f;
    input.frames = std::min(input.frames, kMostFrames);
    const quint64 metaSize = input.frameMeta ? input.frameMeta->size : 0;
    // Whole up to the first frame that the bytes hold only in part, as in
    // a file.
    input.readFrameMeta = [&](const std::vector<FrameRun> &runs, QByteArray *bytes, quint64 *whole) {
        bytes->clear();
        *whole = 0;
        for (const FrameRun &run : runs) {
            for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f, ++*whole) {
                quint64 end = 0;
                if (__builtin_mul_overflow(f + 1, metaSize, &end) || end > quint64(frameBytes.size()))
                    return Status();
                *bytes += frameBytes.mid(qsizetype(end - metaSize), qsizetype(metaSize));
            }
        }
        return Status();
    };
    // Every other input lists the frames as chosen ones, each numbered.
    if (size % 2 == 1)
        input.chosenFrames = std::vector<FrameRun>{{0, quint32(input.frames)}};
    for (std::size_t r = 0; r < input.regions.size() && r < 16; ++r) {
        QString reason;
        input.regions[r].outputs << QStringLiteral("fuzz_roi%1.csv").arg(r + 1);
        std::optional<std::vector<double>> axis = footerWavelengths(footer, r, &reason);
        if (!axis)
            continue;
        if (axis->size() != input.regions[r].width)
            broken("a region's axis is not as long as the region is wide");
        // The footer's laser line, or one the bytes give, as --laser would.
        double laser = 0;
        if (const std::optional<double> line = footerLaserLine(footer, r)) {
            laser = *line;
        } else if (frameBytes.size() >= qsizetype(sizeof laser)) {
            std::memcpy(&laser, frameBytes.constData(), sizeof laser);
        }
        QString shiftReason;
        const std::optional<std::vector<double>> shifts = ramanShifts(*axis, laser, &shiftReason);
        if (shifts && shifts->size() != axis->size())
            broken("the Raman shifts are not as many as the wavelengths");
        input.regions[r].wavelength = std::move(axis);
    }
    const QJsonDocument sidecar = buildMetadata(input);
    if (!sidecar.isObject())
        broken("the metadata is no JSON object");
    for (const auto format : {QJsonDocument::Indented, QJsonDocument::Compact}) {
        QByteArray streamed;
        Status readError;
        const auto take = [&](const char *text, std::size_t n) {
            streamed.append(text, qsizetype(n));
            return true;
        };
        if (!writeMetadata(input, format, take, &readError) || streamed != sidecar.toJson(format))
            broken("the document written as it is made differs from the document");
    }
    return 0;
}
