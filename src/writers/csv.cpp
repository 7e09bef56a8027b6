#include "writers/writers.h"

#include "spe/spefile.h"

#include "writers/axis.h"
#include "writers/lines.h"
#include "writers/numbers64.h"

// One line per pixel position: its 1-based index, the separator, then the
// values of all frames, comma separated; with an axis, its value for the
// pixel's column before them, as one more column. Without frames a line
// holds the index and the separator (and the axis' value) alone.
//
// With a header, a line that names the columns comes first, and the table
// is RFC 4180's: a comma between every two fields, the index's too, and
// none at the end of a line, so that pandas' and spreadsheets' defaults
// read a column a frame.
Status writeCsv(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".csv"));
    const AxisText axis(view.axis());
    const QByteArray header = style.header ? headerLine(view, style, true, ',') : QByteArray();
    // A digit and a comma or line end for every value, and an index digit
    // and the separator for every line (and a digit of the axis), at the
    // least.
    const quint64 perLine = axis.empty() ? 2 : 3;
    if (Status s = session.checkRoom(name, 2 * view.valueCount() + perLine * quint64(view.size()) + header.size(), 1);
        !s.ok())
        return s;
    if (Status s = session.open(name, view.region()); !s.ok())
        return s;
    if (!header.isEmpty()) {
        if (Status s = session.write(header.constData(), std::size_t(header.size())); !s.ok())
            return s;
    }

    const ValueType type = view.type();
    const bool doubles = isDouble(type);
    const bool shorts = usesShortTexts(type, view.valueCount());
    const QByteArray nl = style.newline;
    const char separator = style.header ? ',' : style.separator;
    const quint32 columns = view.width();
    const quint32 frames = view.frames();
    // Whether the last character of a line's fields is a separator to take
    // back: the index's stays on a line of nothing else, but for RFC 4180.
    const bool dropLast = frames > 0 || !axis.empty() || style.header;
    const auto formatLines = [&](quint64 first, quint64 count, const quint64 *value, char *p) {
        return forType(type, shorts, [&](auto kind) {
            // Locals, so that they stay in registers while text is
            // written, which may alias anything reached by reference.
            const quint32 frameCount = frames;
            const LineEnd lineEnd(nl);
            const char indexEnd = separator;
            const bool withAxis = !axis.empty();
            const bool takeBack = dropLast;
            if (frameCount == 0 || (first % frameCount == 0 && count % frameCount == 0)) {
                const quint64 from = frameCount ? first / frameCount : first;
                const quint64 lines = frameCount ? count / frameCount : count;
                quint32 column = columns > 0 ? quint32(from % columns) : 0;
                for (quint64 line = 0; line < lines; ++line) {
                    p = writeUnsigned(p, from + line + 1);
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
                    if (takeBack)
                        --p;  // no comma after the last value
                    p = lineEnd.write(p);
                }
                return p;
            }
            // A part of a line or more: its start only where the run
            // holds its first value, and its end where it holds its last.
            quint64 line = first / frameCount;
            quint32 column = columns > 0 ? quint32(line % columns) : 0;
            quint32 f = quint32(first % frameCount);
            const quint64 *const end = value + count;
            while (value < end) {
                if (f == 0) {
                    p = writeUnsigned(p, line + 1);
                    *p++ = indexEnd;
                    if (withAxis) {
                        p = axis.write(p, column);
                        *p++ = ',';
                    }
                }
                const quint32 stop = quint32(std::min<quint64>(frameCount, f + quint64(end - value)));
                for (; f < stop; ++f) {
                    p = kind.writeExact(p, *value++);
                    *p++ = ',';
                }
                if (f == frameCount) {
                    --p;
                    p = lineEnd.write(p);
                    f = 0;
                    ++line;
                    column = column + 1 == columns ? 0 : column + 1;
                }
            }
            return p;
        });
    };
    const std::size_t lineBytes = kMaxNumberText + 1 + nl.size() + (axis.empty() ? 0 : AxisText::kSlot + 1);
    if (view.size() > 0) {
        if (Status s = writeLines(view, session, maxValueText(doubles) + 1, lineBytes, formatLines); !s.ok())
            return s;
    }
    return session.finish();
}

Status SpeFile::writeCsv()
{
    return convert({&::writeCsv});
}
