#include "spe/spefile.h"
#include "writers/numbers.h"

// One line per pixel position, the values of all frames on it, blank
// separated.
bool SpeFile::writeTxt()
{
    setOutputName(QStringLiteral(".txt"));
    // A digit and a blank or line end for every value at the least.
    if (!checkRoom(2 * valueCount(), 1))
        return false;
    FrameTable table;
    if (valueCount() > 0 && !allocFrames(table))
        return false;
    if (!openOutput())
        return false;

    const ValueKind kind = valueKind();
    const char *const nl = newline.constData();
    const int nlLength = int(newline.size());
    char *const limit = outFile.limit();
    char *p = outFile.buffer();
    for (quint64 first = 0; valueCount() > 0 && first < size; first += table.width) {
        if (!readFrames(table, first))
            return false;
        for (quint32 i = 0; i < table.width; ++i) {
            for (quint32 f = 0; f < frames; ++f) {
                if (p > limit && !(p = outFile.drain(p)))
                    return fail(outFile.error());
                p = writeExact(p, kind, table.frame(f)[i]);
                *p++ = ' ';
            }
            --p;  // no blank after the last value
            std::memcpy(p, nl, std::size_t(nlLength));
            p += nlLength;
        }
    }
    freeFrames(table);
    return closeFiles(p);
}
