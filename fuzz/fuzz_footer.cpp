// libFuzzer target for the SPE 3.0 footer, in memory: the input is taken
// as the footer's XML text. A footer that parses must say what the parser
// promises (regions that add up to the frame, strides no smaller than
// sizes, a known data type), and the readers of its calibrations and
// metadata must take whatever the parser accepted.

#include "spe/calibration.h"
#include "spe/footer.h"
#include "spe/metadata.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "fuzz_footer: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

quint64 bytesPerValue(quint16 dataType)
{
    switch (dataType) {
    case 3:
        return 2;
    case 8:
    case 0:
        return 4;
    default:
        broken("a parsed footer has the data type " + std::to_string(dataType));
    }
}

void checkLayout(const FooterFrame &frame)
{
    if (frame.regions.empty())
        broken("a parsed footer has no region");
    const quint64 width = bytesPerValue(frame.dataType);
    quint64 sizes = 0;
    quint64 strides = 0;
    for (const FooterRegion &r : frame.regions) {
        if (r.size == 0 || r.size != quint64(r.width) * r.height * width)
            broken("a region's size is not width * height * bytes per value");
        if (r.stride < r.size)
            broken("a region's stride is smaller than its size");
        // The sums are checked as they grow, so that they cannot wrap.
        if (r.size > frame.size - sizes || r.stride > frame.stride - strides)
            broken("the regions add up past their frame");
        sizes += r.size;
        strides += r.stride;
    }
    if (sizes != frame.size)
        broken("the regions' sizes do not add up to the frame's");
    if (frame.stride < frame.size)
        broken("the frame's stride is smaller than its size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray xml(reinterpret_cast<const char *>(data), qsizetype(size));
    Footer footer;
    QString error;
    if (!parseFooter(xml, &footer, &error)) {
        if (error.isEmpty())
            broken("a refused footer gives no reason");
        return 0;
    }
    checkLayout(footer.frame);

    // The same text parses the same way.
    Footer again;
    QString againError;
    if (!parseFooter(xml, &again, &againError) || again.frame.size != footer.frame.size
        || again.frame.regions.size() != footer.frame.regions.size())
        broken("a second parse of the same text differs");

    const std::size_t regions = std::min<std::size_t>(footer.frame.regions.size(), 16);
    for (std::size_t r = 0; r < regions; ++r) {
        QString reason;
        const std::optional<std::vector<double>> axis = footerWavelengths(footer, r, &reason);
        if (axis && axis->size() != footer.frame.regions[r].width)
            broken("a region's axis is not as long as the region is wide");
        footerLaserLine(footer, r);
    }
    QString metaReason;
    const MetadataInput input = metadataFromFooter(footer, &metaReason);
    if (input.frameMeta
        && (input.frameMeta->offset > footer.frame.stride
            || input.frameMeta->size > footer.frame.stride - input.frameMeta->offset))
        broken("the per-frame metadata lies past the frame's stride");
    acquisitionObject(footerModel(footer));
    return 0;
}
