#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "support/private_namespace.hpp"

namespace {

// A share is handed to this process alone: once the tests are picked, the
// sharding variables leave the environment, so a test that starts this
// program again (a namespace run, a helper child) runs what it names in full.
class ForgetShare : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
    }
};

// TQ_TEST_SHARE=i/n runs the i-th of n shares of this program's tests.
void take_share() {
    const char* share = std::getenv("TQ_TEST_SHARE");
    if (!share) return;
    const std::string s = share;
    ::unsetenv("TQ_TEST_SHARE");
    const auto slash = s.find('/');
    if (slash == std::string::npos) return;
    ::setenv("GTEST_SHARD_INDEX", s.substr(0, slash).c_str(), 1);
    ::setenv("GTEST_TOTAL_SHARDS", s.substr(slash + 1).c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new ForgetShare);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Loading the app state starts the knowledge back-fill in the background;
    // a test binary has no orderly shutdown to join it, so it stays off unless
    // a test asks for it.
    ::setenv("TAVRO_KB_WARM", "0", 0);
    ::testing::InitGoogleTest(&argc, argv);
    tq::test::register_namespace_runs();
    take_share();
    return RUN_ALL_TESTS();
}
