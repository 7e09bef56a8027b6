/*
 * Builds SPE inputs, runs the built program on them and collects what it leaves behind, so that a
 * test can compare whole files and streams. A conversion puts the fixture's bytes into a fresh
 * directory, starts a child on them and hands back the directory with the exit status and both
 * streams; the outputs can be read for as long as the result lives, since it owns the directory.
 * The child's stdout and stderr pass through files in a second directory that lasts only for the
 * call.
 */
#include "support/fixture.h"

#include "spe/calibration.h"
#include "sys/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <system_error>
#include <random>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

QString SpeFixture::writeTo(const QString &path) const
{
    writeFile(path, bytes());
    return path;
}

SpeFixture twoFramesOfThree()
{
    return SpeFixture().frames(2).xdim(3).ydim(1).dataType(kTypeInt32).values(
        {7, -20, 300, 8, 0, 65536});
}

SpeFixture calibrated(SpeFixture file, const std::vector<double> &coefficients, bool valid)
{
    // The order is one less than the number of coefficients: three of them give order 2. There
    // must be at least one, as size() - 1 would wrap for none.
    file.field(kCalibValidOffset, valid ? 1 : 0, 1)
        .field(kPolynomOrderOffset, coefficients.size() - 1, 1);
    for (std::size_t k = 0; k < coefficients.size(); ++k) {
        // The double's 64 bits are copied over unchanged; a conversion to an integer would turn
        // 0.5 into 0. Coefficient 2 lands 16 bytes after the first.
        quint64 bits;
        std::memcpy(&bits, &coefficients[k], sizeof bits);
        file.field(kPolynomCoeffOffset + qint64(8 * k), bits, 8);
    }
    return file;
}

QByteArray spectrumFooter(quint64 frames, const std::vector<SpectrumRegion> &regions,
                          const QByteArray &children, const QByteArray &metaEntries,
                          quint64 metaBytes, const QByteArray &frameCalibrations)
{
    QByteArray blocks;
    quint64 size = 0;
    for (const SpectrumRegion &r : regions) {
        // Two bytes per value, widened to 64 bits before the product so that large sides do not
        // overflow: 3 by 2 gives 12.
        const QByteArray bytes = QByteArray::number(2 * quint64(r.width) * r.height);
        blocks += "<DataBlock type=\"Region\" width=\"" + QByteArray::number(r.width) + "\" height=\""
                  + QByteArray::number(r.height) + "\" size=\"" + bytes + "\" stride=\"" + bytes
                  + "\" calibrations=\"" + r.calibrations + "\"/>";
        size += 2 * quint64(r.width) * r.height;
    }
    // Metadata lengthens a frame's stride but not its size: regions of 6 and 8 bytes with 16 bytes
    // of metadata give size 14 and stride 30. Without entries metaBytes is ignored.
    const bool meta = !metaEntries.isEmpty();
    return "<SpeFormat version=\"3.0\" xmlns=\"http://www.princetoninstruments.com/spe/2009\">"
           "<DataFormat><DataBlock type=\"Frame\" count=\"" + QByteArray::number(frames)
           + "\" pixelFormat=\"MonochromeUnsigned16\" size=\"" + QByteArray::number(size)
           + "\" stride=\"" + QByteArray::number(size + (meta ? metaBytes : 0)) + "\" calibrations=\""
           + frameCalibrations + "\"" + (meta ? " metaFormat=\"m\"" : "") + ">" + blocks
           + "</DataBlock></DataFormat>"
           + (meta ? "<MetaFormat><MetaBlock id=\"m\">" + metaEntries + "</MetaBlock></MetaFormat>"
                   : QByteArray())
           + children + "</SpeFormat>";
}

SpeFixture &SpeFixture::headerBytes(qint64 offset, const QByteArray &bytes)
{
    // Overwrites as many bytes as it is given, so the fields behind them keep their offsets.
    header.replace(offset, bytes.size(), bytes);
    return *this;
}

std::vector<std::int64_t> valuesOf(std::int64_t lowest, std::int64_t highest, std::size_t count)
{
    std::vector<std::int64_t> v{lowest, highest, 0, 1, -1, lowest + 1, highest - 1};
    // For 0 to 255 this drops -1 and leaves 0, 255, 0, 1, 1, 254; duplicates stay.
    std::erase_if(v, [&](std::int64_t x) { return x < lowest || x > highest; });
    const std::uint64_t span = std::uint64_t(highest - lowest) + 1;
    // Multiplying by a large odd constant and taking the remainder scatters the values, the same
    // way in each run: for 0 to 255 it adds 0, 177, 98 and so on.
    for (std::size_t i = 0; v.size() < count; ++i)
        v.push_back(lowest + std::int64_t((i * 2654435761u) % span));
    // A small count cuts the list from its end, so the extremes, which stand first, are the last
    // to go.
    v.resize(count);
    return v;
}

std::vector<std::int64_t> valuesOfEveryLength(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::int64_t> values(count);
    // The shift of 0 to 31 bits keeps the sign and varies the length: 1000000000 shifted by 20
    // becomes 953, and a shift by 31 leaves only 0 or -1.
    for (std::int64_t &v : values)
        v = qint32(random()) >> (random() % 32);
    return values;
}

TempDir::TempDir()
    : dir(QDir::tempPath() + QStringLiteral("/ravelcam-test-XXXXXX"))
{
}

TempDir::~TempDir()
{
    // Qt cannot remove the names that are not UTF-8.
    std::error_code error;
    // The error code keeps a failed removal from being thrown out of the destructor.
    // QTemporaryDir's own removal runs after this body.
    std::filesystem::remove_all(encodePath(dir.path()).toStdString(), error);
}

RunResult runRavelcam(const std::vector<QByteArray> &args, const QString &cwd,
                      const std::vector<QByteArray> &extraEnv)
{
    TempDir capture;
    const QByteArray outPath = QFile::encodeName(capture.file(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(capture.file(QStringLiteral("err")));

    std::vector<char *> argv;
    QByteArray binary(RAVELCAM_BINARY);
    argv.push_back(binary.data());
    // argv points into these copies, so they have to stay unchanged until the child has been
    // started.
    std::vector<QByteArray> argCopies(args);
    for (QByteArray &a : argCopies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envCopies(extraEnv);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    // Extra variables come after the inherited ones and replace none, so a name set in both stands
    // twice.
    for (QByteArray &e : envCopies)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    RunResult result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // _exit keeps the child from running exit handlers and flushing buffers copied from the
        // test runner. Status 126 means that cwd could not be entered, 127 that the program could
        // not be started.
        if (!cwd.isEmpty() && ::chdir(QFile::encodeName(cwd).constData()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(capture.file(QStringLiteral("out")));
    result.err = readFile(capture.file(QStringLiteral("err")));
    return result;
}

QByteArray Conversion::output(const char *name) const
{
    // A missing output reads as empty, so files() or exists() has to tell the two apart.
    return readFile(dir->file(QLatin1String(name)));
}

QStringList Conversion::files() const
{
    return listDir(dir->path());
}

Conversion convert(const SpeFixture &fixture, const QByteArray &format, const QByteArray &newline,
                   const char *inputName)
{
    Conversion c;
    c.dir = std::make_unique<TempDir>();
    c.input = fixture.writeTo(c.dir->file(QLatin1String(inputName)));
    std::vector<QByteArray> args = {QFile::encodeName(c.input), format};
    if (!newline.isEmpty())
        args.push_back(newline);
    c.run = runRavelcam(args);
    return c;
}

Conversion convertWith(const SpeFixture &fixture, std::vector<QByteArray> args)
{
    Conversion c;
    c.dir = std::make_unique<TempDir>();
    c.input = fixture.writeTo(c.dir->file(QStringLiteral("run1.spe")));
    for (QByteArray &arg : args) {
        if (arg == "IN")
            arg = QFile::encodeName(c.input);
    }
    c.run = runRavelcam(args);
    return c;
}

QStringList sortedNames(std::initializer_list<const char *> names)
{
    QStringList result;
    for (const char *name : names)
        result << QLatin1String(name);
    result.sort();
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write fixture %s", qPrintable(path));
}

QByteArray readFileAt(const QByteArray &path)
{
    QFile f;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return {};
    return f.readAll();
}

void writeFileAt(const QByteArray &path, const QByteArray &bytes)
{
    QFile f;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)
        || f.write(bytes) != bytes.size())
        qFatal("cannot write fixture %s", path.constData());
}

bool exists(const QString &path)
{
    // QFileInfo::exists follows links and is false for a dangling one; the second test counts that
    // as existing too.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

QStringList listDir(const QString &path)
{
    // Read by bytes: Qt leaves out the names that are not UTF-8.
    QStringList names;
    DIR *const dir = ::opendir(encodePath(path).constData());
    if (!dir)
        return names;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names << decodePath(QByteArray(e->d_name));
    }
    ::closedir(dir);
    names.sort();
    return names;
}

QByteArray infoBlock(const QString &input, int xdim, int ydim, quint64 size, quint64 frames,
                     int dataType)
{
    return "-----------------------\n"
           "Input: " + encodePath(input) + "\n"
           "x: " + QByteArray::number(xdim) + "\n"
           "y: " + QByteArray::number(ydim) + "\n"
           "Size: " + QByteArray::number(size) + " \n"
           "Number of frames: " + QByteArray::number(frames) + "\n"
           "Data format: " + QByteArray::number(dataType) + "\n"
           "-----------------------\n";
}

QByteArray graymapWarning(const QString &pgm, qint64 least, qint64 largest)
{
    // 0 to 65535 gets no warning, while -20 to 300 does, and so does 0 to 0, whose maximum is not
    // above 0.
    if (least >= 0 && largest <= 65535 && largest > 0)
        return {};
    return "Warning: " + encodePath(pgm) + " holds gray values from " + QByteArray::number(least)
           + " to " + QByteArray::number(largest)
           + ", but image readers take only 0 to 65535, with a maximum above 0\n";
}

QByteArray usageText()
{
    return "                            ##\n"
           "                             #\n"
           "# ##    ###   #   #   ###    #      ####   ###   ## ##\n"
           "##  #  #  #   #   #  #####   #     #      #  #   # # #\n"
           "#      #  #    # #   #       #     #      #  #   # # #\n"
           "#       ## #    #     ###   ###     ####   ## #  # # #\n"
           "v 0.3 (03. 03. 2010)\n"
           "https://ravelcam.example.org\n"
           "Converts spe files produced by Princeton Instruments CCD camera\n"
           "into plain text (txt, asc), comma-separated values (csv), graymaps (pgm),\n"
           "TIFF (tif), OME-TIFF (ome), FITS (fits) or HDF5 (h5)\n"
           "Written by the ravelcam developers\n"
           " \n"
           "Usage: ravelcam file.spe <format> [<newline>]\n"
           "where <format> is one of the following: txt, csv, asc, pgm, tif, ome, fits, h5\n"
           "and newline is either empty or one of the following: dos, mac, unix\n"
           " \n"
           "You can also run ravelcam in a batch mode. In this mode, all spectrum files\n"
           "under given directory will be converted into desired format.\n"
           "Example: ravelcam <directory> <format>\n";
}

SmallDisk::SmallDisk(const char *size)
{
    // Without root nothing is mounted and ok stays false; path() is then an ordinary directory
    // without a size limit, so a test has to ask mounted() first.
    if (::geteuid() != 0)
        return;
    const QByteArray options = QByteArray("size=") + size;
    ok = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0,
                 options.constData()) == 0;
}

SmallDisk::~SmallDisk()
{
    // This runs before the member dir is destroyed, which could not remove a mount point.
    // MNT_DETACH lets a busy file system be unmounted too.
    if (ok)
        ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
}

std::ostream &operator<<(std::ostream &os, const QByteArray &bytes)
{
    os << '"';
    for (char c : bytes) {
        switch (c) {
        case '\n':
            os << "\\n";
            break;
        case '\r':
            os << "\\r";
            break;
        default:
            // Through quint8, because a signed char would make bytes from 0x80 negative and index
            // outside the digits. 0x9b comes out as \x9b.
            if (quint8(c) < 0x20 || quint8(c) >= 0x7f)
                os << "\\x" << "0123456789abcdef"[quint8(c) >> 4] << "0123456789abcdef"[c & 15];
            else
                os << c;
        }
    }
    return os << '"';
}

std::ostream &operator<<(std::ostream &os, const QString &s)
{
    return os << s.toUtf8();
}

void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << bytes;
}

void PrintTo(const QString &s, std::ostream *os)
{
    *os << s;
}
