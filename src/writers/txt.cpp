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
    if (!openOutput())
        return false;

    const ValueKind kind = valueKind();
    const QByteArray nl = newline;
    const auto formatLines = [&](quint64, quint32 count, const quint32 *value, char *p) {
        for (quint32 line = 0; line < count; ++line) {
            for (quint32 f = 0; f < frames; ++f) {
                p = writeExact(p, kind, *value++);
                *p++ = ' ';
            }
            --p;  // no blank after the last value
            p = writeNewline(p, nl);
        }
        return p;
    };
    if (valueCount() > 0
        && !writeLines(std::size_t(frames) * (kMaxValueText + 1) + nl.size(), formatLines))
        return false;
    return closeFiles();
}
