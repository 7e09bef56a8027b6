// libFuzzer target: every input is taken as an SPE file (or, after the
// magic of fuzz/structured.h, as the fields of one whose footer adds up)
// and converted into
// every format, one fresh SpeFile each, as the program would, and once
// more into csv with the wavelength axis and the metadata sidecar, whose
// calibration and frame metadata come from footers as hostile as the rest.
//
// Beyond the sanitizers, it aborts when a conversion breaks one of the
// promises the program makes about its files: no hidden temporary file
// outlives a conversion, a failed conversion leaves no output, a
// successful one leaves exactly the outputs it names, with one line per
// pixel position (text) or room for every value (binary).

#include "spe/spefile.h"
#include "writers/band.h"
#include "structured.h"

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
#include <set>
#include <string>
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

// Spectrum: csv with -w, or without it when the file has no axis, and -m.
enum Format { Txt, Csv, Pgm, Asc, Tif, Fits, Spectrum, FormatCount };
const char *const kNames[] = {"txt", "csv", "pgm", "asc", "tif", "fits", "csv -w -m"};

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
};

std::string ascName(const Declared &d, quint64 frame)
{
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
            expectTable(f, ascName(spe, 1), newline, spe.size, spe.size);
            expectTable(f, ascName(spe, spe.frames), newline, spe.size, spe.size);
        }
        break;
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
    case FormatCount:
        break;
    }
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
void check(Format format, bool ok, const std::vector<Declared> &regions, const QByteArray &newline,
           const std::set<std::string> &after)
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
                for (quint64 frame = 1; frame <= spe.frames; ++frame)
                    expected.insert(ascName(spe, frame));
            }
            break;
        case Tif:
            expected.insert(spe.stem + ".tif");
            break;
        case Fits:
            expected.insert(spe.stem + ".fits");
            break;
        case FormatCount:
            break;
        }
    }
    if (ok && format == Spectrum)
        expected.insert("in.json");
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
    if (format == Spectrum) {
        const std::string text = readAll(workDir + "/in.json");
        const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        const QJsonArray listed = json.object().value(QLatin1String("regions")).toArray();
        if (quint64(listed.size()) != regions.size())
            broken(f, "in.json does not list one object per region");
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
    case Fits:
        return spe.writeFits().ok();
    case Spectrum:
        // A file without an axis is refused; its sidecar is still tried.
        if (!spe.setAxis(Axis::Wavelength).ok())
            (void)spe.setAxis(Axis::None);
        spe.setMetadata(true);
        return spe.writeCsv().ok();
    case FormatCount:
        break;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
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

    // Byte 0 of the header means nothing to the converter, so it chooses
    // the line end, and each format gets a different one for one input.
    const unsigned styleBase = size > 0 ? data[0] : 0;
    const QString path = QFile::decodeName(inputPath.c_str());
    for (int f = 0; f < FormatCount; ++f) {
        const Format format = Format(f);
        bool ok = false;
        QByteArray newline;
        std::vector<Declared> declared;
        Admit admitted = Admit::Skip;
        {
            SpeFile spe(path);
            if (!spe.isOpen())
                broken("any", "cannot open the input");
            const std::size_t regions = spe.dataLayout().regions.size();
            for (std::size_t r = 0; r < regions; ++r) {
                const RegionView view = spe.data()->view(r);
                declared.push_back({view.valueCount(), spe.dataLayout().heldValues(r), view.size(),
                                    view.frames(), view.width(), view.height(),
                                    regions > 1 ? "in_roi" + std::to_string(r + 1) : "in",
                                    view.valueCount() * quint64(view.bytesPerValue())});
            }
            admitted = admitAll(format, declared);
            if (admitted == Admit::Skip)
                continue;
            spe.setNewline(int((styleBase + unsigned(f)) % 3));
            newline = spe.newlineText();
            ok = convert(format, spe);
        }
        if (ok && admitted == Admit::MustRefuse)
            broken(kNames[f], "succeeded, though its output cannot fit");
        check(format, ok, declared, newline, entries());
        clean(true);
    }
    clean(false);
    return 0;
}
