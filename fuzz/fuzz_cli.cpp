// libFuzzer target for the command line and batch mode: the input is read
// as a small tree of files under a scratch directory and the arguments of
// one run over it, and run() converts it as the program would, walk, pool
// and the run's record of outputs included.
//
// The first bytes choose the arguments: the format keyword (any of the
// program's, in any letter case, an unknown one or none), the options -j,
// -o, -m, -w, -r, --laser and a newline keyword, or an argument the
// program must refuse. Then come files, each a byte of flags (its depth,
// its name's letter case, whether it is a link to the one before), a name
// and its bytes. Names are cut to what collides most: "a", "A", "a_roi1"
// and the like, so that outputs of different inputs meet.
//
// Beyond the sanitizers, it aborts when a run breaks what the program
// promises whatever it is given: an exit status of its table, no hidden
// temporary left anywhere in the scratch tree, and no input (a name that
// ends in .spe) written over.

#include "app/cli.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch;

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "fuzz_cli: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Reads the input a byte, or a run of bytes, at a time; past its end
// everything is 0.
struct Bytes {
    const std::uint8_t *p;
    std::size_t left;

    std::uint8_t next()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    std::string take(std::size_t n)
    {
        n = std::min(n, left);
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

void removeTree(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR *d = ::opendir(path.c_str())) {
            while (const dirent *e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                    removeTree(path + '/' + e->d_name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Every hidden temporary below path, and every input's bytes.
void survey(const std::string &path, std::vector<std::string> *hidden)
{
    DIR *d = ::opendir(path.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.rfind(".ravelcam-", 0) == 0)
            hidden->push_back(path + '/' + name);
        struct stat st;
        if (::lstat((path + '/' + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            survey(path + '/' + name, hidden);
    }
    ::closedir(d);
}

std::string readAll(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

const char *const kFormats[] = {"txt", "csv", "asc", "pgm", "tif", "tiff", "fits", "TXT", "Asc", "bogus"};
const char *const kNames[] = {"a", "A", "a_roi1", "a_0001", "b", "run", "RUN", "x.y"};
const char *const kSuffixes[] = {".spe", ".SPE", ".Spe", ".spe.spe", "", ".txt"};
const char *const kNewlines[] = {"dos", "mac", "unix", "DOS", "crlf"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The information blocks would bury libFuzzer's own lines, as in
    // fuzz_convert; RAVELCAM_FUZZ_STDOUT=1 keeps them.
    const char *keep = std::getenv("RAVELCAM_FUZZ_STDOUT");
    if (!keep || std::strcmp(keep, "1") != 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravelcam-fuzz-cli-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        std::exit(1);
    }
    scratch = pattern;
    std::atexit([] { removeTree(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Bytes in{data, size};
    // The same paths every time, so that what the program keeps per
    // directory for the life of the process stays bounded.
    const std::string tree = scratch + "/tree";
    const std::string out = scratch + "/out";
    removeTree(tree);
    removeTree(out);
    ::mkdir(tree.c_str(), 0700);
    ::mkdir(out.c_str(), 0700);

    const std::uint8_t formatByte = in.next();
    const std::uint8_t options = in.next();
    const std::uint8_t more = in.next();

    // The files: up to six, two levels deep at most.
    std::vector<std::string> inputs;
    const int files = 1 + in.next() % 6;
    for (int f = 0; f < files && in.left > 0; ++f) {
        const std::uint8_t flags = in.next();
        std::string dir = tree;
        for (int level = 0; level < (flags & 3) % 3; ++level) {
            dir += (flags & 4) ? "/D" : "/d";
            ::mkdir(dir.c_str(), 0700);
        }
        const std::string name = dir + '/' + kNames[in.next() % 8] + kSuffixes[(flags >> 3) % 6];
        const std::size_t length = std::size_t(in.next()) << 4 | (in.next() & 15);
        if ((flags & 0x80) && !inputs.empty()) {
            // A link to the file before, under another name.
            ::symlink(inputs.back().c_str(), name.c_str());
            continue;
        }
        const std::string bytes = in.take(length * 16);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            broken("cannot write " + name);
        ::close(fd);
        inputs.push_back(name);
    }
    // Files of other names are outputs to the program, theirs to replace.
    std::vector<std::string> spe;
    std::vector<std::string> before;
    for (const std::string &input : inputs) {
        if (input.size() >= 4 && ::strcasecmp(input.c_str() + input.size() - 4, ".spe") == 0) {
            spe.push_back(input);
            before.push_back(readAll(input));
        }
    }

    std::vector<std::string> args = {"ravelcam"};
    if (options & 1)
        args.push_back("-j" + std::to_string(1 + (more & 3)));
    if (options & 2)
        args.insert(args.end(), {"-o", out});
    if (options & 4)
        args.push_back("-m");
    if (options & 8)
        args.push_back("-w");
    if (options & 16)
        args.push_back("-r");
    if ((options & 16) && (more & 4))
        args.push_back("--laser=" + std::to_string(400 + (more >> 3) * 13) + ".5");
    // The tree, or one of its files: the single mode.
    args.push_back((options & 32) && !inputs.empty() ? inputs[more % inputs.size()] : tree);
    if (formatByte % 11 != 10)
        args.push_back(kFormats[formatByte % 11 % 10]);
    if (options & 64)
        args.push_back(kNewlines[(formatByte >> 4) % 5]);
    if ((options & 128) && (more & 128))
        args.push_back("--no-such-option");

    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = run(int(args.size()), argv.data());
    if (status != 0 && status != -1 && status != -2 && status != -3)
        broken("exit status " + std::to_string(status));

    std::vector<std::string> hidden;
    survey(scratch, &hidden);
    if (!hidden.empty())
        broken("a hidden temporary outlives the run: " + hidden.front());
    for (std::size_t i = 0; i < spe.size(); ++i) {
        if (readAll(spe[i]) != before[i])
            broken("the input " + spe[i] + " was written over");
    }
    return 0;
}
