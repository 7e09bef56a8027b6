// libFuzzer target: every input is taken as an SPE file (or, after the
// magic of fuzz/structured.h, as the fields of one whose footer adds up)
// and converted into
// every format, one fresh SpeFile each, as the program would, once more
// into csv with the wavelength axis and the metadata sidecar, whose
// calibration and frame metadata come from footers as hostile as the rest,
// into h5, and described as --info and --info=json describe it. Bytes 1
// and 2 of the header, which the converter does not read, choose frames
// and regions as --frames and --region do, for every conversion of the
// input, and whether h5 and tif are deflated as --compress asks.
//
// Beyond the sanitizers, it aborts when a conversion breaks one of the
// promises the program makes about its files: no hidden temporary file
// outlives a conversion, a failed conversion leaves no output, a
// successful one leaves exactly the outputs it names, with one line per
// pixel position (text), room for every value (binary), or, read back
// with libhdf5, the chosen frames' values and numbers (h5); a description
// writes nothing.

#include "app/info.h"
#include "app/selection.h"
#include "spe/spefile.h"
#include "writers/band.h"
#include "writers/convert.h"
#include "writers/formats.h"
#include "writers/writers.h"
#include "structured.h"

#include <hdf5.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Past these the time an input takes grows with what its header declares
// rather than with its bytes: a few kilobytes can announce billions of
// values, all of them zeros to be written out, and the corpus drifts
// towards the largest declarations admitted. So only inputs are converted
// whose declared values the file holds, but for kMaxMissing, enough to try
// short files; and csv, which writes a line for every pixel position even
// without frames, at most kMaxLines lines. What is beyond these bounds is
// still converted when the writer must refuse it before writing (see
// admit), which on the small tmpfs of scripts/fuzz.sh is most huge
// declarations: on a large disk they would be beyond reach. The header is
// read for every input.
constexpr quint64 kMaxMissing = 4096;
constexpr quint64 kMaxLines = quint64(1) << 16;
// asc writes a file for each frame, and a file costs far more than a value.
constexpr quint32 kMaxAscFrames = 1u << 10;
// h5 writes every frame's number and fields, and --info=json every frame's
// metadata, each frame costing far more than a value.
constexpr quint64 kMaxH5Frames = 1u << 12;
// The values of h5 are compared with the input's up to this many bytes.
constexpr quint64 kMaxComparedBytes = quint64(1) << 20;

// Spectrum: csv with -w, or without it when the file has no axis, and -m.
// Info: --info and --info=json, which write nothing.
enum Format { Txt, Csv, Pgm, Asc, Tif, Fits, Spectrum, H5, H5Compressed, TifCompressed, Ome, Info, FormatCount };
const char *const kNames[] = {"txt", "csv", "pgm", "asc", "tif", "fits", "csv -w -m",
                              "h5", "h5 --compress", "tif --compress", "ome", "--info"};

// The lists of --frames and --region that byte 1 of the header chooses
// from, 0 choosing none: in range, past the end, overlapping, unordered.
const char *const kLists[] = {nullptr, "1", "2", "2-", "1,3-", "1-2,2-3", "3,1", "9"};

std::string workDir;
std::string inputPath;

[[noreturn]] void broken(const char *format, const std::string &what)
{
    std::fprintf(stderr, "fuzz_convert: %s conversion: %s\n", format, what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::set<std::string> entries()
{
    std::set<std::string> names;
    DIR *dir = ::opendir(workDir.c_str());
    if (!dir)
        broken("any", "cannot list " + workDir);
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Between the formats of one input the input stays; between inputs
// nothing does.
void clean(bool keepInput)
{
    for (const std::string &name : entries()) {
        if (keepInput && name == "in.spe")
            continue;
        const std::string path = workDir + '/' + name;
        if (::unlink(path.c_str()) != 0 && ::rmdir(path.c_str()) != 0)
            broken("any", "cannot remove " + path);
    }
}

void removeWorkDir()
{
    if (workDir.empty())
        return;
    clean(false);
    ::rmdir(workDir.c_str());
}

std::string readAll(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

quint64 sizeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? quint64(st.st_size) : 0;
}

quint64 countOf(const std::string &text, const QByteArray &newline)
{
    const std::string nl(newline.constData(), std::size_t(newline.size()));
    quint64 count = 0;
    for (std::size_t at = text.find(nl); at != std::string::npos; at = text.find(nl, at + nl.size()))
        ++count;
    return count;
}

// Words between blanks and line ends, as a reader of the text splits it.
quint64 wordsOf(const std::string &text)
{
    quint64 count = 0;
    bool inWord = false;
    for (const char c : text) {
        const bool gap = c == ' ' || c == '\n' || c == '\r';
        count += !gap && !inWord;
        inWord = !gap;
    }
    return count;
}

void expectCount(const char *format, const std::string &name, const char *what, quint64 found,
                 quint64 expected)
{
    if (found != expected) {
        broken(format, name + " has " + std::to_string(found) + ' ' + what + ", not "
                           + std::to_string(expected));
    }
}

// A value per word and a line per pixel position.
void expectTable(const char *format, const std::string &name, const QByteArray &newline,
                 quint64 lines, quint64 values)
{
    const std::string text = readAll(workDir + '/' + name);
    expectCount(format, name, "line ends", countOf(text, newline), lines);
    expectCount(format, name, "words", wordsOf(text), values);
}

// What the file announces for one region, kept past the SpeFile.
struct Declared {
    quint64 values = 0;
    quint64 held = 0;  // of those, the values the file holds
    quint32 size = 0;
    quint32 frames = 0;
    quint32 xdim = 0;
    quint32 ydim = 0;
    std::string stem;  // of its outputs: "in", or "in_roiK" among several
    quint64 bytes = 0;  // of its values, as the file holds them
    std::size_t valueBytes = 0;  // of one value
    std::size_t region = 0;  // in the file, from 0
    std::size_t regionCount = 0;  // in the file
    // The 1-based number in the file of each frame converted, when there
    // are few enough to name them all.
    std::vector<quint64> frameNumbers;
    // The values' bytes as read from the input, for those of h5; empty
    // when they are not compared.
    std::optional<QByteArray> raw;
};

// The name of the view's k-th frame file (from 0).
std::string ascName(const Declared &d, quint64 k)
{
    const quint64 frame = d.frameNumbers.at(std::size_t(k));
    char number[32];
    std::snprintf(number, sizeof number, "_%04llu.asc", static_cast<unsigned long long>(frame));
    return d.stem + number;
}

enum class Admit { Skip, Convert, MustRefuse };

// Whether a conversion is cheap enough to run: either small, or one that
// the program promises to refuse before it writes anything, whatever its
// size. A refusal that does not come at once shows as a hang. Judged by
// the size of the file system, not by what is free, so that the verdict
// holds whatever else is written there meanwhile.
Admit admit(Format format, const Declared &d)
{
    struct statvfs vfs;
    if (::statvfs(workDir.c_str(), &vfs) != 0)
        broken("any", "cannot tell the size of the file system of " + workDir);
    const quint64 diskBytes = quint64(vfs.f_blocks) * vfs.f_frsize;
    // Some file systems make inodes as they go and report none at all.
    const quint64 diskInodes = vfs.f_files == 0 ? ~quint64(0) : quint64(vfs.f_files);
    // csv writes a line for every pixel position, frames or none.
    const bool csv = format == Csv || format == Spectrum;
    const quint64 lines = csv ? d.size : 0;
    if (format == H5 || format == H5Compressed || format == TifCompressed) {
        // Their least sizes: every frame's number and fields (h5) or page
        // directory (tif) at the least; the values too unless deflated,
        // at their own width.
        const quint64 perFrame = format == TifCompressed ? 64 : 8;
        if (d.frames > diskBytes / perFrame || (format == H5 && d.bytes > diskBytes))
            return Admit::MustRefuse;
        if (d.values > d.held + kMaxMissing || d.values > kMaxLines || d.frames > kMaxH5Frames)
            return Admit::Skip;
        return Admit::Convert;
    }
    const quint64 work = d.values + lines;
    if (work == 0)
        return Admit::Convert;
    // Two bytes a value (and a line) at the least, as the writers count
    // them: more than the whole disk cannot fit.
    if (2 * work > diskBytes)
        return Admit::MustRefuse;
    if ((format == Txt || csv) && d.frames > kMaxFramesPerLine)
        return Admit::MustRefuse;
    if (format == Asc && d.frames > diskInodes)
        return Admit::MustRefuse;
    if (d.values > d.held + kMaxMissing || lines > kMaxLines
        || (format == Asc && d.frames > kMaxAscFrames))
        return Admit::Skip;
    return Admit::Convert;
}

// What one region's outputs must hold: a line per pixel position, or room
// for every value.
void checkRegion(Format format, const Declared &spe, const QByteArray &newline)
{
    const char *const f = kNames[format];
    const std::string nl(newline.constData(), std::size_t(newline.size()));
    switch (format) {
    case Txt:
        expectTable(f, spe.stem + ".txt", newline, spe.values > 0 ? spe.size : 0, spe.values);
        break;
    case Csv:
    case Spectrum:
        // Words here are whole lines: the index, ';' and the values, with
        // no blank among them.
        expectTable(f, spe.stem + ".csv", newline, spe.size, spe.size);
        break;
    case Pgm: {
        const std::string text = readAll(workDir + '/' + spe.stem + ".pgm");
        const std::string header = "P2" + nl + std::to_string(spe.xdim) + ' '
                                   + std::to_string(quint64(spe.frames) * spe.ydim) + nl;
        if (text.compare(0, header.size(), header) != 0)
            broken(f, spe.stem + ".pgm does not begin with the header of its shape");
        // P2, the two dimensions and the maximum come before the values.
        expectCount(f, spe.stem + ".pgm", "words", wordsOf(text), 4 + spe.values);
        break;
    }
    case Asc:
        // Only the first and the last frame files are read back: the
        // others come from the same code, and reading them all would cost
        // more than the conversion.
        if (spe.values > 0) {
            expectTable(f, ascName(spe, 0), newline, spe.size, spe.size);
            expectTable(f, ascName(spe, spe.frames - 1), newline, spe.size, spe.size);
        }
        break;
    case TifCompressed:
    case Ome: {
        const std::string name = spe.stem + (format == Ome ? ".ome.tif" : ".tif");
        const std::string text = readAll(workDir + '/' + name);
        if (text.compare(0, 4, std::string("II*\0", 4)) != 0 && text.compare(0, 4, std::string("II+\0", 4)) != 0)
            broken(f, name + " does not begin as a little-endian TIFF file");
        break;
    }
    case Tif: {
        // The pixels start at byte 64, and the page directories follow them.
        const quint64 bytes = sizeOf(workDir + '/' + spe.stem + ".tif");
        if (bytes <= 64 + spe.bytes)
            broken(f, spe.stem + ".tif has " + std::to_string(bytes) + " bytes, too few for its pixels");
        break;
    }
    case Fits: {
        const quint64 bytes = sizeOf(workDir + '/' + spe.stem + ".fits");
        if (bytes % 2880 != 0 || bytes < 2880 + spe.bytes)
            broken(f, spe.stem + ".fits has " + std::to_string(bytes)
                          + " bytes, not whole blocks for its header and data");
        break;
    }
    case H5:
    case H5Compressed:
    case Info:
    case FormatCount:
        break;
    }
}

// The dataset's values as the file holds them, in its own type; none when
// it cannot be read.
std::optional<QByteArray> datasetBytes(hid_t set, std::size_t valueBytes, const char *f, const std::string &name)
{
    const hid_t type = H5Dget_type(set);
    const hid_t native = H5Tget_native_type(type, H5T_DIR_ASCEND);
    const std::size_t size = H5Tget_size(type);
    H5Tclose(type);
    if (size != valueBytes)
        broken(f, name + " holds values of " + std::to_string(size) + " bytes, not " + std::to_string(valueBytes));
    const hid_t space = H5Dget_space(set);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    H5Sclose(space);
    QByteArray bytes(qsizetype(n) * qsizetype(size), '\0');
    const bool read = n == 0 || H5Dread(set, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) >= 0;
    H5Tclose(native);
    return read ? std::optional<QByteArray>(bytes) : std::nullopt;
}

// NAME.h5 read back: each region's values, of the shape and in the type
// of the view, and the number of each frame converted.
void checkH5(Format format, const std::vector<Declared> &regions)
{
    const char *const f = kNames[format];
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string path = workDir + "/in.h5";
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        broken(f, "in.h5 cannot be opened by libhdf5");
    for (const Declared &d : regions) {
        const std::string name = d.regionCount > 1 ? "/entry/region_" + std::to_string(d.region + 1) + "/data"
                                                   : std::string("/entry/data/data");
        const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
        if (set < 0)
            broken(f, "in.h5 has no dataset " + name);
        const hid_t space = H5Dget_space(set);
        hsize_t dims[3] = {};
        const int rank = H5Sget_simple_extent_ndims(space);
        if (rank == 3)
            H5Sget_simple_extent_dims(space, dims, nullptr);
        H5Sclose(space);
        if (rank != 3 || dims[0] != d.frames || dims[1] != d.ydim || dims[2] != d.xdim)
            broken(f, name + " is not of the shape frames x height x width of its view");
        if (d.raw) {
            const std::optional<QByteArray> stored = datasetBytes(set, d.valueBytes, f, name);
            if (!stored)
                broken(f, name + " cannot be read back");
            if (*stored != *d.raw)
                broken(f, name + " does not hold the values of the input");
        }
        H5Dclose(set);
    }
    if (!regions.empty() && !regions.front().frameNumbers.empty()) {
        const hid_t set = H5Dopen2(file, "/entry/frames/frame_number", H5P_DEFAULT);
        if (set < 0)
            broken(f, "in.h5 has no /entry/frames/frame_number");
        std::vector<qint64> numbers(regions.front().frameNumbers.size());
        const hid_t space = H5Dget_space(set);
        const hssize_t n = H5Sget_simple_extent_npoints(space);
        H5Sclose(space);
        if (n != hssize_t(numbers.size())
            || H5Dread(set, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, numbers.data()) < 0)
            broken(f, "/entry/frames/frame_number does not list one number per frame converted");
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            if (quint64(numbers[k]) != regions.front().frameNumbers[k])
                broken(f, "/entry/frames/frame_number does not number the frames converted");
        }
        H5Dclose(set);
    }
    H5Fclose(file);
}

// The least restrictive verdict for a conversion of every region.
Admit admitAll(Format format, const std::vector<Declared> &regions)
{
    Admit verdict = Admit::Convert;
    for (const Declared &d : regions) {
        const Admit a = admit(format, d);
        if (a == Admit::Skip)
            return Admit::Skip;
        if (a == Admit::MustRefuse)
            verdict = a;
    }
    return verdict;
}

// What a finished conversion must have left, judged once its SpeFile is
// gone, since only then are its temporary files closed and removed.
void check(Format format, bool ok, const std::vector<Declared> &regions, std::size_t fileRegions,
           const QByteArray &newline, const std::set<std::string> &after)
{
    const char *const f = kNames[format];
    for (const std::string &name : after) {
        if (name[0] == '.')
            broken(f, "left the hidden file " + name);
    }
    std::set<std::string> expected{"in.spe"};
    for (const Declared &spe : regions) {
        if (!ok)
            break;
        switch (format) {
        case Txt:
            expected.insert(spe.stem + ".txt");
            break;
        case Csv:
        case Spectrum:
            expected.insert(spe.stem + ".csv");
            break;
        case Pgm:
            expected.insert(spe.stem + ".pgm");
            break;
        case Asc:
            if (spe.values > 0) {
                for (quint64 k = 0; k < spe.frames; ++k)
                    expected.insert(ascName(spe, k));
            }
            break;
        case Tif:
        case TifCompressed:
            expected.insert(spe.stem + ".tif");
            break;
        case Ome:
            expected.insert(spe.stem + ".ome.tif");
            break;
        case Fits:
            expected.insert(spe.stem + ".fits");
            break;
        case H5:
        case H5Compressed:
        case Info:
        case FormatCount:
            break;
        }
    }
    if (ok && format == Spectrum)
        expected.insert("in.json");
    // One file for all the regions chosen.
    if (ok && (format == H5 || format == H5Compressed))
        expected.insert("in.h5");
    if (after != expected) {
        std::string listing;
        for (const std::string &name : after)
            listing += ' ' + name;
        broken(f, std::string(ok ? "succeeded" : "failed") + " and left" + listing);
    }
    if (!ok)
        return;
    for (const Declared &spe : regions)
        checkRegion(format, spe, newline);
    if (format == H5 || format == H5Compressed)
        checkH5(format, regions);
    if (format == Spectrum) {
        const std::string text = readAll(workDir + "/in.json");
        const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        const QJsonArray listed = json.object().value(QLatin1String("regions")).toArray();
        // One object for each region converted, in the file's order: every
        // region, or with --region the chosen ones, each with its number.
        if (quint64(listed.size()) != regions.size())
            broken(f, "in.json does not list one object per region converted");
        for (qsizetype r = 0; r < listed.size(); ++r) {
            const QJsonObject object = listed[r].toObject();
            const QJsonValue number = object.value(QLatin1String("region"));
            const quint64 region = number.isUndefined() ? quint64(r) : quint64(number.toInteger() - 1);
            if (region != regions[std::size_t(r)].region)
                broken(f, "in.json lists region " + std::to_string(region + 1) + " in place of region "
                              + std::to_string(regions[std::size_t(r)].region + 1));
            if (number.isUndefined() != (fileRegions == regions.size()) && regions.size() < fileRegions)
                broken(f, "in.json does not number the regions chosen");
            if (object.value(QLatin1String("outputs")).toArray().isEmpty())
                broken(f, "in.json lists no outputs of region " + std::to_string(region + 1) + ", chosen");
        }
        const QJsonValue frames = json.object().value(QLatin1String("frameMetadata"));
        if (frames.isArray() && !regions.empty() && quint64(frames.toArray().size()) != regions.front().frames)
            broken(f, "in.json holds the metadata of " + std::to_string(frames.toArray().size()) + " frames, not of the "
                          + std::to_string(regions.front().frames) + " converted");
    }
}

bool convert(Format format, SpeFile &spe)
{
    switch (format) {
    case Txt:
        return spe.writeTxt().ok();
    case Csv:
        return spe.writeCsv().ok();
    case Pgm:
        return spe.writePgm().ok();
    case Asc:
        return spe.writeAsc().ok();
    case Tif:
        return spe.writeTiff().ok();
    case TifCompressed:
        spe.setCompress(true);
        return spe.writeTiff().ok();
    case Fits:
        return spe.writeFits().ok();
    case Ome:
        return spe.convert({nullptr, &::writeOme}).ok();
    case H5:
        return spe.convert({nullptr, &::writeH5}).ok();
    case H5Compressed:
        spe.setCompress(true);
        return spe.convert({nullptr, &::writeH5}).ok();
    case Spectrum:
        // A file without an axis is refused; its sidecar is still tried.
        if (!spe.setAxis(Axis::Wavelength).ok())
            (void)spe.setAxis(Axis::None);
        spe.setMetadata(true);
        return spe.writeCsv().ok();
    case Info:
    case FormatCount:
        break;
    }
    return false;
}

// What --info and --info=json print of the input: its path first and its
// frames in the summary, and a document on one line that lists every
// region of the file.
void describe(const SpeInput &input, const Choice &choice)
{
    const char *const f = kNames[Info];
    Status status;
    const QStringList lines = inputSummary(input, &status);
    if (status.ok()) {
        if (lines.isEmpty() || lines.front() != input.path())
            broken(f, "the summary does not begin with the input's path");
        if (!lines.contains(QStringLiteral("Frames: %1").arg(input.layout().frames)))
            broken(f, "the summary does not give the number of frames");
    }
    // The document of the chosen frames, as --info=json prints it.
    QByteArray line;
    status = inputDocument(input, choice, [](const QString &) {},
                           [&](const char *text, std::size_t size) { line.append(text, qsizetype(size)); });
    if (!status.ok())
        return;
    if (line.contains('\n'))
        broken(f, "--info=json prints a document of more than one line");
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        broken(f, "--info=json prints no JSON object: " + error.errorString().toStdString());
    // Every region of the file, or those chosen.
    const qsizetype regions = choice.regions ? qsizetype(choice.regions->size()) : qsizetype(input.regionCount());
    if (json.object().value(QLatin1String("regions")).toArray().size() != regions)
        broken(f, "--info=json does not list every region asked for");
}

// The frames and regions that the input's byte 1 chooses; none when the
// file lacks one that is asked for, which the program refuses before it
// converts.
std::optional<Choice> choiceOf(std::uint8_t byte, const Layout &layout)
{
    Choice choice;
    quint64 past = 0;
    if (const char *frames = kLists[byte & 7]) {
        std::vector<FrameRun> runs;
        if (!IndexList::parse(frames)->resolve(layout.frames, &runs, &past))
            return std::nullopt;
        choice.frames = std::move(runs);
    }
    if (const char *regions = kLists[(byte >> 3) & 7]) {
        std::vector<FrameRun> runs;
        if (!IndexList::parse(regions)->resolve(layout.regions.size(), &runs, &past))
            return std::nullopt;
        choice.regions = std::vector<std::size_t>();
        for (const FrameRun &run : runs) {
            for (quint32 r = run.first; r < run.first + run.count; ++r)
                choice.regions->push_back(r);
        }
    }
    return choice;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A format of the table that no case here converts would go unfuzzed.
    for (const OutputFormat &format : kFormats) {
        const auto named = [&](const char *name) {
            return std::strncmp(name, format.keyword, std::strlen(format.keyword)) == 0
                   && (name[std::strlen(format.keyword)] == '\0' || name[std::strlen(format.keyword)] == ' ');
        };
        if (std::none_of(std::begin(kNames), std::end(kNames), named))
            broken(format.keyword, "the format has no case in fuzz_convert");
    }

    // The information block, printed for every input, would bury
    // libFuzzer's own lines; those and the sanitizer reports go to stderr,
    // which stays. Done here rather than with -close_fd_mask so that every
    // run of the binary, a developer's replay of one crash file included,
    // is quiet in the same way; RAVELCAM_FUZZ_STDOUT=1 keeps it.
    const char *keep = std::getenv("RAVELCAM_FUZZ_STDOUT");
    if (!keep || std::strcmp(keep, "1") != 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }

    // The converter asks for huge pages for its tables and buffers, and
    // every one it touches is a 2 MiB page cleared by the kernel: for the
    // small files fuzzing is made of, that clearing was the biggest cost.
    // Ordinary pages do not change what the code does.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravelcam-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        std::exit(1);
    }
    workDir = pattern;
    inputPath = workDir + "/in.spe";
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The checks judge the whole directory, so nothing of an earlier
    // input may be taken for this one's output.
    clean(false);
    // Several fuzzing processes may share the small tmpfs, and the others
    // can fill it: no input of this one can then be tried.
    const int fd = ::open(inputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == ENOSPC || errno == EDQUOT))
        return 0;
    if (fd < 0)
        broken("any", "cannot create " + inputPath + ": " + std::strerror(errno));
    // A structured input becomes a file whose footer adds up.
    const QByteArray built = isStructured(data, size) ? structuredSpe(data, size) : QByteArray();
    const std::uint8_t *const bytes =
        built.isEmpty() ? data : reinterpret_cast<const std::uint8_t *>(built.constData());
    const std::size_t length = built.isEmpty() ? size : std::size_t(built.size());
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n <= 0) {
            ::close(fd);
            clean(false);
            return 0;
        }
        done += std::size_t(n);
    }
    ::close(fd);

    // Bytes 0 to 2 of the header mean nothing to the converter: byte 0
    // chooses the line end, each format getting a different one for one
    // input, byte 1 the frames and regions, and byte 2 whether h5 (bit 0)
    // and tif (bit 1) are deflated: deflating takes as long as the other
    // conversions together, so each input tries one way of each.
    const unsigned styleBase = length > 0 ? bytes[0] : 0;
    const std::uint8_t chooser = length > 1 ? bytes[1] : 0;
    const std::uint8_t deflate = length > 2 ? bytes[2] : 0;
    const QString path = QFile::decodeName(inputPath.c_str());
    // What is shorter than a header is no SPE file: refused as it opens,
    // and nothing written.
    if (length < std::size_t(kHeaderSize)) {
        SpeFile spe(path);
        if (spe.isOpen() || !spe.status().message().contains(QLatin1StringView(", less than the 4100 bytes of an SPE header")))
            broken("any", "a file shorter than a header is not refused as no SPE file");
        if (entries() != std::set<std::string>{"in.spe"})
            broken("any", "a refused input left files behind");
        clean(false);
        return 0;
    }
    for (int f = 0; f < FormatCount; ++f) {
        const Format format = Format(f);
        if (((format == H5 || format == H5Compressed) && (format == H5Compressed) != bool(deflate & 1))
            || ((format == Tif || format == TifCompressed) && (format == TifCompressed) != bool(deflate & 2)))
            continue;
        bool ok = false;
        QByteArray newline;
        std::vector<Declared> declared;
        std::size_t fileRegions = 0;
        Admit admitted = Admit::Skip;
        {
            SpeFile spe(path);
            if (!spe.isOpen())
                broken("any", "cannot open the input");
            const std::optional<Choice> choice = choiceOf(chooser, spe.dataLayout());
            if (format == Info) {
                if (choice)
                    describe(*spe.data(), *choice);
                if (entries() != std::set<std::string>{"in.spe"})
                    broken(kNames[f], "wrote into the directory");
                continue;
            }
            if (!choice)
                continue;
            fileRegions = spe.dataLayout().regions.size();
            for (const RegionView &view : chosenViews(*spe.data(), *choice)) {
                const std::size_t r = view.region();
                Declared d;
                d.values = view.valueCount();
                // Of the chosen values, those the file lacks are at most
                // all those it lacks.
                const quint64 whole = spe.data()->view(r).valueCount();
                const quint64 missing = whole - std::min(whole, spe.dataLayout().heldValues(r));
                d.held = d.values - std::min(d.values, missing);
                d.size = view.size();
                d.frames = view.frames();
                d.xdim = view.width();
                d.ydim = view.height();
                d.stem = fileRegions > 1 ? "in_roi" + std::to_string(r + 1) : "in";
                d.bytes = view.valueCount() * quint64(view.bytesPerValue());
                d.valueBytes = std::size_t(view.bytesPerValue());
                d.region = r;
                d.regionCount = fileRegions;
                if (d.frames <= std::max(kMaxAscFrames, quint32(kMaxH5Frames))) {
                    for (quint64 k = 0; k < d.frames; ++k)
                        d.frameNumbers.push_back(view.frameNumber(k));
                }
                declared.push_back(std::move(d));
            }
            admitted = admitAll(format, declared);
            if (admitted == Admit::Skip)
                continue;
            if ((format == H5 || format == H5Compressed) && admitted == Admit::Convert) {
                // Read before the conversion, which closes the input.
                const std::vector<RegionView> views = chosenViews(*spe.data(), *choice);
                for (std::size_t i = 0; i < views.size(); ++i) {
                    if (declared[i].bytes > kMaxComparedBytes)
                        continue;
                    QByteArray raw(qsizetype(declared[i].bytes), '\0');
                    if (views[i].readRaw(0, std::size_t(declared[i].values), reinterpret_cast<unsigned char *>(raw.data())).ok())
                        declared[i].raw = raw;
                }
            }
            spe.choose(*choice);
            spe.setNewline(int((styleBase + unsigned(f)) % 3));
            newline = spe.newlineText();
            ok = convert(format, spe);
        }
        if (ok && admitted == Admit::MustRefuse)
            broken(kNames[f], "succeeded, though its output cannot fit");
        check(format, ok, declared, fileRegions, newline, entries());
        clean(true);
    }
    clean(false);
    return 0;
}
