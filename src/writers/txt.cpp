#include "spe/spefile.h"
#include "writers/axis.h"
#include "writers/numbers64.h"

// One line per pixel position, the values of all frames on it, blank
// separated; with an axis, its value for the pixel's column first.
bool SpeFile::writeTxt()
{
    return forEachRegion([this] {
        setOutputName(QStringLiteral(".txt"));
        const AxisText axis(lineAxis());
        // A digit and a blank or line end for every value (and the axis'
        // value of every line) at the least.
        const quint64 axisValues = axis.empty() || frames == 0 ? 0 : quint64(size);
        if (!checkRoom(2 * (valueCount() + axisValues), 1))
            return false;
        if (!startOutput())
            return false;

        const ValueKind kind = valueKind();
        const bool doubles = holdsDoubles();
        const bool shorts = usesShortTexts();
        const QByteArray nl = newline;
        const quint32 columns = xdim;
        const auto formatLines = [&](quint64 first, quint32 count, const quint64 *value, char *p) {
            return forKind(kind, doubles, shorts, [&](auto type) {
                // Locals, so that they stay in registers while text is
                // written, which may alias anything reached by reference.
                const quint32 frameCount = frames;
                const LineEnd lineEnd(nl);
                const bool withAxis = !axis.empty();
                quint32 column = columns > 0 ? quint32(first % columns) : 0;
                for (quint32 line = 0; line < count; ++line) {
                    if (withAxis) {
                        p = axis.write(p, column);
                        *p++ = ' ';
                        column = column + 1 == columns ? 0 : column + 1;
                    }
                    for (quint32 f = 0; f < frameCount; ++f) {
                        p = type.writeExact(p, *value++);
                        *p++ = ' ';
                    }
                    --p;  // no blank after the last value
                    p = lineEnd.write(p);
                }
                return p;
            });
        };
        const std::size_t lineBytes = std::size_t(frames) * (maxValueText(doubles) + 1) + nl.size()
                                      + (axis.empty() ? 0 : AxisText::kSlot + 1);
        if (valueCount() > 0 && !writeLines(lineBytes, formatLines))
            return false;
        return finishOutput();
    });
}
