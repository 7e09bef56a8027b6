#include "spe/spefile.h"
#include "writers/numbers.h"

#include <algorithm>

namespace {

// A raster line ends once it holds this many characters or more.
constexpr int kRasterLineLength = 65;

}  // namespace

// All frames stacked top to bottom in one plain ("P2") graymap. The
// header needs the largest value, so the values are read twice: once for
// the maximum, then again for the raster, which is never held in memory.
bool SpeFile::writePgm()
{
    setOutputName(QStringLiteral(".pgm"));
    const quint64 total = valueCount();
    // A digit and a blank or line end for every value at the least.
    if (!checkRoom(2 * total, 1))
        return false;
    if (!openOutput())
        return false;

    const ValueKind kind = valueKind();
    std::vector<quint32> block(std::min<quint64>(kBlockValues, total));
    qint64 maximum = 0;
    for (quint64 done = 0; done < total; done += block.size()) {
        const std::size_t n = std::size_t(std::min<quint64>(block.size(), total - done));
        if (!readValues(done, block.data(), n))
            return false;
        for (std::size_t i = 0; i < n; ++i)
            maximum = std::max(maximum, grayLevel(kind, block[i]));
    }

    const char *const nl = newline.constData();
    const int nlLength = int(newline.size());
    auto endLine = [&](char *p) {
        std::memcpy(p, nl, std::size_t(nlLength));
        return p + nlLength;
    };
    char *const limit = outFile.limit();
    char *p = outFile.buffer();
    *p++ = 'P';
    *p++ = '2';
    p = endLine(p);
    p = writeUnsigned(p, xdim);
    *p++ = ' ';
    p = writeUnsigned(p, quint64(frames) * ydim);
    p = endLine(p);
    p = writeSigned(p, maximum);
    p = endLine(p);

    int lineLength = 0;
    for (quint64 done = 0; done < total; done += block.size()) {
        const std::size_t n = std::size_t(std::min<quint64>(block.size(), total - done));
        if (!readValues(done, block.data(), n))
            return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (p > limit && !(p = outFile.drain(p)))
                return fail(outFile.error());
            char *const start = p;
            p = writeSigned(p, grayLevel(kind, block[i]));
            lineLength += int(p - start);
            if (lineLength < kRasterLineLength) {
                *p++ = ' ';
                ++lineLength;
            } else {
                p = endLine(p);
                lineLength = 0;
            }
        }
    }
    return closeFiles(p);
}
