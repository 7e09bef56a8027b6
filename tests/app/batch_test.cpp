/*
 * Runs the ravelcam program on directory trees built in temporary directories and checks what a
 * walk prints, writes and leaves alone. A typical test builds a tree, takes a snapshot, runs the
 * program and compares its status, stdout, stderr and the files with expectations worked out from
 * a few small spectra. The snapshot has to be taken after the tree is complete and before the run,
 * because the expected tree is that snapshot with the expected outputs merged in. This way a
 * stray, missing or altered entry shows as well as a wrong output.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/paths.h"
#include "support/fixture.h"

namespace {

// Small integers only, so that the asc text of a value is its decimal form.
struct Spectrum {
    // The constants below fill these members by position, so their order must stay as it is. The
    // values hold frames * xdim * ydim numbers, one whole frame after another.
    quint16 frames;
    quint16 xdim;
    quint16 ydim;
    quint16 type;
    std::vector<std::int64_t> values;

    // Returned as a fixture rather than as bytes, so that a test can still change it, for instance
    // cut it short or give it a footer, before it is written out.
    SpeFixture fixture() const
    {
        return SpeFixture().frames(frames).xdim(xdim).ydim(ydim).dataType(type).values(values);
    }
    int size() const { return xdim * ydim; }
    // Pixels count through the whole frame, row after row. In kA, with 3 pixels to a frame, frame
    // 1 and pixel 2 give index 1 * 3 + 2 = 5, which is 65536.
    QByteArray value(int frame, int pixel) const
    {
        return QByteArray::number(qlonglong(values[std::size_t(frame * size() + pixel)]));
    }
    // The text a txt conversion must give: one line per pixel with its value in every frame. The
    // values lie frame by frame, so this transposes them; kA becomes the lines "7 8", "-20 0" and
    // "300 65536", each closed by eol.
    QByteArray txt(const QByteArray &eol) const
    {
        QByteArray text;
        for (int pixel = 0; pixel < size(); ++pixel) {
            for (int frame = 0; frame < frames; ++frame)
                text += (frame ? " " : "") + value(frame, pixel);
            text += eol;
        }
        return text;
    }
    // The text of one asc output, a single frame with one value per line. Frame 0 of kA gives 7,
    // -20 and 300; frames count from 0 here, while the output names built in outputsOf count from
    // 1.
    QByteArray asc(int frame, const QByteArray &eol) const
    {
        QByteArray text;
        for (int pixel = 0; pixel < size(); ++pixel)
            text += value(frame, pixel) + eol;
        return text;
    }
    // The information block that must follow the announcement of this input. It depends on the
    // path as well as the shape, so input must be spelled just as the program prints it.
    QByteArray block(const QString &input) const
    {
        return infoBlock(input, xdim, ydim, quint64(size()), frames, type);
    }
};

// The four differ in shape, type and values, so an output taken from the wrong input cannot pass
// for the right one. The numbers include negative ones, 65535 as the largest of 16 bits and 65536,
// which needs more than 16.
const Spectrum kA{2, 3, 1, kTypeInt32, {7, -20, 300, 8, 0, 65536}};
const Spectrum kB{1, 2, 1, kTypeUInt16, {1, 65535}};
const Spectrum kC{3, 1, 2, kTypeInt32, {-1, 2, -3, 4, -5, 6}};
const Spectrum kX{2, 2, 2, kTypeUInt16, {10, 20, 30, 40, 11, 21, 31, 41}};

struct Input {
    QString path;  // relative to the tree
    Spectrum spectrum;
};

// Every entry below a directory, links not followed: a path relative to
// it with the file's bytes, or what a link or directory stands for.
using Tree = std::map<QString, QByteArray>;

// Keys are relative to root, which lets the same expectation serve whatever the temporary
// directory is called. Because links are recorded rather than entered, a link out of the tree adds
// one entry and not the files behind it.
Tree snapshot(const QString &root)
{
    Tree tree;
    // Hidden entries are asked for so that an output beside a hidden decoy would show. Without the
    // System flag Qt leaves out links that lead nowhere, such as broken.spe.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = QDir(root).relativeFilePath(info.filePath());
        // The link test has to come first: isDir() follows links, so a link to a directory would
        // otherwise be recorded as a directory, and a link that was replaced by a real one would
        // go unnoticed.
        if (info.isSymLink())
            tree[name] = "link to " + QFile::encodeName(info.symLinkTarget());
        else if (info.isDir())
            tree[name] = "directory";
        else
            tree[name] = readFile(info.filePath());
    }
    return tree;
}

// Where both trees name an entry, the one in more wins, which is how an output that replaces an
// earlier file is expected. The first tree is taken by value, so the caller's snapshot stays
// usable.
Tree merged(Tree tree, const Tree &more)
{
    for (const auto &entry : more)
        tree[entry.first] = entry.second;
    return tree;
}

// The map keeps its keys sorted, so two lists made here can be compared directly, and a mismatch
// prints as names without the files' bytes.
QStringList namesOf(const Tree &tree)
{
    QStringList names;
    for (const auto &entry : tree)
        names << entry.first;
    return names;
}

// Compares the names first, which reports both missing and unexpected entries, and then the
// contents of those found on both sides. An expected entry that is missing is passed over in the
// loop, as the names have already reported it.
void expectTree(const QString &root, const Tree &expected)
{
    const Tree actual = snapshot(root);
    EXPECT_EQ(namesOf(actual), namesOf(expected));
    for (const auto &entry : expected) {
        const auto found = actual.find(entry.first);
        if (found != actual.end()) {
            EXPECT_EQ(found->second, entry.second) << "in " << entry.first;
        }
    }
}

// The line end for a newline keyword in any letter case. An empty keyword, which stands for none
// given, and "unix" both fall through to a plain line feed.
QByteArray lineEnd(const QByteArray &newline)
{
    const QByteArray keyword = newline.toLower();
    return keyword == "dos" ? "\r\n" : keyword == "mac" ? "\r" : "\n";
}

// The files a successful conversion must leave, by path relative to the tree. The format must be
// "txt" in lower case to mean txt; any other text is taken as asc. Directories are not part of the
// result; mirroredIn adds them where an output directory is used.
Tree outputsOf(const std::vector<Input> &inputs, const QByteArray &format,
               const QByteArray &newline = {})
{
    const QByteArray eol = lineEnd(newline);
    Tree outputs;
    for (const Input &in : inputs) {
        // Cuts the four characters of the suffix whatever their case, so sub/b.SPE gives the stem
        // sub/b.
        const QString stem = in.path.chopped(4);
        if (format == "txt") {
            outputs[stem + QLatin1String(".txt")] = in.spectrum.txt(eol);
        } else {
            // One file per frame, numbered from 1 with four digits: a.spe with the two frames of
            // kA gives a_0001.asc and a_0002.asc.
            for (int frame = 0; frame < in.spectrum.frames; ++frame)
                outputs[stem + QString::asprintf("_%04d.asc", frame + 1)] =
                    in.spectrum.asc(frame, eol);
        }
    }
    return outputs;
}

// Makes the missing parent directories too, so tests can name files at any depth without building
// the tree step by step.
void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, bytes);
}

// The target is stored as it is given, so a relative one is resolved from the directory of the
// link and not from the working directory. A failure ends the whole test program, since a tree
// without its links would test something else.
void makeLink(const QString &target, const QString &link)
{
    QDir().mkpath(QFileInfo(link).path());
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
        qFatal("cannot link %s", qPrintable(link));
}

// Entries that look like SPE input in some way but must never be converted.
// They hold valid SPE data, so converting one by mistake leaves an output.
void addDecoys(const QString &tree, const QString &speFileElsewhere, const QString &dirElsewhere)
{
    // The names cover a longer or different suffix, no suffix at all, a hidden file, a file in a
    // hidden directory, and a directory whose own name ends in .spe.
    const QByteArray data = kA.fixture().bytes();
    for (const char *name : {"x.spe.bak", "x.spex", "spe", "notes.txt", ".dot.spe", ".hidden/d.spe",
                             "folder.spe/notes.txt"})
        put(tree + QLatin1Char('/') + QLatin1String(name), data);
    // Three links that must not lead to a conversion: one with the right suffix but no target, one
    // to a valid SPE file under a name without the suffix, and one to a directory outside the
    // tree.
    makeLink(tree + QLatin1String("/missing.spe"), tree + QLatin1String("/broken.spe"));
    makeLink(speFileElsewhere, tree + QLatin1String("/alias.dat"));
    makeLink(dirElsewhere, tree + QLatin1String("/away"));
}

// The tree most batch tests walk; returns the inputs that must be converted.
std::vector<Input> buildTree(const QString &tree)
{
    // The suffix appears in three spellings and the files at three depths, so both the matching of
    // names and the descent are exercised.
    const std::vector<Input> files = {
        {QStringLiteral("a.spe"), kA},
        {QStringLiteral("sub/b.SPE"), kB},
        {QStringLiteral("sub/deeper/c.Spe"), kC},
        {QStringLiteral("X.Spe"), kX},
    };
    for (const Input &in : files)
        put(tree + QLatin1Char('/') + in.path, in.spectrum.fixture().bytes());
    // A link to a file counts as an input under its own name, while a link to a directory is not
    // entered. So link.spe is added to the returned list below, and nothing is expected for
    // linkdir/b.SPE.
    makeLink(QStringLiteral("a.spe"), tree + QLatin1String("/link.spe"));
    makeLink(QStringLiteral("sub"), tree + QLatin1String("/linkdir"));
    // Qt skips a followed link to a directory it has already walked, so only
    // a link out of the tree shows for sure whether links are followed.
    const QString outside = QFileInfo(tree).path() + QLatin1String("/outside");
    // The outside directory lies beside the tree. A snapshot of the tree does not reach it, but
    // one of the temporary directory does.
    put(outside + QLatin1String("/o.spe"), kX.fixture().bytes());
    addDecoys(tree, outside + QLatin1String("/o.spe"), outside);
    std::vector<Input> inputs = files;
    // The link leads to a.spe, so the same values are expected again, in an output called link.txt
    // and after an announcement of the link's own path.
    inputs.push_back({QStringLiteral("link.spe"), kA});
    return inputs;
}

// Each "Processing file" line's path with everything printed after it, up
// to the next such line.
std::vector<std::pair<QString, QByteArray>> announcements(const QByteArray &out)
{
    static const QByteArray tag = "Processing file ";
    if (!out.isEmpty() && !out.endsWith('\n'))
        ADD_FAILURE() << "stdout ends in the middle of a line: " << out;
    // Every line ends in a line feed, so the split leaves one empty piece at the end, and dropping
    // it keeps a false blank line out of the last block. Empty output splits into just that piece
    // and gives no announcements.
    QList<QByteArray> lines = out.split('\n');
    lines.removeLast();
    // A list and not a map, so that a file announced twice is still seen twice, and in the order
    // printed.
    std::vector<std::pair<QString, QByteArray>> result;
    for (const QByteArray &line : lines) {
        if (line.startsWith(tag))
            result.emplace_back(QString::fromLocal8Bit(line.mid(tag.size())), QByteArray());
        else if (result.empty())
            ADD_FAILURE() << "printed before any announcement: " << line;
        else
            result.back().second += line + '\n';
    }
    return result;
}

// What must follow the announcement of each file, by absolute path.
using Expected = std::map<QString, QByteArray>;

// The root must be the resolved path of the directory walked, since it goes into both the
// announcement and the information block. Failed files belong in the inputs too, as long as their
// block is printed before the failure.
Expected expectedRun(const QString &root, const std::vector<Input> &inputs,
                     const QByteArray &trailer = {})
{
    Expected expected;
    for (const Input &in : inputs) {
        const QString path = root + QLatin1Char('/') + in.path;
        expected[path] = in.spectrum.block(path) + trailer;
    }
    return expected;
}

// Compares without regard to order, by sorting both sides; a path announced twice still fails,
// because the sorted lists keep duplicates. Order is checked on its own in
// WalkGoesInTheByteOrderOfTheNames.
void expectAnnouncements(const QByteArray &out, const Expected &expected)
{
    const auto found = announcements(out);
    QStringList announced;
    for (const auto &a : found)
        announced << a.first;
    announced.sort();
    QStringList wanted;
    for (const auto &e : expected)
        wanted << e.first;
    wanted.sort();
    EXPECT_EQ(announced, wanted);
    for (const auto &a : found) {
        // A path that was not expected has been reported by the comparison above, so here it is
        // only kept from being dereferenced.
        const auto e = expected.find(a.first);
        if (e != expected.end()) {
            EXPECT_EQ(a.second, e->second) << "after the announcement of " << a.first;
        }
    }
}

// The walk reports absolute paths from the working directory the kernel
// resolved, so a temporary directory reached through a link is compared
// by its real path.
QString realPath(const QString &path)
{
    // Gives an empty string for a path that does not exist, so the directory must be made before
    // this is called.
    return QFileInfo(path).canonicalFilePath();
}

TEST(BatchMode, ConvertsEverySpeFileOfTheTreeAndNothingElse)
{
    struct Case {
        const char *cwd;  // below the temporary directory
        const char *arg;  // nullptr: the tree's absolute path
    };
    // The same tree named in five ways: by name, with a trailing slash, from inside, from a
    // directory below it, and by its absolute path. The announcements must be the same absolute
    // paths each time.
    const Case cases[] = {
        {"", "tree"}, {"", "tree/"}, {"tree", "."}, {"tree/sub", ".."}, {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "in '" << c.cwd << "' walking "
                                        << (c.arg ? c.arg : "the absolute path"));
        // A new directory for every case, or the outputs of one case would already be there to
        // satisfy the next.
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        const std::vector<Input> inputs = buildTree(tree);
        const Tree before = snapshot(tree);
        const QString root = realPath(tree);

        const QByteArray arg = c.arg ? QByteArray(c.arg) : QFile::encodeName(root);
        const RunResult r = runRavelcam({arg, "txt"}, base.file(QLatin1String(c.cwd)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QByteArray());
        expectAnnouncements(r.out, expectedRun(root, inputs));
        expectTree(tree, merged(before, outputsOf(inputs, "txt")));
    }
}

TEST(BatchMode, WalkingAgainConvertsTheSameFilesNotTheirOutputs)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    const std::vector<Input> inputs = buildTree(tree);
    const QString root = realPath(tree);
    Tree expected = snapshot(tree);

    // Each walk runs over what the earlier ones left. The repeated pairs must overwrite their
    // outputs with the same bytes, and the last must turn the txt files from line feeds to
    // carriage return and line feed, with the format given in capitals.
    const std::pair<QByteArray, QByteArray> walks[] = {
        {"txt", {}}, {"asc", "mac"}, {"txt", {}}, {"asc", "mac"}, {"TXT", "dos"},
    };
    for (const auto &walk : walks) {
        SCOPED_TRACE(walk.first + " " + walk.second);
        std::vector<QByteArray> args = {"tree", walk.first};
        if (!walk.second.isEmpty())
            args.push_back(walk.second);
        const RunResult r = runRavelcam(args, base.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QByteArray());
        expectAnnouncements(r.out, expectedRun(root, inputs));
        // The expectation grows with each walk, and later contents replace earlier ones of the
        // same name. The format is lowered because outputsOf knows only the lower case spelling.
        expected = merged(expected, outputsOf(inputs, walk.first.toLower(), walk.second));
        expectTree(tree, expected);
    }
}

TEST(BatchMode, UnknownFormatIsRefusedOnceBeforeTheWalk)
{
    // An empty argument still counts as a format and is refused with an empty name in the message.
    // "spe" is the inputs' own suffix, but not a format to convert to.
    const std::pair<QByteArray, QByteArray> cases[] = {{"xls", {}}, {"spe", "dos"}, {"", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.first + "'");
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        const std::vector<Input> inputs = buildTree(tree);
        const Tree before = snapshot(tree);
        std::vector<QByteArray> args = {"tree", c.first};
        if (!c.second.isEmpty())
            args.push_back(c.second);

        const RunResult r = runRavelcam(args, base.path());
        // Status 255 goes with a command line that is refused as a whole; 253, in the tests
        // further down, goes with a run in which some file failed. The message is expected once,
        // though the tree holds five inputs.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Unknown format " + c.first + "\n");
        EXPECT_EQ(r.err, "ravelcam: unknown format \"" + c.first + "\"\n" + usageText());
        expectTree(tree, before);
    }
}

TEST(BatchMode, TreeWithoutSpeFilesSaysSoAndSucceeds)
{
    struct Case {
        const char *name;
        bool decoys;
    };
    const Case cases[] = {{"empty", false}, {"decoys only", true}};
    for (const Case &c : cases) {
        // Each format becomes a QByteArray here, so the comparison with "xls" below goes by
        // content and not by the address of a literal.
        for (const QByteArray format : {"txt", "asc", "xls"}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << format);
            TempDir base;
            const QString tree = base.file(QStringLiteral("tree"));
            QDir().mkpath(tree);
            if (c.decoys) {
                // The links lead to SPE files outside the tree.
                const QString outside = base.file(QStringLiteral("outside"));
                const QString spe = outside + QLatin1String("/a.spe");
                put(spe, kA.fixture().bytes());
                addDecoys(tree, spe, outside);
            }
            // Taken of the whole temporary directory, so that an output written through one of the
            // links, beside the files outside the tree, would show too.
            const Tree before = snapshot(base.path());

            // The directory as typed, as in every other message of the run.
            for (const QByteArray typed : {"tree", "tree/", "./tree"}) {
                const RunResult r = runRavelcam({typed, format}, base.path());
                if (format == "xls") {
                    // Refused before the tree is looked at.
                    EXPECT_EQ(r.status, 255);
                    EXPECT_EQ(r.out, "Unknown format xls\n");
                    EXPECT_EQ(r.err, "ravelcam: unknown format \"xls\"\n" + usageText());
                    continue;
                }
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, QByteArray());
                EXPECT_EQ(r.err, "No SPE files below " + typed + "\n");
            }
            // One check after the three runs is enough: none of them may change anything, so a
            // change made by any of them would still be there.
            expectTree(base.path(), before);
        }
    }
}

TEST(BatchMode, TreeWhoseOnlySpeFilesLieInTheOutputDirSaysSo)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    // The only SPE file of the tree lies in the directory that is given to -o below. It is passed
    // over, so the walk ends up with nothing to do, which is a success and not an error.
    put(tree + QLatin1String("/out/a.spe"), kA.fixture().bytes());
    const RunResult r = runRavelcam({"-m", "-o", "tree/out", "tree"}, base.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err, "No SPE files below tree\n");
    EXPECT_EQ(listDir(tree + QLatin1String("/out")), QStringList{QStringLiteral("a.spe")});
}

TEST(BatchMode, FailedFileDoesNotStopTheWalk)
{
    struct Failure {
        const char *input;                // relative to the tree
        void (*block)(const QString &);   // gets the input's absolute path
        const char *message;              // %1 is the tree's absolute path
    };
    // Three ways to fail, each with its own obstacle: a directory that holds the output's name, an
    // output that is the input itself, and an input too short for a header. The text written for
    // the last one is 16 bytes long, the number its message gives.
    const Failure failures[] = {
        {"sub/bad.spe",
         [](const QString &input) { QDir().mkpath(input.chopped(4) + QLatin1String(".txt")); },
         "Cannot create %1/sub/bad.txt: Is a directory"},
        {"sub/deeper/same.spe",
         [](const QString &input) {
             // A hard link gives the input's own data a second name, the one the output would
             // have. Opening that name for writing would destroy the input, so it has to be
             // recognised although the two paths differ.
             const QByteArray output = QFile::encodeName(input.chopped(4) + QLatin1String(".txt"));
             ASSERT_EQ(::link(QFile::encodeName(input).constData(), output.constData()), 0);
         },
         "Cannot write %1/sub/deeper/same.txt: it is the input file %1/sub/deeper/same.spe"},
        {"sub/notes.spe", [](const QString &input) { writeFile(input, "not an SPE file\n"); },
         "Cannot convert %1/sub/notes.spe: it holds 16 bytes, less than the 4100 bytes of an SPE header"},
    };
    // Refused before its header is read: no information block.
    const auto refused = [](int i) { return i == 2; };
    // Indexes into the failures above: each one alone, then together, so that one failure is seen
    // not to hide another.
    const std::vector<std::vector<int>> cases = {{0}, {1}, {0, 1}, {2}, {2, 0, 1}};
    for (const auto &chosen : cases) {
        SCOPED_TRACE(testing::Message() << chosen.size() << " failing, the first "
                                        << failures[chosen[0]].input);
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        const std::vector<Input> good = buildTree(tree);
        const QString root = realPath(tree);
        std::vector<Input> all = good;
        QList<QByteArray> wantedErrors;
        for (int i : chosen) {
            const Failure &f = failures[i];
            const QString input = tree + QLatin1Char('/') + QLatin1String(f.input);
            // A valid file goes in first and the obstacle is laid after it, so in the first two
            // cases nothing but the output is at fault. The third obstacle overwrites the file
            // itself.
            put(input, kC.fixture().bytes());
            if (f.block)
                f.block(input);
            all.push_back({QLatin1String(f.input), kC});
            wantedErrors << QString::fromLatin1(f.message).arg(root).toLocal8Bit();
        }
        // Taken with the obstacles in place, so the final comparison also shows that they, and the
        // inputs they belong to, were left as they were.
        const Tree before = snapshot(tree);

        const RunResult r = runRavelcam({"tree", "txt"}, base.path());
        EXPECT_EQ(r.status, 253);
        // Failing files are announced like the others. One whose output cannot be written has its
        // block printed already; one refused for its size has an empty text after its
        // announcement.
        Expected expected = expectedRun(root, all);
        for (int i : chosen) {
            if (refused(i))
                expected[root + QLatin1Char('/') + QLatin1String(failures[i].input)] = QByteArray();
        }
        expectAnnouncements(r.out, expected);
        // The last piece after the split must be empty, which proves a closing line feed, and it
        // is taken off before the lines are compared. Both sides are sorted, so the test does not
        // depend on which failure is met first.
        QList<QByteArray> errors = r.err.split('\n');
        EXPECT_EQ(errors.takeLast(), QByteArray()) << "stderr ends in the middle of a line";
        std::sort(errors.begin(), errors.end());
        std::sort(wantedErrors.begin(), wantedErrors.end());
        EXPECT_EQ(errors, wantedErrors);
        expectTree(tree, merged(before, outputsOf(good, "txt")));
    }
}

TEST(BatchMode, UnreadableEntriesAreSkippedSilently)
{
    // Permissions do not hold root back, so the locked entries would be read and converted, and
    // the test would fail for no fault of the program.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    const std::vector<Input> readable = {{QStringLiteral("a.spe"), kA}};
    put(tree + QLatin1String("/a.spe"), kA.fixture().bytes());
    put(tree + QLatin1String("/locked.spe"), kB.fixture().bytes());
    put(tree + QLatin1String("/shut/c.spe"), kC.fixture().bytes());
    const QByteArray locked = QFile::encodeName(tree + QLatin1String("/locked.spe"));
    const QByteArray shut = QFile::encodeName(tree + QLatin1String("/shut"));
    ::chmod(locked.constData(), 0);
    ::chmod(shut.constData(), 0);
    // Taken after the modes are changed, so that both snapshots meet the locked file and the shut
    // directory in the same state. An earlier one would list shut/c.spe, which the later one
    // cannot reach.
    const Tree before = snapshot(tree);

    const RunResult r = runRavelcam({"tree", "txt"}, base.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, QByteArray());
    expectAnnouncements(r.out, expectedRun(realPath(tree), readable));
    expectTree(tree, merged(before, outputsOf(readable, "txt")));

    // Lets the temporary directory be removed.
    ::chmod(shut.constData(), 0700);
}

// Outputs of a walk with -o: the inputs' tree mirrored below out, which
// is empty for the directory the snapshot is taken of.
Tree mirroredIn(const QString &out, const Tree &outputs)
{
    // An empty name gets no slash, or the keys would start with one and never match those of a
    // snapshot.
    const QString prefix = out.isEmpty() ? QString() : out + QLatin1Char('/');
    Tree tree;
    // For out and sub/deeper/c.txt this adds out/sub/deeper/c.txt, out/sub/deeper and out/sub. The
    // directory out itself is not added, so the snapshot merged with this must hold it. Entries
    // must be relative: the climb stops at ".", which an absolute path never reaches.
    for (const auto &entry : outputs) {
        tree[prefix + entry.first] = entry.second;
        // Every directory of the mirror as well.
        for (QString dir = QFileInfo(entry.first).path(); dir != QLatin1String(".");
             dir = QFileInfo(dir).path())
            tree[prefix + dir] = "directory";
    }
    return tree;
}

TEST(BatchMode, OutputDirMirrorsTheTree)
{
    struct Case {
        const char *cwd;  // below the temporary directory
        const char *tree;
        const char *out;  // as given to -o
        const char *outInBase;  // the same, from the temporary directory
    };
    // The output directory is taken from the working directory and not from the tree, as the third
    // case shows: from tree/sub, ../../out is the out beside the tree. The others add a trailing
    // slash and a path that goes down and up again.
    const Case cases[] = {
        {"", "tree", "out", "out"},
        {"", "tree/", "out/", "out"},
        {"tree/sub", "..", "../../out", "out"},
        {"", "tree", "out/deeper/..", "out"},
    };
    for (const Case &c : cases) {
        for (const QByteArray format : {"txt", "asc"}) {
            SCOPED_TRACE(testing::Message() << "in '" << c.cwd << "' walking " << c.tree
                                            << " into " << c.out << ", " << format);
            TempDir base;
            const QString tree = base.file(QStringLiteral("tree"));
            const std::vector<Input> inputs = buildTree(tree);
            // The directory deeper must exist for out/deeper/.. to resolve at all. Made before the
            // snapshot, it is part of what is expected afterwards.
            QDir().mkpath(base.file(QStringLiteral("out/deeper")));
            const Tree before = snapshot(base.path());

            const RunResult r = runRavelcam({c.tree, format, "unix", "-o", c.out},
                                            base.file(QLatin1String(c.cwd)));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, QByteArray());
            expectAnnouncements(r.out, expectedRun(realPath(tree), inputs));
            expectTree(base.path(),
                       merged(before, mirroredIn(QLatin1String(c.outInBase), outputsOf(inputs, format))));
        }
    }
}

TEST(BatchMode, OutputDirThatHoldsTheTreeHidesNothing)
{
    struct Case {
        const char *cwd;   // below the temporary directory
        const char *tree;  // as walked
        const char *out;   // as given to -o
        const char *mirror;  // where the mirror begins, from the temporary directory
    };
    // In the first three cases the output directory is the tree itself, so outputs land beside
    // their inputs. In the last two it lies above the walked directory. Leaving out the output
    // directory from the walk must not leave out the inputs here.
    const Case cases[] = {
        {"", "tree", "tree", "tree"},
        {"tree", ".", ".", "tree"},
        {"tree", ".", "../tree/", "tree"},
        {"", "tree/sub", ".", ""},
        {"tree/sub", ".", "../..", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "in '" << c.cwd << "' walking " << c.tree << " into "
                                        << c.out);
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        std::vector<Input> inputs = buildTree(tree);
        const bool whole = QByteArray(c.mirror) == "tree";
        if (!whole) {
            // Only what lies below tree/sub, named from there.
            std::vector<Input> below;
            for (const Input &in : inputs) {
                // Cuts the four characters of "sub/", as the mirror starts at the directory
                // walked: sub/deeper/c.Spe becomes deeper/c.Spe, and its output is deeper/c.txt in
                // the temporary directory.
                if (in.path.startsWith(QLatin1String("sub/")))
                    below.push_back({in.path.mid(4), in.spectrum});
            }
            inputs = below;
        }
        const QString walked = whole ? tree : tree + QLatin1String("/sub");
        const Tree before = snapshot(base.path());

        const RunResult r = runRavelcam({"-o", c.out, c.tree, "txt"}, base.file(QLatin1String(c.cwd)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QByteArray());
        expectAnnouncements(r.out, expectedRun(realPath(walked), inputs));
        expectTree(base.path(),
                   merged(before, mirroredIn(QLatin1String(c.mirror), outputsOf(inputs, "txt"))));
    }
}

TEST(BatchMode, EqualNamesInTwoSubdirectoriesStayApart)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    // All four have the stem run, so in an output directory without subdirectories they would all
    // be run.txt. Mirrored, they become run.txt, one/run.txt, two/run.txt and two/three/run.txt.
    const std::vector<Input> inputs = {
        {QStringLiteral("one/run.spe"), kA},
        {QStringLiteral("two/run.spe"), kB},
        {QStringLiteral("run.spe"), kC},
        {QStringLiteral("two/three/run.SPE"), kX},
    };
    for (const Input &in : inputs)
        put(tree + QLatin1Char('/') + in.path, in.spectrum.fixture().bytes());
    QDir().mkpath(base.file(QStringLiteral("out")));
    const Tree before = snapshot(base.path());

    const RunResult r = runRavelcam({"-o", "out", "tree", "txt"}, base.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, QByteArray());
    expectAnnouncements(r.out, expectedRun(realPath(tree), inputs));
    expectTree(base.path(), merged(before, mirroredIn(QStringLiteral("out"), outputsOf(inputs, "txt"))));
}

TEST(BatchMode, OutputDirInsideTheTreeIsNotWalked)
{
    struct Case {
        const char *out;   // relative to the tree
        const char *link;  // a link in the tree to the output directory, or nullptr
    };
    const Case cases[] = {
        {"out", nullptr},
        {"sub/out", nullptr},
        {"out", "sub/to-out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        const std::vector<Input> inputs = buildTree(tree);
        const QString out = tree + QLatin1Char('/') + QLatin1String(c.out);
        // Left by an earlier walk, or put there by hand: converted, this
        // would show as an announcement and leave a txt beside it.
        put(out + QLatin1String("/old.spe"), kC.fixture().bytes());
        put(out + QLatin1String("/sub/b.SPE"), kB.fixture().bytes());
        // The link is a second way to reach the output directory from inside the tree, under a
        // path that does not begin with its name.
        if (c.link)
            makeLink(out, tree + QLatin1Char('/') + QLatin1String(c.link));
        const Tree before = snapshot(tree);

        // The second walk starts with the mirror of the first inside the tree. It must announce
        // the same inputs again and nothing from the output directory.
        for (int walk = 0; walk < 2; ++walk) {
            SCOPED_TRACE(walk);
            const RunResult r = runRavelcam({"tree", "txt", "--output-dir=" + QFile::encodeName(out)},
                                            base.path());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, QByteArray());
            expectAnnouncements(r.out, expectedRun(realPath(tree), inputs));
        }
        Tree outputs = outputsOf(inputs, "txt");
        outputs.erase(QStringLiteral("sub/b.txt"));
        Tree expected = merged(before, mirroredIn(QLatin1String(c.out), outputs));
        // sub/b.SPE's output lands beside the file of the same name that
        // lies in the output directory, which itself was not converted.
        expected[QLatin1String(c.out) + QLatin1String("/sub/b.txt")] = kB.txt("\n");
        expectTree(tree, expected);
    }
}

TEST(BatchMode, MirrorDirectoryThatCannotBeMadeFailsItsFile)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    const std::vector<Input> inputs = buildTree(tree);
    // Where the mirror of sub/ belongs there is a file.
    QDir().mkpath(base.file(QStringLiteral("out")));
    // A plain file has the name that the mirror needs for a directory, so sub/b.SPE and
    // sub/deeper/c.Spe cannot be written, while the inputs at the top of the tree still convert.
    writeFile(base.file(QStringLiteral("out/sub")), "in the way");
    const Tree before = snapshot(base.path());

    const RunResult r = runRavelcam({"tree", "txt", "-o", "out"}, base.path());
    EXPECT_EQ(r.status, 253);
    expectAnnouncements(r.out, expectedRun(realPath(tree), inputs));
    QList<QByteArray> errors = r.err.split('\n');
    std::sort(errors.begin(), errors.end());
    // Sorting puts the empty piece after the last line feed first. "out/sub/deeper" comes before
    // "out/sub:" because a slash is a smaller byte than a colon.
    EXPECT_EQ(errors, (QList<QByteArray>{"", "Cannot create out/sub/deeper: Not a directory",
                                         "Cannot create out/sub: Not a directory"}));
    Tree outputs = outputsOf(inputs, "txt");
    // With both outputs under sub/ taken out, mirroredIn names no directory out/sub. Otherwise the
    // merge would replace the file in the way with a directory and expect the wrong tree.
    outputs.erase(QStringLiteral("sub/b.txt"));
    outputs.erase(QStringLiteral("sub/deeper/c.txt"));
    expectTree(base.path(), merged(before, mirroredIn(QStringLiteral("out"), outputs)));
}

TEST(BatchMode, UnknownFormatMakesNoMirrorDirectories)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    const std::vector<Input> inputs = buildTree(tree);
    // The output directory exists but is empty. A mirror begun before the format was checked would
    // leave out/sub behind, and the snapshot of the whole temporary directory would show it.
    QDir().mkpath(base.file(QStringLiteral("out")));
    const Tree before = snapshot(base.path());

    const RunResult r = runRavelcam({"tree", "xls", "-o", "out"}, base.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unknown format xls\n");
    EXPECT_EQ(r.err, "ravelcam: unknown format \"xls\"\n" + usageText());
    expectTree(base.path(), before);
}

// The announced paths, as bytes, sorted.
QList<QByteArray> announcedBytes(const QByteArray &out)
{
    // Works on the raw bytes, unlike announcements, which decodes each path and could not give
    // back bytes that are invalid in the locale's encoding. Lines of the information blocks do not
    // start with the tag and are passed over.
    static const QByteArray tag = "Processing file ";
    QList<QByteArray> paths;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(tag))
            paths << line.mid(tag.size());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Names are bytes: every entry is walked whatever its encoding, and its
// announcement, information block and output keep its bytes.
TEST(BatchMode, NamesThatAreNotUtf8AreWalked)
{
    TempDir base;
    const QByteArray tree = encodePath(realPath(base.path())) + "/tree";
    // Bytes such as e9 on their own are not valid UTF-8. Each escape is followed by a character
    // that is not a hex digit, or ends its string; otherwise the compiler would read that
    // character as part of the escape.
    const QByteArray inputs[] = {"caf\xe9.spe", "d\xe9j\xe0/\xff.SPE", "d\xe9j\xe0/sub/x\xe9.Spe"};
    // Listed from parent to child, as mkdir makes one level at a time. The system call takes the
    // bytes as they are, with no conversion through a QString.
    for (const QByteArray &dir : {QByteArray(""), QByteArray("/d\xe9j\xe0"), QByteArray("/d\xe9j\xe0/sub"),
                                  QByteArray("/.h\xe9")})
        ASSERT_EQ(::mkdir((tree + dir).constData(), 0755), 0);
    for (const QByteArray &in : inputs)
        writeFileAt(tree + '/' + in, kA.fixture().bytes());
    // Hidden, or of another suffix: not converted, whatever the bytes.
    for (const char *decoy : {".\xe9.spe", ".h\xe9/a.spe", "caf\xe9.spe\xe9", "\xe9spe"})
        writeFileAt(tree + '/' + decoy, kA.fixture().bytes());

    // The first round writes beside the inputs, the second into a directory whose own name is not
    // UTF-8 either. The tree is kept between them, so the second walk also meets the outputs of
    // the first.
    for (const QByteArray &out : {QByteArray(), QByteArray("out\xe9")}) {
        SCOPED_TRACE(out);
        std::vector<QByteArray> args = {"tree", "txt"};
        if (!out.isEmpty()) {
            ASSERT_EQ(::mkdir((QFile::encodeName(base.path()) + '/' + out).constData(), 0755), 0);
            args.insert(args.end(), {"-o", out});
        }
        const RunResult r = runRavelcam(args, base.path(), {"LC_ALL=C"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QByteArray());
        QList<QByteArray> wanted;
        for (const QByteArray &in : inputs)
            wanted << tree + '/' + in;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(announcedBytes(r.out), wanted);
        for (const QByteArray &in : inputs) {
            SCOPED_TRACE(in);
            // Searched for as one run of bytes, so the block must follow its own announcement
            // directly and not merely occur somewhere in the output.
            EXPECT_TRUE(r.out.contains("Processing file " + tree + '/' + in + '\n'
                                       + kA.block(decodePath(tree + '/' + in))));
            const QByteArray where = out.isEmpty() ? tree : encodePath(base.path()) + '/' + out;
            EXPECT_EQ(readFileAt(where + '/' + in.chopped(4) + ".txt"), kA.txt("\n"));
        }
    }
    // The text of kA is never empty, so an output made from one of these hidden files would be
    // seen here.
    EXPECT_EQ(readFileAt(tree + "/.\xe9.txt"), QByteArray());
    EXPECT_EQ(readFileAt(tree + "/.h\xe9/a.txt"), QByteArray());
}

// The announced paths, as bytes, in the order printed.
QList<QByteArray> announcedInOrder(const QByteArray &out)
{
    static const QByteArray tag = "Processing file ";
    QList<QByteArray> paths;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(tag))
            paths << line.mid(tag.size());
    }
    return paths;
}

// Whatever order the names were made in and the file system lists them,
// the walk goes by the bytes of the names, level by level, a directory's
// files at its place among its siblings; and so does every -j.
TEST(BatchMode, WalkGoesInTheByteOrderOfTheNames)
{
    // In the order they must be walked, below the tree.
    const QByteArray sorted[] = {
        "10.spe", "9.spe", "B.spe", "a/Z.spe", "a/sub/x.spe", "a/z.spe", "a-b/c.spe", "a.spe",
        "b.spe", "\xc3\xa9.spe", "\xe9.spe",
    };
    // Made in neither that order nor its reverse.
    const int made[] = {6, 2, 9, 0, 4, 10, 7, 1, 5, 3, 8};
    SmallDisk disk("1m");
    TempDir plain;
    // The order must hold on the disk too, where the same names may be listed differently. Where
    // it could not be mounted, its path is empty and that round is skipped.
    for (const QString &where : {plain.path(), disk.mounted() ? disk.path() : QString()}) {
        if (where.isEmpty())
            continue;
        SCOPED_TRACE(where);
        const QByteArray tree = encodePath(realPath(where)) + "/tree";
        for (const int i : made) {
            const QByteArray path = tree + '/' + sorted[i];
            // Makes each parent in turn, from the top down. The search starts at 1 to step over
            // the leading slash, and directories that exist already make mkdir fail without harm.
            for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
                ::mkdir(path.left(slash).constData(), 0755);
            writeFileAt(path, kA.fixture().bytes());
        }
        // The array above is the walk's order. Names are compared one level at a time: the
        // directory a comes before a-b, because its name is a prefix of the other. Compared as
        // whole paths, a-b/c.spe would come before a/Z.spe, since a hyphen is a smaller byte than
        // a slash.
        QList<QByteArray> wanted;
        for (const QByteArray &name : sorted)
            wanted << tree + '/' + name;
        for (const QByteArray &jobs : {QByteArray("-j1"), QByteArray("-j4")}) {
            SCOPED_TRACE(jobs.constData());
            const RunResult r = runRavelcam({jobs, tree, "txt"}, where, {"LC_ALL=C"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(announcedInOrder(r.out), wanted);
        }
    }
}

// Two inputs of one run whose outputs are one file: the second is refused,
// and what the first wrote stays.
TEST(BatchMode, SecondInputOfTheSameOutputIsRefused)
{
    // x.spe holds two regions, so its first region's output is x_roi1.txt.
    const SpeFixture twoRegions = SpeFixture().frames(1).dataType(kTypeUInt16).values({1, 2, 3}).footer(
        footerXml(1, kTypeUInt16, {{2, 1}, {1, 1}}, 0));
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, SpeFixture>> inputs;  // the colliding two
        QByteArray format;
        const char *outputDir;  // nullptr: beside the inputs
        // The colliding output of each input, by input, below the tree or out/.
        std::vector<const char *> outputs;
    };
    // The ways two inputs can meet in one output: suffixes that differ only in letter case, for a
    // single file, for frame files and in a mirror, and a region's number that makes another
    // input's name.
    const Case cases[] = {
        {"letter case", {{"run.spe", kA.fixture()}, {"run.SPE", kB.fixture()}}, "txt", nullptr,
         {"run.txt", "run.txt"}},
        {"asc frames", {{"k.spe", kA.fixture()}, {"k.Spe", kB.fixture()}}, "asc", nullptr,
         {"k_0001.asc", "k_0001.asc"}},
        {"mirrored", {{"run.spe", kA.fixture()}, {"run.sPe", kC.fixture()}}, "csv", "out",
         {"run.csv", "run.csv"}},
        {"regions", {{"x.spe", twoRegions}, {"x_roi1.spe", kA.fixture()}}, "txt", nullptr,
         {"x_roi1.txt", "x_roi1.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        // Only the temporary directory is resolved and the name added by hand, since the tree is
        // not made yet and would resolve to an empty path.
        const QString root = realPath(base.path()) + QLatin1String("/tree");
        QDir().mkpath(tree);
        QDir().mkpath(base.file(QStringLiteral("out")));
        for (const auto &in : c.inputs)
            in.second.writeTo(tree + QLatin1Char('/') + QLatin1String(in.first));
        std::vector<QByteArray> args = {"tree", c.format};
        if (c.outputDir)
            args.insert(args.end(), {"-o", c.outputDir});

        const RunResult r = runRavelcam(args, base.path());
        EXPECT_EQ(r.status, 253);
        const auto found = announcements(r.out);
        // Both inputs are announced, the refused one as well. This stops the test on any other
        // count, because the first entry is read right below.
        ASSERT_EQ(found.size(), 2u);
        // Which comes first is the listing's order.
        const std::size_t first = found[0].first.endsWith(QLatin1String(c.inputs[0].first)) ? 0 : 1;
        const std::size_t second = 1 - first;
        // Output paths with -o are shown as -o was typed.
        const QString outputs = c.outputDir ? QLatin1String(c.outputDir) : root;
        EXPECT_EQ(r.err, encodePath(QStringLiteral("Cannot convert %1: its output %2 was already written "
                                                   "from %3 in this run\n")
                                        .arg(root + QLatin1Char('/') + QLatin1String(c.inputs[second].first),
                                             outputs + QLatin1Char('/') + QLatin1String(c.outputs[second]),
                                             root + QLatin1Char('/') + QLatin1String(c.inputs[first].first))));

        // The first input's output is whole, and what the second would have
        // written is nowhere: converting the first alone gives the same files.
        const QString where = c.outputDir ? base.file(QLatin1String(c.outputDir)) : tree;
        const QStringList names = listDir(where);
        // Reading a name that is not in the map adds it with empty contents. So an output that is
        // missing here but present after converting the first input alone fails the comparison
        // below instead of being skipped.
        std::map<QString, QByteArray> written;
        for (const QString &name : names)
            written[name] = readFile(where + QLatin1Char('/') + name);
        TempDir alone;
        const QString input = alone.file(QLatin1String(c.inputs[first].first));
        c.inputs[first].second.writeTo(input);
        ASSERT_EQ(runRavelcam({QFile::encodeName(input), c.format}).status, 0);
        for (const QString &name : listDir(alone.path())) {
            if (name == QLatin1String(c.inputs[first].first))
                continue;
            SCOPED_TRACE(name);
            EXPECT_EQ(written[name], readFile(alone.file(name)));
        }
    }
}

// A link at an output's name is that input's to replace, wherever it
// leads: to another input of the run (whose camera file it would have
// overwritten), to another input's output, or to nothing. Every input
// converts, and the link becomes its output.
TEST(BatchMode, ALinkAtAnOutputsNameIsReplacedNotWrittenThrough)
{
    struct Case {
        const char *name;
        const char *link;
        const char *to;
    };
    // Written through, the first two links would overwrite an input that is still to be converted,
    // the third would put the text of b.spe into a.txt, and the last would create gone.txt. The
    // targets are relative and so resolve inside the tree.
    const Case cases[] = {
        {"onto the next input", "a.txt", "b.spe"},
        {"onto a region's input", "x.txt", "x_roi1.spe"},
        {"onto another output", "b.txt", "a.txt"},
        {"dangling", "b.txt", "gone.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const QString tree = base.file(QStringLiteral("tree"));
        const std::vector<std::pair<const char *, Spectrum>> inputs = {
            {"a.spe", kA}, {"b.spe", kB}, {"x.spe", kC}, {"x_roi1.spe", kX}};
        // Kept to show after the run that every input still has its own bytes, above all those
        // that a link led to.
        std::map<QString, QByteArray> originals;
        for (const auto &[name, spectrum] : inputs) {
            put(tree + QLatin1Char('/') + QLatin1String(name), spectrum.fixture().bytes());
            originals[QLatin1String(name)] = spectrum.fixture().bytes();
        }
        makeLink(QLatin1String(c.to), tree + QLatin1Char('/') + QLatin1String(c.link));

        const RunResult r = runRavelcam({"-q", QFile::encodeName(tree), "txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, QByteArray());
        for (const auto &[name, spectrum] : inputs) {
            const QString input = tree + QLatin1Char('/') + QLatin1String(name);
            EXPECT_EQ(readFile(input), originals[QLatin1String(name)]) << name;
            // The output must be a plain file with the right text. Reading alone would not tell,
            // since a link to a file with that text reads the same.
            const QString output = QString(input).replace(QLatin1String(".spe"), QLatin1String(".txt"));
            EXPECT_FALSE(QFileInfo(output).isSymLink()) << output;
            EXPECT_EQ(readFile(output), spectrum.txt("\n")) << output;
        }
        EXPECT_FALSE(exists(tree + QLatin1String("/gone.txt")));
    }
}

}  // namespace

namespace {

// A tree of every kind of file a batch meets: plain files, files large
// enough to format on several threads, two regions, a short file, an
// unsupported type, a footer that cannot be used, an output that cannot
// be written, and more files than there are files in flight.
void buildMixedTree(const QString &tree)
{
    put(tree + QLatin1String("/a.spe"), kA.fixture().bytes());
    put(tree + QLatin1String("/sub/b.SPE"), kB.fixture().bytes());
    for (int i = 0; i < 6; ++i) {
        // Six frames of 200 x 200 pixels make 240000 values in each file. The index goes in as the
        // second argument, so each file asks for its own values.
        const std::vector<std::int64_t> values = valuesOfEveryLength(6 * 40000, unsigned(i));
        put(tree + QStringLiteral("/large/l%1.spe").arg(i),
            SpeFixture().frames(6).xdim(200).ydim(200).dataType(kTypeInt32).values(values).bytes());
    }
    for (int i = 0; i < 12; ++i)
        put(tree + QStringLiteral("/small/s%1.spe").arg(i, 2, 10, QLatin1Char('0')),
            kC.fixture().bytes());
    // Two frames of a 3 x 1 and a 2 x 2 region.
    const std::vector<std::int64_t> regionValues = {1, 2, 3, 10, 20, 30, 40, 4, 5, 6, 50, 60, 70, 80};
    // Each frame holds its regions one after the other, 3 + 4 = 7 values. The first frame is 1 to
    // 3 and then 10 to 40, the second 4 to 6 and then 50 to 80.
    put(tree + QLatin1String("/regions.spe"),
        SpeFixture()
            .frameCount32(2)
            .dataType(kTypeUInt16)
            .values(regionValues)
            .footer(footerXml(2, kTypeUInt16, {{3, 1}, {2, 2}}))
            .bytes());
    // Leaves 10 bytes after the header. At 4 bytes a value that is 2 whole ones, while the header
    // announces 2 frames of 3, which gives the message about 2 values and 6.
    put(tree + QLatin1String("/short.spe"), kA.fixture().truncateTo(4100 + 10).bytes());
    put(tree + QLatin1String("/odd.spe"), SpeFixture().frames(1).xdim(2).ydim(1).dataType(9).values({1, 2}).bytes());
    put(tree + QLatin1String("/unusable.spe"),
        kB.fixture().version(3.0f).footer("<SpeFormat><DataFormat>").bytes());
    // Both write same/x.txt and the like: the one walked last must win.
    put(tree + QLatin1String("/same/x.spe"), kA.fixture().bytes());
    put(tree + QLatin1String("/same/X.SPE"), kB.fixture().bytes());
    put(tree + QLatin1String("/same/x.Spe"), kC.fixture().bytes());
    // Its outputs' names are taken by directories, so it fails in every format.
    put(tree + QLatin1String("/fails.spe"), kX.fixture().bytes());
    // One name for each format compared below. For asc the name of the first frame is enough to
    // make the input fail.
    for (const char *name : {"fails.txt", "fails.csv", "fails.pgm", "fails_0001.asc", "fails.tif", "fails.fits"})
        QDir().mkpath(tree + QLatin1Char('/') + QLatin1String(name));
}

}  // namespace

// Under ThreadSanitizer each run of the tree takes seconds: one count of
// files in flight there, several elsewhere.
#if defined(__SANITIZE_THREAD__)
const char *const kJobsToCompare[] = {"8"};
#else
// The mixed tree holds 28 inputs, so 2 and 8 leave files waiting for their turn, while 64 is more
// than there are files.
const char *const kJobsToCompare[] = {"2", "8", "64"};
#endif

TEST(BatchMode, SeveralFilesAtOncePrintAndWriteWhatOneAtATimeDoes)
{
    TempDir base;
    const QString tree = base.file(QStringLiteral("tree"));
    buildMixedTree(tree);
    struct Case {
        QByteArray format;
        int status;
    };
    // Every format ends with 253, because the tree always holds files that cannot be converted.
    // The outputs of one format stay in the tree for the next and are part of its snapshot.
    const Case cases[] = {{"txt", 253}, {"csv", 253}, {"asc", 253}, {"pgm", 253}, {"tif", 253}, {"fits", 253}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // The run with one file at a time is the reference for the others, and its outputs are
        // recorded at once, before a later run can overwrite them.
        const RunResult one = runRavelcam({"-j", "1", "tree", c.format, "dos"}, base.path());
        const Tree written = snapshot(tree);
        EXPECT_EQ(one.status, c.status);
        // The tree was really walked: every kind of message is there.
        EXPECT_EQ(announcements(one.out).size(), 28u);
        if (c.status != 0) {
            for (const char *seen : {"Cannot create", "holds 2 values, but its header announces 6",
                                     "unsupported format", "2.x header"})
                EXPECT_TRUE(one.err.contains(seen)) << seen;
        }
        EXPECT_TRUE(one.out.contains("(region 2 of 2)"));
        for (const char *jobs : kJobsToCompare) {
            SCOPED_TRACE(testing::Message() << "-j " << jobs);
            const RunResult many = runRavelcam({"--jobs", jobs, "tree", c.format, "dos"}, base.path());
            EXPECT_EQ(many.status, one.status);
            // Both streams are compared as they stand and not sorted, so messages of files
            // converted at the same time must come out whole and in the order of the single run.
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            expectTree(tree, written);
        }
    }
}

TEST(BatchMode, FilesInFlightAreRefusedUnlessAWholeNumberInRange)
{
    TempDir base;
    put(base.file(QStringLiteral("tree/a.spe")), kA.fixture().bytes());
    // Below the range, just above it, no number, a number with something after it, with a blank or
    // a plus sign before it, and one too large for 32 bits. The text is echoed in the message as
    // it was typed.
    for (const char *jobs : {"0", "-1", "1025", "abc", "2x", " 2", "+2", "99999999999"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = runRavelcam({"-j", jobs, "tree", "txt"}, base.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, QByteArray());
        EXPECT_EQ(r.err, "Option --jobs needs a number of files from 1 to 1024, not " + QByteArray(jobs)
                             + '\n' + usageText());
        EXPECT_FALSE(exists(base.file(QStringLiteral("tree/a.txt"))));
    }
    // The upper end itself is accepted, here in the form with an equals sign, and may be far more
    // than the one file there is to convert.
    const RunResult r = runRavelcam({"--jobs=1024", "tree", "txt"}, base.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(base.file(QStringLiteral("tree/a.txt"))));
}
