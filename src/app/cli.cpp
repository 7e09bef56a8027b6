#include "app/cli.h"

#include <QDir>

#include "app/walk.h"
#include "spe/paths.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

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
    // Whether its lines can begin with a wavelength or Raman shift.
    bool takesAxis = false;
};

// In the order the keywords are tested.
const Writer kWriters[] = {
    {"txt", &SpeFile::writeTxt, true},
    {"csv", &SpeFile::writeCsv, true},
    {"pgm", &SpeFile::writePgm},
    {"asc", &SpeFile::writeAsc, true},
    {"tif", &SpeFile::writeTiff},
    {"tiff", &SpeFile::writeTiff},
    {"fits", &SpeFile::writeFits},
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

void printOut(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printUsageOn(FILE *stream)
{
    for (const char *line : kUsage) {
        std::fputs(line, stream);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

// Makes the directory that is to hold base; a failure is reported.
bool makeParent(const QString &base)
{
    const QString dir = directoryOf(base);
    std::error_code error;
    std::filesystem::create_directories(encodePath(dir).toStdString(), error);
    if (!error)
        return true;
    printError("Cannot create " + printablePath(dir) + ": " + QByteArray(error.message().c_str()));
    return false;
}

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name);

}  // namespace

void printUsage()
{
    printUsageOn(stderr);
}

void printHelp()
{
    printUsageOn(stdout);
    const QByteArray text = " \nOptions:\n" + optionsHelp() + kHelpTail;
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    std::fflush(stdout);
}

bool convertFile(const QString &path, const char *format, const ConvertOptions &options,
                 const QString &name)
{
    // Memory for a conversion is bounded, but the system may still have
    // less to give; the conversion then fails like any other.
    try {
        return convertOrRefuse(path, format, options, name);
    } catch (const std::bad_alloc &) {
        printError("Cannot convert " + printablePath(path) + ": not enough memory");
        return false;
    } catch (const std::system_error &e) {
        // A thread that could not be started, say: the outputs were
        // discarded on the way out.
        printError("Cannot convert " + printablePath(path) + ": "
                   + QByteArray::fromStdString(e.code().message()));
        return false;
    }
}

namespace {

bool convertOrRefuse(const QString &path, const char *format, const ConvertOptions &options,
                     const QString &name)
{
    // Its output would take its own name and be written over it.
    if (!nameHoldsSpe(path)) {
        printError("Cannot convert " + printablePath(path)
                   + ": the name holds no \".spe\" to replace, so the output would overwrite it");
        return false;
    }
    SpeFile spe(path);
    if (!spe.isOpen())
        return false;
    spe.setNewline(options.newline);
    spe.setRunOutputs(options.written);
    const Writer *writer = format ? writerFor(format) : nullptr;
    if (format && !writer) {
        printOut(QByteArray("Unknown format ") + format);
        printUsage();
        return true;
    }
    spe.setLaserLine(options.laser);
    if (!spe.setAxis(options.axis))
        return false;
    spe.setMetadata(options.metadata);
    if (!options.outputDir.isEmpty()) {
        const QString base = QDir::cleanPath(
            options.outputDir + QLatin1Char('/')
            + (name.isEmpty() ? fileNameOf(path) : name));
        if (!makeParent(base))
            return false;
        spe.setOutputBase(base);
    }
    return writer ? (spe.*writer->write)() : spe.writeMetadata();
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
    bool ok = true;
    WalkEntry entry;
    while (walk.next(&entry)) {
        printOut("Processing file " + printablePath(entry.absolutePath));
        ok = convertFile(entry.absolutePath, format, options, entry.relativePath) && ok;
    }
    return ok;
}

int run(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (!line.error.isEmpty()) {
        printError(line.error);
        printUsage();
        return kExitUsage;
    }
    if (line.help) {
        printHelp();
        return kExitOk;
    }
    if (line.version) {
        printOut("ravelcam " RAVELCAM_VERSION);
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
            printOut("Unknown parameter " + args[2]);
            printUsage();
            return kExitUsage;
        }
    }
    if (options.axis != Axis::None && args.size() >= 2) {
        const Writer *writer = writerFor(args[1].constData());
        if (writer && !writer->takesAxis) {
            printError(QByteArray("Option ")
                       + (options.axis == Axis::Raman ? "--raman" : "--wavelength")
                       + " cannot be used with " + args[1] + ": its files have no place for an axis");
            return kExitUsage;
        }
    }
    // Every byte as typed, so that every name that exists opens.
    const QString path = decodePath(args[0]);
    struct stat info;
    if (!statPath(path, &info) || !isReadablePath(path)) {
        printError("File " + args[0] + " does not exist or is not readable");
        return kExitNoSuchPath;
    }
    if (!options.outputDir.isEmpty()) {
        struct stat dir;
        if (!statPath(options.outputDir, &dir) || !S_ISDIR(dir.st_mode)
            || !isReadablePath(options.outputDir)) {
            printError("File " + options.outputDirArg + " does not exist or is not readable");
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
