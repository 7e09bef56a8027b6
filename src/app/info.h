#pragma once

// What --info prints of an input: a summary, one "Key: value" line each
// under its path, or the metadata document on one line.

#include <QByteArray>
#include <QStringList>

#include "spe/input.h"
#include "sys/status.h"

// The summary's lines, the path first; its warnings among them.
QStringList inputSummary(const SpeInput &input, Status *failure);

// The metadata document as --metadata writes it, compact, on one line
// without its line end.
QByteArray inputDocument(const SpeInput &input, QStringList *warnings, Status *failure);
