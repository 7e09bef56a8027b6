#pragma once

// --watch: every SPE file below a directory converted once it is complete
// (see app/live.h), those there at the start and those that land later,
// until a signal ends the run.

#include <QString>

#include "app/options.h"

// Watches the tree below root and converts each SPE file in it into
// format as a batch does, again whenever it is written anew. Returns only
// when root cannot be watched at all; a signal ends the process.
bool watchDirectory(const QString &root, const char *format, const ConvertOptions &options);
