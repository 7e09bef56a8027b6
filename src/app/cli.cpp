#include "app/cli.h"

#include <QDir>
#include <QRegularExpression>

#include "app/walk.h"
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

const char kHelpTail[] =
    " \n"
    "Exit status:\n"
    "  0    every conversion succeeded; an unknown format keyword is no failure\n"
    "  255  (-1) wrong argument count, unknown newline keyword or option, or an\n"
    "            axis asked of a format without one\n"
    "  254  (-2) the path or the output directory does not exist or is not readable\n"
    "  253  (-3) at least one conversion failed; each failure is reported on stderr\n"
    " \n"
    "The manual page, man ravelcam, tells more, with examples.\n";

struct Writer {
    const char *keyword;
    bool (SpeFile::*write)();
    // The most memory one conversion holds: txt and csv hold a band of
    // the frames, the others stream.
    quint64 memoryBound;
    // What its first output's name ends in.
    const char *firstSuffix;
    // Whether its lines can begin with a wavelength or Raman shift.
    bool takesAxis = false;
    // Whether it writes one file at a time in a batch: CFITSIO fills its
    // table of drivers on first use without a lock that its readers take.
    bool oneAtATime = false;
};

constexpr quint64 kMiB = 1u << 20;

// In the order the keywords are tested.
const Writer kWriters[] = {
    {"txt", &SpeFile::writeTxt, 128 * kMiB, ".txt", true},
    {"csv", &SpeFile::writeCsv, 128 * kMiB, ".csv", true},
    {"pgm", &SpeFile::writePgm, 48 * kMiB, ".pgm"},
    {"asc", &SpeFile::writeAsc, 48 * kMiB, "_0001.asc", true},
    {"tif", &SpeFile::writeTiff, 48 * kMiB, ".tif"},
    {"tiff", &SpeFile::writeTiff, 48 * kMiB, ".tif"},
    {"fits", &SpeFile::writeFits, 48 * kMiB, ".fits", false, true},
};

// The writer of a format keyword in any letter case, or null.
const Writer *writerFor(const char *format)
{
    const QString keyword = QString::fromLatin1(format).toLower();
    for (const Writer &writer : kWriters) {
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
quint64 memoryBoundOf(const SpeFile &spe, const Writer &writer)
{
    quint64 bound = 0;
    for (const RegionLayout &region : spe.dataLayout().regions) {
        bound = std::max(bound, conversionBound(writer.memoryBound,
                                                quint64(spe.frames) * region.values(),
                                                quint64(spe.bytesPerValue())));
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
                      "Cannot create " + printablePath(dir) + ": " + QByteArray(error.message().c_str()));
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
bool firstOutputIsLink(const QString &base, const Writer *writer, bool metadata)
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
                              usage() + " \nOptions:\n" + optionsHelp() + kHelpTail);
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
        console.printLine(Console::Err, "Cannot convert " + printablePath(path) + ": "
                                            + QByteArray::fromStdString(e.code().message()));
        return false;
    }
}

namespace {

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name, Console &console, MemoryGate *memory)
{
    // Its output would take its own name and be written over it.
    if (!nameHoldsSpe(path)) {
        console.printLine(Console::Err, "Cannot convert " + printablePath(path)
                   + ": the name holds no \".spe\" to replace, so the output would overwrite it");
        return false;
    }
    // The footer is parsed as the input opens, which for a large one takes
    // several times its size: that passes the gate first, by itself.
    std::optional<MemoryHold> footerHold;
    if (const quint64 cost = memory ? footerMemoryCost(announcedFooterBytes(path)) : 0)
        footerHold.emplace(memory, cost);
    SpeFile spe(path, console);
    footerHold.reset();
    if (!spe.isOpen())
        return false;
    spe.setNewline(options.newline);
    spe.setRunOutputs(options.written);
    const Writer *writer = format ? writerFor(format) : nullptr;
    if (format && !writer) {
        console.printLine(Console::Out, QByteArray("Unknown format ") + format);
        printUsage(console);
        return true;
    }
    spe.setLaserLine(options.laser);
    if (!spe.setAxis(options.axis))
        return false;
    spe.setMetadata(options.metadata);
    if (!options.outputDir.isEmpty()) {
        const QString base = outputBaseIn(options.outputDir, path, name);
        if (!makeParent(base, console))
            return false;
        spe.setOutputBase(base);
    }
    // The metadata alone holds no more than the footer, read already.
    const MemoryHold hold(memory, writer ? memoryBoundOf(spe, *writer) : 0);
    if (!writer)
        return spe.writeMetadata();
    static std::mutex oneAtATime;
    std::unique_lock<std::mutex> turn(oneAtATime, std::defer_lock);
    if (writer->oneAtATime)
        turn.lock();
    return (spe.*writer->write)();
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
    const Writer *writer = format ? writerFor(format) : nullptr;
    WalkEntry entry;
    while (walk.next(&entry)) {
        if (!entry.failure.isEmpty()) {
            // In walk order, among the files' lines.
            pool.submit([failure = encodePath(std::exchange(entry.failure, QString()))](Console &console, MemoryGate *) {
                console.printLine(Console::Err, failure);
                return false;
            });
            continue;
        }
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
                console.printLineWithoutMemory(Console::Out, "Processing file ", absolute, "");
                return convertFile(absolute, format, options, name, console, memory);
            },
            outputKey(base), firstOutputIsLink(base, writer, options.metadata));
    }
    return pool.finish();
}

int run(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (!line.error.isEmpty()) {
        Console::standard().printLine(Console::Err, line.error);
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
    // The JSON alone needs no format.
    const std::size_t least = line.options.metadata ? 1 : 2;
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
            Console::standard().printLine(Console::Out, "Unknown parameter " + args[2]);
            printUsage();
            return kExitUsage;
        }
    }
    if (options.axis != Axis::None && args.size() >= 2) {
        const Writer *writer = writerFor(args[1].constData());
        if (writer && !writer->takesAxis) {
            Console::standard().printLine(Console::Err,
                                          QByteArray("Option ")
                                              + (options.axis == Axis::Raman ? "--raman" : "--wavelength")
                                              + " cannot be used with " + args[1]
                                              + ": its files have no place for an axis");
            return kExitUsage;
        }
    }
    // Every byte as typed, so that every name that exists opens.
    const QString path = decodePath(args[0]);
    struct stat info;
    if (!statPath(path, &info) || !isReadablePath(path)) {
        Console::standard().printLine(Console::Err, "File " + args[0] + " does not exist or is not readable");
        return kExitNoSuchPath;
    }
    if (!options.outputDir.isEmpty()) {
        struct stat dir;
        if (!statPath(options.outputDir, &dir) || !S_ISDIR(dir.st_mode)
            || !isReadablePath(options.outputDir)) {
            Console::standard().printLine(Console::Err, "File " + options.outputDirArg + " does not exist or is not readable");
            return kExitNoSuchPath;
        }
    }
    RunOutputs written;
    options.written = &written;
    const char *const format = args.size() >= 2 ? args[1].constData() : nullptr;
    const bool ok = S_ISREG(info.st_mode) ? convertFile(path, format, options)
                                          : convertDirectory(path, format, options);
    return ok ? kExitOk : kExitConversionFailed;
}
