/*
 * Checks the result value of an operation and the collector that keeps the first failure among
 * many results. One failure is taken through copy, assignment and move, and its path, message and
 * error number are compared after each. The collector is then fed successes and failures, first
 * from one thread and then from eight at once.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "sys/status.h"

namespace {

TEST(Status, ASuccessIsEmptyAndAFailureKeepsItsPartsThroughCopiesAndMoves)
{
    const Status fine;
    EXPECT_TRUE(fine.ok());
    EXPECT_TRUE(fine.path().isEmpty());
    EXPECT_TRUE(fine.message().isEmpty());
    EXPECT_EQ(fine.errnum(), 0);

    const Status failed = Status::cannot("read", QStringLiteral("/in/a.spe"), errnoText(EIO), EIO);
    Status copy = failed;
    Status assigned;
    assigned = copy;
    const Status moved = std::move(copy);
    // The moved-from copy is left out, as its content is not relied on.
    for (const Status *s : std::initializer_list<const Status *>{&failed, &assigned, &moved}) {
        EXPECT_FALSE(s->ok());
        EXPECT_EQ(s->path(), QStringLiteral("/in/a.spe"));
        EXPECT_EQ(s->message(), QStringLiteral("Cannot read /in/a.spe: ") + errnoText(EIO));
        EXPECT_EQ(s->errnum(), EIO);
    }
    // A success assigned over a failure is one.
    assigned = fine;
    EXPECT_TRUE(assigned.ok());
    EXPECT_TRUE(assigned.message().isEmpty());
}

TEST(FirstFailure, KeepsTheFirstFailureAndNoSuccess)
{
    FirstFailure first;
    EXPECT_TRUE(first.keep(Status()));
    EXPECT_FALSE(first.failed());
    EXPECT_TRUE(first.status().ok());
    EXPECT_FALSE(first.keep(Status::failure(QStringLiteral("a"), QStringLiteral("first"), EIO)));
    // keep tells whether the given status was a success, not whether it was stored: a second
    // failure is dropped and still returns false.
    EXPECT_FALSE(first.keep(Status::failure(QStringLiteral("b"), QStringLiteral("second"), ENOSPC)));
    EXPECT_TRUE(first.keep(Status()));
    EXPECT_TRUE(first.failed());
    EXPECT_EQ(first.status().message(), QStringLiteral("first"));
    EXPECT_EQ(first.status().errnum(), EIO);
}

TEST(FirstFailure, ThreadsThatFailAtOnceLeaveOneWholeFailure)
{
    FirstFailure first;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&first, t] {
            for (int k = 0; k < 100; ++k) {
                const bool fails = k == 50;
                // Each thread fails once, with all parts made from its number: thread 3 gives path
                // 3, message "thread 3" and error number 4. Adding 1 keeps thread 0 from failing
                // with number 0.
                const Status s = fails ? Status::failure(QString::number(t), QStringLiteral("thread %1").arg(t), t + 1)
                                       : Status();
                EXPECT_EQ(first.keep(s), !fails);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(first.failed());
    const Status kept = first.status();
    const int t = kept.errnum() - 1;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 8);
    // Path, message and errno all of the same failure.
    EXPECT_EQ(kept.path(), QString::number(t));
    EXPECT_EQ(kept.message(), QStringLiteral("thread %1").arg(t));
}

}  // namespace
