/*
 * Checks that copies of a cancel handle act on one shared flag, and that a callback runs at most
 * once, while its registration object lives, or at once if cancel came first.
 */
#include "util/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tq::util::CancelHandle;

TEST(CancelHandle, CopiesShareTheFlagAndWakeWaiters) {
    CancelHandle handle;
    CancelHandle copy = handle;
    EXPECT_FALSE(copy.wait_for(1ms));
    // Declared after handle, the jthread is joined before handle is destroyed.
    std::jthread t([&] {
        std::this_thread::sleep_for(20ms);
        handle.cancel();
    });
    EXPECT_TRUE(copy.wait_for(60s));  // returns on cancel, not at the end
    EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelHandle, CallbacksRunOnceAndOnlyWhileRegistered) {
    CancelHandle handle;
    int kept = 0, dropped = 0;
    auto keep = handle.on_cancel([&] { ++kept; });
    {
        auto drop = handle.on_cancel([&] { ++dropped; });
    }
    handle.cancel();
    handle.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    auto after = handle.on_cancel([&] { ++late; });  // already cancelled: runs now
    EXPECT_EQ(late, 1);
}

}  // namespace
