// libFuzzer target for the command line and batch mode: the input is read
// as a small tree of files under a scratch directory and the arguments of
// one run over it, and run() converts it as the program would, walk, pool
// and the run's record of outputs included.
//
// The first five bytes choose the arguments: the format keyword (any of
// the program's, in any letter case, an unknown one or none), the options
// -j, -o, -m, -w, -r, --laser, --compress, -q, --frames, --region,
// --info, --info=json and a newline keyword, or an argument the program
// must refuse; and links: -o given through one, a linked subdirectory,
// links by absolute or relative paths. Then come files, each a byte of
// flags (its depth, its name's letter case, whether it is a link to the
// one before), a name and its bytes, read as those of fuzz_convert: after
// the magic of fuzz/structured.h, the fields of an SPE 3.0 file whose
// footer adds up. Names are cut to what collides most: "a", "A", "a_roi1"
// and the like, so that outputs of different inputs meet, and links meet
// the names of outputs.
//
// Beyond the sanitizers, it aborts when a run breaks what the program
// promises whatever it is given: an exit status of its table, no hidden
// temporary left anywhere in the scratch tree, no file written over that
// is no output of the run (an input, a name that ends in .spe, or a name
// that no output takes, whatever link leads there), and, with --info,
// nothing written at all.

#include "app/cli.h"
#include "structured.h"
#include "writers/formats.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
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

// Every name below path with its kind and size, links not followed.
void listing(const std::string &path, std::map<std::string, std::string> *found)
{
    DIR *d = ::opendir(path.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = path + '/' + name;
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0)
            continue;
        (*found)[child] = std::to_string(st.st_mode) + ' ' + std::to_string(st.st_size);
        if (S_ISDIR(st.st_mode))
            listing(child, found);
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

// Every keyword and alias of the table of formats, then keywords in other
// letter cases and one that is none.
std::vector<std::string> formatKeywords()
{
    std::vector<std::string> keywords;
    for (const OutputFormat &format : kFormats) {
        keywords.push_back(format.keyword);
        if (format.alias)
            keywords.push_back(format.alias);
    }
    keywords.insert(keywords.end(), {"TXT", "Asc", "bogus", "H5"});
    return keywords;
}
const char *const kNames[] = {"a", "A", "a_roi1", "a_0001", "b", "run", "RUN", "x.y"};
// The last is the only one an output can take.
const char *const kSuffixes[] = {".spe", ".SPE", ".Spe", ".spe.spe", "", ".txt"};
const char *const kNewlines[] = {"dos", "mac", "unix", "DOS", "crlf"};
// --frames and --region, 0 giving neither: in range, past the end,
// overlapping, unordered.
const char *const kLists[] = {nullptr, "1", "2", "2-", "1,3-", "1-2,2-3", "3,1", "9"};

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
    const std::uint8_t extra = in.next();
    const std::uint8_t links = in.next();
    const bool relative = links & 32;

    // The files: up to six, two levels deep at most.
    std::vector<std::string> inputs;
    std::vector<std::string> protectedFiles;
    const int files = 1 + in.next() % 6;
    for (int f = 0; f < files && in.left > 0; ++f) {
        const std::uint8_t flags = in.next();
        std::string dir = tree;
        for (int level = 0; level < (flags & 3) % 3; ++level) {
            dir += (flags & 4) ? "/D" : "/d";
            ::mkdir(dir.c_str(), 0700);
        }
        const unsigned suffix = (flags >> 3) % 6;
        const std::string name = dir + '/' + kNames[in.next() % 8] + kSuffixes[suffix];
        const std::size_t length = std::size_t(in.next()) << 4 | (in.next() & 15);
        if ((flags & 0x80) && !inputs.empty()) {
            // A link to the file before, under another name; by its name
            // alone when the two share a directory.
            const std::string &target = inputs.back();
            const std::size_t slash = target.rfind('/');
            const bool beside = target.compare(0, slash + 1, dir + '/') == 0;
            ::symlink((relative && beside ? target.substr(slash + 1) : target).c_str(), name.c_str());
            continue;
        }
        std::string bytes = in.take(length * 16);
        if (isStructured(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size())) {
            const QByteArray built = structuredSpe(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
            bytes.assign(built.constData(), std::size_t(built.size()));
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            broken("cannot write " + name);
        ::close(fd);
        inputs.push_back(name);
        if (suffix != 5)
            protectedFiles.push_back(name);
    }
    // A directory reached through a link as well.
    if ((links & 16) && ::access((tree + "/d").c_str(), F_OK) == 0)
        ::symlink(relative ? "d" : (tree + "/d").c_str(), (tree + "/l").c_str());
    // Files named as outputs are the program's to replace; the others
    // (inputs among them) never change, through whatever link.
    std::vector<std::string> before;
    for (const std::string &file : protectedFiles)
        before.push_back(readAll(file));

    std::vector<std::string> args = {"ravelcam"};
    if (options & 1)
        args.push_back("-j" + std::to_string(1 + (more & 3)));
    const std::string outLink = scratch + "/out-link";
    ::unlink(outLink.c_str());
    if ((options & 2) && (links & 8))
        ::symlink(relative ? "out" : out.c_str(), outLink.c_str());
    if (options & 2)
        args.insert(args.end(), {"-o", (links & 8) ? outLink : out});
    if (options & 4)
        args.push_back("-m");
    if (options & 8)
        args.push_back("-w");
    if (options & 16)
        args.push_back("-r");
    if ((options & 16) && (more & 4))
        args.push_back("--laser=" + std::to_string(400 + (more >> 3) * 13) + ".5");
    if (extra & 1)
        args.push_back("--compress");
    if (extra & 2)
        args.push_back("-q");
    const bool info = (extra & 12) == 12;
    if (info)
        args.push_back((extra & 16) ? "--info=json" : "--info");
    if (const char *frames = kLists[extra >> 5])
        args.push_back(std::string("--frames=") + frames);
    if (const char *regions = kLists[links & 7])
        args.push_back(std::string("--region=") + regions);
    // The tree, or one of its files: the single mode.
    args.push_back((options & 32) && !inputs.empty() ? inputs[more % inputs.size()] : tree);
    static const std::vector<std::string> keywords = formatKeywords();
    if (formatByte % (keywords.size() + 1) != keywords.size())
        args.push_back(keywords[formatByte % (keywords.size() + 1)]);
    if (options & 64)
        args.push_back(kNewlines[(formatByte >> 4) % 5]);
    if ((options & 128) && (more & 128))
        args.push_back("--no-such-option");

    std::map<std::string, std::string> listed;
    if (info)
        listing(scratch, &listed);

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
    for (std::size_t i = 0; i < protectedFiles.size(); ++i) {
        if (readAll(protectedFiles[i]) != before[i])
            broken("the file " + protectedFiles[i] + ", no output of the run, was written over");
    }
    if (info) {
        std::map<std::string, std::string> after;
        listing(scratch, &after);
        if (after != listed)
            broken("a run with --info changed the scratch tree");
    }
    return 0;
}
