// Worker threads: a stop cuts a long sleep short and joins, a group runs again after
// Begin, and a thread that stops its own group is let go instead of joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "frame/worker_threads.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerThreads, StopWakesSleepersJoinsAndRunsAgain) {
    WorkerThreads threads;
    EXPECT_FALSE(threads.Running());
    for (int round = 0; round < 2; ++round) {
        threads.Begin();
        EXPECT_TRUE(threads.Running());
        std::atomic<int> loops{0}, ended{0};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(threads.Start([&] {
                          while (threads.Sleep(1h)) ++loops;  // only Stop ends this sleep
                          ++ended;
                      }),
                      0);
        const auto t0 = std::chrono::steady_clock::now();
        threads.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_EQ(ended.load(), 3);  // joined: all have returned
        EXPECT_EQ(loops.load(), 0);
        EXPECT_FALSE(threads.Running());
        EXPECT_FALSE(threads.Sleep(1h));  // stopped: no sleep at all
    }
}

TEST(WorkerThreads, AThreadMayStopItsOwnGroup) {
    WorkerThreads threads;
    threads.Begin();
    std::atomic<bool> returned{false};
    ASSERT_EQ(threads.Start([&] {
                  threads.Stop();  // from inside: detached, not joined
                  returned = true;
              }),
              0);
    for (int i = 0; i < 12000 && !returned; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(threads.Quitting());
    threads.Stop();  // nothing left to join
}

}  // namespace
