#include "app/cli.h"

#include <QDir>
#include <QRegularExpression>

#include "app/info.h"
#include "app/progress.h"
#include "app/walk.h"
#include "writers/convert.h"
#include "writers/writers.h"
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
    "into plain text, comma-separated values spreadsheet, or portable graymap",
    "Written by the ravelcam developers",
    " ",
    "Usage: ravelcam file.spe <format> [<newline>]",
    "where <format> is one of the following: txt, asc, csv, pgm",
    "and newline is either empty or one of the following: dos, mac, unix",
    " ",
    "You can also run ravelcam in a batch mode. In this mode, all spectrum files",
    "under given directory will be converted into desired format.",
    "Example: ravelcam <directory> <format>",
};

const char kHelpFormats[] =
    " \n"
    "Formats (any letter case):\n"
    "  txt          one line per pixel position, the values of all frames on it\n"
    "  csv          the same with a 1-based index and ';' first, values comma separated\n"
    "  asc          one file per frame, NAME_0001.asc on, one value per line\n"
    "  pgm          one plain graymap, all frames stacked top to bottom\n"
    "  tif, tiff    one multi-page TIFF, a page per frame, in the file's own type\n"
    "  ome          the same as NAME.ome.tif, an OME-TIFF: the frames as time points,\n"
    "               with their exposure and start where the file records them\n"
    "  fits         one FITS image of width, height and frames, in the file's own type\n"
    "  h5, hdf5     one HDF5 file of NeXus groups: every region's values, axis and\n"
    "               frames' time stamps, the camera, the header and the footer\n";

const char kHelpTail[] =
    " \n"
    "Exit status:\n"
    "  0    every conversion succeeded; an unknown format keyword is no failure\n"
    "  255  (-1) wrong argument count, unknown newline keyword or option, or an\n"
    "            axis or a header asked of a format without one\n"
    "  254  (-2) the path or the output directory does not exist or is not readable\n"
    "  253  (-3) at least one conversion failed; each failure is reported on stderr\n"
    " \n"
    "The manual page, man ravelcam, tells more, with examples.\n";

struct FormatWriter {
    const char *keyword;
    Writer write;
    // The most memory one conversion holds.
    quint64 (*memoryBound)();
    // What its first output's name ends in.
    const char *firstSuffix;
    // Whether its lines can begin with a wavelength or Raman shift.
    bool takesAxis = false;
    // Whether it writes one file at a time in a batch: CFITSIO fills its
    // table of drivers on first use without a lock that its readers take.
    // (libhdf5 takes a lock of its own around every call.)
    bool oneAtATime = false;
    // Whether --compress applies.
    bool compresses = false;
    // Whether --header applies.
    bool headed = false;
};

// In the order the keywords are tested.
const FormatWriter kWriters[] = {
    {"txt", {&writeTxt}, &tableMemoryBound, ".txt", true, false, false, true},
    {"csv", {&writeCsv}, &tableMemoryBound, ".csv", true, false, false, true},
    {"pgm", {&writePgm}, &pgmMemoryBound, ".pgm"},
    {"asc", {&writeAsc}, &ascMemoryBound, "_0001.asc", true},
    {"tif", {&writeTiff}, &tiffMemoryBound, ".tif", false, false, true},
    {"tiff", {&writeTiff}, &tiffMemoryBound, ".tif", false, false, true},
    {"ome", {nullptr, &writeOme}, &tiffMemoryBound, ".ome.tif", false, false, true},
    {"fits", {&writeFits}, &fitsMemoryBound, ".fits", false, true},
    {"h5", {nullptr, &writeH5}, &h5MemoryBound, ".h5", false, false, true},
    {"hdf5", {nullptr, &writeH5}, &h5MemoryBound, ".h5", false, false, true},
};

// The writer of a format keyword in any letter case, or null.
const FormatWriter *writerFor(const char *format)
{
    const QString keyword = QString::fromLatin1(format).toLower();
    for (const FormatWriter &writer : kWriters) {
        if (keyword == QLatin1String(writer.keyword))
            return &writer;
    }
    return nullptr;
}

QByteArray usage()
{
    QByteArray text;
    for (const char *line : kUsage)
        text += QByteArray(line) + '\n';
    return text;
}

// What converting spe with writer may hold: its largest region's, since
// the regions are converted one after the other.
quint64 memoryBoundOf(const SpeFile &spe, const FormatWriter &writer)
{
    quint64 bound = 0;
    const Layout &layout = spe.dataLayout();
    for (const RegionLayout &region : layout.regions) {
        bound = std::max(bound, conversionBound(writer.memoryBound(), quint64(layout.frames) * region.values(),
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
                      "Cannot create " + printable(dir) + ": " + QByteArray(error.message().c_str()));
    return false;
}

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name, Console &console, MemoryGate *memory);

// Where the outputs of path go in the output directory.
QString outputBaseIn(const QString &outputDir, const QString &path, const QString &name)
{
    return QDir::cleanPath(outputDir + QLatin1Char('/') + (name.isEmpty() ? fileNameOf(path) : name));
}

// An output's name is its base's stem, what a region and a frame add
// ("_roi2", "_0001") and the format's suffix. Two inputs whose stems are
// equal once such endings are cut off could write the same output, on a
// file system that ignores letter case too.
QString outputKey(const QString &base)
{
    static const QRegularExpression kEndings(QStringLiteral("(_roi[0-9]+|_[0-9]+)+$"));
    return outputNameFor(base, QString()).toLower().remove(kEndings);
}

// Whether an output that base's conversion would write first, of its only
// or first region, is a symbolic link already: it may lead to another
// input's output under any name, and only converting alone, in walk order,
// then tells which input wrote it first.
bool firstOutputIsLink(const QString &base, const FormatWriter *writer, bool metadata)
{
    QStringList suffixes;
    if (writer)
        suffixes << QLatin1String(writer->firstSuffix);
    if (metadata)
        suffixes << QStringLiteral(".json");
    for (const QString &suffix : suffixes) {
        for (const QString &name : {outputNameFor(base, suffix),
                                    outputNameFor(base, QStringLiteral("_roi1") + suffix)}) {
            struct stat st;
            if (lstatPath(name, &st) && S_ISLNK(st.st_mode))
                return true;
        }
    }
    return false;
}

}  // namespace

void printUsage(Console &console)
{
    console.print(Console::Err, usage());
}

void printHelp()
{
    Console::standard().print(Console::Out,
                              usage() + kHelpFormats + " \nOptions:\n" + optionsHelp() + kHelpTail);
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

// Prints the summary or the document of an input; nothing is written.
bool describe(const QString &path, const ConvertOptions &options, Console &console)
{
    Status status;
    const std::unique_ptr<SpeInput> input = SpeInput::open(path, &status);
    if (!input)
        return report(console, status);
    if (options.info == InfoMode::Json) {
        QStringList warnings;
        const QByteArray line = inputDocument(*input, &warnings, &status);
        for (const QString &warning : warnings)
            console.printLine(Console::Err, printable(warning));
        if (status.ok())
            console.printLine(Console::Out, line);
        return report(console, status);
    }
    const QStringList lines = inputSummary(*input, &status);
    if (status.ok())
        console.print(Console::Out, printableLines(lines));
    return report(console, status);
}

// The frames and regions that the options choose of the file, or the
// failure that names what the file lacks.
Status chooseOf(const SpeFile &spe, const QString &path, const ConvertOptions &options, Choice *choice)
{
    QByteArray past;
    if (options.frames) {
        std::vector<FrameRun> runs;
        const quint32 frames = spe.dataLayout().frames;
        if (!options.frames->resolve(frames, &runs, &past)) {
            return Status::cannot("convert", path, QStringLiteral("it holds %1 frames, but frame %2 was asked for")
                                                       .arg(frames)
                                                       .arg(QLatin1String(past)));
        }
        choice->frames = std::move(runs);
    }
    if (options.regions) {
        std::vector<FrameRun> runs;
        const std::size_t regions = spe.dataLayout().regions.size();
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
    const Status chosen = chooseOf(spe, path, options, &choice);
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
    const FormatWriter *writer = format ? writerFor(format) : nullptr;
    if (format && !writer) {
        console.printLine(Console::Out, "Unknown format " + printable(QByteArray(format)));
        printUsage(console);
        return true;
    }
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
        if (writer->oneAtATime)
            turn.lock();
        converted = spe.convert(writer->write);
    }
    for (const QString &warning : spe.warnings())
        console.printLine(Console::Err, printable(warning));
    return report(console, converted);
}

}  // namespace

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
    const FormatWriter *writer = format ? writerFor(format) : nullptr;
    WalkEntry entry;
    bool found = false;
    while (walk.next(&entry)) {
        if (!entry.failure.isEmpty()) {
            // In walk order, among the files' lines.
            pool.submit([failure = printable(std::exchange(entry.failure, QString()))](Console &console, MemoryGate *) {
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
        const QString base =
            options.outputDir.isEmpty() ? absolute : outputBaseIn(options.outputDir, absolute, name);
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
            outputKey(base), firstOutputIsLink(base, writer, options.metadata));
    }
    const bool ok = pool.finish();
    // One that stopped being a directory since holds no files to name.
    struct stat top;
    if (!found && statPath(path, &top) && S_ISDIR(top.st_mode))
        Console::standard().printLine(Console::Err, "No SPE files below " + printable(path));
    return ok;
}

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
    const std::size_t least = line.options.metadata || line.options.info != InfoMode::None ? 1 : 2;
    if (args.size() < least || args.size() > 3) {
        printUsage();
        return kExitUsage;
    }
    ConvertOptions options = line.options;
    if (args.size() == 3) {
        const QString keyword = QString::fromLatin1(args[2]).toLower();
        if (keyword == QLatin1String("dos")) {
            options.newline = Dos;
        } else if (keyword == QLatin1String("mac")) {
            options.newline = Mac;
        } else if (keyword == QLatin1String("unix")) {
            options.newline = Unix;
        } else {
            Console::standard().printLine(Console::Out, "Unknown parameter " + printable(args[2]));
            printUsage();
            return kExitUsage;
        }
    }
    if (options.axis != Axis::None && args.size() >= 2) {
        const FormatWriter *writer = writerFor(args[1].constData());
        if (writer && !writer->takesAxis) {
            Console::standard().printLine(Console::Err,
                                          QByteArray("Option ")
                                              + (options.axis == Axis::Raman ? "--raman" : "--wavelength")
                                              + " cannot be used with " + printable(args[1])
                                              + ": its files have no place for an axis");
            return kExitUsage;
        }
    }
    if (options.compress) {
        const FormatWriter *writer = args.size() >= 2 ? writerFor(args[1].constData()) : nullptr;
        if (args.size() < 2 || (writer && !writer->compresses)) {
            Console::standard().printLine(Console::Err, "Option --compress cannot be used with "
                                                            + (args.size() >= 2 ? printable(args[1]) : QByteArray("--metadata alone"))
                                                            + ": only h5 and tif compress");
            return kExitUsage;
        }
    }
    if (options.header) {
        const FormatWriter *writer = args.size() >= 2 ? writerFor(args[1].constData()) : nullptr;
        if (args.size() < 2 || (writer && !writer->headed)) {
            const QByteArray without = options.info != InfoMode::None ? "--info alone" : "--metadata alone";
            Console::standard().printLine(Console::Err, "Option --header cannot be used with "
                                                            + (args.size() >= 2 ? printable(args[1]) : without)
                                                            + ": only txt and csv have a header line");
            return kExitUsage;
        }
    }
    if (options.scale) {
        const FormatWriter *writer = args.size() >= 2 ? writerFor(args[1].constData()) : nullptr;
        if (args.size() < 2 || (writer && writer != writerFor("pgm"))) {
            const QByteArray without = options.info != InfoMode::None ? "--info alone" : "--metadata alone";
            Console::standard().printLine(Console::Err, "Option --scale cannot be used with "
                                                            + (args.size() >= 2 ? printable(args[1]) : without)
                                                            + ": only pgm is scaled");
            return kExitUsage;
        }
    }
    // Every byte as typed, so that every name that exists opens.
    const QString path = decodePath(args[0]);
    struct stat info;
    if (!statPath(path, &info) || !isReadablePath(path)) {
        Console::standard().printLine(Console::Err, "File " + printable(args[0]) + " does not exist or is not readable");
        return kExitNoSuchPath;
    }
    if (!options.outputDir.isEmpty()) {
        struct stat dir;
        const bool found = statPath(options.outputDir, &dir);
        if (found && !S_ISDIR(dir.st_mode)) {
            Console::standard().printLine(Console::Err, printable(options.outputDirArg) + " is not a directory");
            return kExitNoSuchPath;
        }
        if (!found || !isReadablePath(options.outputDir)) {
            Console::standard().printLine(Console::Err, "Directory " + printable(options.outputDirArg) + " does not exist or is not readable");
            return kExitNoSuchPath;
        }
    }
    RunOutputs written;
    options.written = &written;
    const bool showProgress = options.info == InfoMode::None
                              && (options.progress == ConvertOptions::Progress::On
                                  || (options.progress == ConvertOptions::Progress::Auto && ProgressLine::stderrIsTerminal()));
    ProgressLine progress(showProgress);
    if (showProgress)
        options.progressLine = &progress;
    const char *const format = args.size() >= 2 ? args[1].constData() : nullptr;
    // A FIFO or a device is given as a file, to be refused as no input.
    const bool ok = S_ISDIR(info.st_mode) ? convertDirectory(path, format, options)
                                          : convertFile(path, format, options);
    return ok ? kExitOk : kExitConversionFailed;
}
