#pragma once

#include <QString>

#include "spe/spefile.h"

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitUsage = -1;          // wrong argument count or newline keyword
constexpr int kExitNoSuchPath = -2;     // the path does not exist or cannot be read
constexpr int kExitConversionFailed = -3;  // at least one conversion failed

// The whole program: tests the arguments, converts, and returns the exit
// status.
int run(int argc, char **argv);

// Writes the usage text on stderr.
void printUsage();

// Converts one SPE file into the format the keyword names (any letter
// case). Returns false when the conversion failed; an unknown keyword is
// reported with the usage text and is no failure.
bool convertFile(const QString &path, const char *format, NewlineStyle style);

// Converts every readable regular file below path whose suffix is "spe" in
// any letter case, announcing each. Returns false when any of them failed.
bool convertDirectory(const QString &path, const char *format, NewlineStyle style);
