// The fixed worker set: what it takes while busy, what it refuses, and that
// everything it took runs, the queue included, before it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/bounded_workers.hpp"

namespace tq::util {
namespace {

TEST(BoundedWorkers, TakesWorkersPlusQueueThenRefusesAndRunsAllItTook) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0;
    std::atomic<int> done{0};
    auto job = [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        ++done;
    };
    {
        BoundedWorkers workers(2, 3);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(workers.try_submit(job)) << i;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return started == 2; });
        }
        EXPECT_FALSE(workers.try_submit(job));  // both busy, queue full
        EXPECT_EQ(workers.threads(), 2u);
        EXPECT_EQ(workers.pending(), 5u);
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }  // the queued three run before the workers are joined
    EXPECT_EQ(done.load(), 5);
}

TEST(BoundedWorkers, AJobThatThrowsKeepsItsWorker) {
    std::atomic<int> ran{0};
    {
        BoundedWorkers workers(1, 4);
        ASSERT_TRUE(workers.try_submit([] { throw std::runtime_error("job failed"); }));
        ASSERT_TRUE(workers.try_submit([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tq::util
