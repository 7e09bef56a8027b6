#include "app/cli.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char *const kUsage[] = {
    "                            ##",
    "                             #",
    "# ##    ###   #   #   ###    #      ####   ###   ## ##",
    "##  #  #  #   #   #  #####   #     #      #  #   # # #",
    "#      #  #    # #   #       #     #      #  #   # # #",
    "#       ## #    #     ###   ###     ####   ## #  # # #",
    "v 0.3 (03. 03. 2010)",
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

void printOut(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

void printUsage()
{
    for (const char *line : kUsage) {
        std::fputs(line, stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

namespace {

bool convertOrRefuse(const QString &path, const char *format, NewlineStyle style);

}  // namespace

bool convertFile(const QString &path, const char *format, NewlineStyle style)
{
    // Memory for a conversion is bounded, but the system may still have
    // less to give; the conversion then fails like any other.
    try {
        return convertOrRefuse(path, format, style);
    } catch (const std::bad_alloc &) {
        printError("Cannot convert " + printablePath(path) + ": not enough memory");
        return false;
    }
}

namespace {

bool convertOrRefuse(const QString &path, const char *format, NewlineStyle style)
{
    // Its output would take its own name and be written over it.
    if (!path.contains(QLatin1String(".spe"), Qt::CaseInsensitive)) {
        printError("Cannot convert " + printablePath(path)
                   + ": the name holds no \".spe\" to replace, so the output would overwrite it");
        return false;
    }
    SpeFile spe(path);
    if (!spe.isOpen())
        return false;
    spe.setNewline(style);
    const QString keyword = QString::fromLatin1(format).toLower();
    if (keyword == QLatin1String("txt"))
        return spe.writeTxt();
    if (keyword == QLatin1String("csv"))
        return spe.writeCsv();
    if (keyword == QLatin1String("pgm"))
        return spe.writePgm();
    if (keyword == QLatin1String("asc"))
        return spe.writeAsc();
    if (keyword == QLatin1String("tif") || keyword == QLatin1String("tiff"))
        return spe.writeTiff();
    if (keyword == QLatin1String("fits"))
        return spe.writeFits();
    printOut(QByteArray("Unknown format ") + format);
    printUsage();
    return true;
}

}  // namespace

bool convertDirectory(const QString &path, const char *format, NewlineStyle style)
{
    bool ok = true;
    QDirIterator it(path, QDirIterator::Subdirectories);
    QFileInfo info;
    while (it.hasNext()) {
        info.setFile(it.next());
        if (!info.isFile() || !info.isReadable())
            continue;
        if (info.suffix().toLower() != QLatin1String("spe"))
            continue;
        const QString absolute = info.absoluteFilePath();
        printOut("Processing file " + printablePath(absolute));
        ok = convertFile(absolute, format, style) && ok;
    }
    return ok;
}

int run(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        printUsage();
        return kExitUsage;
    }
    NewlineStyle style = Unix;
    if (argc == 4) {
        const QString keyword = QString::fromLatin1(argv[3]).toLower();
        if (keyword == QLatin1String("dos")) {
            style = Dos;
        } else if (keyword == QLatin1String("mac")) {
            style = Mac;
        } else if (keyword == QLatin1String("unix")) {
            style = Unix;
        } else {
            printOut(QByteArray("Unknown parameter ") + argv[3]);
            printUsage();
            return kExitUsage;
        }
    }
    // Decoded as the file system encodes names, so that what was typed opens.
    const QString path = QFile::decodeName(argv[1]);
    const QFileInfo info(path);
    if (!info.exists() || !info.isReadable()) {
        printError(QByteArray("File ") + argv[1] + " does not exist or is not readable");
        return kExitNoSuchPath;
    }
    const bool ok = info.isFile() ? convertFile(path, argv[2], style)
                                  : convertDirectory(path, argv[2], style);
    return ok ? kExitOk : kExitConversionFailed;
}
