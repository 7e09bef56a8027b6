/*
 * Checks when and how the outputs of an OutputSet reach their target names: on commit together, on
 * discard not at all, and after a failed commit only as far as the renames got. A test fills a set
 * through openWith, which opens, writes and finishes an output but leaves it pending. It then
 * commits or discards, and compares the directory listing and file contents with what was there
 * before. The parameterised tests run once with nameless temporaries and once with named ones.
 * That choice is a process-wide switch, set before each such test and put back after it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/descriptors.h"
#include "sys/outputfile.h"
#include "support/fixture.h"

namespace {

// Runs a test body with nameless temporaries, then with named ones, as on
// a file system without O_TMPFILE.
class Temporaries : public testing::TestWithParam<bool> {
protected:
    // The switch is static and outlives the test, so TearDown puts it back to nameless. Without
    // that, a plain TEST run after a Named one would use named temporaries too.
    void SetUp() override { OutputFile::setNamedTemporaries(GetParam()); }
    void TearDown() override { OutputFile::setNamedTemporaries(false); }
    bool named() const { return GetParam(); }
};

// Bool() yields false and then true, so each TEST_P runs twice and is listed with the ending made
// here, such as .../DiscardLeavesEveryTargetAsItWas/Named.
INSTANTIATE_TEST_SUITE_P(OutputFile, Temporaries, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "Named" : "Nameless";
                         });

// The prefix is shared by the temporaries and the run's lock file, so a caller that wants the
// temporaries alone must also look at the ending.
bool isHidden(const QString &name)
{
    return name.startsWith(QLatin1String(".ravelcam-"));
}

QStringList visible(const QString &dir)
{
    QStringList names = listDir(dir);
    names.removeIf(isHidden);
    return names;
}

// The failure's line, empty on success.
QString failureOf(const Status &status)
{
    return status.ok() ? QString() : status.message();
}

// Only a failure to open is returned. A failed write or finish is reported here by EXPECT, so a
// caller's check of the result does not cover them. On return the output is finished but pending:
// its target name is untouched until the set commits.
Status openWith(OutputSet &set, const QString &path, const QByteArray &text)
{
    OutputFile *f = nullptr;
    Status opened = set.open(path, FileId(), QStringLiteral("in.spe"), &f);
    if (opened.ok()) {
        EXPECT_EQ(failureOf(f->write(text.constData(), std::size_t(text.size()))), QString());
        EXPECT_EQ(failureOf(f->finish()), QString());
    }
    return opened;
}

TEST_P(Temporaries, TheTargetAppearsOnlyOnCommit)
{
    TempDir dir;
    const QString old = dir.file(QStringLiteral("old.txt"));
    writeFile(old, "old\n");
    OutputSet set;
    ASSERT_EQ(failureOf(openWith(set, dir.file(QStringLiteral("new.txt")), "new text\n")), QString());
    // With named temporaries the listing then holds old.txt, one temporary for each of the two
    // outputs and the lock file, which makes 4; otherwise old.txt alone.
    ASSERT_EQ(failureOf(openWith(set, old, "replaced\n")), QString());
    // Named temporaries are hidden, with the run's lock file that marks them
    // live; nameless ones are not there at all.
    EXPECT_EQ(listDir(dir.path()).size(), named() ? 4 : 1) << listDir(dir.path()).join(u' ');
    EXPECT_EQ(visible(dir.path()), QStringList{QStringLiteral("old.txt")});
    EXPECT_EQ(readFile(old), "old\n");

    ASSERT_EQ(failureOf(set.commit()), QString());
    // The whole listing is compared, so a temporary or lock file left behind by the commit would
    // fail here.
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("new.txt"), QStringLiteral("old.txt")}));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("new.txt"))), "new text\n");
    EXPECT_EQ(readFile(old), "replaced\n");
}

// One of the three targets exists beforehand and two do not, so the discard has to keep an old
// file and also leave no new one.
TEST_P(Temporaries, DiscardLeavesEveryTargetAsItWas)
{
    TempDir dir;
    writeFile(dir.file(QStringLiteral("a_0002.asc")), "old frame\n");
    {
        OutputSet set;
        for (const char *name : {"a_0001.asc", "a_0002.asc", "a_0003.asc"})
            ASSERT_EQ(failureOf(openWith(set, dir.file(QLatin1String(name)), "1\n")), QString());
        // A discarded set can be used again: the output opened in it below is dropped by the
        // destructor at the end of the block.
        set.discard();
        EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a_0002.asc")});
        // Outputs left pending when the set ends go the same way.
        ASSERT_EQ(failureOf(openWith(set, dir.file(QStringLiteral("a_0001.asc")), "1\n")), QString());
    }
    EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("a_0002.asc")});
    EXPECT_EQ(readFile(dir.file(QStringLiteral("a_0002.asc"))), "old frame\n");
}

// The link is made between open and commit. The commit has to replace the link itself; if it wrote
// through it, elsewhere.txt would lose its text and out.txt would still be a link.
TEST_P(Temporaries, CommitUsesWhatWasOpenedAfterTheNameBecameALink)
{
    TempDir dir;
    const QString elsewhere = dir.file(QStringLiteral("elsewhere.txt"));
    writeFile(elsewhere, "keep\n");
    const QString path = dir.file(QStringLiteral("out.txt"));
    OutputSet set;
    ASSERT_EQ(failureOf(openWith(set, path, "text\n")), QString());
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(path).constData()), 0);

    ASSERT_EQ(failureOf(set.commit()), QString());
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("elsewhere.txt"), QStringLiteral("out.txt")}));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readFile(path), "text\n");
    EXPECT_EQ(readFile(elsewhere), "keep\n");
}

// Outputs are put in place in the order they were opened. The first is already renamed when the
// second fails, and it stays; the third is dropped. A commit is therefore not undone once its
// renames have begun.
TEST_P(Temporaries, AFailedCommitDiscardsTheOutputsAfterIt)
{
    TempDir dir;
    OutputSet set;
    for (const char *name : {"x_0001.asc", "x_0002.asc", "x_0003.asc"})
        ASSERT_EQ(failureOf(openWith(set, dir.file(QLatin1String(name)), "7\n")), QString());
    // A directory now in the second one's place cannot be renamed over.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("x_0002.asc")));

    const Status committed = set.commit();
    EXPECT_FALSE(committed.ok());
    // The message names the target path, not the temporary, since that is the name the user asked
    // for.
    EXPECT_EQ(committed.message(), QStringLiteral("Cannot write %1: Is a directory").arg(dir.file(QStringLiteral("x_0002.asc"))));
    EXPECT_EQ(listDir(dir.path()), (QStringList{QStringLiteral("x_0001.asc"), QStringLiteral("x_0002.asc")}));
    EXPECT_EQ(readFile(dir.file(QStringLiteral("x_0001.asc"))), "7\n");
}

// The unreachable output is the last of three, so the commit has to find the failure before it
// renames the first. Otherwise x_roi1.txt would hold the new text and x_roi2.txt would have
// appeared.
TEST_P(Temporaries, AFailureBeforeTheFirstRenameLeavesEveryOldFile)
{
    // The last output's directory is gone by the commit, whether that
    // output was to be new or to replace a file there.
    for (const bool lastReplaces : {false, true}) {
        SCOPED_TRACE(lastReplaces ? "the last replaces a file" : "the last is new");
        TempDir dir;
        const QString sub = dir.file(QStringLiteral("sub"));
        ASSERT_TRUE(QDir().mkdir(sub));
        const QString last = sub + QLatin1String("/x_roi3.txt");
        if (lastReplaces)
            writeFile(last, "OLD3\n");
        writeFile(dir.file(QStringLiteral("x_roi1.txt")), "OLD1\n");
        OutputSet set;
        ASSERT_EQ(failureOf(openWith(set, dir.file(QStringLiteral("x_roi1.txt")), "new 1\n")), QString());
        ASSERT_EQ(failureOf(openWith(set, dir.file(QStringLiteral("x_roi2.txt")), "new 2\n")), QString());
        ASSERT_EQ(failureOf(openWith(set, last, "new 3\n")), QString());
        // With the named temporary in it, when there is one.
        ASSERT_TRUE(QDir(sub).removeRecursively());

        // Writing was finished before the directory went away, so the commit is the first step
        // that can report it.
        const Status committed = set.commit();
        EXPECT_FALSE(committed.ok());
        EXPECT_EQ(committed.message(), QStringLiteral("Cannot write %1: No such file or directory").arg(last));
        EXPECT_EQ(listDir(dir.path()), QStringList{QStringLiteral("x_roi1.txt")});
        EXPECT_EQ(readFile(dir.file(QStringLiteral("x_roi1.txt"))), "OLD1\n");
    }
}

TEST_P(Temporaries, ReplacedFileKeepsModeOwnerAndGroup)
{
    // Only a privileged process may give a file to another user, so the chown below would fail for
    // others.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    TempDir dir;
    const QString path = dir.file(QStringLiteral("theirs.csv"));
    writeFile(path, "old\n");
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_EQ(::chown(encoded.constData(), 1234, 5678), 0);
    // 0604 is a mode that a new file hardly gets from a usual umask, so finding it after the
    // commit shows that it was taken from the old file.
    ASSERT_EQ(::chmod(encoded.constData(), 0604), 0);
    OutputSet set;
    ASSERT_EQ(failureOf(openWith(set, path, "new\n")), QString());
    ASSERT_EQ(failureOf(set.commit()), QString());
    struct stat st;
    ASSERT_EQ(::stat(encoded.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // The mask drops the file type and keeps the permission, set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(readFile(path), "new\n");
}

// More outputs than a set keeps without a name: those past them have
// hidden names from the start, and still appear together or not at all,
// each replacement with the old file's mode.
TEST_P(Temporaries, OutputsPastTheNamelessOnesAppearTogether)
{
    const unsigned long long limit = descriptorLimit();
    if (limit > 1u << 20)
        GTEST_SKIP() << "a limit of " << limit << " descriptors keeps too many outputs without a name";
    // The count must exceed what a set holds without a name, so it has to follow that threshold if
    // it changes. With a limit of 65536 descriptors the share is 2048 and the test opens 2088
    // outputs, unless kHeldLeast is larger.
    const std::size_t count = std::max<std::size_t>(OutputSet::kHeldLeast, std::size_t(limit / 32)) + 40;
    TempDir dir;
    // Six digits with leading zeros, as in f_000007.asc, keep the order of names the same as the
    // order of indexes.
    const auto name = [&](std::size_t i) { return dir.file(QStringLiteral("f_%1.asc").arg(i, 6, 10, QLatin1Char('0'))); };
    // Every third exists, with a mode of its own; the last one set-user-ID.
    const auto modeOf = [&](std::size_t i) -> mode_t { return i == count - 1 ? 04755 : i % 2 ? 0600 : 0644; };
    for (std::size_t i = 0; i < count; ++i) {
        // Indexes 0, 3, 6 and so on exist beforehand, odd ones with mode 0600 and even ones with
        // 0644. The last index is added whether or not it divides by three, so that the
        // set-user-ID case is always among the replacements.
        if (i % 3 == 0 || i == count - 1) {
            writeFile(name(i), "old\n");
            // The mode is set explicitly because the one given at creation is narrowed by the
            // umask.
            ASSERT_EQ(::chmod(QFile::encodeName(name(i)).constData(), modeOf(i)), 0);
        }
    }
    const QStringList before = listDir(dir.path());
    // Each output's text is its own index, so two outputs that swapped names would show in the
    // last loop. An ASSERT in a lambda leaves only the lambda, and the test body goes on after it.
    const auto fill = [&](OutputSet &set) {
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(failureOf(openWith(set, name(i), QByteArray::number(qulonglong(i)) + '\n')), QString());
    };
    {
        OutputSet set;
        fill(set);
        set.discard();
    }
    EXPECT_EQ(listDir(dir.path()), before);
    // One taken away before the commit fails it before any old file is
    // replaced or any new one appears.
    {
        OutputSet set;
        fill(set);
        QStringList hidden = listDir(dir.path());
        // The .tmp ending leaves out the lock file, so that what is removed below is an output's
        // own temporary. In the nameless run these are the outputs past the limit.
        hidden.removeIf([](const QString &n) { return !isHidden(n) || !n.endsWith(QLatin1String(".tmp")); });
        ASSERT_FALSE(hidden.isEmpty());
        ASSERT_TRUE(QFile::remove(dir.file(hidden.back())));
        EXPECT_NE(failureOf(set.commit()), QString());
    }
    EXPECT_EQ(listDir(dir.path()), before);
    for (std::size_t i = 0; i < count; i += 3)
        EXPECT_EQ(readFile(name(i)), "old\n") << i;
    {
        OutputSet set;
        fill(set);
        ASSERT_EQ(failureOf(set.commit()), QString());
    }
    QStringList all = listDir(dir.path());
    // An equal count, together with the reading of every name below, shows that the directory
    // holds the outputs and nothing else.
    EXPECT_EQ(all.size(), qsizetype(count)) << "hidden files are left";
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(readFile(name(i)), QByteArray::number(qulonglong(i)) + '\n') << i;
        if (i % 3 == 0 || i == count - 1) {
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(name(i)).constData(), &st), 0);
            // On Linux a chown, or a write by an unprivileged process, clears the set-user-ID bit
            // of an executable. The last file's 04755 survives only if the mode is applied after
            // those steps.
            EXPECT_EQ(st.st_mode & 07777, modeOf(i)) << i;
        }
    }
}

TEST_P(Temporaries, HandleIsTheDescriptorTheTextGoesTo)
{
    TempDir dir;
    OutputSet set;
    OutputFile *f = nullptr;
    ASSERT_EQ(failureOf(set.open(dir.file(QStringLiteral("h.pgm")), FileId(), QStringLiteral("in.spe"), &f)), QString());
    // The raw write and f->write share one file offset, so the second text lands after the first.
    // The output is committed below without a call to finish.
    ASSERT_EQ(::write(f->handle(), "P2\n", 3), 3);
    ASSERT_TRUE(f->write("1 1\n", 4).ok());
    // Libraries that write a file also seek and read it back.
    char back[3];
    // Reading needs a descriptor opened for both directions; one opened for writing only would
    // fail here. pread leaves the offset where it was.
    ASSERT_EQ(::pread(f->handle(), back, 3, 0), 3);
    EXPECT_EQ(QByteArray(back, 3), "P2\n");
    ASSERT_EQ(failureOf(set.commit()), QString());
    EXPECT_EQ(readFile(dir.file(QStringLiteral("h.pgm"))), "P2\n1 1\n");
}

// A bound reserved ahead shows neither in the file's size nor, once it is
// finished, in the space it takes.
TEST_P(Temporaries, ReservedSpacePastTheTextIsGivenBack)
{
    TempDir dir;
    OutputSet set;
    OutputFile *f = nullptr;
    const QString path = dir.file(QStringLiteral("r.pgm"));
    ASSERT_EQ(failureOf(set.open(path, FileId(), QStringLiteral("in.spe"), &f)), QString());
    // 64 MiB are asked for, but the text is only 2 MiB and 3 bytes, so most of the reservation has
    // to go back.
    f->reserve(64u << 20);
    const QByteArray text((2 << 20) + 3, 'x');
    ASSERT_EQ(failureOf(f->write(text.constData(), std::size_t(text.size()))), QString());
    struct stat during {};
    ASSERT_EQ(::fstat(f->handle(), &during), 0);
    // Checked before finish: the reservation must not lengthen the file even while it is held, or
    // a reader would see zeros after the text.
    EXPECT_EQ(during.st_size, text.size());
    ASSERT_EQ(failureOf(f->finish()), QString());
    ASSERT_EQ(failureOf(set.commit()), QString());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_size, text.size());
    // st_blocks counts units of 512 bytes. The kept reservation would be 131072 of them, while the
    // bound of 4 MiB is 8192 and leaves the file system room for rounding.
    EXPECT_LT(quint64(st.st_blocks) * 512, quint64(4) << 20);
    EXPECT_EQ(readFile(path), text);
}

// Where the file system cannot give what was asked, the writes that fit
// still succeed, and those that do not fail as they would have.
TEST(OutputFile, AReservationTooLargeForTheDiskChangesNoWrite)
{
    SmallDisk disk("64k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    OutputSet set;
    OutputFile *f = nullptr;
    const QString fits = disk.file(QStringLiteral("fits.txt"));
    ASSERT_EQ(failureOf(set.open(fits, FileId(), QStringLiteral("in.spe"), &f)), QString());
    // 8 MiB can never fit on a disk of 64 KiB, yet reserve returns nothing to check, and the 20000
    // bytes that do fit must still be written.
    f->reserve(8u << 20);
    const QByteArray small(20000, 'a');
    ASSERT_EQ(failureOf(f->write(small.constData(), std::size_t(small.size()))), QString());
    ASSERT_EQ(failureOf(f->finish()), QString());
    ASSERT_EQ(failureOf(set.commit()), QString());
    EXPECT_EQ(readFile(fits), small);

    OutputSet second;
    OutputFile *g = nullptr;
    ASSERT_EQ(failureOf(second.open(disk.file(QStringLiteral("big.txt")), FileId(), QStringLiteral("in.spe"), &g)),
              QString());
    g->reserve(8u << 20);
    const QByteArray big(200000, 'b');
    // 200000 bytes exceed the whole disk, so this write fails with or without the reservation.
    const Status s = g->write(big.constData(), std::size_t(big.size()));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().contains(QStringLiteral("big.txt"))) << s.message();
    second.discard();
    EXPECT_EQ(listDir(disk.path()), QStringList{QStringLiteral("fits.txt")});
}

}  // namespace
