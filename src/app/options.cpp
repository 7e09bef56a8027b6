/*
 * Turns argv into a CommandLine and words the help text, both from one table of options. Each
 * table row carries a function that checks its value and stores it, so the parsing loop knows no
 * option by name except --info, whose optional value is read beforehand. QCommandLineParser splits
 * the arguments; the rows that were given are then applied in table order until one refuses. When
 * the parser itself fails, the arguments are searched again to word the error. Errors travel back
 * as one line of text in the result.
 */
#include "app/options.h"

#include "sys/paths.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

namespace {

// One option: its names, its value if it takes one, its help, and what it
// sets. A new option is a row here and a field where it is used.
struct OptionRow {
    char shortName;         // '\0': the long name only
    const char *longName;
    const char *valueName;  // nullptr: a flag
    const char *help;       // lines separated by '\n'
    // Takes the value as typed (empty for a flag); returns the line that
    // says why the value is refused, or nothing.
    QByteArray (*apply)(CommandLine &line, const QByteArray &value);
};

// Each line has one first column.
QByteArray chooseAxis(CommandLine &line, Axis axis)
{
    // Repeating the same axis is accepted; only a different one is refused. With -r -w, the
    // wavelength row runs first and sets its axis, then the raman row finds it set and refuses.
    if (line.options.axis != Axis::None && line.options.axis != axis)
        return QByteArray("Options --wavelength and --raman exclude each other");
    line.options.axis = axis;
    return QByteArray();
}

// A list of numbers for --frames or --region.
QByteArray takeList(const char *option, const char *what, const QByteArray &value, std::optional<IndexList> *list)
{
    *list = IndexList::parse(value);
    // A failed parse leaves *list empty, which elsewhere means "all"; the error returned here ends
    // the command line's parse before that could count.
    if (!*list) {
        return QByteArray("Option --") + option + " needs a list of " + what + " from 1, such as 1,3-5,10-, not \""
               + value + '"';
    }
    return QByteArray();
}

// The order of the rows matters: it is the order of the help text and the order in which values
// are applied, whatever the order typed. Names must be unique, since a lookup stops at the first
// match. The lambdas capture nothing, which is what lets them be stored as plain function
// pointers.
const OptionRow kOptions[] = {
    {'o', "output-dir", "DIR",
     "write the outputs into DIR, an existing directory,\n"
     "instead of beside the inputs; in batch mode the tree\n"
     "below the directory is mirrored in DIR",
     [](CommandLine &line, const QByteArray &value) {
         // An empty value reaches this point from --output-dir= or an empty argument. It must be
         // refused, because an empty directory means that outputs go beside their inputs.
         if (value.isEmpty())
             return QByteArray("Option --output-dir needs a value");
         line.options.outputDirArg = value;
         line.options.outputDir = decodePath(value);
         return QByteArray();
     }},
    {'w', "wavelength", nullptr,
     "begin every txt, csv and asc line with the wavelength\n"
     "in nm of its pixel's column; a file without a\n"
     "wavelength calibration fails",
     [](CommandLine &line, const QByteArray &) {
         return chooseAxis(line, Axis::Wavelength);
     }},
    {'r', "raman", nullptr,
     "as --wavelength, with the Raman shift in cm^-1 from\n"
     "the laser line of --laser or of the file",
     [](CommandLine &line, const QByteArray &) {
         return chooseAxis(line, Axis::Raman);
     }},
    {'\0', "laser", "NM", "the laser line in nm, for --raman",
     [](CommandLine &line, const QByteArray &value) {
         bool ok = false;
         const double nm = value.toDouble(&ok);
         // Written as !(nm > 0) so that NaN, for which every comparison is false, is refused too.
         // Infinity passes that test and is caught by isfinite.
         if (!ok || !(nm > 0) || !std::isfinite(nm))
             return "Option --laser needs a wavelength in nm, not \"" + value + '"';
         line.options.laser = nm;
         return QByteArray();
     }},
    {'\0', "header", nullptr,
     "open txt and csv with a line that names the columns,\n"
     "pixel,wavelength_nm,frame_1,... in csv, which then\n"
     "takes commas alone (RFC 4180)",
     [](CommandLine &line, const QByteArray &) {
         line.options.header = true;
         return QByteArray();
     }},
    {'\0', "scale", nullptr,
     "map pgm's values linearly onto gray levels from 0 to\n"
     "65535 (or to the largest value, when it is below):\n"
     "the least is 0, NaN is 0",
     [](CommandLine &line, const QByteArray &) {
         line.options.scale = true;
         return QByteArray();
     }},
    {'m', "metadata", nullptr,
     "also write NAME.json: the regions, the axis, the time\n"
     "stamps of every frame and the acquisition; without\n"
     "a format, only that",
     [](CommandLine &line, const QByteArray &) {
         line.options.metadata = true;
         return QByteArray();
     }},
    {'i', "info", nullptr,
     "print a summary of each input and write nothing;\n"
     "--info=json prints the document of --metadata, one\n"
     "line for each input",
     [](CommandLine &line, const QByteArray &) {
         // A Json mode is already set here when --info=json was typed, as parseCommandLine reads
         // that value before any row is applied; the plain flag must not lower it to a summary.
         if (line.options.info == InfoMode::None)
             line.options.info = InfoMode::Summary;
         return QByteArray();
     }},
    {'\0', "frames", "LIST",
     "convert only these frames, counted from 1: numbers\n"
     "and ranges joined by commas, as 1,3-5,10-",
     [](CommandLine &line, const QByteArray &value) {
         return takeList("frames", "frames", value, &line.options.frames);
     }},
    {'\0', "region", "LIST",
     "convert only these regions of a file of several,\n"
     "counted from 1, as --frames takes frames",
     [](CommandLine &line, const QByteArray &value) {
         return takeList("region", "regions", value, &line.options.regions);
     }},
    {'q', "quiet", nullptr,
     "print no information blocks and no \"Processing file\"\n"
     "lines; warnings and errors still go to stderr",
     [](CommandLine &line, const QByteArray &) {
         line.options.quiet = true;
         return QByteArray();
     }},
    {'\0', "progress", nullptr,
     "show the line of progress on stderr even when it is\n"
     "no terminal",
     [](CommandLine &line, const QByteArray &) {
         line.options.progress = ConvertOptions::Progress::On;
         return QByteArray();
     }},
    {'\0', "no-progress", nullptr, "never show the line of progress",
     [](CommandLine &line, const QByteArray &) {
         // When both progress options are given this one wins, since its row is applied after that
         // of --progress.
         line.options.progress = ConvertOptions::Progress::Off;
         return QByteArray();
     }},
    {'\0', "compress", nullptr,
     "deflate the values of h5 (shuffled, level 1), tif and\n"
     "ome (in strips), on every core; lossless",
     [](CommandLine &line, const QByteArray &) {
         line.options.compress = true;
         return QByteArray();
     }},
    {'\0', "follow", nullptr,
     "convert FILE while a camera writes it: asc puts each\n"
     "frame's file in place as its bytes are in, the other\n"
     "formats write once the file is complete",
     [](CommandLine &line, const QByteArray &) {
         line.options.follow = true;
         return QByteArray();
     }},
    {'\0', "watch", nullptr,
     "convert every SPE file below DIR, there at the start\n"
     "or landing later, once it is complete, until SIGINT\n"
     "or SIGTERM; a file written again is converted again",
     [](CommandLine &line, const QByteArray &) {
         line.options.watch = true;
         return QByteArray();
     }},
    {'\0', "idle", "SEC",
     "with --follow or --watch, take a file that has not\n"
     "grown for SEC seconds as it is (default 60): what is\n"
     "whole is converted, with the short-file warning",
     [](CommandLine &line, const QByteArray &value) {
         bool ok = false;
         const uint seconds = value.toUInt(&ok);
         // toUInt alone would accept a sign or blanks around the digits, such as "+5". The test
         // for an empty value is needed because all_of is true of an empty range.
         const bool digits = !value.isEmpty() && std::all_of(value.begin(), value.end(),
                                                             [](char c) { return c >= '0' && c <= '9'; });
         // The upper limit is seven days, 86400 * 7 = 604800 seconds, which also keeps the
         // conversion to int below in range.
         if (!ok || !digits || seconds < 1 || seconds > 86400 * 7)
             return "Option --idle needs a number of seconds from 1 to 604800, not \"" + value + '"';
         line.options.idleSeconds = int(seconds);
         // Tells an explicit --idle 60 from the default, which has the same value.
         line.options.idleGiven = true;
         return QByteArray();
     }},
    {'j', "jobs", "N",
     "in batch mode, convert N files at once (default: one\n"
     "for every core, at most 16); what is printed reads\n"
     "the same as with -j 1, which converts one at a time",
     [](CommandLine &line, const QByteArray &value) {
         // Answered apart from the other refusals, whose message ends with the value as typed and
         // would here end with nothing.
         if (value.isEmpty())
             return QByteArray("Option --jobs needs a value");
         bool ok = false;
         const uint jobs = value.toUInt(&ok);
         // toUInt takes blanks and a sign around the digits; a number
         // is asked for, so only digits are.
         const bool digits = std::all_of(value.begin(), value.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
         // A number too large for an unsigned int clears ok; 1025 converts but exceeds kMaxJobs. A
         // typed 0 is refused, although the field's own default of 0 means that the cores decide.
         if (!ok || !digits || jobs < 1 || jobs > kMaxJobs) {
             return "Option --jobs needs a number of files from 1 to "
                    + QByteArray::number(kMaxJobs) + ", not " + value;
         }
         line.options.jobs = jobs;
         return QByteArray();
     }},
    {'h', "help", nullptr, "print this text and exit",
     [](CommandLine &line, const QByteArray &) {
         // Reached only if no earlier row refused its value: --jobs 0 --help ends with the error
         // of --jobs, and help stays false.
         line.help = true;
         return QByteArray();
     }},
    {'V', "version", nullptr, "print the version and exit",
     [](CommandLine &line, const QByteArray &) {
         line.version = true;
         return QByteArray();
     }},
};

// The short name, where there is one, comes first. The parser's registration and rowNamed both use
// this list, so they agree on what an option is called.
QStringList namesOf(const OptionRow &row)
{
    QStringList names;
    if (row.shortName)
        names << QString(QLatin1Char(row.shortName));
    names << QLatin1String(row.longName);
    return names;
}

// The option as a user would type it; Qt hands back names without dashes.
QByteArray spelled(const QString &name)
{
    // The length decides the dashes: "o" becomes -o and "jobs" becomes --jobs. This holds as long
    // as no long name is a single character.
    return (name.size() == 1 ? "-" : "--") + name.toLatin1();
}

// Finds a row by either of its names; null when no row has it, which callers must check.
const OptionRow *rowNamed(const QString &name)
{
    for (const OptionRow &row : kOptions) {
        if (namesOf(row).contains(name))
            return &row;
    }
    return nullptr;
}

// QCommandLineParser tells an unknown option by name, but of a value that
// is missing or one given to a flag only in a sentence of its own; the
// arguments say which option it was.
QByteArray valueError(const QStringList &args)
{
    // The first pass looks for a flag that was given a value, such as --quiet=1; index 0 is
    // skipped because it is the program's name. If none is found, the fault must be a value
    // missing at the end.
    for (const QString &arg : args.mid(1)) {
        if (arg == QLatin1String("--"))
            break;
        if (!arg.startsWith(QLatin1String("--")) || !arg.contains(QLatin1Char('=')))
            continue;
        // Cuts at the first '=' only, so --quiet=a=b still yields "quiet".
        const QString name = arg.mid(2).section(QLatin1Char('='), 0, 0);
        const OptionRow *row = rowNamed(name);
        if (row && !row->valueName && name != QLatin1String("info"))
            return "Option " + spelled(name) + " takes no value";
    }
    // A valued option with nothing after it can only be the last argument.
    const QString &last = args.last();
    // In a cluster of short options only the last letter can lack its value: -qo gives "o" and the
    // message names -o.
    const QString name = last.startsWith(QLatin1String("--")) ? last.mid(2) : last.right(1);
    return "Option " + spelled(name) + " needs a value";
}

// An unknown option, or, where the argument that holds it names a file,
// the way to name that file.
QByteArray unknownOption(const QStringList &args, const QString &name)
{
    for (const QString &arg : args.mid(1)) {
        if (arg == QLatin1String("--"))
            break;
        // A short name may sit anywhere in a cluster, as x does in -qx, so the argument is
        // searched for the letter. A long name must match in full or up to its '=', or one that
        // merely begins alike would be taken for it.
        const bool holds = name.size() == 1 ? arg.startsWith(QLatin1Char('-')) && !arg.startsWith(QLatin1String("--"))
                                                  && arg.mid(1).contains(name)
                                            : arg == QLatin1String("--") + name
                                                  || arg.startsWith(QLatin1String("--") + name + QLatin1Char('='));
        if (!holds)
            continue;
        struct stat st;
        // The whole argument is tried as a path, not just the option's name. lstat does not follow
        // links, so even a link whose target is gone counts as an existing name.
        if (lstatPath(decodePath(arg.toLatin1()), &st)) {
            return "ravelcam: unknown option " + arg.toLatin1()
                   + "; to name a file that starts with '-', put -- before it";
        }
        // Only the first argument that holds the name is tried as a file; after it the general
        // message is used.
        break;
    }
    return "Unknown option " + spelled(name);
}

}  // namespace

// Returns early with error set on the first problem, and the options then hold only what was
// applied before it. Callers must look at error before using anything else.
CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine line;
    QCommandLineParser parser;
    std::vector<QCommandLineOption> options;
    // Element i of this vector is made from row i of kOptions; the loop that applies the rows
    // relies on both having the same order.
    options.reserve(std::size(kOptions));
    for (const OptionRow &row : kOptions) {
        // An empty value name is what makes the parser treat an option as a flag; any other makes
        // it demand a value.
        options.emplace_back(namesOf(row), QLatin1String(row.help),
                             row.valueName ? QLatin1String(row.valueName) : QString());
        parser.addOption(options.back());
    }
    // Latin-1 maps every byte to a character and back, so arguments come out
    // of the parser exactly as they were typed.
    QStringList args;
    // Starts at 0, as the parser expects the program's name first and skips it.
    for (int i = 0; i < argc; ++i)
        args << QString::fromLatin1(argv[i]);
    // --info takes a value or none, which QCommandLineParser cannot tell:
    // its one value is read here, and the flag is left to the parser.
    for (qsizetype i = 1; i < args.size() && args[i] != QLatin1String("--"); ++i) {
        if (!args[i].startsWith(QLatin1String("--info=")))
            continue;
        // Seven is the length of "--info=". A bare --info= leaves an empty value, which is refused
        // like any other than json.
        const QString value = args[i].mid(7);
        if (value != QLatin1String("json")) {
            line.error = "Option --info takes json or no value, not \"" + value.toLatin1() + '"';
            return line;
        }
        line.options.info = InfoMode::Json;
        // Without this rewrite the parser would reject the argument, since the table declares info
        // as a flag.
        args[i] = QStringLiteral("--info");
    }
    // With argc 0 an empty text takes the place of the program's name, so the parser has its first
    // element and valueError has a last one to read.
    if (args.isEmpty())
        args << QString();
    if (!parser.parse(args)) {
        const QStringList unknown = parser.unknownOptionNames();
        // The parser lists unknown names only when there are some; an empty list means that the
        // failure lay in a value. Of several unknown names, the first alone is reported.
        line.error = unknown.isEmpty() ? valueError(args) : unknownOption(args, unknown[0]);
        return line;
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        const OptionRow &row = kOptions[i];
        if (!parser.isSet(options[i]))
            continue;
        // value() gives the last of several, so --jobs 2 --jobs 4 applies 4. Going back to Latin-1
        // restores the bytes as typed.
        const QByteArray value = row.valueName ? parser.value(options[i]).toLatin1() : QByteArray();
        // A row is applied once however often its option was typed, and a later row sees what the
        // earlier ones stored.
        line.error = row.apply(line, value);
        if (!line.error.isEmpty())
            return line;
    }
    for (const QString &arg : parser.positionalArguments())
        line.positional.push_back(arg.toLatin1());
    return line;
}

// Lays the table out in two columns, names on the left and help from column 24 on, and ends each
// line with a newline.
QByteArray optionsHelp()
{
    constexpr int kHelpColumn = 24;
    QByteArray text;
    for (const OptionRow &row : kOptions) {
        QByteArray names = "  ";
        // Four blanks take the width of "-o, ", so that long names line up whether or not a short
        // one precedes them.
        names += row.shortName ? QByteArray("-") + row.shortName + ", " : QByteArray("    ");
        names += QByteArray("--") + row.longName;
        if (row.valueName)
            names += QByteArray("=") + row.valueName;
        const QList<QByteArray> lines = QByteArray(row.help).split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QByteArray start = i == 0 ? names : QByteArray();
            // Names that reach the help column get a line of their own, with the help starting
            // below. "  -o, --output-dir=DIR" is 22 characters and is padded by two; one of 24
            // would leave no gap and so is broken. Further help lines begin empty and become 24
            // blanks.
            start = start.size() < kHelpColumn ? start.leftJustified(kHelpColumn)
                                               : start + '\n' + QByteArray(kHelpColumn, ' ');
            text += start + lines[i] + '\n';
        }
    }
    // The "--" marker is handled by the parser and has no row in the table, so its help is added
    // by hand after the loop.
    text += QByteArray("  --").leftJustified(kHelpColumn)
            + "end of the options: what follows is no option,\n"
            + QByteArray(kHelpColumn, ' ') + "even if it starts with '-'\n";
    return text;
}
