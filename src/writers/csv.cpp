#include "writers/writers.h"

#include "spe/spefile.h"

#include "writers/axis.h"
#include "writers/lines.h"
#include "writers/numbers64.h"

// One line per pixel position: its 1-based index, the separator, then the
// values of all frames, comma separated; with an axis, its value for the
// pixel's column before them, as one more column. Without frames a line
// holds the index and the separator (and the axis' value) alone.
Status writeCsv(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".csv"));
    const AxisText axis(view.axis());
    // A digit and a comma or line end for every value, and an index digit
    // and the separator for every line (and a digit of the axis), at the
    // least.
    const quint64 perLine = axis.empty() ? 2 : 3;
    if (Status s = session.checkRoom(name, 2 * view.valueCount() + perLine * quint64(view.size()), 1); !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;

    const ValueType type = view.type();
    const bool doubles = isDouble(type);
    const bool shorts = usesShortTexts(type, view.valueCount());
    const QByteArray nl = style.newline;
    const char separator = style.separator;
    const quint32 columns = view.width();
    const quint32 frames = view.frames();
    const auto formatLines = [&](quint64 first, quint32 count, const quint64 *value, char *p) {
        return forType(type, shorts, [&](auto kind) {
            // Locals, so that they stay in registers while text is
            // written, which may alias anything reached by reference.
            const quint32 frameCount = frames;
            const LineEnd lineEnd(nl);
            const char indexEnd = separator;
            const bool withAxis = !axis.empty();
            quint32 column = columns > 0 ? quint32(first % columns) : 0;
            for (quint32 line = 0; line < count; ++line) {
                p = writeUnsigned(p, first + line + 1);
                *p++ = indexEnd;
                if (withAxis) {
                    p = axis.write(p, column);
                    *p++ = ',';
                    column = column + 1 == columns ? 0 : column + 1;
                }
                for (quint32 f = 0; f < frameCount; ++f) {
                    p = kind.writeExact(p, *value++);
                    *p++ = ',';
                }
                if (frameCount > 0 || withAxis)
                    --p;  // no comma after the last value
                p = lineEnd.write(p);
            }
            return p;
        });
    };
    const std::size_t lineBytes = std::size_t(frames) * (maxValueText(doubles) + 1) + kMaxNumberText + nl.size()
                                  + (axis.empty() ? 0 : AxisText::kSlot + 1);
    if (view.size() > 0) {
        if (Status s = writeLines(view, session, lineBytes, formatLines); !s.ok())
            return s;
    }
    return session.finish();
}

Status SpeFile::writeCsv()
{
    return convert({&::writeCsv});
}
