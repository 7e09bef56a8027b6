#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys/interrupts.h"

namespace {

// Conversions of a batch open their first outputs at once, each installing
// the handler first: none may go on to name a temporary before the handler
// is in place, or a signal then would end the process by its default
// action and leave the file. Tried in a child, whose handlers this test
// process has not installed yet.
TEST(Interrupts, EveryThreadFindsTheHandlerInstalledOnceInstallReturns)
{
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
    if (before.sa_handler != SIG_DFL)
        GTEST_SKIP() << "SIGINT is not at its default action here";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> missing{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                Interrupts::install();
                struct sigaction now;
                if (::sigaction(SIGINT, nullptr, &now) != 0 || now.sa_handler == SIG_DFL)
                    missing.fetch_add(1);
            });
        }
        for (std::thread &t : threads)
            t.join();
        ::_exit(missing.load());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "threads that found SIGINT at its default action after install()";
}

}  // namespace
