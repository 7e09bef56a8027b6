#pragma once

// What the txt and csv writers share: every pixel position is a line that
// holds a value of every frame.

#include <QtGlobal>

#include <cstddef>
#include <functional>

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

// Values that one chunk of output holds, about.
constexpr quint32 kChunkValues = 32768;
