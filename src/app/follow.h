#pragma once

// --follow: one file converted while a camera writes it (see app/live.h
// for how a camera writes, and so when a file is complete).

#include <QString>

#include "app/options.h"

// Follows path until it is complete, a signal ends the run, or it has not
// grown for options.idleSeconds, and converts it into format. asc puts
// each frame's file in place as soon as the frame's bytes are all in;
// every other format is written once, at the end. False when the
// conversion failed.
bool followFile(const QString &path, const char *format, const ConvertOptions &options);
