#include "writers/writers.h"

#include "spe/spefile.h"

#include "writers/axis.h"
#include "writers/lines.h"
#include "writers/numbers64.h"

// One line per pixel position, the values of all frames on it, blank
// separated; with an axis, its value for the pixel's column first. With a
// header, a line that names those columns comes first; a file of no frames
// has no columns, and stays empty.
Status writeTxt(const RegionView &view, const TextStyle &style, OutputSession &session)
{
    const QString name = outputName(view, session, QStringLiteral(".txt"));
    const AxisText axis(view.axis());
    const QByteArray header = style.header && view.frames() > 0 ? headerLine(view, style, false, ' ') : QByteArray();
    // A digit and a blank or line end for every value (and the axis'
    // value of every line) at the least.
    const quint64 axisValues = axis.empty() || view.frames() == 0 ? 0 : quint64(view.size());
    if (Status s = session.checkRoom(name, 2 * (view.valueCount() + axisValues) + header.size(), 1); !s.ok())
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
    const quint32 columns = view.width();
    const quint32 frames = view.frames();
    const auto formatLines = [&](quint64 first, quint64 count, const quint64 *value, char *p) {
        return forType(type, shorts, [&](auto kind) {
            // Locals, so that they stay in registers while text is
            // written, which may alias anything reached by reference.
            const quint32 frameCount = frames;
            const LineEnd lineEnd(nl);
            const bool withAxis = !axis.empty();
            quint64 line = first / frameCount;
            quint32 column = columns > 0 ? quint32(line % columns) : 0;
            if (first % frameCount == 0 && count % frameCount == 0) {
                for (quint64 lines = count / frameCount; lines > 0; --lines) {
                    if (withAxis) {
                        p = axis.write(p, column);
                        *p++ = ' ';
                        column = column + 1 == columns ? 0 : column + 1;
                    }
                    for (quint32 f = 0; f < frameCount; ++f) {
                        p = kind.writeExact(p, *value++);
                        *p++ = ' ';
                    }
                    --p;  // no blank after the last value
                    p = lineEnd.write(p);
                }
                return p;
            }
            // A part of a line or more: its start only where the run
            // holds its first value, and its end where it holds its last.
            quint32 f = quint32(first % frameCount);
            const quint64 *const end = value + count;
            while (value < end) {
                if (f == 0 && withAxis) {
                    p = axis.write(p, column);
                    *p++ = ' ';
                }
                const quint32 stop = quint32(std::min<quint64>(frameCount, f + quint64(end - value)));
                for (; f < stop; ++f) {
                    p = kind.writeExact(p, *value++);
                    *p++ = ' ';
                }
                if (f == frameCount) {
                    --p;
                    p = lineEnd.write(p);
                    f = 0;
                    column = column + 1 == columns ? 0 : column + 1;
                }
            }
            return p;
        });
    };
    const std::size_t lineBytes = nl.size() + (axis.empty() ? 0 : AxisText::kSlot + 1);
    if (view.valueCount() > 0) {
        if (Status s = writeLines(view, session, maxValueText(doubles) + 1, lineBytes, formatLines); !s.ok())
            return s;
    }
    return session.finish();
}

Status SpeFile::writeTxt()
{
    return convert({&::writeTxt});
}
