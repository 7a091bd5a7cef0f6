// Parked answers: the page takes each once, by the exact path it was told.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace tq::shell {
namespace {

TEST(ParkedAnswers, EachIsTakenOnceByItsExactPath) {
    ParkedAnswers parked;
    parked.park(7, R"({"big":true})");
    parked.park(8, "[1]");
    for (const char* wrong : {"/__shell/answer/", "/__shell/answer/9", "/__shell/answer/7x", "/__shell/answer/-7",
                              "/__shell/answer/07/", "/answer/7", "/__shell/answer/18446744073709551623"})
        EXPECT_FALSE(parked.take(wrong)) << wrong;
    EXPECT_EQ(parked.take("/__shell/answer/7"), R"({"big":true})");
    EXPECT_FALSE(parked.take("/__shell/answer/7"));
    EXPECT_EQ(parked.take("/__shell/answer/8"), "[1]");
}

}  // namespace
}  // namespace tq::shell
