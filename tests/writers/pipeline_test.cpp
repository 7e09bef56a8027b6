#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/fixture.h"
#include "support/process.h"
#include "writers/pipeline.h"

namespace {

// Lifts the limit on thread starts at the end of a test, whatever happens.
struct ThreadStartLimit {
    explicit ThreadStartLimit(int count) { ChunkPipeline::limitThreadStarts(count); }
    ~ThreadStartLimit() { ChunkPipeline::limitThreadStarts(-1); }
};

// The text of a chunk: its number, repeated as often as the number says
// plus one, so that chunks differ in length too.
std::string chunkText(quint64 chunk)
{
    std::string text;
    for (quint64 i = 0; i <= chunk % 7; ++i)
        text += std::to_string(chunk) + ',';
    return text + '\n';
}

struct Outcome {
    bool ok = false;
    std::string text;                       // what was consumed, in order
    std::vector<quint64> consumed;          // the chunks consumed, in order
    std::vector<std::thread::id> formatter; // the thread that formatted each chunk
    std::vector<unsigned> worker;           // the worker index it got
    std::vector<std::size_t> handedBack;    // chunks taken by each consume
};

// Runs the pipeline over chunks; the format fails at failFormat and the
// consume at failConsume, when they are below chunks. The first consume
// waits until the chunks after it up to `readyFirst` are ready, so that
// the workers fill the ring meanwhile.
Outcome runChunks(ChunkPipeline &pipeline, quint64 chunks, quint64 failFormat = ~quint64(0),
                  quint64 failConsume = ~quint64(0), quint64 readyFirst = 0)
{
    Outcome o;
    o.formatter.resize(chunks);
    o.worker.resize(chunks, ~0u);
    const auto format = [&](quint64 chunk, char *out, unsigned worker) -> char * {
        o.formatter[chunk] = std::this_thread::get_id();
        o.worker[chunk] = worker;
        if (chunk == failFormat)
            return nullptr;
        const std::string text = chunkText(chunk);
        return std::copy(text.begin(), text.end(), out);
    };
    const auto consume = [&](quint64 first, const iovec *texts, std::size_t count) {
        if (o.handedBack.empty()) {
            // However long the workers take to be scheduled on a busy
            // machine; a minute means they never will.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            for (quint64 c = first + count; c < readyFirst; ++c) {
                while (!pipeline.chunkReady(c) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                EXPECT_TRUE(pipeline.chunkReady(c)) << "chunk " << c << " never became ready";
            }
        }
        EXPECT_EQ(first, o.consumed.size()) << "chunks handed back out of order";
        o.handedBack.push_back(count);
        for (std::size_t i = 0; i < count; ++i) {
            o.consumed.push_back(first + i);
            o.text.append(static_cast<const char *>(texts[i].iov_base), texts[i].iov_len);
            if (first + i == failConsume)
                return false;
        }
        return true;
    };
    o.ok = pipeline.run(chunks, format, consume);
    return o;
}

std::string expectedText(quint64 chunks)
{
    std::string text;
    for (quint64 c = 0; c < chunks; ++c)
        text += chunkText(c);
    return text;
}

// Chunks large enough that each is worth a thread.
constexpr std::size_t kSlotBytes = 256u << 10;

TEST(ChunkPipeline, ThreadsStartOnlyForEnoughTextAndWhenTheSystemAllows)
{
    const unsigned cores = usableCores();
    struct Case {
        quint64 chunks;
        std::size_t slotBytes;
        int limit;          // thread starts allowed; -1 for no limit
        unsigned expected;  // threads, on enough cores
    };
    const Case cases[] = {
        {1, kSlotBytes, -1, 0},       {0, kSlotBytes, -1, 0},  {2, kSlotBytes, -1, 2},
        {40, kSlotBytes, -1, 8},      {40, kSlotBytes, 0, 0},  {40, kSlotBytes, 1, 1},
        {40, kSlotBytes, 3, 3},       {1, kSlotBytes, 3, 0},   {500, kSlotBytes / 4, 2, 2},
        {40, kSlotBytes / 16, -1, 2}, {40, 1024, -1, 0},       {3, kSlotBytes / 2, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunks << " chunks of " << c.slotBytes << " bytes, limit "
                                        << c.limit);
        const ThreadStartLimit limit(c.limit);
        ChunkPipeline pipeline(c.slotBytes, c.chunks);
        const unsigned wanted = std::min(c.expected, cores);
        EXPECT_EQ(pipeline.threadCount(), wanted);
        // One index a thread, and the calling thread's.
        EXPECT_EQ(pipeline.workers(), wanted + 1);

        const Outcome o = runChunks(pipeline, c.chunks);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, expectedText(c.chunks));
        std::set<std::thread::id> formatters(o.formatter.begin(), o.formatter.end());
        for (quint64 chunk = 0; chunk < c.chunks; ++chunk)
            EXPECT_LT(o.worker[chunk], pipeline.workers()) << chunk;
        if (wanted == 0) {
            // Everything on the calling thread, as worker 0.
            for (const std::thread::id id : formatters)
                EXPECT_EQ(id, std::this_thread::get_id());
        } else {
            // The calling thread formats the first chunk, with the last
            // index, and the threads the rest.
            EXPECT_EQ(o.formatter[0], std::this_thread::get_id());
            EXPECT_EQ(o.worker[0], wanted);
            for (quint64 chunk = 1; chunk < c.chunks; ++chunk) {
                EXPECT_NE(o.formatter[chunk], std::this_thread::get_id()) << chunk;
                EXPECT_LT(o.worker[chunk], wanted) << chunk;
            }
            EXPECT_LE(formatters.size(), wanted + 1);
        }
    }
}

TEST(ChunkPipeline, ChunksReadyTogetherAreHandedBackTogetherWithHalfTheRingLeft)
{
    if (usableCores() < 2)
        GTEST_SKIP() << "needs two workers";
    // With cores to spare, and with every core taken, as beside other
    // conversions.
    for (const bool spareCores : {true, false}) {
        SCOPED_TRACE(spareCores ? "cores to spare" : "no core to spare");
        ThreadBudget &budget = ThreadBudget::process();
        const unsigned left = budget.available();
        const ThreadGrant others(budget, spareCores || left <= 3 ? 0 : left - 3);
        ChunkPipeline pipeline(kSlotBytes, 64);
        ASSERT_GE(pipeline.threadCount(), 2u) << "needs two workers, of " << usableCores() << " cores";
        const quint64 ring = ChunkPipeline::kSlotsPerWorker * pipeline.threadCount();
        // While the first consume waits, every slot fills: the ring holds
        // four a worker, and half of it is handed back at once.
        const Outcome o = runChunks(pipeline, 64, ~quint64(0), ~quint64(0), ring);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, expectedText(64));
        ASSERT_GE(o.handedBack.size(), 2u);
        EXPECT_EQ(o.handedBack[1], ring / 2);
        for (const std::size_t count : o.handedBack)
            EXPECT_LE(count, ring / 2);
    }
}

// The times every thread of the process but the calling one has given up
// its core, as the kernel counts them.
quint64 otherThreadsSleeps()
{
    quint64 total = 0;
    const QString self = QString::number(gettid());
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == self)
            continue;
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                total += line.mid(24).trimmed().toULongLong();
        }
    }
    return total;
}

TEST(ChunkPipeline, WorkersWaitingForSlotsSleepUntilWoken)
{
    if (usableCores() < 2)
        GTEST_SKIP() << "needs two workers";
    // Cores to spare, and every core taken: either way a worker whose slot
    // is still full sleeps until the writing thread frees it, rather than
    // waking again and again to look.
    for (const bool spareCores : {true, false}) {
        SCOPED_TRACE(spareCores ? "cores to spare" : "no core to spare");
        ThreadBudget &budget = ThreadBudget::process();
        const unsigned left = budget.available();
        const ThreadGrant others(budget, spareCores || left <= 3 ? 0 : left - 3);
        ChunkPipeline pipeline(kSlotBytes, 256);
        ASSERT_GE(pipeline.threadCount(), 2u);
        const quint64 ring = ChunkPipeline::kSlotsPerWorker * pipeline.threadCount();
        std::vector<quint64> sleeps;
        const auto format = [](quint64 chunk, char *out, unsigned) -> char * {
            const std::string text = chunkText(chunk);
            return std::copy(text.begin(), text.end(), out);
        };
        bool first = true;
        const auto consume = [&](quint64, const iovec *, std::size_t) {
            if (!std::exchange(first, false))
                return true;
            // Once the ring is full, every worker waits for a slot.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            for (quint64 c = 1; c < ring; ++c) {
                while (!pipeline.chunkReady(c) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sleeps.push_back(otherThreadsSleeps());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sleeps.push_back(otherThreadsSleeps());
            return true;
        };
        ASSERT_TRUE(pipeline.run(256, format, consume));
        ASSERT_EQ(sleeps.size(), 2u);
        // Looking every 200 us, each would have woken a thousand times.
        EXPECT_LE(sleeps[1] - sleeps[0], 4 * quint64(pipeline.threadCount()));
    }
}

TEST(ChunkPipeline, CostlyTextTakesEveryCoreButTheWritersAndNoFewerThanTheRest)
{
    const unsigned cores = usableCores();
    const unsigned costly = ChunkPipeline::costlyWorkers();
    EXPECT_GE(costly, ChunkPipeline::kWorkers);
    EXPECT_EQ(costly, std::max(ChunkPipeline::kWorkers, cores - 1));
    // Enough chunks for every worker, each worth its thread.
    ChunkPipeline pipeline(kSlotBytes, 4 * costly, costly);
    EXPECT_EQ(pipeline.threadCount(), std::min(costly, cores));
    const Outcome o = runChunks(pipeline, 4 * costly);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, expectedText(4 * costly));
}

TEST(ChunkPipeline, RunsFollowEachOtherOnOnePipeline)
{
    for (const int limit : {-1, 0}) {
        SCOPED_TRACE(limit);
        const ThreadStartLimit limited(limit);
        ChunkPipeline pipeline(kSlotBytes, 30);
        for (const quint64 chunks : {quint64(30), quint64(1), quint64(0), quint64(17)}) {
            const Outcome o = runChunks(pipeline, chunks);
            EXPECT_TRUE(o.ok);
            EXPECT_EQ(o.text, expectedText(chunks)) << chunks;
        }
    }
}

TEST(ChunkPipeline, AFailureStopsTheRunBeforeTheNextChunk)
{
    struct Case {
        int limit;
        quint64 chunks;
        quint64 failFormat;
        quint64 failConsume;
        quint64 consumed;  // chunks consumed, the failing consume's included
    };
    const Case cases[] = {
        {-1, 40, 0, ~quint64(0), 0},  {-1, 40, 25, ~quint64(0), 25}, {-1, 40, ~quint64(0), 9, 10},
        {0, 40, 0, ~quint64(0), 0},   {0, 40, 25, ~quint64(0), 25},  {0, 40, ~quint64(0), 9, 10},
        {2, 40, 39, ~quint64(0), 39}, {2, 40, ~quint64(0), 0, 1},    {-1, 1, 0, ~quint64(0), 0},
        {-1, 1, ~quint64(0), 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", format fails at "
                                        << c.failFormat << ", consume at " << c.failConsume);
        const ThreadStartLimit limit(c.limit);
        ChunkPipeline pipeline(kSlotBytes, c.chunks);
        const Outcome o = runChunks(pipeline, c.chunks, c.failFormat, c.failConsume);
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.consumed.size(), c.consumed);
        for (quint64 k = 0; k < c.consumed; ++k)
            EXPECT_EQ(o.consumed[k], k);
        // The pipeline still works after a failed run.
        const Outcome again = runChunks(pipeline, c.chunks);
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.text, expectedText(c.chunks));
    }
}

// Inputs that take several chunks in every format, so that each conversion
// would start threads.
SpeFixture severalChunks()
{
    std::vector<std::int64_t> values = valuesOfEveryLength(3 * 200 * 300, 3);
    return SpeFixture().frames(3).xdim(200).ydim(300).dataType(kTypeInt32).values(values);
}

SpeFixture severalChunksOfFloats()
{
    std::vector<float> values;
    for (int i = 0; i < 2 * 300 * 300; ++i)
        values.push_back(float(i % 977) * 0.37f - 100.0f);
    return SpeFixture().frames(2).xdim(300).ydim(300).floats(values);
}

// So many frames that txt and csv read whole bands on several threads
// before formatting.
SpeFixture manyFrames()
{
    std::vector<std::int64_t> values = valuesOfEveryLength(600 * 1000, 5);
    return SpeFixture().frameCount32(600).xdim(1000).ydim(1).dataType(kTypeInt32).values(values);
}

// Every output of a conversion, by name, the input left out.
std::vector<std::pair<QString, QByteArray>> outputsOf(const TempDir &dir)
{
    std::vector<std::pair<QString, QByteArray>> outputs;
    for (const QString &name : listDir(dir.path())) {
        if (!name.endsWith(QLatin1String(".spe")))
            outputs.emplace_back(name, readFile(dir.file(name)));
    }
    return outputs;
}

TEST(ChunkPipeline, ConversionsWithFewerThreadsWriteTheSameBytes)
{
    const char *const formats[] = {"txt", "csv", "asc", "pgm"};
    for (const SpeFixture &fixture : {severalChunks(), severalChunksOfFloats()}) {
        for (const char *format : formats) {
            SCOPED_TRACE(format);
            const Conversion reference = convert(fixture, format, "dos");
            ASSERT_EQ(reference.run.status, 0) << reference.run.err;
            const auto expected = outputsOf(*reference.dir);
            ASSERT_FALSE(expected.empty());
            for (const int limit : {0, 1, 3}) {
                SCOPED_TRACE(limit);
                const ThreadStartLimit limited(limit);
                TempDir dir;
                const QString input = fixture.writeTo(dir.file(QStringLiteral("run1.spe")));
                bool ok = false;
                {
                    SpeFile spe(input);
                    ASSERT_TRUE(spe.isOpen());
                    spe.setNewline(Dos);
                    const std::string f = format;
                    ok = (f == "txt"   ? spe.writeTxt()
                         : f == "csv" ? spe.writeCsv()
                         : f == "asc" ? spe.writeAsc()
                                      : spe.writePgm()).ok();
                }
                EXPECT_TRUE(ok);
                EXPECT_EQ(outputsOf(dir), expected);
            }
        }
    }
}

// The system itself refuses the threads: each would get a stack of a
// terabyte. The conversion must not fail for it, but format on the calling
// thread, and write what it writes with threads.
TEST(ChunkPipeline, ConvertsOnTheCallingThreadWhenNoThreadMayStart)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot lay out its memory with stacks that large";
#endif
    const Limit hugeStacks{RLIMIT_STACK, rlim_t(1) << 40, RLIM_INFINITY};
    for (const auto &[fixture, format] :
         {std::pair(severalChunks(), "txt"), std::pair(severalChunks(), "csv"),
          std::pair(severalChunks(), "asc"), std::pair(severalChunks(), "pgm"),
          std::pair(manyFrames(), "txt"), std::pair(manyFrames(), "csv")}) {
        SCOPED_TRACE(format);
        const Conversion reference = convert(fixture, format);
        ASSERT_EQ(reference.run.status, 0) << reference.run.err;

        TempDir dir;
        const QString input = fixture.writeTo(dir.file(QStringLiteral("run1.spe")));
        const RunResult r = runWith(kRavelcam, {QFile::encodeName(input), format}, {}, {hugeStacks});
        EXPECT_EQ(r.status, 0) << r.err;
        // As on threads: the pgm's values of every length are more than a
        // graymap takes, which its warning tells.
        QByteArray warnings = reference.run.err;
        warnings.replace(QFile::encodeName(reference.dir->path()), QFile::encodeName(dir.path()));
        EXPECT_EQ(r.err, warnings);
        EXPECT_EQ(r.err.isEmpty(), QByteArray(format) != "pgm");
        EXPECT_EQ(outputsOf(dir), outputsOf(*reference.dir));
    }
}

}  // namespace

namespace {

// Ends the test binary when a test outlives its time: a pipeline that
// hangs would otherwise hold the whole suite.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock<std::mutex> guard(lock);
              if (!woken.wait_for(guard, limit, [this] { return done; })) {
                  std::fprintf(stderr, "the pipeline hangs\n");
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        woken.notify_all();
        thread.join();
    }

private:
    std::mutex lock;
    std::condition_variable woken;
    bool done = false;
    std::thread thread;
};

}  // namespace

// A format or a consume that throws, out of memory say, ends the run by
// that exception: no worker is left waiting for a slot, none throws on
// its own thread (which would end the process), and none formats once the
// pipeline is gone.
TEST(ChunkPipeline, AnExceptionEndsTheRunAndEveryWait)
{
    struct Case {
        const char *name;
        quint64 throwingFormat;
        quint64 throwingConsume;
    };
    const quint64 none = ~quint64(0);
    const Case cases[] = {
        {"a worker's format", 37, none},
        {"the calling thread's format", 0, none},
        {"a consume", none, 5},
        {"the first consume", none, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round) {
            // A run that hangs outlives a minute; the rounds together may
            // take longer where the cores are busy with other work, as
            // every hand-over of a chunk then waits for their turns.
            const Watchdog watchdog(std::chrono::seconds(60));
            std::atomic<bool> gone{false};  // the run has left
            std::atomic<int> lateFormats{0};
            std::vector<quint64> consumed;
            bool threw = false;
            {
                ChunkPipeline pipeline(4096, 2000);
                if (pipeline.threadCount() == 0)
                    GTEST_SKIP() << "no thread could start";
                const auto format = [&](quint64 chunk, char *out, unsigned) -> char * {
                    if (gone.load())
                        lateFormats.fetch_add(1);
                    if (chunk == c.throwingFormat)
                        throw std::bad_alloc();
                    const std::string text = chunkText(chunk);
                    return std::copy(text.begin(), text.end(), out);
                };
                const auto consume = [&](quint64 first, const iovec *, std::size_t count) {
                    for (std::size_t i = 0; i < count; ++i) {
                        if (first + i == c.throwingConsume)
                            throw std::bad_alloc();
                        consumed.push_back(first + i);
                    }
                    return true;
                };
                try {
                    pipeline.run(2000, format, consume);
                } catch (const std::bad_alloc &) {
                    threw = true;
                }
                // Workers are done with the run's functions once it has left.
                gone.store(true);
            }
            EXPECT_TRUE(threw);
            EXPECT_EQ(lateFormats.load(), 0);
            // In order, and none at or past the one that threw.
            const quint64 stop = std::min(c.throwingFormat, c.throwingConsume);
            for (std::size_t i = 0; i < consumed.size(); ++i)
                ASSERT_EQ(consumed[i], i);
            EXPECT_LE(consumed.size(), stop);
        }
    }
}
