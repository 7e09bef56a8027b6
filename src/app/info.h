#pragma once

// What --info prints of an input: a summary, one "Key: value" line each
// under its path, or the metadata document on one line.

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <functional>

#include "spe/conversion.h"
#include "spe/input.h"
#include "sys/status.h"

// The summary's lines, the path first; its warnings among them.
QStringList inputSummary(const SpeInput &input, Status *failure);

// The metadata document as --metadata writes it of the chosen frames,
// compact, on one line without its line end: each of its warnings to warn
// first, then the line to print, a piece at a time, as it is made.
Status inputDocument(const SpeInput &input, const Choice &choice, const std::function<void(const QString &)> &warn,
                     const std::function<void(const char *text, std::size_t size)> &print);
