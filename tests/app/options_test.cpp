/*
 * Checks how command lines are parsed and that options and formats are documented. The parsing
 * tests run tables of cases through parse(), which builds an argv as main would get it, and
 * compare the CommandLine that comes back: its fields for accepted lines, its error text for
 * refused ones. The documentation tests take the names from optionsHelp() and kFormats and look
 * for them in the README, the manual page and the bash completion, so a new option or format fails
 * here until all three have it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

#include "app/options.h"
#include "writers/formats.h"
#include "support/fixture.h"

namespace {

// Takes args by value so that argv can point at writable bytes of its own. They end with the call,
// so the CommandLine returned must not keep pointers into them.
CommandLine parse(std::vector<QByteArray> args)
{
    std::vector<char *> argv = {const_cast<char *>("ravelcam")};
    // By reference: the pointer from a copy's data() would dangle as soon as the iteration ends.
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    // As for main, argv[argc] is null and is not counted: parse({"-h"}) makes three entries and
    // passes an argc of 2.
    argv.push_back(nullptr);
    return parseCommandLine(int(argv.size() - 1), argv.data());
}

using Args = std::vector<QByteArray>;

TEST(Options, ParsedWhereverTheyStand)
{
    struct Case {
        Args args;
        Args positional;
        QByteArray outputDir;  // as typed; empty: none
        bool help = false;
        bool version = false;
    };
    // Trailing fields left out of a row are false. In the row "-o out -- -- txt" the first -- ends
    // the options and vanishes, and the second is an ordinary positional word. Of two -o the last
    // wins.
    const Case cases[] = {
        {{"a.spe", "txt"}, {"a.spe", "txt"}, {}},
        {{"-o", "out", "a.spe", "txt"}, {"a.spe", "txt"}, "out"},
        {{"a.spe", "-o", "out", "txt", "dos"}, {"a.spe", "txt", "dos"}, "out"},
        {{"a.spe", "txt", "dos", "-o", "out"}, {"a.spe", "txt", "dos"}, "out"},
        {{"a.spe", "txt", "--output-dir=out dir"}, {"a.spe", "txt"}, "out dir"},
        {{"--output-dir", "out", "a.spe", "txt"}, {"a.spe", "txt"}, "out"},
        {{"-oout", "a.spe", "txt"}, {"a.spe", "txt"}, "out"},
        {{"-o", "first", "a.spe", "-o", "second", "txt"}, {"a.spe", "txt"}, "second"},
        // The word after -o is its value, whatever it looks like.
        {{"-o", "-h", "a.spe", "txt"}, {"a.spe", "txt"}, "-h"},
        {{"--", "-o", "txt"}, {"-o", "txt"}, {}},
        {{"a.spe", "--", "-h", "--version"}, {"a.spe", "-h", "--version"}, {}},
        {{"-o", "out", "--", "--", "txt"}, {"--", "txt"}, "out"},
        {{"-", "txt"}, {"-", "txt"}, {}},
        {{"", "txt", ""}, {"", "txt", ""}, {}},
        {{"caf\xe9 \xff.spe", "TXT"}, {"caf\xe9 \xff.spe", "TXT"}, {}},
        {{"-h"}, {}, {}, true},
        {{"a.spe", "--help", "txt"}, {"a.spe", "txt"}, {}, true},
        {{"-V"}, {}, {}, false, true},
        {{"--version", "a.spe"}, {"a.spe"}, {}, false, true},
        {{"-hV"}, {}, {}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments " << c.args.size() << ", first "
                                        << (c.args.empty() ? QByteArray() : c.args[0]));
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.error, QByteArray());
        EXPECT_EQ(line.positional, c.positional);
        EXPECT_EQ(line.options.outputDirArg, c.outputDir);
        EXPECT_EQ(line.options.outputDir, QFile::decodeName(c.outputDir));
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.version, c.version);
        // Also for the rows that hold dos: that word comes back as a positional and leaves newline
        // alone.
        EXPECT_EQ(line.options.newline, Unix);
    }
}

TEST(Options, AxisLaserAndMetadata)
{
    struct Case {
        Args args;
        Axis axis;
        std::optional<double> laser;
        bool metadata;
    };
    // --laser is accepted without --raman and then leaves the axis at None, and -w given twice
    // does not count as a clash. An empty optional means that no laser was given.
    const Case cases[] = {
        {{"a.spe", "txt"}, Axis::None, {}, false},
        {{"-w", "a.spe", "txt"}, Axis::Wavelength, {}, false},
        {{"a.spe", "--wavelength", "csv"}, Axis::Wavelength, {}, false},
        {{"-w", "-w", "a.spe", "csv"}, Axis::Wavelength, {}, false},
        {{"-r", "--laser=532.25", "a.spe", "asc"}, Axis::Raman, 532.25, false},
        {{"--raman", "--laser", "785", "a.spe", "asc"}, Axis::Raman, 785, false},
        {{"--laser=633", "a.spe"}, Axis::None, 633, false},
        {{"-m", "a.spe"}, Axis::None, {}, true},
        {{"-wm", "a.spe", "txt"}, Axis::Wavelength, {}, true},
        {{"a.spe", "--metadata"}, Axis::None, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments " << c.args.size() << ", first " << c.args[0]);
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.error, QByteArray());
        EXPECT_EQ(line.options.axis, c.axis);
        EXPECT_EQ(line.options.laser, c.laser);
        EXPECT_EQ(line.options.metadata, c.metadata);
    }
}

TEST(Options, RefusalsNameTheOption)
{
    struct Case {
        Args args;
        QByteArray error;
    };
    // A cluster of short options is read letter by letter, so -help gets past h and is refused at
    // e. Long names must be whole: --output does not stand for --output-dir. An option that needs
    // a value takes the next word whatever it is, hence the complaint about "a.spe" as a
    // wavelength. A missing value is reported under the name as typed, -o, but an empty one under
    // the long name.
    const Case cases[] = {
        {{"-x"}, "Unknown option -x"},
        {{"a.spe", "txt", "--frobnicate"}, "Unknown option --frobnicate"},
        {{"--frob=1", "a.spe", "txt"}, "Unknown option --frob"},
        {{"-hx", "a.spe", "txt"}, "Unknown option -x"},
        {{"-help"}, "Unknown option -e"},
        {{"--output", "out"}, "Unknown option --output"},
        {{"a.spe", "txt", "-o"}, "Option -o needs a value"},
        {{"a.spe", "txt", "--output-dir"}, "Option --output-dir needs a value"},
        {{"a.spe", "txt", "-ho"}, "Option -o needs a value"},
        {{"--output-dir=", "a.spe", "txt"}, "Option --output-dir needs a value"},
        {{"-o", "", "a.spe", "txt"}, "Option --output-dir needs a value"},
        {{"--help=yes"}, "Option --help takes no value"},
        {{"a.spe", "txt", "--version="}, "Option --version takes no value"},
        {{"-w", "-r", "a.spe", "txt"}, "Options --wavelength and --raman exclude each other"},
        {{"--raman", "a.spe", "--wavelength"}, "Options --wavelength and --raman exclude each other"},
        {{"--laser", "a.spe"}, "Option --laser needs a wavelength in nm, not \"a.spe\""},
        {{"a.spe", "--laser"}, "Option --laser needs a value"},
        {{"--laser=0", "a.spe"}, "Option --laser needs a wavelength in nm, not \"0\""},
        {{"--laser=inf", "a.spe"}, "Option --laser needs a wavelength in nm, not \"inf\""},
        {{"--laser=nan", "a.spe"}, "Option --laser needs a wavelength in nm, not \"nan\""},
        {{"--laser=532nm", "a.spe"}, "Option --laser needs a wavelength in nm, not \"532nm\""},
        {{"--metadata=yes", "a.spe"}, "Option --metadata takes no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(Options, JobsTakesAWholeNumberOfFiles)
{
    struct Case {
        Args args;
        unsigned jobs;  // 0: refused, or not given
        QByteArray error;
    };
    const QByteArray refusal = "Option --jobs needs a number of files from 1 to 1024, not ";
    // 4294967297 is 2^32 + 1 and would wrap to 1, a valid count, if it were cut to 32 bits before
    // the range check. Signs, spaces and hexadecimal are refused, leading zeros are not. With two
    // -j the last counts.
    const Case cases[] = {
        {{"tree", "txt"}, 0, {}},
        {{"-j", "4", "tree", "txt"}, 4, {}},
        {{"tree", "-j4", "txt"}, 4, {}},
        {{"tree", "txt", "--jobs=1"}, 1, {}},
        {{"--jobs", "1024", "tree", "txt"}, 1024, {}},
        {{"-j", "007", "tree", "txt"}, 7, {}},
        {{"-j", "2", "-j", "3", "tree", "txt"}, 3, {}},
        {{"-j", "0", "tree", "txt"}, 0, refusal + "0"},
        {{"-j", "1025", "tree", "txt"}, 0, refusal + "1025"},
        {{"-j", "-3", "tree", "txt"}, 0, refusal + "-3"},
        {{"-j", "+3", "tree", "txt"}, 0, refusal + "+3"},
        {{"-j", "3 ", "tree", "txt"}, 0, refusal + "3 "},
        {{"-j", "0x10", "tree", "txt"}, 0, refusal + "0x10"},
        {{"-j", "4294967297", "tree", "txt"}, 0, refusal + "4294967297"},
        {{"--jobs=many", "tree", "txt"}, 0, refusal + "many"},
        {{"--jobs=", "tree", "txt"}, 0, "Option --jobs needs a value"},
        {{"tree", "txt", "-j"}, 0, "Option -j needs a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments " << c.args.size() << ", error " << c.error);
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.error, c.error);
        if (c.error.isEmpty()) {
            EXPECT_EQ(line.options.jobs, c.jobs);
            EXPECT_EQ(line.positional, (Args{"tree", "txt"}));
        }
    }
}

TEST(Options, HelpListsEveryOptionInBothForms)
{
    const QByteArray help = optionsHelp();
    // The spaces before --laser stand where the other entries show a short form; the last string
    // is the bare -- entry.
    for (const char *name : {"-o, --output-dir=DIR", "-w, --wavelength", "-r, --raman", "    --laser=NM",
                             "-m, --metadata", "-j, --jobs=N", "-h, --help", "-V, --version", "  --  "})
        EXPECT_TRUE(help.contains(name)) << name;
    for (const QByteArray &line : help.split('\n'))
        EXPECT_LE(line.size(), 79) << line;
    EXPECT_TRUE(help.endsWith('\n'));
}

TEST(Options, EveryOptionIsDocumentedWhereUsersLook)
{
    // The long names --help shows must each be in the README, the manual
    // page (where '-' is written "\-") and the bash completion.
    QList<QByteArray> names;
    for (const QByteArray &line : optionsHelp().split('\n')) {
        const qsizetype at = line.indexOf("--");
        // Only a -- that starts in the first nine columns heads an entry; one further right
        // belongs to a description and is passed over.
        if (at < 0 || at > 8)
            continue;
        // "--output-dir=DIR" followed by its description is cut at the space, then at the equals
        // sign, which leaves --output-dir. The bare -- is no name and is dropped.
        QByteArray name = line.mid(at).split(' ').first();
        name = name.split('=').first();
        if (name != "--")
            names << name;
    }
    // Guards the loop below, which would pass without checking anything if a new help layout left
    // names empty. Taking an option away may call for a lower number.
    ASSERT_GE(names.size(), 14);
    const QByteArray readme = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/README.md"));
    const QByteArray manual = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/ravelcam.1.in"));
    const QByteArray completion = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/ravelcam.bash-completion"));
    for (const QByteArray &name : names) {
        EXPECT_TRUE(readme.contains("`" + name)) << name.constData() << " in the README";
        // replace() works in place, so it needs a copy of the const name: --output-dir is looked
        // up as \-\-output\-dir.
        EXPECT_TRUE(manual.contains(QByteArray(name).replace("-", "\\-"))) << name.constData() << " in the manual";
        EXPECT_TRUE(completion.contains(" " + name)) << name.constData() << " in the completion";
    }
}

TEST(Options, EveryFormatOfTheTableIsDocumentedWhereUsersLook)
{
    // Each keyword and alias of the table of formats in the README, the
    // manual page (a paragraph that opens with them in bold and names the
    // first output) and the completion, whose list of formats is the
    // table's and nothing else.
    const QByteArray readme = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/README.md"));
    const QByteArray manual = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/ravelcam.1.in"));
    const QByteArray completion = readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/ravelcam.bash-completion"));
    const QList<QByteArray> manualLines = manual.split('\n');
    // The completion's second positional argument.
    const qsizetype second = completion.indexOf("\n        1)\n");
    ASSERT_GE(second, 0);
    // The text from second on begins with a line break, so split gives an empty piece, the line
    // "1)" and then, at index 2, the line after it. value() gives an empty array if there is none,
    // and the check on open then fails.
    const QByteArray formatLine = completion.mid(second).split('\n').value(2);
    const qsizetype open = formatLine.indexOf("-W '");
    ASSERT_GE(open, 0) << formatLine;
    // Skips the four characters of -W, the space and the opening quote. With open at 10 and the
    // closing quote at 30, the words are the 16 characters from 14 on.
    QList<QByteArray> completed = formatLine.mid(open + 4, formatLine.indexOf('\'', open + 4) - open - 4).split(' ');
    QList<QByteArray> names;
    for (const OutputFormat &format : kFormats) {
        SCOPED_TRACE(format.keyword);
        names << format.keyword;
        QByteArray heading = QByteArray(".B ") + format.keyword;
        if (format.alias) {
            names << format.alias;
            heading = QByteArray(".BR ") + format.keyword + " \", \" " + format.alias;
        }
        const qsizetype at = manualLines.indexOf(heading);
        // At least 1, not 0, because the line before the heading is read next.
        ASSERT_GE(at, 1) << heading.constData() << " in the manual";
        EXPECT_EQ(manualLines[at - 1], ".TP");
        const QByteArray first = QByteArray("run1") + (format.has(kFilePerFrame) ? "_0001" : "") + format.suffix;
        bool named = false;
        // The search ends at the next .TP, so a name in another format's paragraph does not count.
        for (qsizetype i = at + 1; i < manualLines.size() && manualLines[i] != ".TP" && !named; ++i)
            named = manualLines[i].startsWith(".IR " + first + ' ');
        EXPECT_TRUE(named) << first.constData() << " in the manual's paragraph";
    }
    for (const QByteArray &name : names)
        EXPECT_TRUE(readme.contains('`' + name + '`')) << name.constData() << " in the README";
    // Sorted, the lists compare whatever their order, and a keyword missing, extra or listed twice
    // in the completion still shows.
    std::sort(names.begin(), names.end());
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(completed, names) << "the completion's formats";
}

}  // namespace
