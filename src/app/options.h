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

#include "app/selection.h"
#include "spe/spefile.h"

// What --info asks for: a summary of each input, or its metadata document.
enum class InfoMode { None, Summary, Json };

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
    // The line of progress the run shows; none: no line.
    class ProgressLine *progressLine = nullptr;
    // The first value of every txt, csv and asc line.
    Axis axis = Axis::None;
    // nm; else the footer's laser line, for the Raman shift.
    std::optional<double> laser;
    // A first line of txt and csv that names their columns.
    bool header = false;
    // pgm's values mapped linearly onto gray levels that every reader takes.
    bool scale = false;
    // NAME.json beside the outputs.
    bool metadata = false;
    // The frames and the regions of each input to convert; none: all.
    std::optional<IndexList> frames;
    std::optional<IndexList> regions;
    // No information blocks and no "Processing file" lines.
    bool quiet = false;
    // Nothing is written: each input is described instead.
    InfoMode info = InfoMode::None;
    // The line of progress on stderr: when it is a terminal, always, or never.
    enum class Progress { Auto, On, Off } progress = Progress::Auto;
    // h5 and tif deflated.
    bool compress = false;
    // The live modes: one file converted while it is written, or every
    // file that lands in a directory (see app/follow.h, app/watch.h).
    bool follow = false;
    bool watch = false;
    // Seconds without growth after which a followed or watched file is
    // taken as it is.
    int idleSeconds = 60;
    bool idleGiven = false;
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
