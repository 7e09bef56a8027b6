#include "spe/spefile.h"
#include "writers/numbers.h"

// One line per pixel position: its 1-based index, the separator, then the
// values of all frames, comma separated. Without frames a line holds the
// index and the separator alone.
bool SpeFile::writeCsv()
{
    setOutputName(QStringLiteral(".csv"));
    // A digit and a comma or line end for every value, and an index
    // digit and the separator for every line, at the least.
    if (!checkRoom(2 * valueCount() + 2 * quint64(size), 1))
        return false;
    FrameTable table;
    if (size > 0 && !allocFrames(table))
        return false;
    if (!openOutput())
        return false;

    const ValueKind kind = valueKind();
    const char *const nl = newline.constData();
    const int nlLength = int(newline.size());
    char *const limit = outFile.limit();
    char *p = outFile.buffer();
    for (quint64 first = 0; first < size; first += table.width) {
        if (!readFrames(table, first))
            return false;
        for (quint32 i = 0; i < table.width; ++i) {
            if (p > limit && !(p = outFile.drain(p)))
                return fail(outFile.error());
            p = writeUnsigned(p, first + i + 1);
            *p++ = separator;
            for (quint32 f = 0; f < frames; ++f) {
                if (p > limit && !(p = outFile.drain(p)))
                    return fail(outFile.error());
                p = writeExact(p, kind, table.frame(f)[i]);
                *p++ = ',';
            }
            if (frames > 0)
                --p;  // no comma after the last value
            std::memcpy(p, nl, std::size_t(nlLength));
            p += nlLength;
        }
    }
    freeFrames(table);
    return closeFiles(p);
}
