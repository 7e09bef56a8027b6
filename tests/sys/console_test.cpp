/*
 * Tests three helpers: a console that holds printed text as records until its release, the
 * escaping of control characters, and a budget that shares out places for threads. The console
 * tests chain one Console to another that is not released itself, so that its records show what
 * arrived and in which order. The tests with threads check only what must hold for every
 * interleaving: whole lines, and never more places than there are.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sys/console.h"
#include "sys/paths.h"
#include "sys/threadbudget.h"
#include "support/fixture.h"

namespace {

using Records = std::vector<Console::Record>;

TEST(Console, HoldsRecordsInOrderAndJoinsRunsOfOneStream)
{
    Console sink(Console::standard());
    Console console(sink);
    console.printLine(Console::Out, "Processing file a");
    console.print(Console::Out, "block\n");
    console.printLine(Console::Err, "Warning: one");
    console.printLine(Console::Err, "Warning: two");
    console.printLine(Console::Out, "Unknown format x");
    // Five calls give three records: text for the stream of the last record extends it, and a
    // change of stream starts a new one. printLine adds the line end, print does not.
    EXPECT_EQ(console.records(), (Records{{Console::Out, "Processing file a\nblock\n"},
                                          {Console::Err, "Warning: one\nWarning: two\n"},
                                          {Console::Out, "Unknown format x\n"}}));
    // Nothing reaches the target before the release.
    EXPECT_TRUE(sink.records().empty());
}

TEST(Console, ReleasePassesOnWhatItHeldThenWritesThrough)
{
    Console sink(Console::standard());
    Console first(sink);
    Console second(sink);
    // Printed first but released last: the order of release decides, not that of printing.
    second.printLine(Console::Err, "second's failure");
    first.printLine(Console::Out, "first's block");
    first.release();
    EXPECT_TRUE(first.records().empty());
    first.printLine(Console::Err, "first's failure");
    second.release();
    second.printLine(Console::Out, "second's end");
    // The two failures come from different consoles and still share one record, since the sink
    // joins neighbours of one stream.
    EXPECT_EQ(sink.records(), (Records{{Console::Out, "first's block\n"},
                                       {Console::Err, "first's failure\nsecond's failure\n"},
                                       {Console::Out, "second's end\n"}}));
}

TEST(Console, LinesFromSeveralThreadsStayWhole)
{
    Console sink(Console::standard());
    Console console(sink);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                console.printLine(Console::Out, QByteArray(40, char('a' + t)));
        });
    }
    // Released while the threads print: held and passed-through lines
    // meet in the target.
    console.release();
    for (std::thread &t : threads)
        t.join();
    QByteArray all;
    for (const Console::Record &r : sink.records())
        all += r.second;
    const QList<QByteArray> lines = all.split('\n');
    // Splitting leaves an empty piece after the last line end: 4 * 500 + 1 is 2001.
    ASSERT_EQ(lines.size(), kThreads * kLines + 1);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        ASSERT_EQ(line.size(), 40) << i;
        // Each thread prints a letter of its own, so a line mixed from two threads would hold
        // fewer than 40 of its first.
        EXPECT_EQ(line.count(line[0]), 40) << line;
    }
}

TEST(Printable, EscapesControlCharactersAndKeepsEverythingElse)
{
    // Escapes without a letter take three octal digits, so a digit that follows stays apart: byte
    // 0x9b before 31m gives \23331m, which is 233 and then 31m.
    const struct {
        QByteArray text;
        QByteArray printed;
    } cases[] = {
        {"LF\rFrames: 99999", "LF\\rFrames: 99999"},
        {"a\nb\tc\a\b\f\v", "a\\nb\\tc\\a\\b\\f\\v"},
        {"\x1b]2;PWN\x07", "\\033]2;PWN\\a"},
        {QByteArray("\0x\x01\x1f\x7f", 5), "\\000x\\001\\037\\177"},
        // C1 as a lone byte, and as U+009B in UTF-8.
        {"\x9b" "31m", "\\23331m"},
        {"\xc2\x9b" "31m \xc2\x85", "\\302\\23331m \\302\\205"},
        // Printable bytes stay, UTF-8 or not, a backslash too.
        {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x93\xb7 \\r", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x93\xb7 \\r"},
        {"\xff\xfe \xc3 \xa0\xed\xa0", "\xff\xfe \xc3 \xa0\xed\xa0"},
        // An encoded surrogate is no character: its last byte is C1.
        {"\xed\xa0\x80", "\xed\xa0\\200"},
        // A C1 byte after a lead byte that it does not complete.
        {"\xe2\x9b", "\xe2\\233"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toHex().constData());
        EXPECT_EQ(printable(c.text), c.printed);
        // Escaping what is escaped changes nothing.
        EXPECT_EQ(printable(c.printed), c.printed);
        // A name held as a path comes out the same.
        EXPECT_EQ(printable(decodePath(c.text)), c.printed);
        char out[64];
        const std::size_t n = printableInto(c.text.constData(), std::size_t(c.text.size()), out, sizeof out);
        EXPECT_EQ(QByteArray(out, qsizetype(n)), c.printed);
    }
}

TEST(Printable, WithoutMemoryCutsNoEscapeAndNoCharacter)
{
    char out[16];
    const QByteArray text = "abc\x1b" "def";
    // "abc\033" is 7 bytes: with 6 the escape is left out whole.
    EXPECT_EQ(QByteArray(out, qsizetype(printableInto(text.constData(), 7, out, 6))), "abc");
    EXPECT_EQ(QByteArray(out, qsizetype(printableInto(text.constData(), 7, out, 7))), "abc\\033");
    // The accented letter takes two bytes, and with 3 only its first would fit, so it is left out
    // whole.
    const QByteArray accented = "ab\xc3\xa9";
    EXPECT_EQ(QByteArray(out, qsizetype(printableInto(accented.constData(), 4, out, 3))), "ab");
}

TEST(ThreadBudget, TakesWhatIsFreeAndNoMore)
{
    ThreadBudget budget(5);
    // Of five places 3 go, then the 2 left although 3 were asked for, then none: take hands out
    // less instead of waiting.
    EXPECT_EQ(budget.take(3), 3u);
    EXPECT_EQ(budget.take(3), 2u);
    EXPECT_EQ(budget.take(1), 0u);
    budget.giveBack(4);
    EXPECT_EQ(budget.available(), 4u);
    {
        ThreadGrant grant(budget, 8);
        EXPECT_EQ(grant.count(), 4u);
        EXPECT_EQ(budget.available(), 0u);
        // Only one thread started after all.
        grant.keep(1);
        EXPECT_EQ(grant.count(), 1u);
        EXPECT_EQ(budget.available(), 3u);
    }
    // The grant gave back the one place it had kept: 3 + 1 is 4 again.
    EXPECT_EQ(budget.available(), 4u);
}

TEST(ThreadBudget, ThreadsTakingAtOnceNeverShareOutMoreThanThereIs)
{
    constexpr unsigned kPlaces = 6;
    ThreadBudget budget(kPlaces);
    std::atomic<unsigned> held{0};
    std::atomic<unsigned> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const ThreadGrant grant(budget, unsigned(1 + (t + i) % 4));
                // Counted after the places are taken and uncounted before they are given back, so
                // held never exceeds the places really out; a value above 6 would prove that too
                // many were shared out.
                const unsigned now = held.fetch_add(grant.count()) + grant.count();
                unsigned seen = most.load();
                // Raises most to now unless another thread has put it higher already; a failed
                // exchange reloads seen.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                held.fetch_sub(grant.count());
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_LE(most.load(), kPlaces);
    EXPECT_EQ(budget.available(), kPlaces);
}

}  // namespace
