// Parked answers: the page takes each once; the shell answers it with the
// text on the reply channel (window_test checks the page's side).
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace tq::shell {
namespace {

TEST(ParkedAnswers, EachIsTakenOnceWithCharactersPastAsciiEscaped) {
    ParkedAnswers parked;
    parked.park(7, R"({"big":true})");
    parked.park(8, "[1]");
    EXPECT_FALSE(parked.take(9));
    EXPECT_EQ(parked.take(7), R"({"big":true})");
    EXPECT_FALSE(parked.take(7));
    EXPECT_EQ(parked.take(8), "[1]");
    // The page parses the text as JSON: the same strings, in ASCII.
    parked.park(9, R"({"t":"中é😀\n"})");
    EXPECT_EQ(parked.take(9), R"({"t":"\u4e2d\u00e9\ud83d\ude00\n"})");
}

}  // namespace
}  // namespace tq::shell
