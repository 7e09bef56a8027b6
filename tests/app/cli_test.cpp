/*
 * Runs the ravelcam program and checks its command line from outside: exit status, bytes on stdout
 * and stderr, files left behind. A test writes an SPE fixture into a temporary directory, hands
 * arguments to runRavelcam, convertWith or, where a run might block, to Process with a time limit,
 * and compares the results. Status 255 stands for a mistake of the command line, 254 for a path
 * that is missing or unreadable and 253 for a failed conversion. Together the tables fix the order
 * of the checks: options, then format and line end, then paths, then outputs.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/paths.h"
#include "writers/formats.h"
#include "support/fixture.h"
#include "support/process.h"

namespace {

// Whether text holds any byte but printable ASCII and line ends: what
// these tests print, once escaped, is ASCII.
bool holdsControls(const QByteArray &text)
{
    // The cast makes bytes from 0x80 up compare as 128 to 255 whether plain char is signed or not.
    // Of the line ends only '\n' passes: a carriage return counts as a control here, as do tab and
    // DEL (0x7f).
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b >= 0x7f;
    });
}

TEST(CommandLine, WrongArgumentCountSaysWhatIsMissingBeforeTheUsage)
{
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    const QByteArray path = input.toLocal8Bit();
    struct Case {
        std::vector<QByteArray> args;
        QByteArray out;
        QByteArray reason;
    };
    // In the last row "extra" is no line end and the word before it, "unix", is no format, so
    // "extra" is taken for the format and the words before it for inputs. Had "txt" stood right
    // before it, it would have been refused as a line end instead. An unknown format also prints a
    // line on stdout; a missing part does not.
    const Case cases[] = {
        {{}, {}, "no input given"},
        {{"-m"}, {}, "no input given"},
        {{"--info"}, {}, "no input given"},
        {{path}, {}, "no format given"},
        // A format keyword alone, which names no file.
        {{"csv"}, {}, "no input given"},
        {{path, "txt", "unix", "extra"}, "Unknown format extra\n", "unknown format \"extra\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The temporary directory is the run's working directory, so a file made under a relative
        // name would show in the listing after the loop.
        const RunResult r = runRavelcam(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "ravelcam: " + c.reason + "\n" + usageText());
    }
    EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a.spe")});
}

TEST(CommandLine, UsageTextSurvivesQtLoggingSettings)
{
    // The first setting drops Qt's debug messages and the second puts the message type before the
    // text. Usage written through Qt's logging would vanish under the one or gain a prefix under
    // the other, so equal bytes show that neither setting touches it.
    const RunResult r = runRavelcam({}, {}, {"QT_LOGGING_RULES=*.debug=false",
                                             "QT_MESSAGE_PATTERN=[%{type}] %{message}"});
    EXPECT_EQ(r.err, "ravelcam: no input given\n" + usageText());
    // The reason line takes one newline, so the usage text itself holds the other 20.
    EXPECT_EQ(r.err.count('\n'), 21);
}

TEST(CommandLine, NewlineKeywordChoosesTheLineEnd)
{
    struct Case {
        std::vector<QByteArray> newline;
        QByteArray lineEnd;
    };
    const Case cases[] = {
        {{"dos"}, "\r\n"}, {{"DOS"}, "\r\n"}, {{"Dos"}, "\r\n"}, {{"mac"}, "\r"},
        {{"MAC"}, "\r"},   {{"unix"}, "\n"},  {{"UNIX"}, "\n"},  {{}, "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newline.empty() ? QByteArray("(none)") : c.newline[0]);
        TempDir dir;
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        std::vector<QByteArray> args = {input.toLocal8Bit(), "txt"};
        // The empty list adds no argument at all, which is not the same as an empty keyword: the
        // test below has that one refused as an unknown line end.
        args.insert(args.end(), c.newline.begin(), c.newline.end());
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, 0);
        // The txt table has a row for a pixel and a column for a frame: frame 1 holds 7, -20, 300
        // and frame 2 holds 8, 0, 65536. The chosen line end also closes the last row, so three
        // rows hold three of them.
        EXPECT_EQ(readFile(dir.file(QStringLiteral("a.txt"))),
                  "7 8" + c.lineEnd + "-20 0" + c.lineEnd + "300 65536" + c.lineEnd);
    }
}

TEST(CommandLine, UnknownNewlineKeywordIsRejectedBeforeThePath)
{
    // None of these may be trimmed, completed or read as an alias: a blank before or after, a
    // keyword cut short and one with a letter too many are all refused. The path is missing as
    // well, yet the status is 255 and not 254, so the line end is judged before the path is looked
    // up.
    const QByteArray cases[] = {"", " dos", "dos ", "do", "unixx", "crlf"};
    for (const QByteArray &keyword : cases) {
        SCOPED_TRACE("'" + keyword + "'");
        const RunResult r = runRavelcam({"/no/such/file.spe", "txt", keyword});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Unknown parameter " + keyword + "\n");
        EXPECT_EQ(r.err, "ravelcam: unknown line end \"" + keyword + "\"\n" + usageText());
    }
}

TEST(CommandLine, MissingPathIsReportedOnceTheFormatIsKnown)
{
    // Once the format word is accepted, in upper or lower case, a missing path gives one line on
    // stderr with neither usage text nor anything on stdout. The same path with "xls" below gets
    // status 255 instead, which fixes the order of the two checks.
    for (const QByteArray format : {"txt", "H5", "ome"}) {
        const RunResult r = runRavelcam({"/no/such/dir/Run 1.spe", format});
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, QByteArray());
        EXPECT_EQ(r.err, "File /no/such/dir/Run 1.spe does not exist or is not readable\n");
    }
    // An unknown format is a mistake of the command line, told first.
    const RunResult r = runRavelcam({"/no/such/dir/Run 1.spe", "xls"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unknown format xls\n");
    EXPECT_EQ(r.err, "ravelcam: unknown format \"xls\"\n" + usageText());
}

TEST(CommandLine, UnreadablePathIsReported)
{
    // Mode 0 takes the read permission from the owner too, but the kernel does not hold root to
    // it: the file would open and the expected 254 would not come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    ::chmod(QFile::encodeName(input).constData(), 0);
    const RunResult r = runRavelcam({input.toLocal8Bit(), "txt"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "File " + input.toLocal8Bit() + " does not exist or is not readable\n");
}

TEST(CommandLine, FormatKeywordInAnyCaseReachesItsWriter)
{
    struct Case {
        QByteArray keyword;
        const char *output;
    };
    // The asc format writes a file per frame, numbered from 1 in four digits, so two frames give
    // a_0001.asc and a_0002.asc. The output's ending is in lower case however the keyword was
    // typed.
    const Case cases[] = {
        {"txt", "a.txt"}, {"TXT", "a.txt"},      {"Csv", "a.csv"},
        {"PGM", "a.pgm"}, {"Asc", "a_0001.asc"}, {"aSC", "a_0001.asc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword);
        TempDir dir;
        const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        const RunResult r = runRavelcam({input.toLocal8Bit(), c.keyword});
        EXPECT_EQ(r.status, 0);
        // The numbers are x, y, the values in a frame, the frames and the data format: 3 x 1 makes
        // 3 values, in 2 frames, of type 1, which is kTypeInt32.
        EXPECT_EQ(r.out, infoBlock(input, 3, 1, 3, 2, 1));
        // Its values, -20 to 65536, are more than a graymap takes.
        EXPECT_EQ(r.err, c.keyword.toLower() == "pgm" ? graymapWarning(dir.file(QLatin1String(c.output)), -20, 65536)
                                                     : QByteArray());
        EXPECT_TRUE(exists(dir.file(QLatin1String(c.output))));
        // The input and one output make 2 files; the input and the two asc frames make 3. A stray
        // file under another name would raise the count.
        EXPECT_EQ(listDir(dir.path()).size(), c.keyword.toLower() == "asc" ? 3 : 2);
    }
}

// Told once, before any input is opened: nothing is read (no information
// block, no warning) and nothing written.
TEST(CommandLine, UnknownFormatIsRefusedBeforeAnyInputIsRead)
{
    struct Case {
        std::vector<QByteArray> args;  // "IN" stands for a.spe, "OUT" for the directory out
        QByteArray keyword;
    };
    // Where the format is looked for depends on the last word: "dos" and "mac" are line ends, so
    // "xls" before them is judged. Blanks are kept, so " txt" and "txt " match no keyword. In the
    // row with /no/such.spe the missing input goes unmentioned, since the format is judged first.
    const Case cases[] = {
        {{"IN", "xls"}, "xls"},
        {{"IN", "xls", "dos"}, "xls"},
        {{"IN", "", "dos"}, ""},
        {{"IN", " txt", "dos"}, " txt"},
        {{"IN", "txt ", "DOS"}, "txt "},
        {{"IN", "tx"}, "tx"},
        {{"IN", "IN", "/no/such.spe", "xls"}, "xls"},
        {{"-o", "OUT", "IN", "xls"}, "xls"},
        {{"-w", "--compress", "--header", "IN", "xls"}, "xls"},
        // Where the format may be left out, a word that names no file.
        {{"-m", "IN", "xls"}, "xls"},
        {{"--info", "IN", "xls", "mac"}, "xls"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " arguments, '" << c.keyword << "'");
        TempDir dir;
        // Short, so that reading it would be warned of.
        const QString input = SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeUInt16).values({1}).writeTo(
            dir.file(QStringLiteral("a.spe")));
        QDir().mkpath(dir.file(QStringLiteral("out")));
        std::vector<QByteArray> args;
        for (const QByteArray &arg : c.args)
            args.push_back(arg == "IN" ? input.toLocal8Bit() : arg == "OUT" ? dir.file(QStringLiteral("out")).toLocal8Bit() : arg);
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Unknown format " + c.keyword + "\n");
        EXPECT_EQ(r.err, "ravelcam: unknown format \"" + c.keyword + "\"\n" + usageText());
        // The extra parentheses keep the comma inside the braced list from splitting the macro's
        // arguments: the preprocessor groups by parentheses, not by braces. A list of one name
        // does without them.
        EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("a.spe"), QStringLiteral("out")}));
        EXPECT_EQ(listDir(dir.file(QStringLiteral("out"))), QStringList());
    }
}

TEST(CommandLine, PathWithNonAsciiCharactersOpens)
{
    TempDir dir;
    const QString input =
        twoFramesOfThree().writeTo(dir.file(QString::fromUtf8("Messung \xc3\xa4 caf\xc3\xa9.spe")));
    // These are the bytes the file system holds and a shell would pass. The runs get a UTF-8
    // locale of their own, so the result does not hang on the locale the tests are started in.
    const QByteArray typed = QFile::encodeName(input);
    const RunResult r = runRavelcam({typed, "csv"}, {}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    EXPECT_TRUE(r.out.contains("Input: " + typed + "\n"));
    // A csv row is the pixel's number from 1, a semicolon, then its value in frame 1 and in frame
    // 2: pixel 2 holds -20 and 0, hence "2;-20,0".
    EXPECT_EQ(readFile(dir.file(QString::fromUtf8("Messung \xc3\xa4 caf\xc3\xa9.csv"))),
              "1;7,8\n2;-20,0\n3;300,65536\n");

    const RunResult missing = runRavelcam({typed + "x", "csv"}, {}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(missing.status, 254);
    EXPECT_EQ(missing.err, "File " + typed + "x does not exist or is not readable\n");
}

// Names are bytes: one that is no UTF-8 opens, its output keeps its
// bytes, and every message quotes them as typed.
TEST(CommandLine, NameThatIsNotUtf8Converts)
{
    struct Case {
        QByteArray input;
        QByteArray output;
        QByteArray format;
    };
    // A lone 0xe9 is not valid UTF-8, and 0xff and 0xfe do not occur in UTF-8 at all. The third
    // name mixes such bytes with a valid pair, so a program that guessed one encoding for the
    // whole name would spoil a part of it. The second also shows that ".SPE" in capitals is
    // replaced.
    const Case cases[] = {
        {"caf\xe9.spe", "caf\xe9.txt", "txt"},
        {"\xff\xfe.SPE", "\xff\xfe.csv", "csv"},
        {"d\xe9j\xe0 caf\xc3\xa9.spe", "d\xe9j\xe0 caf\xc3\xa9_0002.asc", "asc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        // The path is joined as bytes. Sent through a QString, a lone 0xe9 would become a
        // replacement character under a UTF-8 locale, and a file of another name would be written.
        const QByteArray input = QFile::encodeName(dir.path()) + '/' + c.input;
        writeFileAt(input, twoFramesOfThree().bytes());
        // Both runs work in one directory, so the second finds the first one's outputs in place
        // and must still succeed without a word on stderr.
        for (const QByteArray &locale : {QByteArray("LC_ALL=C.UTF-8"), QByteArray("LC_ALL=C")}) {
            SCOPED_TRACE(locale);
            const RunResult r = runRavelcam({input, c.format}, {}, {locale});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, QByteArray());
            EXPECT_EQ(r.out, infoBlock(decodePath(input), 3, 1, 3, 2, kTypeInt32));
            const QByteArray output = QFile::encodeName(dir.path()) + '/' + c.output;
            EXPECT_FALSE(readFileAt(output).isEmpty()) << output;
        }
        // The count covers both runs: had one locale led to other bytes in an output's name, there
        // would be more files than one run makes.
        EXPECT_EQ(listDir(dir.path()).size(), c.format == "asc" ? 3 : 2);
    }
}

TEST(CommandLine, MessagesQuoteNamesThatAreNotUtf8AsTyped)
{
    TempDir dir;
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    writeFileAt(base + "caf\xe9.dat", twoFramesOfThree().bytes());
    writeFileAt(base + "caf\xe9.spe", twoFramesOfThree().bytes());
    // The directory takes the very name that the text output of the .spe beside it would get, so
    // the output cannot be created and the system's reason, "Is a directory", ends the message.
    ASSERT_EQ(::mkdir((base + "in the way\xe9.txt").constData(), 0755), 0);
    writeFileAt(base + "in the way\xe9.spe", twoFramesOfThree().bytes());

    RunResult r = runRavelcam({base + "caf\xe9.dat", "txt"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, "Cannot convert " + base + "caf\xe9.dat: the name holds no \".spe\" to replace, "
                     "so the output would overwrite it\n");

    r = runRavelcam({base + "in the way\xe9.spe", "txt"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, "Cannot create " + base + "in the way\xe9.txt: Is a directory\n");

    r = runRavelcam({base + "caf\xe9.sp", "txt"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "File " + base + "caf\xe9.sp does not exist or is not readable\n");

    r = runRavelcam({base + "caf\xe9.spe", "txt", "-o", base + "out\xe9"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "Directory " + base + "out\xe9 does not exist or is not readable\n");

    // mkdir fails on a name that exists, so this step also shows that the refused run just above
    // did not create the directory itself. The same command then succeeds.
    ASSERT_EQ(::mkdir((base + "out\xe9").constData(), 0755), 0);
    r = runRavelcam({base + "caf\xe9.spe", "txt", "-o", base + "out\xe9"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFileAt(base + "out\xe9/caf\xe9.txt"), "7 8\n-20 0\n300 65536\n");
}

TEST(CommandLine, InputWithoutSpeInItsNameIsRefused)
{
    // Only the file name counts: a ".spe" among the directories would have
    // renamed a directory, and notes.spe/readme.md written notes.txt/readme.md.
    const char *const inputs[] = {"run1.dat", "notes.spe/readme.md", "a.SPE/b.Spe.d/c"};
    for (const char *name : inputs) {
        for (const QByteArray format : {"txt", "csv", "asc", "pgm"}) {
            SCOPED_TRACE(testing::Message() << name << ' ' << format.constData());
            TempDir dir;
            const QByteArray original = twoFramesOfThree().bytes();
            const QString input = dir.file(QLatin1String(name));
            QDir().mkpath(QFileInfo(input).path());
            writeFile(input, original);
            // listDir names the entries of one directory without descending. For the nested names
            // this listing guards only the top, so the input's own directory is listed too at the
            // end of the loop.
            const QStringList before = listDir(dir.path());
            const RunResult r = runRavelcam({input.toLocal8Bit(), format});
            EXPECT_EQ(r.status, 253);
            EXPECT_EQ(r.out, QByteArray());
            EXPECT_EQ(r.err.count('\n'), 1);
            EXPECT_TRUE(r.err.startsWith("Cannot convert " + input.toLocal8Bit() + ": ")) << r.err;
            EXPECT_EQ(readFile(input), original);
            EXPECT_EQ(listDir(dir.path()), before);
            EXPECT_EQ(listDir(QFileInfo(input).path()), QStringList{QFileInfo(input).fileName()});
        }
    }
}

// What a special file in the input's or an output's place would make of a
// conversion: a FIFO with no writer or no reader would hold it forever, a
// device would give it endless zeros or take its text away. Each is
// refused with what it is, before any output is made, and none is waited on.
TEST(CommandLine, FifosDevicesAndSocketsAreRefusedWithoutWaiting)
{
    // LinkToZero makes a device stand as an input without the privileges that mknod takes. Its
    // cases expect the words "character device", so the kind that counts is that of the link's
    // target, not of the link.
    enum class Special { Fifo, Socket, Device, LinkToZero };
    struct Case {
        const char *name;
        const char *special;  // its name in the directory
        Special kind;
        std::vector<QByteArray> args;  // "IN" stands for a.spe, "DIR" for the directory
        const char *message;           // after "Cannot "; DIR as above
    };
    // Where the FIFO is the last asc frame, a_0001.asc could have been written before it was met.
    // The listing must be the same after the run as before it, so the places of both frames have
    // to be looked at before the first is written.
    const Case cases[] = {
        {"FIFO input", "x.spe", Special::Fifo, {"DIR/x.spe", "txt"},
         "convert DIR/x.spe: it is a FIFO, not a regular file"},
        {"FIFO input described", "x.spe", Special::Fifo, {"--info", "DIR/x.spe"},
         "convert DIR/x.spe: it is a FIFO, not a regular file"},
        {"link to /dev/zero as input", "zero.spe", Special::LinkToZero, {"DIR/zero.spe", "txt"},
         "convert DIR/zero.spe: it is a character device, not a regular file"},
        {"link to /dev/zero described", "zero.spe", Special::LinkToZero, {"--info=json", "DIR/zero.spe"},
         "convert DIR/zero.spe: it is a character device, not a regular file"},
        {"FIFO txt", "a.txt", Special::Fifo, {"-q", "IN", "txt"}, "write DIR/a.txt: it is a FIFO, not a regular file"},
        {"FIFO asc", "a_0001.asc", Special::Fifo, {"-q", "IN", "asc"},
         "write DIR/a_0001.asc: it is a FIFO, not a regular file"},
        {"FIFO as the last asc frame", "a_0002.asc", Special::Fifo, {"-q", "IN", "asc"},
         "write DIR/a_0002.asc: it is a FIFO, not a regular file"},
        {"FIFO h5", "a.h5", Special::Fifo, {"-q", "IN", "h5"}, "write DIR/a.h5: it is a FIFO, not a regular file"},
        {"FIFO tif", "a.tif", Special::Fifo, {"-q", "IN", "tif"}, "write DIR/a.tif: it is a FIFO, not a regular file"},
        {"FIFO sidecar", "a.json", Special::Fifo, {"-q", "-m", "IN"},
         "write DIR/a.json: it is a FIFO, not a regular file"},
        {"socket csv", "a.csv", Special::Socket, {"-q", "IN", "csv"},
         "write DIR/a.csv: it is a socket, not a regular file"},
        {"device fits", "a.fits", Special::Device, {"-q", "IN", "fits"},
         "write DIR/a.fits: it is a character device, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QByteArray base = QFile::encodeName(dir.path());
        twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
        const QByteArray special = base + '/' + c.special;
        // Minus one means that no socket was opened. The descriptor is held while the program
        // runs; the name that bind makes in the directory outlasts its closing, so the listing
        // afterwards still holds it.
        int socketFd = -1;
        switch (c.kind) {
        case Special::Fifo:
            ASSERT_EQ(::mkfifo(special.constData(), 0600), 0);
            break;
        case Special::LinkToZero:
            ASSERT_EQ(::symlink("/dev/zero", special.constData()), 0);
            break;
        case Special::Socket: {
            socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            // The comparison is strict so that at least one zero byte of the cleared structure
            // remains after the copied path and ends it. A temporary directory with too long a
            // name stops the test here, before memcpy could write past sun_path.
            ASSERT_LT(std::size_t(special.size()), sizeof address.sun_path);
            std::memcpy(address.sun_path, special.constData(), std::size_t(special.size()));
            ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            break;
        }
        // GTEST_SKIP returns from the whole test, not from this case alone. That is why the device
        // case stands last in the table: the cases before it have run by then.
        case Special::Device:
            // The numbers of /dev/null.
            if (::mknod(special.constData(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
                GTEST_SKIP() << "making a device takes privileges";
            break;
        }
        const QStringList before = listDir(dir.path());
        std::vector<QByteArray> args;
        // replace changes the array it is called on, hence the copy of the const argument. "IN" is
        // compared as a whole word, while "DIR" is replaced inside a longer one, such as
        // "DIR/x.spe".
        for (const QByteArray &arg : c.args)
            args.push_back(arg == "IN" ? base + "/a.spe" : QByteArray(arg).replace("DIR", base));
        Process p(kRavelcam, args);
        // Tens of milliseconds at most; waiting on the FIFO would be forever.
        const bool ended = p.wait(20000);
        // The socket is closed before the assertion, since ASSERT_TRUE returns from the test when
        // the time ran out. Status and output are looked at only after a run that has ended.
        if (socketFd >= 0)
            ::close(socketFd);
        ASSERT_TRUE(ended) << "it waited on the special file";
        EXPECT_EQ(p.status(), 253);
        EXPECT_EQ(p.err(), "Cannot " + QByteArray(c.message).replace("DIR", base) + "\n");
        if (args[0] == "-q")
            EXPECT_EQ(p.out(), QByteArray());
        EXPECT_EQ(listDir(dir.path()), before);
    }
}

// The walk of a directory takes regular files alone, links followed: a
// FIFO or a device of an input's name is passed over, and an output's name
// that is one is refused as ever.
TEST(CommandLine, ABatchPassesOverSpecialInputsAndRefusesSpecialOutputs)
{
    TempDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    twoFramesOfThree().writeTo(dir.file(QStringLiteral("b.spe")));
    // By their names x.spe and zero.spe would both be inputs, yet neither gets an output or a
    // message. b.txt lies where the text of b.spe would go: that refusal sets the status to 253,
    // while a.spe is converted all the same.
    ASSERT_EQ(::mkfifo(base + "/x.spe", 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", base + "/zero.spe"), 0);
    ASSERT_EQ(::mkfifo(base + "/b.txt", 0600), 0);
    Process p(kRavelcam, {"-q", base, "txt"});
    ASSERT_TRUE(p.wait(20000)) << "it waited on a FIFO";
    EXPECT_EQ(p.status(), 253);
    EXPECT_EQ(p.err(), "Cannot write " + base + "/b.txt: it is a FIFO, not a regular file\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("a.txt"))), "7 8\n-20 0\n300 65536\n");
    // b.txt in this list is still the FIFO made above. No x.txt or zero.txt has appeared, so the
    // two special inputs were not converted.
    EXPECT_EQ(listDir(dir.path()), sortedNames({"a.spe", "a.txt", "b.spe", "b.txt", "x.spe", "zero.spe"}));
}

TEST(CommandLine, HelpGoesToStdoutAndSucceeds)
{
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    // Help wins wherever it stands: after an input and a format, before a lone word that would
    // otherwise be refused, and over --version given ahead of it. In the third row the conversion
    // must not take place either, which the listing at the end confirms.
    const std::vector<std::vector<QByteArray>> cases = {
        {"--help"},
        {"-h"},
        {input.toLocal8Bit(), "txt", "-h"},
        {"--help", "only-one-argument"},
        {"-V", "--help"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QByteArray());
        EXPECT_TRUE(r.out.startsWith(usageText()));
        // An exit status keeps only its low eight bits, so -1, -2 and -3 reach the caller as 256 -
        // 1 = 255, 254 and 253. The help gives both forms, and it goes on after the usage text,
        // which is why only its start is compared above.
        for (const char *part : {"batch mode", "\nOptions:\n", "--output-dir=DIR", "--version",
                                 "\nExit status:\n", "255  (-1)", "254  (-2)", "253  (-3)",
                                 "man ravelcam"})
            EXPECT_TRUE(r.out.contains(part)) << part;
    }
    EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a.spe")});
}

TEST(CommandLine, VersionIsOneLineMatchingTheBanner)
{
    for (const QByteArray option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        const RunResult r = runRavelcam({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ravelcam 0.3\n");
        EXPECT_EQ(r.err, QByteArray());
    }
    // "ravelcam " is nine characters long, so mid(9) leaves "0.3\n" and trimmed takes off the
    // newline. The version is read from the program rather than written again, so the banner is
    // compared with what the option reports.
    const QByteArray version = runRavelcam({"-V"}).out.mid(9).trimmed();
    EXPECT_TRUE(usageText().contains("\nv " + version + " (03. 03. 2010)\n"));
}

TEST(CommandLine, BadOptionIsNamedBeforeTheUsage)
{
    struct Case {
        std::vector<QByteArray> args;
        QByteArray line;
    };
    TempDir dir;
    const QByteArray input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe"))).toLocal8Bit();
    // The row with "nonsense" holds a missing path, an unknown line end and an unknown option, and
    // only the option is told. The row ending in "-o" has nothing left to serve as the value,
    // while "--help=yes" gives a value where none is taken.
    const Case cases[] = {
        {{input, "txt", "--frobnicate"}, "Unknown option --frobnicate"},
        {{"-x", input, "txt"}, "Unknown option -x"},
        // Options are looked at before anything else.
        {{"-Z"}, "Unknown option -Z"},
        {{"/no/such.spe", "txt", "nonsense", "-Z"}, "Unknown option -Z"},
        {{input, "txt", "-o"}, "Option -o needs a value"},
        {{"--help=yes"}, "Option --help takes no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = runRavelcam(c.args);
        EXPECT_EQ(r.status, 255);
        // A bad option is told on stderr alone, whereas an unknown format or line end also puts a
        // line on stdout.
        EXPECT_EQ(r.out, QByteArray());
        EXPECT_EQ(r.err, c.line + "\n" + usageText());
    }
    EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a.spe")});
}

// The refusals of the positional arguments read as they do without
// options, wherever the options stand.
TEST(CommandLine, PositionalRefusalsAreUnchangedByOptions)
{
    TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("out")));
    const QByteArray out = dir.file(QStringLiteral("out")).toLocal8Bit();
    const QByteArray input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe"))).toLocal8Bit();
    struct Case {
        std::vector<QByteArray> args;
        int status;
        QByteArray out;
        QByteArray err;
    };
    // The value of -o is not counted as an input, so "-o" and a directory alone still give "no
    // input given". The first "--" ends the options and is dropped; a second one is an ordinary
    // word, here in the place of the line end after "txt". After "--" a name may start with a
    // dash, and a lone "-" is a file name, not an option.
    const Case cases[] = {
        {{"-o", out}, 255, {}, "ravelcam: no input given\n" + usageText()},
        {{"-o", out, input}, 255, {}, "ravelcam: no format given\n" + usageText()},
        {{input, "-o", out, "txt", "dos", "extra"}, 255, "Unknown format extra\n",
         "ravelcam: unknown format \"extra\"\n" + usageText()},
        {{"--"}, 255, {}, "ravelcam: no input given\n" + usageText()},
        {{input, "txt", "--", "--"}, 255, "Unknown parameter --\n", "ravelcam: unknown line end \"--\"\n" + usageText()},
        {{input, "txt", "-o", out, "crlf"}, 255, "Unknown parameter crlf\n",
         "ravelcam: unknown line end \"crlf\"\n" + usageText()},
        {{"-o", out, "/no/such.spe", "txt", "unix "}, 255, "Unknown parameter unix \n",
         "ravelcam: unknown line end \"unix \"\n" + usageText()},
        {{"/no/such.spe", "--output-dir=" + out, "txt"}, 254, {},
         "File /no/such.spe does not exist or is not readable\n"},
        {{"--", "-a.spe", "txt"}, 254, {}, "File -a.spe does not exist or is not readable\n"},
        {{"-", "txt"}, 254, {}, "File - does not exist or is not readable\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " arguments, last " << c.args.back());
        const RunResult r = runRavelcam(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("a.spe"), QStringLiteral("out")}));
    EXPECT_EQ(listDir(dir.file(QStringLiteral("out"))), QStringList());
}

TEST(CommandLine, OutputDirTakesTheOutputs)
{
    struct Case {
        QByteArray format;
        QByteArray newline;
        QStringList written;
        QByteArray first;  // the first output's content
    };
    const Case cases[] = {
        {"txt", {}, {QStringLiteral("a.txt")}, "7 8\n-20 0\n300 65536\n"},
        {"CSV", "dos", {QStringLiteral("a.csv")}, "1;7,8\r\n2;-20,0\r\n3;300,65536\r\n"},
        {"asc", "mac", {QStringLiteral("a_0001.asc"), QStringLiteral("a_0002.asc")}, "7\r-20\r300\r"},
    };
    for (const Case &c : cases) {
        // The forms also put the option in three places: before the input, after the last word,
        // and between input and format. The slash at the end of the directory must not change
        // where the outputs go.
        for (const char *form : {"-o", "--output-dir=", "trailing slash"}) {
            SCOPED_TRACE(c.format + " " + form);
            TempDir dir;
            QDir().mkpath(dir.file(QStringLiteral("in")));
            QDir().mkpath(dir.file(QStringLiteral("out")));
            const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("in/a.spe")));
            std::vector<QByteArray> args = {input.toLocal8Bit(), c.format};
            if (!c.newline.isEmpty())
                args.push_back(c.newline);
            const QByteArray out = dir.file(QStringLiteral("out")).toLocal8Bit();
            if (QByteArray(form) == "-o")
                args.insert(args.begin(), {"-o", out});
            else if (QByteArray(form) == "--output-dir=")
                args.push_back("--output-dir=" + out);
            else
                args.insert(args.begin() + 1, {"-o", out + "/"});
            const RunResult r = runRavelcam(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, QByteArray());
            EXPECT_EQ(r.out, infoBlock(input, 3, 1, 3, 2, 1));
            EXPECT_EQ(listDir(dir.file(QStringLiteral("in"))), QStringList{QStringLiteral("a.spe")});
            EXPECT_EQ(listDir(dir.file(QStringLiteral("out"))), c.written);
            // For asc this is a_0001.asc, so only frame 1 appears, one value to a line: 7, -20,
            // 300, with the carriage return that "mac" asks for.
            EXPECT_EQ(readFile(dir.file(QStringLiteral("out/")) + c.written[0]), c.first);
        }
    }
}

TEST(CommandLine, OutputDirMustBeAnExistingDirectory)
{
    TempDir dir;
    const QString input = twoFramesOfThree().writeTo(dir.file(QStringLiteral("a.spe")));
    writeFile(dir.file(QStringLiteral("plain")), "not a directory");
    // A relative link target is resolved from the directory that holds the link, so to-plain leads
    // to the file plain beside it, whatever directory the program runs in.
    ASSERT_EQ(::symlink("plain", dir.file(QStringLiteral("to-plain")).toLocal8Bit().constData()), 0);
    ASSERT_EQ(::mkfifo(dir.file(QStringLiteral("fifo")).toLocal8Bit().constData(), 0600), 0);
    struct Case {
        QByteArray out;
        QByteArray reason;
    };
    const QByteArray missing = " does not exist or is not readable\n";
    const QByteArray notDirectory = " is not a directory\n";
    // "plain/deeper" asks for an entry below a regular file. Nothing can exist there, so it is
    // told as missing, and not as something that is no directory. The link to a file and the FIFO
    // do exist and are refused for their kind.
    const Case cases[] = {
        {dir.file(QStringLiteral("missing")).toLocal8Bit(), missing},
        {dir.file(QStringLiteral("missing/deeper")).toLocal8Bit(), missing},
        {dir.file(QStringLiteral("plain/deeper")).toLocal8Bit(), missing},
        {dir.file(QStringLiteral("plain")).toLocal8Bit(), notDirectory},
        {dir.file(QStringLiteral("to-plain")).toLocal8Bit(), notDirectory},
        {dir.file(QStringLiteral("fifo")).toLocal8Bit(), notDirectory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        for (const QByteArray format : {"txt", "h5"}) {
            const RunResult r = runRavelcam({input.toLocal8Bit(), format, "-o", c.out});
            EXPECT_EQ(r.status, 254);
            EXPECT_EQ(r.out, QByteArray());
            // The two reasons are worded differently: a missing path reads "Directory P does not
            // exist or is not readable", one of the wrong kind reads "P is not a directory", with
            // no word before the path.
            EXPECT_EQ(r.err, (c.reason == missing ? "Directory " : "") + c.out + c.reason);
        }
    }
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("a.spe"), QStringLiteral("fifo"),
                                                QStringLiteral("plain"), QStringLiteral("to-plain")}));
}

TEST(CommandLine, OutputDirNeverLetsTheOutputReplaceTheInput)
{
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        TempDir dir;
        QDir().mkpath(dir.file(QStringLiteral("out")));
        const QByteArray original = twoFramesOfThree().bytes();
        const QString input = dir.file(QStringLiteral("a.spe"));
        writeFile(input, original);
        // The output's name in the output directory is a link to the input:
        // a hard one is the input, a symbolic one is replaced.
        const QString output = dir.file(QStringLiteral("out/a.txt"));
        const QByteArray from = QFile::encodeName(input);
        const QByteArray to = QFile::encodeName(output);
        // A hard link is a second name of the same file, so writing to it would overwrite the
        // input though the two paths differ; a comparison of paths alone would not find that out.
        // A symbolic link is a file of its own and can be replaced without touching its target.
        ASSERT_EQ(hard ? ::link(from, to) : ::symlink(from, to), 0);
        const RunResult r = runRavelcam({"-o", dir.file(QStringLiteral("out")).toLocal8Bit(),
                                         input.toLocal8Bit(), "txt"});
        EXPECT_EQ(readFile(input), original);
        if (hard) {
            EXPECT_EQ(r.status, 253);
            EXPECT_EQ(r.err, "Cannot write " + output.toLocal8Bit() + ": it is the input file "
                                 + input.toLocal8Bit() + "\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            // readFile follows links, and the input was just found to hold its original bytes.
            // Text under this name therefore means that the link itself gave way to a new file.
            EXPECT_EQ(readFile(output), "7 8\n-20 0\n300 65536\n");
        }
    }
}

}  // namespace

TEST(CommandLine, TextsOfTheFileAreEscapedInTheSummaryAndExactInTheJson)
{
    // The control characters are written as character references because an XML parser turns a raw
    // line end or tab inside an attribute into a space; a reference keeps the character. Printed
    // as it is, the carriage return would let "Frames: 99999" pass for a line of the summary.
    const QByteArray origin = "<DataHistories><DataHistory>"
                              "<Origin softwareName=\"LF&#13;Frames: 99999\" softwareVersion=\"6.1\"><Experiment>"
                              "<Devices><Cameras><Camera model=\"m&#9;x\" serialNumber=\"s&#10;1\"/></Cameras></Devices>"
                              "</Experiment></Origin></DataHistory></DataHistories>";
    // The header's dimensions are zero, so the size reported below, 2 x 1, comes from the region
    // in the footer. Two uint16 values of 2 bytes each give the frame stride of 4 bytes. The
    // region has no wavelengths, which the calibration line reports.
    const SpeFixture footed = SpeFixture().frames(1).xdim(0).ydim(0).dataType(kTypeUInt16).values({1, 2}).footer(
        spectrumFooter(1, {{2, 1, {}}}, origin));
    Conversion info = convertWith(footed, {"--info", "IN"});
    EXPECT_EQ(info.run.status, 0);
    const QByteArray path = QFile::encodeName(info.input);
    EXPECT_EQ(info.run.out, path + "\n"
                                   "Version: 3 (LF\\rFrames: 99999 6.1)\n"
                                   "Data type: uint16 (3)\n"
                                   "Frames: 1\n"
                                   "Region 1: 2 x 1\n"
                                   "Frame stride: 4 bytes\n"
                                   "Frame metadata: none\n"
                                   "Calibration: none: the footer has no wavelength mapping for region 1\n"
                                   "Camera: m\\tx, serial s\\n1\n");
    const Conversion json = convertWith(footed, {"--info=json", "IN"});
    // In a raw string \r is a backslash and a letter, that is the JSON escape. A JSON reader turns
    // it back into the carriage return, so the value stays exact while the text holds no control
    // character.
    EXPECT_TRUE(json.run.out.contains(R"("softwareName":"LF\rFrames: 99999")")) << json.run.out;
    EXPECT_TRUE(json.run.out.contains(R"("model":"m\tx","serialNumber":"s\n1")")) << json.run.out;

    // A 2.x date that is no date is shown as the header holds it.
    const SpeFixture dated = SpeFixture().frames(1).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2}).headerBytes(
        20, "\x1b]2;PWN\x07");
    info = convertWith(dated, {"--info", "IN"});
    EXPECT_TRUE(info.run.out.endsWith("\nDate: \\033]2;PWN\\a\n")) << info.run.out;
    EXPECT_FALSE(holdsControls(info.run.out)) << info.run.out;
    EXPECT_TRUE(convertWith(dated, {"--info=json", "IN"}).run.out.contains(R"("date":"\u001b]2;PWN\u0007")"));
}

TEST(CommandLine, ControlCharactersOfNamesAreEscapedInEveryLine)
{
    struct Case {
        QByteArray name;
        QByteArray printed;
    };
    // The literals are split after \x9b because a hex escape takes as many hex digits as follow:
    // in one piece it would swallow the "31" too. Bytes without a short escape are printed as
    // three octal digits, so 0x9b becomes \233 (2 * 64 + 3 * 8 + 3 = 155) and 0x7f becomes \177.
    // In the last row both bytes of a valid UTF-8 control character are escaped one by one.
    const Case cases[] = {
        {"cr\rFrames: 9", "cr\\rFrames: 9"},
        {"lf\nx", "lf\\nx"},
        {"\x1b]2;NAME\x07", "\\033]2;NAME\\a"},
        {"tab\tdel\x7f", "tab\\tdel\\177"},
        {"c1\x9b" "31m", "c1\\23331m"},
        {"u\xc2\x9b" "31m", "u\\302\\23331m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed.constData());
        TempDir dir;
        const QByteArray base = QFile::encodeName(dir.path()) + '/';
        // Short, so that it is warned of too.
        const QByteArray bytes = SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeUInt16).values({1}).bytes();
        writeFileAt(base + c.name + ".spe", bytes);
        writeFileAt(base + c.name + ".dat", bytes);
        const QByteArray shown = base + c.printed;

        RunResult r = runRavelcam({base + c.name + ".spe", "txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "-----------------------\nInput: " + shown + ".spe\nx: 2\ny: 1\nSize: 2 \n"
                         "Number of frames: 2\nData format: 3\n-----------------------\n");
        // Two frames of 2 x 1 announce four values and the file holds one, the 1 in the first
        // pixel of frame 1. The other three are filled with 0, which gives "1 0\n0 0\n".
        EXPECT_EQ(r.err, "Warning: " + shown + ".spe holds 1 values, but its header announces 4; "
                         "the missing values are written as 0\n");
        // Only what is printed is escaped: the output is looked up under the raw bytes of the
        // name, with txt in the place of spe.
        EXPECT_EQ(readFileAt(base + c.name + ".txt"), "1 0\n0 0\n");

        r = runRavelcam({"--info", base + c.name + ".spe"});
        EXPECT_TRUE(r.out.startsWith(shown + ".spe\nVersion: ")) << r.out;

        r = runRavelcam({base + c.name + ".dat", "txt"});
        EXPECT_EQ(r.err, "Cannot convert " + shown + ".dat: the name holds no \".spe\" to replace, "
                         "so the output would overwrite it\n");
        r = runRavelcam({base + c.name + ".sp", "txt"});
        EXPECT_EQ(r.err, "File " + shown + ".sp does not exist or is not readable\n");
        // Files start with this name but no entry has it alone, so the directory given to -o is
        // missing. Its name goes through the same escaping as an input's.
        r = runRavelcam({"-o", base + c.name, base + c.name + ".spe", "txt"});
        EXPECT_EQ(r.err, "Directory " + shown + " does not exist or is not readable\n");

        // The directory holds a single name that ends in .spe, so that file's line opens the
        // output. This run covers the line printed for a file found in a directory, which the runs
        // on a named file above do not print.
        r = runRavelcam({"-j", "1", base, "csv"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.startsWith("Processing file " + shown + ".spe\n-----------------------\nInput: " + shown
                                     + ".spe\n"))
            << r.out;
        EXPECT_FALSE(holdsControls(r.out + r.err)) << r.out << r.err;
    }
}

// Every argument before the format is an input, converted in the order
// given; the status is the first failure's, and no failure stops the
// inputs after it.
TEST(CommandLine, SeveralInputsConvertInTheOrderGiven)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> args;  // A, B: files; D: a directory of c.spe; BAD: a file without ".spe"
        int status;
        QByteArray err;                // DIR stands for the directory of the run
        std::vector<QByteArray> written;  // beside the inputs and in D
        QByteArray out;                // the inputs whose blocks or summaries are printed, in order
    };
    // The rows with two kinds of failure show which one sets the status: the refused bad.dat comes
    // first, so 253 stands although a missing file with 254 follows, and b.spe is still converted.
    // "B", "D", "A" print in that order and are not sorted. After -m the format may be left out,
    // and a last word "dos" is still taken for the line end.
    const Case cases[] = {
        {"all succeed", {"A", "B", "csv"}, 0, {}, {"a.csv", "b.csv"}, "AB"},
        {"files and a directory, a line end", {"B", "D", "A", "csv", "DOS"}, 0, {},
         {"a.csv", "b.csv", "d/c.csv"}, "BCA"},
        {"a missing one in the middle", {"A", "missing.spe", "B", "txt"}, 254,
         "File DIR/missing.spe does not exist or is not readable\n", {"a.txt", "b.txt"}, "AB"},
        {"a failing conversion first", {"BAD", "missing.spe", "B", "txt"}, 253,
         "Cannot convert DIR/bad.dat: the name holds no \".spe\" to replace, so the output would overwrite it\n"
         "File DIR/missing.spe does not exist or is not readable\n",
         {"b.txt"}, "B"},
        {"only missing ones", {"missing.spe", "gone.spe", "txt"}, 254,
         "File DIR/missing.spe does not exist or is not readable\n"
         "File DIR/gone.spe does not exist or is not readable\n",
         {}, ""},
        {"the metadata alone", {"-m", "A", "B"}, 0, {}, {"a.json", "b.json"}, "AB"},
        {"the metadata alone, a line end", {"-m", "A", "B", "dos"}, 0, {}, {"a.json", "b.json"}, "AB"},
        {"the metadata of one, a line end", {"-m", "B", "dos"}, 0, {}, {"b.json"}, "B"},
        {"the metadata and a format", {"-m", "-q", "A", "B", "pgm"}, 0, {},
         {"a.json", "a.pgm", "b.json", "b.pgm"}, ""},
        {"described", {"--info", "A", "missing.spe", "B"}, 254,
         "File DIR/missing.spe does not exist or is not readable\n", {}, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QByteArray base = QFile::encodeName(dir.path());
        const SpeFixture fixture = SpeFixture().frames(2).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4});
        const QString a = fixture.writeTo(dir.file(QStringLiteral("a.spe")));
        const QString b = fixture.writeTo(dir.file(QStringLiteral("b.spe")));
        const QString bad = fixture.writeTo(dir.file(QStringLiteral("bad.dat")));
        QDir().mkpath(dir.file(QStringLiteral("d")));
        const QString cInD = fixture.writeTo(dir.file(QStringLiteral("d/c.spe")));
        std::vector<QByteArray> args;
        // The short names are matched before the test for ".spe", which gives the names of missing
        // files a full path in the directory. What is left, the options, formats and line ends,
        // passes through as it is.
        for (const QByteArray &arg : c.args) {
            args.push_back(arg == "A"     ? QFile::encodeName(a)
                           : arg == "B"   ? QFile::encodeName(b)
                           : arg == "BAD" ? QFile::encodeName(bad)
                           : arg == "D"   ? base + "/d"
                           : arg.endsWith(".spe") ? base + '/' + arg
                                                  : arg);
        }
        const RunResult r = runRavelcam(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, QByteArray(c.err).replace("DIR", base));
        QByteArray out;
        // Capital letters stand for the block printed on converting, small ones for a description.
        // c.spe is found through its directory, so a "Processing file" line comes before its
        // block. The descriptions are fetched by running the program on one file at a time:
        // several inputs must give just these texts one after the other.
        for (const char which : c.out) {
            switch (which) {
            case 'A': out += infoBlock(a, 2, 1, 2, 2, kTypeUInt16); break;
            case 'B': out += infoBlock(b, 2, 1, 2, 2, kTypeUInt16); break;
            case 'C': out += "Processing file " + QFile::encodeName(cInD) + '\n' + infoBlock(cInD, 2, 1, 2, 2, kTypeUInt16); break;
            case 'a': out += runRavelcam({"--info", QFile::encodeName(a)}).out; break;
            case 'b': out += runRavelcam({"--info", QFile::encodeName(b)}).out; break;
            }
        }
        EXPECT_EQ(r.out, out);
        QStringList expected{QStringLiteral("a.spe"), QStringLiteral("b.spe"), QStringLiteral("bad.dat"),
                             QStringLiteral("d")};
        QStringList inD{QStringLiteral("c.spe")};
        // Names with "d/" belong to the listing of the subdirectory and lose those two characters;
        // the rest join the inputs in the top directory. Both lists are sorted afterwards so that
        // they can be compared with listDir.
        for (const QByteArray &name : c.written)
            (name.startsWith("d/") ? inD : expected) << QString::fromUtf8(name.startsWith("d/") ? name.mid(2) : name);
        expected.sort();
        inD.sort();
        EXPECT_EQ(listDir(dir.path()), expected);
        EXPECT_EQ(listDir(dir.file(QStringLiteral("d"))), inD);
        // The line end given on the command line holds for the JSON file too. In the row that ends
        // with "pgm" none was given, so no "\r\n" may occur.
        if (std::find(c.written.begin(), c.written.end(), "b.json") != c.written.end()) {
            const QByteArray json = readFile(dir.file(QStringLiteral("b.json")));
            EXPECT_EQ(json.count("\r\n") > 0, c.args.back() == "dos") << json;
        }
        // The values 1, 2, 3, 4 are stored frame by frame: frame 1 is 1, 2 and frame 2 is 3, 4.
        // Pixel 1 thus gives the row "1;1,3" and pixel 2 gives "2;2,4".
        if (std::find(c.written.begin(), c.written.end(), "b.csv") != c.written.end())
            EXPECT_EQ(readFile(dir.file(QStringLiteral("b.csv"))),
                      QByteArray(c.args.back() == "DOS" ? "1;1,3\r\n2;2,4\r\n" : "1;1,3\n2;2,4\n"));
    }
}

// The outputs of one run are one set, whichever input they come from: of
// two inputs that give one output's name, the second is refused, as two
// files of a batch are.
TEST(CommandLine, SeveralInputsShareTheRunsOutputs)
{
    TempDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    QDir().mkpath(dir.file(QStringLiteral("one")));
    QDir().mkpath(dir.file(QStringLiteral("two")));
    QDir().mkpath(dir.file(QStringLiteral("out")));
    const QString first = twoFramesOfThree().writeTo(dir.file(QStringLiteral("one/a.spe")));
    // The second input differs in size and value from the first, so the content of the shared
    // output tells which of the two wrote it.
    const QString second = SpeFixture().frames(1).xdim(1).ydim(1).dataType(kTypeUInt16).values({5}).writeTo(
        dir.file(QStringLiteral("two/a.spe")));
    // With -o both inputs lose their own directories, and one/a.spe and two/a.spe both lead to
    // out/a.txt. Without it they would be written to different places and not collide.
    const RunResult r = runRavelcam({"-q", "-o", base + "/out", QFile::encodeName(first), QFile::encodeName(second), "txt"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, "Cannot convert " + QFile::encodeName(second) + ": its output " + base
                         + "/out/a.txt was already written from " + QFile::encodeName(first) + " in this run\n");
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out/a.txt"))), "7 8\n-20 0\n300 65536\n");
    EXPECT_EQ(listDir(dir.file(QStringLiteral("out"))), QStringList{QStringLiteral("a.txt")});

    // A tree and a file: the run's outputs span both.
    const RunResult tree = runRavelcam({"-q", "-o", base + "/out", base + "/two", QFile::encodeName(first), "csv"});
    EXPECT_EQ(tree.status, 253);
    EXPECT_TRUE(tree.err.startsWith("Cannot convert " + QFile::encodeName(first) + ": its output " + base
                                    + "/out/a.csv was already written from "))
        << tree.err;
    // The order is turned round here: the tree with two/a.spe comes first and wins, so the file
    // holds its single value 5 and not the table of the named file.
    EXPECT_EQ(readFile(dir.file(QStringLiteral("out/a.csv"))), "1;5\n");
}

// A name that starts with '-' is taken for options; where it names a
// file, the refusal says how to name it.
TEST(CommandLine, AnOptionThatNamesAFileGetsTheWayToNameIt)
{
    TempDir dir;
    twoFramesOfThree().writeTo(dir.file(QStringLiteral("-x.spe")));
    twoFramesOfThree().writeTo(dir.file(QStringLiteral("--run.spe")));
    struct Case {
        std::vector<QByteArray> args;
        QByteArray line;
    };
    // The hint appears only where the whole argument names an existing file. "-y.spe" names none,
    // so it is read as a short option and only "-y" is quoted. "-Z" is refused as usual, although
    // a file is named properly after "--".
    const Case cases[] = {
        {{"-x.spe", "txt"}, "ravelcam: unknown option -x.spe; to name a file that starts with '-', put -- before it"},
        {{"--run.spe", "txt"}, "ravelcam: unknown option --run.spe; to name a file that starts with '-', put -- before it"},
        {{"-y.spe", "txt"}, "Unknown option -y"},
        {{"-Z", "--", "-x.spe", "txt"}, "Unknown option -Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The names are relative, so the run needs the directory of the fixtures as its working
        // directory to find them. A full path would start with a slash and could not be taken for
        // an option.
        const RunResult r = runRavelcam(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, QByteArray());
        EXPECT_EQ(r.err, c.line + "\n" + usageText());
    }
    EXPECT_EQ(listDir(dir.path()), sortedNames({"--run.spe", "-x.spe"}));
    const RunResult named = runRavelcam({"-q", "--", "-x.spe", "txt"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(readFile(dir.file(QStringLiteral("-x.txt"))), "7 8\n-20 0\n300 65536\n");
}

// The h5 file holds the wavelength and, with a laser line, the Raman
// shift: the options that ask for them are taken, and ask that the input
// have them.
TEST(CommandLine, AxisOptionsAreTakenByH5)
{
    const SpeFixture input = calibrated(twoFramesOfThree(), {500.0, 0.5});
    // The lists carry their type because a nested braced list alone gives the loop nothing to
    // deduce it from. The shift is measured from the laser line, hence --laser beside -r. "HDF5"
    // is a second keyword of the format and leads to the same ending, h5.
    for (const std::vector<QByteArray> &args : {std::vector<QByteArray>{"-q", "-w", "IN", "h5"},
                                                std::vector<QByteArray>{"-q", "-r", "--laser", "488", "IN", "HDF5"}}) {
        SCOPED_TRACE(args[1]);
        const Conversion c = convertWith(input, args);
        EXPECT_EQ(c.run.status, 0) << c.run.err;
        EXPECT_EQ(c.run.err, QByteArray());
        EXPECT_EQ(c.files(), sortedNames({"run1.h5", "run1.spe"}));
    }
    // Without a calibration there is no wavelength to give.
    const Conversion uncalibrated = convertWith(twoFramesOfThree(), {"-q", "-w", "IN", "h5"});
    // The missing calibration is a property of the file and not a mistake of the command line, so
    // the status is 253 and not 255. The listing below shows that no h5 file is left behind.
    EXPECT_EQ(uncalibrated.run.status, 253);
    EXPECT_TRUE(uncalibrated.run.err.startsWith(QFile::encodeName(uncalibrated.input) + " holds no wavelength calibration"))
        << uncalibrated.run.err;
    EXPECT_EQ(uncalibrated.files(), sortedNames({"run1.spe"}));
}

TEST(CommandLine, OptionsWithoutAFormatNameWhatStandsAlone)
{
    struct Case {
        std::vector<QByteArray> args;
        QByteArray err;
    };
    // These options need a format that can use them, and here none is given. "--info=json" is
    // named as plain "--info" in the message, without its value.
    const Case cases[] = {
        {{"--compress", "--info", "IN"}, "Option --compress cannot be used with --info alone: only h5, ome and tif compress\n"},
        {{"--compress", "-m", "IN"}, "Option --compress cannot be used with --metadata alone: only h5, ome and tif compress\n"},
        {{"--header", "--info=json", "IN"}, "Option --header cannot be used with --info alone: only txt and csv have a header line\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        const Conversion conv = convertWith(twoFramesOfThree(), c.args);
        EXPECT_EQ(conv.run.status, 255);
        EXPECT_EQ(conv.run.out, QByteArray());
        // The whole of stderr is compared: this refusal has status 255 but stands alone, with no
        // usage text after it.
        EXPECT_EQ(conv.run.err, c.err);
        EXPECT_EQ(conv.files(), sortedNames({"run1.spe"}));
    }
}

// The usage text's opening lines name every format by its keyword, and
// its list of keywords is the table's, in its order.
TEST(CommandLine, UsageNamesEveryFormatKeyword)
{
    // The three lines are joined with blanks so that a group of keywords broken across two lines
    // still matches. They are found by position, and the assertion on their first words stops the
    // test if the text has moved.
    const QList<QByteArray> lines = usageText().split('\n');
    const QByteArray opening = lines[8] + ' ' + lines[9] + ' ' + lines[10];
    ASSERT_TRUE(lines[8].startsWith("Converts spe files")) << lines[8];
    QByteArray keywords;
    // A keyword may stand alone in its brackets, first in a group or last in one, which are the
    // three forms looked for. The bracket, comma or blank around it keeps a short keyword from
    // matching inside a longer word.
    for (const OutputFormat &format : kFormats) {
        SCOPED_TRACE(format.keyword);
        EXPECT_TRUE(opening.contains("(" + QByteArray(format.keyword) + ")")
                    || opening.contains("(" + QByteArray(format.keyword) + ",")
                    || opening.contains(" " + QByteArray(format.keyword) + ")"))
            << opening;
        keywords += (keywords.isEmpty() ? "" : ", ") + QByteArray(format.keyword);
    }
    EXPECT_TRUE(lines.contains("where <format> is one of the following: " + keywords));
    // This ties the text examined above to what the program really prints when run without
    // arguments.
    EXPECT_EQ(runRavelcam({}).err, "ravelcam: no input given\n" + usageText());
}
