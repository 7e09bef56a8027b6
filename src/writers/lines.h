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

// Writes the text of `count` values from value `first` on, in line order:
// value i is the value of frame i % frames of line i / frames, and values
// holds them one after the other. A run may begin and end within a line,
// whose start or end it then leaves out. Without frames, the run is of
// whole lines, `count` of them from line `first` on, and values is null.
// Returns the end of the text.
using FormatLines = std::function<char *(quint64 first, quint64 count, const quint64 *values, char *out)>;

// Writes every line of the view into the session's current output;
// valueBytes bounds the text of one value and its separator, lineBytes
// what a line holds beside its values.
Status writeLines(const RegionView &view, OutputSession &session, std::size_t valueBytes, std::size_t lineBytes,
                  const FormatLines &formatLines);

// The line that names the columns of a table of the view, the names
// joined by separator and followed by the line end: "pixel" first when the
// lines begin with their index, the axis' name when they begin with an
// axis, then every frame's, by its number in the file. Empty when there is
// no column to name.
QByteArray headerLine(const RegionView &view, const TextStyle &style, bool index, char separator);

// Values that one chunk of output holds, about.
constexpr quint32 kChunkValues = 32768;
