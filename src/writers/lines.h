#pragma once

// What the txt and csv writers share: every pixel position is a line that
// holds a value of every frame.

#include <QtGlobal>

#include <cstddef>
#include <functional>

#include "spe/conversion.h"
#include "spe/view.h"
#include "sys/outputsession.h"
#include "sys/status.h"

// Writes `count` lines from position first on, given their values line by
// line (the values of every frame at one position, then the next's);
// returns the end of the text.
using FormatLines = std::function<char *(quint64 first, quint32 count, const quint64 *values, char *out)>;

// Writes every line of the view into the session's current output;
// lineBytes bounds the text of one line.
Status writeLines(const RegionView &view, OutputSession &session, std::size_t lineBytes,
                  const FormatLines &formatLines);

// The line that names the columns of a table of the view, the names
// joined by separator and followed by the line end: "pixel" first when the
// lines begin with their index, the axis' name when they begin with an
// axis, then every frame's, by its number in the file. Empty when there is
// no column to name.
QByteArray headerLine(const RegionView &view, const TextStyle &style, bool index, char separator);

// Values that one chunk of output holds, about.
constexpr quint32 kChunkValues = 32768;
