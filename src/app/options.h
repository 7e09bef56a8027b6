#pragma once

// The options of the command line. Every argument that starts with '-',
// except a lone '-' (a name like any other), is an option, wherever it
// stands; "--" ends the options, so that a path starting with '-' can be
// given after it. What remains are the positional arguments, which keep
// their meaning and count rules.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include "spe/spefile.h"

// What every conversion of one run is told.
struct ConvertOptions {
    NewlineStyle newline = Unix;
    // Empty: the outputs are written beside their inputs.
    QString outputDir;
    // The -o argument as typed, for messages.
    QByteArray outputDirArg;
    // Files converted at once in batch mode; 0: as many as suit the cores.
    unsigned jobs = 0;
    // What the run has written so far; none: outputs are not compared.
    RunOutputs *written = nullptr;
    // The first value of every txt, csv and asc line.
    Axis axis = Axis::None;
    // nm; else the footer's laser line, for the Raman shift.
    std::optional<double> laser;
    // NAME.json beside the outputs.
    bool metadata = false;
    // h5 and tif deflated.
    bool compress = false;
};

// The most files -j lets convert at once.
constexpr unsigned kMaxJobs = 1024;

struct CommandLine {
    ConvertOptions options;
    bool help = false;
    bool version = false;
    // The positional arguments, each exactly as typed.
    std::vector<QByteArray> positional;
    // Empty when the options parsed; else the one line that says why not.
    QByteArray error;
};

// Parses argv[1] to argv[argc - 1]. Prints nothing.
CommandLine parseCommandLine(int argc, char **argv);

// The lines that --help shows for the options, one row of the option table
// after the other.
QByteArray optionsHelp();
