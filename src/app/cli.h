#pragma once

#include <QString>

#include "app/options.h"
#include "sys/console.h"

class ConversionPool;
class MemoryGate;

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitUsage = -1;          // wrong arguments: their count, a keyword or an option
constexpr int kExitNoSuchPath = -2;     // the path or output directory does not exist or cannot be read
constexpr int kExitConversionFailed = -3;  // at least one conversion failed

// The whole program: tests the arguments, converts, and returns the exit
// status.
int run(int argc, char **argv);

// Writes the usage text on the console's stderr.
void printUsage(Console &console = Console::standard());

// Writes the usage text, the options and the exit statuses on stdout.
void printHelp();

// Converts one SPE file into the format the keyword names (any letter
// case), or, with a null format, writes its metadata alone. Returns false
// when the conversion failed. The outputs go beside
// the input or, with an output directory, to the directory joined with
// name (the input's file name when name is empty), whose directories are
// created when a writer is about to run. Everything it prints goes to
// console. With a gate, the writer waits until the conversion's memory
// bound is admitted beside the others in flight.
bool convertFile(const QString &path, const char *format, const ConvertOptions &options,
                 const QString &name = {}, Console &console = Console::standard(),
                 MemoryGate *memory = nullptr);

// Converts every readable regular file below path whose suffix is "spe" in
// any letter case, announcing each; options.jobs of them at a time, which
// print as though converted one after the other. Returns false when any
// of them failed.
// With an output directory, the tree below path is mirrored in it, and
// whatever lies inside the output directory is not converted.
bool convertDirectory(const QString &path, const char *format, const ConvertOptions &options);

// Hands the pool one file of a batch, found as `absolute` with `name` below
// the tree's root, to be announced and converted as every batch's file is:
// files whose outputs could take the same names convert one after the other.
void submitBatchFile(ConversionPool &pool, const QString &absolute, const QString &name, const char *format,
                     const ConvertOptions &options);
