#include "platform/random.hpp"

#include <gtest/gtest.h>

using namespace tq::platform;

TEST(Random, FillsEveryRequestedByte) {
    EXPECT_TRUE(random_bytes(0).empty());
    // Above 256 bytes getrandom may answer short; the loop must fill it all.
    for (size_t n : {1u, 32u, 4096u}) {
        auto a = random_bytes(n);
        auto b = random_bytes(n);
        EXPECT_EQ(a.size(), n);
        if (n >= 32) {
            EXPECT_NE(a, b);
        }
    }
    auto big = random_bytes(1 << 20);
    // The tail would stay zero if a short read were taken as complete.
    EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
    EXPECT_NE(random_u64(), random_u64());
}
