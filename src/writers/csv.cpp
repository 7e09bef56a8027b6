#include "spe/spefile.h"
#include "writers/numbers64.h"

// One line per pixel position: its 1-based index, the separator, then the
// values of all frames, comma separated. Without frames a line holds the
// index and the separator alone.
bool SpeFile::writeCsv()
{
    return forEachRegion([this] {
        setOutputName(QStringLiteral(".csv"));
        // A digit and a comma or line end for every value, and an index
        // digit and the separator for every line, at the least.
        if (!checkRoom(2 * valueCount() + 2 * quint64(size), 1))
            return false;
        if (!startOutput())
            return false;

        const ValueKind kind = valueKind();
        const bool doubles = holdsDoubles();
        const QByteArray nl = newline;
        const auto formatLines = [&](quint64 first, quint32 count, const quint64 *value, char *p) {
            for (quint32 line = 0; line < count; ++line) {
                p = writeUnsigned(p, first + line + 1);
                *p++ = separator;
                for (quint32 f = 0; f < frames; ++f) {
                    p = writeExactValue(p, kind, doubles, *value++);
                    *p++ = ',';
                }
                if (frames > 0)
                    --p;  // no comma after the last value
                p = writeNewline(p, nl);
            }
            return p;
        };
        const std::size_t lineBytes =
            std::size_t(frames) * (maxValueText(doubles) + 1) + kMaxNumberText + nl.size();
        if (size > 0 && !writeLines(lineBytes, formatLines))
            return false;
        return finishOutput();
    });
}
