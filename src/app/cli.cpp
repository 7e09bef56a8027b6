#include "app/cli.h"

#include "app/follow.h"
#include "app/info.h"
#include "app/progress.h"
#include "app/walk.h"
#include "app/watch.h"
#include "writers/convert.h"
#include "writers/formats.h"
#include "spe/footer.h"
#include "sys/paths.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "app/pool.h"

namespace {

const char *const kUsage[] = {
    "                            ##",
    "                             #",
    "# ##    ###   #   #   ###    #      ####   ###   ## ##",
    "##  #  #  #   #   #  #####   #     #      #  #   # # #",
    "#      #  #    # #   #       #     #      #  #   # # #",
    "#       ## #    #     ###   ###     ####   ## #  # # #",
    "v " RAVELCAM_VERSION " (03. 03. 2010)",
    "https://ravelcam.example.org",
    "Converts spe files produced by Princeton Instruments CCD camera",
    "into plain text (txt, asc), comma-separated values (csv), graymaps (pgm),",
    "TIFF (tif), OME-TIFF (ome), FITS (fits) or HDF5 (h5)",
    "Written by the ravelcam developers",
    " ",
    "Usage: ravelcam file.spe <format> [<newline>]",
    "where <format> is one of the following: FORMATS",
    "and newline is either empty or one of the following: dos, mac, unix",
    " ",
    "You can also run ravelcam in a batch mode. In this mode, all spectrum files",
    "under given directory will be converted into desired format.",
    "Example: ravelcam <directory> <format>",
};

const char kHelpTail[] =
    " \n"
    "Exit status:\n"
    "  0    every conversion succeeded\n"
    "  255  (-1) wrong argument count, unknown format or newline keyword or option,\n"
    "            or an axis or a header asked of a format without one\n"
    "  254  (-2) an input or the output directory does not exist or is not readable\n"
    "  253  (-3) at least one conversion failed; each failure is reported on stderr\n"
    "  With several inputs, the status is the first failure's.\n"
    " \n"
    "The manual page, man ravelcam, tells more, with examples.\n";

// The formats, as --help lists them: each keyword with its alias, then
// its lines of help in a column of their own.
QByteArray formatsHelp()
{
    constexpr int kColumn = 13;
    QByteArray text = " \nFormats (any letter case):\n";
    for (const OutputFormat &format : kFormats) {
        QByteArray names = format.keyword;
        if (format.alias)
            names += QByteArray(", ") + format.alias;
        const QList<QByteArray> lines = QByteArray(format.help).split('\n');
        text += "  " + names.leftJustified(kColumn, ' ') + lines.first() + '\n';
        for (qsizetype i = 1; i < lines.size(); ++i)
            text += QByteArray(2 + kColumn, ' ') + lines[i] + '\n';
    }
    return text;
}

// The keywords of the formats that compress, "h5, ome and tif": in the order
// of the alphabet, which a new one keeps.
QByteArray compressingFormats()
{
    QList<QByteArray> keywords;
    for (const OutputFormat &format : kFormats) {
        if (format.has(kCompresses))
            keywords << format.keyword;
    }
    std::sort(keywords.begin(), keywords.end());
    QByteArray text;
    for (qsizetype i = 0; i < keywords.size(); ++i)
        text += (i == 0 ? "" : i + 1 == keywords.size() ? " and " : ", ") + keywords[i];
    return text;
}

// The keywords in the order of the table, which names them all.
QByteArray formatKeywords()
{
    QByteArray text;
    for (const OutputFormat &format : kFormats)
        text += (text.isEmpty() ? "" : ", ") + QByteArray(format.keyword);
    return text;
}

QByteArray usage()
{
    QByteArray text;
    for (const char *line : kUsage)
        text += QByteArray(line).replace("FORMATS", formatKeywords()) + '\n';
    return text;
}

// What converting spe into format may hold: its largest region's, since
// the regions are converted one after the other.
quint64 memoryBoundOf(const SpeFile &spe, const OutputFormat &format)
{
    quint64 bound = 0;
    const Layout &layout = spe.dataLayout();
    for (const RegionLayout &region : layout.regions) {
        bound = std::max(bound, conversionBound(format.memoryBound(), quint64(layout.frames) * region.values(),
                                                quint64(layout.bytesPerValue())));
    }
    return bound;
}

// Makes the directory that is to hold base; a failure is reported.
bool makeParent(const QString &base, Console &console)
{
    const QString dir = directoryOf(base);
    std::error_code error;
    std::filesystem::create_directories(encodePath(dir).toStdString(), error);
    if (!error)
        return true;
    console.printLine(Console::Err,
                      "Cannot create " + printable(dir) + ": " + errnoText(error.value()).toLocal8Bit());
    return false;
}

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name, Console &console, MemoryGate *memory);

}  // namespace

void printUsage(Console &console)
{
    console.print(Console::Err, usage());
}

void printHelp()
{
    Console::standard().print(Console::Out,
                              usage() + formatsHelp() + " \nOptions:\n" + optionsHelp() + kHelpTail);
}

bool convertFile(const QString &path, const char *format, const ConvertOptions &options,
                 const QString &name, Console &console, MemoryGate *memory)
{
    // Memory for a conversion is bounded, but the system may still have
    // less to give; the conversion then fails like any other.
    try {
        return convertOrRefuse(path, format, options, name, console, memory);
    } catch (const std::bad_alloc &) {
        // Printing as usual would take memory, and throw again.
        console.printLineWithoutMemory(Console::Err, "Cannot convert ", path, ": not enough memory");
        return false;
    } catch (const std::system_error &e) {
        // A thread that could not be started, say: the outputs were
        // discarded on the way out.
        console.printLine(Console::Err, "Cannot convert " + printable(path) + ": "
                                            + QByteArray::fromStdString(e.code().message()));
        return false;
    }
}

namespace {

// Lines of the program's own, each with its texts of files escaped:
// their line ends stay, any within a file's text do not.
QByteArray printableLines(const QStringList &lines)
{
    QByteArray text;
    for (const QString &line : lines)
        text += printable(line) + '\n';
    return text;
}

// An information block, whose texts of files were escaped as it was made.
QByteArray printableBlock(const QString &block)
{
    QByteArray text = printableLines(block.split(QLatin1Char('\n')));
    text.chop(1);
    return text;
}

bool report(Console &console, const Status &status)
{
    if (!status.ok())
        console.printLine(Console::Err, printable(status.message()));
    return status.ok();
}

Status chooseOf(const Layout &layout, const QString &path, const ConvertOptions &options, Choice *choice);

// Prints the summary or the document of an input; nothing is written.
bool describe(const QString &path, const ConvertOptions &options, Console &console)
{
    Status status;
    const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
    if (!input)
        return report(console, status);
    // A frame or region that the file lacks fails it as a conversion.
    Choice choice;
    if (!report(console, chooseOf(input->layout(), path, options, &choice)))
        return false;
    if (options.info == InfoMode::Json) {
        // A short document is one write, as any line; a long one goes out
        // as it is made, and a failure ends the part that went out.
        constexpr qsizetype kHeldBytes = qsizetype(4) << 20;
        QByteArray held;
        bool begun = false;
        status = inputDocument(
            *input, choice, [&](const QString &warning) { console.printLine(Console::Err, printable(warning)); },
            [&](const char *text, std::size_t size) {
                held.append(text, qsizetype(size));
                if (held.size() >= kHeldBytes) {
                    console.print(Console::Out, held);
                    held.resize(0);
                    begun = true;
                }
            });
        if (status.ok() || begun)
            console.printLine(Console::Out, status.ok() ? held : QByteArray());
        return report(console, status);
    }
    const QStringList lines = inputSummary(*input, &status);
    if (status.ok())
        console.print(Console::Out, printableLines(lines));
    return report(console, status);
}

// The frames and regions that the options choose of the file, or the
// failure that names what the file lacks.
Status chooseOf(const Layout &layout, const QString &path, const ConvertOptions &options, Choice *choice)
{
    QByteArray past;
    if (options.frames) {
        std::vector<FrameRun> runs;
        const quint32 frames = layout.frames;
        if (!options.frames->resolve(frames, &runs, &past)) {
            return Status::cannot("convert", path, QStringLiteral("it holds %1 frames, but frame %2 was asked for")
                                                       .arg(frames)
                                                       .arg(QLatin1String(past)));
        }
        choice->frames = std::move(runs);
    }
    if (options.regions) {
        std::vector<FrameRun> runs;
        const std::size_t regions = layout.regions.size();
        if (!options.regions->resolve(regions, &runs, &past)) {
            return Status::cannot("convert", path,
                                  QStringLiteral("it holds %1 %2, but region %3 was asked for")
                                      .arg(regions)
                                      .arg(regions == 1 ? QStringLiteral("region") : QStringLiteral("regions"))
                                      .arg(QLatin1String(past)));
        }
        choice->regions = std::vector<std::size_t>();
        for (const FrameRun &run : runs) {
            for (quint32 r = run.first; r < run.first + run.count; ++r)
                choice->regions->push_back(r);
        }
    }
    return {};
}

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name, Console &console, MemoryGate *memory)
{
    if (options.info != InfoMode::None)
        return describe(path, options, console);
    // Its output would take its own name and be written over it.
    if (!nameHoldsSpe(path)) {
        console.printLine(Console::Err, "Cannot convert " + printable(path)
                   + ": the name holds no \".spe\" to replace, so the output would overwrite it");
        return false;
    }
    // The footer is parsed as the input opens, which for a large one takes
    // several times its size: that passes the gate first, by itself.
    std::optional<MemoryHold> footerHold;
    if (const quint64 cost = memory ? footerMemoryCost(announcedFooterBytes(path)) : 0)
        footerHold.emplace(memory, cost);
    SpeFile spe(path);
    footerHold.reset();
    if (!spe.isOpen())
        return report(console, spe.status());
    // Chosen before the notices are printed, which tell of the chosen
    // regions only; a choice the file cannot give fails after them.
    Choice choice;
    const Status chosen = chooseOf(spe.dataLayout(), path, options, &choice);
    for (const Notice &notice : spe.printInfo()) {
        if (notice.region && choice.regions
            && std::find(choice.regions->begin(), choice.regions->end(), *notice.region) == choice.regions->end())
            continue;
        if (notice.stream == Notice::Err || !options.quiet)
            console.printLine(notice.stream == Notice::Out ? Console::Out : Console::Err,
                              notice.stream == Notice::Out ? printableBlock(notice.text) : printable(notice.text));
    }
    spe.setNewline(options.newline);
    spe.setCompress(options.compress);
    spe.setHeader(options.header);
    spe.setScale(options.scale);
    spe.setRunOutputs(options.written);
    const OutputFormat *writer = format ? formatFor(format) : nullptr;
    if (!report(console, chosen))
        return false;
    spe.choose(choice);
    if (!report(console, spe.setLaserLine(options.laser)) || !report(console, spe.setAxis(options.axis)))
        return false;
    spe.setMetadata(options.metadata);
    // A file of this many bytes takes long enough to be worth a percentage.
    constexpr quint64 kLargeFile = quint64(256) << 20;
    if (options.progressLine && name.isEmpty()) {
        quint64 bytes = 0;
        for (const RegionView &view : chosenViews(*spe.data(), choice))
            bytes += view.valueCount() * quint64(view.bytesPerValue());
        if (bytes > kLargeFile)
            options.progressLine->single(path, bytes);
    }
    if (!options.outputDir.isEmpty()) {
        const QString base = outputBaseIn(options.outputDir, path, name);
        if (!makeParent(base, console))
            return false;
        spe.setOutputBase(base);
    }
    // The metadata alone holds no more than the footer, read already.
    const MemoryHold hold(memory, writer ? memoryBoundOf(spe, *writer) : 0);
    Status converted;
    if (!writer) {
        converted = spe.writeMetadata();
    } else {
        static std::mutex oneAtATime;
        std::unique_lock<std::mutex> turn(oneAtATime, std::defer_lock);
        if (writer->has(kOneAtATime))
            turn.lock();
        converted = spe.convert(writer->write);
    }
    for (const QString &warning : spe.warnings())
        console.printLine(Console::Err, printable(warning));
    return report(console, converted);
}

}  // namespace

void submitBatchFile(ConversionPool &pool, const QString &absolute, const QString &name, const char *format,
                     const ConvertOptions &options)
{
    const QString base = options.outputDir.isEmpty() ? absolute : outputBaseIn(options.outputDir, absolute, name);
    pool.submit(
        [absolute, name, format, &options](Console &console, MemoryGate *memory) {
            if (!options.quiet && options.info == InfoMode::None)
                console.printLineWithoutMemory(Console::Out, "Processing file ", absolute, "");
            if (options.progressLine)
                options.progressLine->started(absolute);
            const bool ok = convertFile(absolute, format, options, name, console, memory);
            if (options.progressLine)
                options.progressLine->finished();
            return ok;
        },
        outputCollisionKey(base));
}

bool convertDirectory(const QString &path, const char *format, const ConvertOptions &options)
{
    TreeWalk walk(path);
    // Outputs written into a directory inside the tree are no inputs, and
    // were that directory walked, a second run would find its own mirror.
    // An output directory that holds the tree, or is the tree, is never
    // met below it and so hides nothing.
    struct stat dir;
    if (!options.outputDir.isEmpty() && statPath(options.outputDir, &dir))
        walk.leaveOut(dir.st_dev, dir.st_ino);
    ConversionPool pool(options.jobs ? options.jobs : defaultJobs());
    WalkEntry entry;
    bool found = false;
    while (walk.next(&entry)) {
        if (!entry.failure.ok()) {
            // In walk order, among the files' lines.
            pool.submit([failure = printable(std::exchange(entry.failure, Status()).message())](Console &console, MemoryGate *) {
                console.printLine(Console::Err, failure);
                return false;
            });
            continue;
        }
        found = true;
        // Taken out of the entry rather than shared with it: the walk's next
        // assignment would otherwise drop a reference that a conversion's
        // thread also holds, inside QtCore, where ThreadSanitizer cannot see
        // the atomic count that orders the two.
        const QString absolute = std::exchange(entry.absolutePath, QString());
        const QString name = std::exchange(entry.relativePath, QString());
        submitBatchFile(pool, absolute, name, format, options);
    }
    const bool ok = pool.finish();
    // One that stopped being a directory since holds no files to name.
    struct stat top;
    if (!found && statPath(path, &top) && S_ISDIR(top.st_mode))
        Console::standard().printLine(Console::Err, "No SPE files below " + printable(path));
    return ok;
}

namespace {

// A usage error: what is wrong, then the usage text.
int refuseUsage(const QByteArray &reason)
{
    Console::standard().printLine(Console::Err, "ravelcam: " + reason);
    printUsage();
    return kExitUsage;
}

std::optional<NewlineStyle> newlineFor(const QByteArray &arg)
{
    const QString keyword = QString::fromLatin1(arg).toLower();
    if (keyword == QLatin1String("dos"))
        return Dos;
    if (keyword == QLatin1String("mac"))
        return Mac;
    if (keyword == QLatin1String("unix"))
        return Unix;
    return std::nullopt;
}

// What the positional arguments say: INPUT... [FORMAT [NEWLINE]].
struct Positionals {
    std::size_t inputs = 0;  // the first this many arguments
    const QByteArray *format = nullptr;
    std::optional<NewlineStyle> newline;
    // Set when they are refused: the usage error's line, and the line
    // that goes to stdout before it, as one that is kept from before.
    QByteArray reason;
    QByteArray outLine;
};

// The format is the last argument, or the one before the last when that
// is a line end, and never the first: an input named like a format, csv
// say, is named first or as ./csv. Where the format may be left out
// (--metadata, --info), that argument is taken for an input unless it is
// no format, names nothing and has the look of a keyword (no '/' and no
// '.'), which makes it a format mistyped rather than an input missing; a
// line end after it is still a line end.
Positionals splitPositionals(const std::vector<QByteArray> &args, bool formatOptional)
{
    Positionals split;
    const std::size_t n = args.size();
    split.inputs = n;
    if (n == 2 && formatOptional && newlineFor(args[1])) {
        split.inputs = 1;
        split.newline = newlineFor(args[1]);
        return split;
    }
    if (n >= 2) {
        const bool lineEnd = n >= 3 && newlineFor(args[n - 1]);
        const std::size_t at = lineEnd ? n - 2 : n - 1;
        const QByteArray &word = args[at];
        struct stat info;
        if (formatFor(word.constData())) {
            split.format = &word;
            split.inputs = at;
            if (lineEnd)
                split.newline = newlineFor(args[n - 1]);
        } else if (!lineEnd && n >= 3 && formatFor(args[n - 2].constData())) {
            split.outLine = "Unknown parameter " + printable(args[n - 1]);
            split.reason = "unknown line end \"" + printable(args[n - 1]) + '"';
        } else if (!formatOptional
                   || (!word.contains('/') && !word.contains('.') && !lstatPath(decodePath(word), &info))) {
            split.outLine = "Unknown format " + printable(word);
            split.reason = "unknown format \"" + printable(word) + '"';
        } else if (lineEnd) {
            // The sidecar alone takes a line end too.
            split.inputs = n - 1;
            split.newline = newlineFor(args[n - 1]);
        }
        return split;
    }
    struct stat info;
    if (n == 0 || (!formatOptional && formatFor(args[0].constData()) && !lstatPath(decodePath(args[0]), &info)))
        split.reason = "no input given";
    else if (!formatOptional)
        split.reason = "no format given";
    return split;
}

// --follow and --watch: the file or directory, and a format, are needed.
int runLive(const QString &path, bool isDirectory, const char *format, const ConvertOptions &options)
{
    Console &console = Console::standard();
    if (!options.follow && !options.watch) {
        console.printLine(Console::Err, "Option --idle needs --follow or --watch");
        return kExitUsage;
    }
    if (options.follow && options.watch) {
        console.printLine(Console::Err, "Options --follow and --watch exclude each other");
        return kExitUsage;
    }
    const QByteArray option = options.follow ? "--follow" : "--watch";
    if (options.info != InfoMode::None) {
        console.printLine(Console::Err, "Option " + option + " cannot be used with --info: it converts");
        return kExitUsage;
    }
    if (!format) {
        console.printLine(Console::Err, "Option " + option + " needs a format");
        printUsage();
        return kExitUsage;
    }
    if (options.follow && isDirectory) {
        console.printLine(Console::Err, "Option --follow takes a file, not the directory " + printable(path)
                                            + "; --watch watches a directory");
        return kExitUsage;
    }
    if (options.watch && !isDirectory) {
        console.printLine(Console::Err, "Option --watch takes a directory, not " + printable(path)
                                            + "; --follow follows a file");
        return kExitUsage;
    }
    const bool ok = options.follow ? followFile(path, format, options) : watchDirectory(path, format, options);
    return ok ? kExitOk : kExitConversionFailed;
}

}  // namespace

int run(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (!line.error.isEmpty()) {
        Console::standard().printLine(Console::Err, printable(line.error));
        printUsage();
        return kExitUsage;
    }
    if (line.help) {
        printHelp();
        return kExitOk;
    }
    if (line.version) {
        Console::standard().printLine(Console::Out, "ravelcam " RAVELCAM_VERSION);
        return kExitOk;
    }
    const std::vector<QByteArray> &args = line.positional;
    // The JSON alone and the descriptions need no format.
    const Positionals split =
        splitPositionals(args, line.options.metadata || line.options.info != InfoMode::None);
    if (!split.reason.isEmpty()) {
        if (!split.outLine.isEmpty())
            Console::standard().printLine(Console::Out, split.outLine);
        return refuseUsage(split.reason);
    }
    ConvertOptions options = line.options;
    if (split.newline)
        options.newline = *split.newline;
    const OutputFormat *writer = split.format ? formatFor(split.format->constData()) : nullptr;
    const QByteArray formatArg = split.format ? printable(*split.format) : QByteArray();
    if (options.axis != Axis::None && writer && !writer->has(kTakesAxis) && !writer->has(kHoldsAxis)) {
        Console::standard().printLine(Console::Err,
                                      QByteArray("Option ")
                                          + (options.axis == Axis::Raman ? "--raman" : "--wavelength")
                                          + " cannot be used with " + formatArg
                                          + ": its files have no place for an axis");
        return kExitUsage;
    }
    const QByteArray alone = options.info != InfoMode::None ? "--info alone" : "--metadata alone";
    if (options.compress && (!writer || !writer->has(kCompresses))) {
        Console::standard().printLine(Console::Err, "Option --compress cannot be used with "
                                                        + (writer ? formatArg : alone)
                                                        + ": only " + compressingFormats() + " compress");
        return kExitUsage;
    }
    if (options.header && (!writer || !writer->has(kHeaderLine))) {
        Console::standard().printLine(Console::Err, "Option --header cannot be used with "
                                                        + (writer ? formatArg : alone)
                                                        + ": only txt and csv have a header line");
        return kExitUsage;
    }
    if (options.scale && (!writer || std::strcmp(writer->keyword, "pgm") != 0)) {
        Console::standard().printLine(Console::Err, "Option --scale cannot be used with "
                                                        + (writer ? formatArg : alone)
                                                        + ": only pgm is scaled");
        return kExitUsage;
    }
    RunOutputs written;
    options.written = &written;
    const bool showProgress = options.info == InfoMode::None
                              && (options.progress == ConvertOptions::Progress::On
                                  || (options.progress == ConvertOptions::Progress::Auto && ProgressLine::stderrIsTerminal()));
    ProgressLine progress(showProgress);
    if (showProgress)
        options.progressLine = &progress;
    const char *const format = split.format ? split.format->constData() : nullptr;
    const bool several = split.inputs > 1;
    // The output directory is looked at once an input is there to write
    // from, as with one input, whose missing path is told first.
    bool outputDirChecked = options.outputDir.isEmpty();
    int status = kExitOk;
    const bool live = options.follow || options.watch || options.idleGiven;
    if (live && split.inputs > 1)
        return refuseUsage(QByteArray(options.watch ? "--watch" : "--follow") + " takes one input");
    for (std::size_t i = 0; i < split.inputs; ++i) {
        // Every byte as typed, so that every name that exists opens.
        const QString path = decodePath(args[i]);
        struct stat info;
        if (!statPath(path, &info) || !isReadablePath(path)) {
            Console::standard().printLine(Console::Err, "File " + printable(args[i]) + " does not exist or is not readable");
            if (status == kExitOk)
                status = kExitNoSuchPath;
            continue;
        }
        if (!outputDirChecked) {
            struct stat dir;
            const bool found = statPath(options.outputDir, &dir);
            if (found && !S_ISDIR(dir.st_mode)) {
                Console::standard().printLine(Console::Err, printable(options.outputDirArg) + " is not a directory");
                return status == kExitOk ? kExitNoSuchPath : status;
            }
            if (!found || !isReadablePath(options.outputDir)) {
                Console::standard().printLine(Console::Err, "Directory " + printable(options.outputDirArg) + " does not exist or is not readable");
                return status == kExitOk ? kExitNoSuchPath : status;
            }
            outputDirChecked = true;
        }
        if (live)
            return runLive(path, S_ISDIR(info.st_mode), format, options);
        bool ok = false;
        if (S_ISDIR(info.st_mode)) {
            ok = convertDirectory(path, format, options);
        } else if (several && options.progressLine) {
            // Counted as a batch's files are, among those of the directories.
            options.progressLine->started(path);
            ok = convertFile(path, format, options);
            options.progressLine->finished();
        } else {
            // One file alone meets no other input's outputs: the run's
            // record of them would only grow, by hundreds of bytes an
            // output of a file of many frames.
            if (!several)
                options.written = nullptr;
            // A FIFO or a device is given as a file, to be refused as no input.
            ok = convertFile(path, format, options);
        }
        if (!ok && status == kExitOk)
            status = kExitConversionFailed;
    }
    return status;
}
