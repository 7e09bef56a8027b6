#include "spe/spefile.h"
#include "writers/numbers64.h"

// One line per pixel position, the values of all frames on it, blank
// separated.
bool SpeFile::writeTxt()
{
    return forEachRegion([this] {
        setOutputName(QStringLiteral(".txt"));
        // A digit and a blank or line end for every value at the least.
        if (!checkRoom(2 * valueCount(), 1))
            return false;
        if (!startOutput())
            return false;

        const ValueKind kind = valueKind();
        const bool doubles = holdsDoubles();
        const QByteArray nl = newline;
        const auto formatLines = [&](quint64, quint32 count, const quint64 *value, char *p) {
            for (quint32 line = 0; line < count; ++line) {
                for (quint32 f = 0; f < frames; ++f) {
                    p = writeExactValue(p, kind, doubles, *value++);
                    *p++ = ' ';
                }
                --p;  // no blank after the last value
                p = writeNewline(p, nl);
            }
            return p;
        };
        const std::size_t lineBytes = std::size_t(frames) * (maxValueText(doubles) + 1) + nl.size();
        if (valueCount() > 0 && !writeLines(lineBytes, formatLines))
            return false;
        return finishOutput();
    });
}
