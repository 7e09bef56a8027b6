#include "spe/spefile.h"
#include "writers/numbers.h"

#include <algorithm>

namespace {

// _0001.asc, _0002.asc, ...: at least four digits, so names sort.
QString frameSuffix(quint32 frame)
{
    return QStringLiteral("_%1.asc").arg(frame, 4, 10, QLatin1Char('0'));
}

}  // namespace

// One file per frame, one value per line. The frame files appear together
// once all are written, so a failure leaves none of them behind.
bool SpeFile::writeAsc()
{
    const quint64 total = valueCount();
    if (total == 0) {
        inFile.close();
        return true;
    }
    setOutputName(frameSuffix(1));
    // A digit and a line end for every value, and a file for every frame.
    if (!checkRoom(2 * total, frames))
        return false;

    const ValueKind kind = valueKind();
    const char *const nl = newline.constData();
    const int nlLength = int(newline.size());
    std::vector<quint32> block(std::min<quint64>(kBlockValues, size));
    char *const limit = outFile.limit();

    bool ok = true;
    quint32 opened = 0;
    for (quint32 frame = 1; ok && frame <= frames; ++frame) {
        setOutputName(frameSuffix(frame));
        ok = openOutput();
        if (!ok)
            break;
        opened = frame;
        char *p = outFile.buffer();
        const quint64 start = quint64(frame - 1) * size;
        for (quint64 done = 0; ok && done < size; done += block.size()) {
            const std::size_t n = std::size_t(std::min<quint64>(block.size(), size - done));
            ok = readValues(start + done, block.data(), n);
            for (std::size_t i = 0; ok && i < n; ++i) {
                if (p > limit && !(p = outFile.drain(p)))
                    ok = fail(outFile.error());
                else {
                    p = writeSixDigits(p, kind, block[i]);
                    std::memcpy(p, nl, std::size_t(nlLength));
                    p += nlLength;
                }
            }
        }
        if (ok && !outFile.drain(p))
            ok = fail(outFile.error());
        ok = ok && finishOutput();
    }
    inFile.close();

    for (quint32 frame = 1; frame <= opened; ++frame) {
        setOutputName(frameSuffix(frame));
        if (ok)
            ok = commitOutput();
        else
            discardOutput();
    }
    return ok;
}
