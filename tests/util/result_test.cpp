/*
 * Checks that TRY hands over a success value and returns early with the error otherwise.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

namespace {

tq::Result<int> half(int v) {
    if (v % 2) return tq::fail("odd");
    return v / 2;
}

tq::Result<int> quarter(int v) {
    int h = TRY(half(v));
    return TRY(half(h));
}

}  // namespace

TEST(Result, TryUnwrapsOrPropagates) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, so the second TRY fails.
    EXPECT_EQ(quarter(6).error(), "odd");
    EXPECT_EQ(quarter(5).error(), "odd");
}
