#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/pool.h"
#include "sys/console.h"
#include "support/fixture.h"

namespace {

using Records = std::vector<Console::Record>;

constexpr quint64 kMiB = 1u << 20;

// The expected bound is the smaller of the format's bound and the estimate from the values. One
// million values of 4 bytes cost 44 bytes each, 48,194,304 with the 4 MiB, just under 48 MiB
// (50,331,648), so the estimate holds; two million pass it and the format's bound holds.
TEST(MemoryBound, SmallFilesAreBoundByTheirValuesLargeOnesByTheirFormat)
{
    struct Case {
        quint64 formatBound;
        quint64 values;
        quint64 bytesPerValue;
        quint64 bound;
    };
    // A value costs its bytes, 8 decoded and 32 of text, over 4 MiB.
    const Case cases[] = {
        {128 * kMiB, 0, 2, 4 * kMiB},
        {128 * kMiB, 512, 2, 4 * kMiB + 512 * 42},
        {128 * kMiB, 10 * 1340 * 100, 2, 4 * kMiB + 1340000ull * 42},
        {48 * kMiB, 1000000, 4, 4 * kMiB + 44000000},
        {48 * kMiB, 2000000, 4, 48 * kMiB},
        {128 * kMiB, 64ull << 20, 2, 128 * kMiB},
        // Counts that would overflow a product.
        {128 * kMiB, ~quint64(0), 8, 128 * kMiB},
        {48 * kMiB, quint64(1) << 62, 1, 48 * kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.values << " values of " << c.bytesPerValue << " bytes");
        // With ~0 values of 8 bytes, a plain 64-bit product with 48 wraps to 2^64 - 48, and adding
        // 4 MiB wraps again to 4,194,256. That would pass for a tiny file, so the expected result
        // is the format's bound.
        EXPECT_EQ(conversionBound(c.formatBound, c.values, c.bytesPerValue), c.bound);
    }
}

// A conversion is admitted when nothing is held or when its bound fits in what is left of the cap,
// the exact fit included: 900 + 100 of 1000 passes, 901 + 100 does not. Without the first rule a
// bound above the cap could never start.
TEST(MemoryBound, ConversionsStartWhileTheirBoundsTogetherFitTheCap)
{
    struct Case {
        quint64 inUse;
        quint64 bound;
        quint64 cap;
        bool admitted;
    };
    const Case cases[] = {
        {0, 100, 1000, true},
        {900, 100, 1000, true},
        {901, 100, 1000, false},
        {0, 5000, 1000, true},   // alone, whatever its bound
        {1, 5000, 1000, false},
        {1000, 0, 1000, true},
        {1000, 1, 1000, false},
        {~quint64(0) - 1, ~quint64(0), ~quint64(0), false},
        {kMemoryCap - 8 * 128 * kMiB, 8 * 128 * kMiB, kMemoryCap, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inUse << " held, " << c.bound << " asked, cap " << c.cap);
        // The row near the top of the range catches a check written as a sum: (2^64 - 2) + (2^64 -
        // 1) wraps to 2^64 - 3, which is below the cap and would be admitted.
        EXPECT_EQ(memoryAdmits(c.inUse, c.bound, c.cap), c.admitted);
    }
    // The walk's files in flight for the 1 GiB cap: eight of the largest
    // tables, but the small files of a batch by the dozen.
    quint64 inUse = 0;
    int admitted = 0;
    // Each pass holds another 128 MiB, so eight passes fill 1024 MiB exactly and the ninth request
    // is refused.
    while (memoryAdmits(inUse, 128 * kMiB, kMemoryCap)) {
        inUse += 128 * kMiB;
        ++admitted;
    }
    EXPECT_EQ(admitted, 8);
    // The bound here is 4 MiB + 1,340,000 * 42 = 60,474,304 bytes, which goes into 1 GiB 17 times.
    EXPECT_GT(kMemoryCap / conversionBound(128 * kMiB, 10 * 1340 * 100, 2), 16u);
}

// Converting file i prints its announcement, a warning, and for every
// third file a failure; later files finish first.
struct FakeBatch {
    int files;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};

    // The task keeps a pointer to this batch, so the batch must outlive the pool that runs it.
    ConversionPool::Task task(int i)
    {
        return [this, i](Console &console, MemoryGate *) {
            const int now = running.fetch_add(1) + 1;
            int seen = mostRunning.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // either when this count is stored or when another thread has stored one at least as
            // high.
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            console.printLine(Console::Out, "Processing file " + QByteArray::number(i));
            // The product is taken before the remainder, so the sleep is 0 to 6 ms. In a batch of
            // 40, files 0, 1 and 2 sleep 3, 1 and 6 ms, which mixes up the order in which they
            // finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (files - i) % 7));
            console.printLine(Console::Err, "Warning: " + QByteArray::number(i));
            console.print(Console::Out, "block " + QByteArray::number(i) + "\n");
            const bool ok = i % 3 != 1;
            if (!ok)
                console.printLine(Console::Err, "Cannot write " + QByteArray::number(i));
            // Counted down inside the task, while its job is still taken, so that mostRunning
            // cannot exceed the number of jobs merely because the next task started early.
            running.fetch_sub(1);
            return ok;
        };
    }

    // The expected output, built in submission order. It repeats the texts, streams and failure
    // rule of task(), so a change to one needs the same change in the other.
    Records oneAtATime() const
    {
        Records records;
        for (int i = 0; i < files; ++i) {
            const QByteArray n = QByteArray::number(i);
            records.emplace_back(Console::Out, "Processing file " + n + "\n");
            records.emplace_back(Console::Err, "Warning: " + n + "\n");
            records.emplace_back(Console::Out, "block " + n + "\n");
            if (i % 3 == 1)
                records.emplace_back(Console::Err, "Cannot write " + n + "\n");
        }
        return records;
    }
};

// What reached the console, each record on its own, as the streams
// would read it.
Records split(const Records &records)
{
    // Neighbouring lines of one stream may share a record, so both sides are compared line by
    // line. Splitting "a\nb\n" gives "a", "b" and an empty piece after the last newline; empty
    // pieces are dropped, blank lines among them.
    Records lines;
    for (const Console::Record &r : records) {
        for (const QByteArray &line : r.second.split('\n')) {
            if (!line.isEmpty())
                lines.emplace_back(r.first, line + '\n');
        }
    }
    return lines;
}

TEST(ConversionPool, PrintsInWalkOrderWhateverOrderFilesFinishIn)
{
    // One job takes the path without worker threads; 32 jobs let most of the 40 files be in flight
    // together.
    for (const unsigned jobs : {1u, 2u, 5u, 32u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        FakeBatch batch{40};
        Console sink(Console::standard());
        bool ok = true;
        {
            ConversionPool pool(jobs, sink);
            for (int i = 0; i < batch.files; ++i)
                pool.submit(batch.task(i));
            ok = pool.finish();
        }
        // Files 1, 4, 7 and so on up to 37 fail, and any one failure is enough to make finish()
        // return false.
        EXPECT_FALSE(ok);
        EXPECT_EQ(split(sink.records()), batch.oneAtATime());
        EXPECT_LE(batch.mostRunning.load(), int(jobs));
        if (jobs > 1) {
            EXPECT_GT(batch.mostRunning.load(), 1);
        }
    }
}

// Files that convert in well under a millisecond spend it creating their
// outputs in one directory: once `jobs` of them came in a row, only a few
// convert at once. A file that takes longer brings every job back.
TEST(ConversionPool, QuickFilesConvertFewAtATimeUntilASlowOneComes)
{
    constexpr unsigned kJobs = 8;
    constexpr int kFew = int(ConversionPool::kQuickJobs);
    constexpr int kHeld = 12;
    // The pool's clock moves only when a slow file moves it: a quick file
    // stays quick however long a busy machine holds it up.
    std::atomic<int> hours{0};
    const auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::hours(hours.load())); };
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    int inFlight = 0;
    int mostInFlight = 0;
    int permits = 0;
    // A file that, once started, converts until the test lets it end.
    const auto held = [&](Console &, MemoryGate *) {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        mostInFlight = std::max(mostInFlight, ++inFlight);
        changed.notify_all();
        changed.wait(guard, [&] { return permits > 0; });
        --permits;
        --inFlight;
        ++finished;
        changed.notify_all();
        return true;
    };
    // Waits for what the pool must bring about, a minute at most.
    const auto until = [&](const auto &done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::minutes(1), done);
    };
    const auto release = [&](int count) {
        const std::lock_guard<std::mutex> guard(lock);
        permits += count;
        changed.notify_all();
    };
    Console sink(Console::standard());
    ConversionPool pool(kJobs, sink, kMemoryCap, std::chrono::milliseconds(1), clock);
    // Whatever fails, the files held end before the pool does.
    struct Releasing {
        std::function<void()> all;
        ~Releasing() { all(); }
    } releasing{[&] { release(1 << 20); }};
    // `jobs` quick files in a row, each converting alone so that it has
    // ended before the next starts.
    for (unsigned i = 0; i < kJobs; ++i)
        pool.submit([](Console &, MemoryGate *) { return true; }, {}, true);
    // A few then start, each handed over once the one before has started,
    // so that every thread the pool starts finds its file.
    for (int i = 1; i <= kFew; ++i) {
        pool.submit(held);
        ASSERT_TRUE(until([&] { return started == i; })) << "file " << i << " of a few never started";
    }
    for (int i = kFew; i < kHeld; ++i)
        pool.submit(held);
    // A pool that let more start would do so at once, and the ones after
    // start one by one as the ones before end.
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return started > kFew; });
    }
    for (int ended = 1; ended <= kHeld; ++ended) {
        release(1);
        ASSERT_TRUE(until([&] { return finished == ended && started == std::min(kHeld, kFew + ended); }))
            << ended << " ended, " << started << " started";
    }
    EXPECT_EQ(mostInFlight, kFew);
    // A slow file, once the others have ended; after it every job may run.
    pool.submit([&](Console &, MemoryGate *) {
        hours.fetch_add(1);
        return true;
    }, {}, true);
    {
        const std::lock_guard<std::mutex> guard(lock);
        started = finished = mostInFlight = 0;
    }
    for (int i = 1; i <= int(kJobs); ++i) {
        pool.submit(held);
        ASSERT_TRUE(until([&] { return started == i; })) << "file " << i << " after the slow one never started";
    }
    release(int(kJobs));
    EXPECT_TRUE(pool.finish());
    EXPECT_EQ(mostInFlight, int(kJobs));
}

TEST(ConversionPool, SucceedsOnlyWhenEveryFileDid)
{
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        // -1 matches no file, so that run must succeed; the others fail the first file, one in the
        // middle and the last.
        for (const int failing : {-1, 0, 5, 9}) {
            Console sink(Console::standard());
            ConversionPool pool(jobs, sink);
            for (int i = 0; i < 10; ++i)
                pool.submit([i, failing](Console &, MemoryGate *) { return i != failing; });
            EXPECT_EQ(pool.finish(), failing < 0) << "file " << failing << " failing";
        }
        // A pool that was given nothing succeeds and prints nothing.
        Console sink(Console::standard());
        ConversionPool empty(jobs, sink);
        EXPECT_TRUE(empty.finish());
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST(ConversionPool, OneJobConvertsOnTheCallingThreadAsEachFileComes)
{
    Console sink(Console::standard());
    ConversionPool pool(1, sink);
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
        // With one job the task writes straight to the sink and gets a null gate, so a task may
        // not use the gate without allowing for null.
        pool.submit([&, i](Console &console, MemoryGate *memory) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(&console, &sink);
            EXPECT_EQ(memory, nullptr);
            // Lines printed in a row to one stream gather in a single record, so the check after
            // each submit counts the newlines of the last record: 1, 2, then 3.
            console.printLine(Console::Out, QByteArray::number(i));
            return true;
        });
        // Printed before the next file is handed over.
        EXPECT_EQ(sink.records().back().second.count('\n'), i + 1);
    }
    EXPECT_TRUE(pool.finish());
}

TEST(ConversionPool, FilesOfOneKeyConvertOneAfterTheOtherInWalkOrder)
{
    // Files 3 and 7 have an empty key, which ties them to no other file and is left out of both
    // the overlap and the order checks.
    const char *const keys[] = {"a", "b", "a", "", "a", "c", "b", "", "a", "c", "a", "b"};
    std::mutex lock;
    std::vector<int> started;
    std::vector<QString> running;
    bool overlapped = false;
    Console sink(Console::standard());
    {
        ConversionPool pool(6, sink);
        for (int i = 0; i < int(std::size(keys)); ++i) {
            const QString key = QLatin1String(keys[i]);
            pool.submit(
                [&, i, key](Console &, MemoryGate *) {
                    {
                        const std::lock_guard<std::mutex> guard(lock);
                        // Looks for the key before adding its own entry, or every task would find
                        // itself and report an overlap.
                        overlapped = overlapped
                                     || (!key.isEmpty() && std::count(running.begin(), running.end(), key) > 0);
                        running.push_back(key);
                        started.push_back(i);
                    }
                    // Sleeps without the lock; holding it would itself run the tasks one by one
                    // and hide any overlap.
                    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 6 : 1));
                    const std::lock_guard<std::mutex> guard(lock);
                    // Removes a single entry, so a second file with the same empty key stays
                    // listed while it runs.
                    running.erase(std::find(running.begin(), running.end(), key));
                    return true;
                },
                key);
        }
        EXPECT_TRUE(pool.finish());
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(started.size(), std::size(keys));
    // Within a key, in walk order.
    for (const char *key : {"a", "b", "c"}) {
        std::vector<int> order;
        // For "a" the starts must come out as 0, 2, 4, 8, 10, whatever ran between them.
        for (const int i : started) {
            if (QLatin1String(keys[i]) == QLatin1String(key))
                order.push_back(i);
        }
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
    }
}

TEST(ConversionPool, FileThatConvertsAloneWaitsForEveryEarlierOneAndHoldsBackTheRest)
{
    std::mutex lock;
    std::vector<std::pair<int, bool>> events;  // file, started (else ended)
    Console sink(Console::standard());
    // Files 6 and 7 both convert alone, which also checks that two such files in a row do not run
    // together.
    const std::vector<bool> alone = {false, false, false, true, false, false, true, true, false};
    {
        ConversionPool pool(4, sink);
        for (int i = 0; i < int(alone.size()); ++i) {
            pool.submit(
                [&, i](Console &, MemoryGate *) {
                    {
                        const std::lock_guard<std::mutex> guard(lock);
                        events.emplace_back(i, true);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    const std::lock_guard<std::mutex> guard(lock);
                    events.emplace_back(i, false);
                    return true;
                },
                {}, alone[std::size_t(i)]);
        }
        EXPECT_TRUE(pool.finish());
    }
    // Two events for each file, 18 in all. The checks below step from a start to the event after
    // it, so they need a complete log.
    ASSERT_EQ(events.size(), 2 * alone.size());
    for (int i = 0; i < int(alone.size()); ++i) {
        if (!alone[std::size_t(i)])
            continue;
        SCOPED_TRACE(testing::Message() << "file " << i);
        const auto start = std::find(events.begin(), events.end(), std::make_pair(i, true));
        // Nothing else runs between its start and its end.
        EXPECT_EQ(*(start + 1), std::make_pair(i, false));
        // Before file 3 starts, the log may hold only files 0, 1 and 2; an event of file 4 there
        // would mean it had overtaken.
        for (auto e = events.begin(); e != start; ++e)
            EXPECT_LT(e->first, i) << "file " << e->first << " started or ended before it";
    }
}

TEST(ConversionPool, BoundsInFlightStayWithinTheCap)
{
    constexpr quint64 kCap = 1000;
    const quint64 bounds[] = {300, 300, 300, 600, 100, 2500, 50, 50, 900, 400, 400, 10, 700, 300};
    std::mutex lock;
    quint64 held = 0;
    quint64 mostHeld = 0;
    int mostAtOnce = 0;
    int atOnce = 0;
    bool overCapNotAlone = false;
    bool secondHolds = false;
    std::condition_variable secondCame;
    Console sink(Console::standard());
    {
        ConversionPool pool(8, sink, kCap);
        for (std::size_t i = 0; i < std::size(bounds); ++i) {
            const quint64 bound = bounds[i];
            pool.submit([&, i, bound](Console &, MemoryGate *memory) {
                const MemoryHold hold(memory, bound);
                {
                    std::unique_lock<std::mutex> guard(lock);
                    held += bound;
                    ++atOnce;
                    mostAtOnce = std::max(mostAtOnce, atOnce);
                    if (held > kCap)
                        overCapNotAlone = overCapNotAlone || atOnce > 1;
                    else
                        mostHeld = std::max(mostHeld, held);
                    // The first two fit the cap together: the first holds
                    // its bound until the second holds its own beside it,
                    // however late a busy machine starts the second.
                    if (i == 1) {
                        secondHolds = true;
                        secondCame.notify_all();
                    }
                    if (i == 0)
                        EXPECT_TRUE(secondCame.wait_for(guard, std::chrono::minutes(1), [&] { return secondHolds; }));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const std::lock_guard<std::mutex> guard(lock);
                held -= bound;
                --atOnce;
                return true;
            });
        }
        EXPECT_TRUE(pool.finish());
    }
    EXPECT_FALSE(overCapNotAlone);
    EXPECT_LE(mostHeld, kCap);
    // The small ones did run together.
    EXPECT_TRUE(secondHolds);
    EXPECT_GT(mostAtOnce, 1);
    EXPECT_EQ(held, 0u);
}

}  // namespace
