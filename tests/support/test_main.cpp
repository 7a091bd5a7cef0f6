#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The seconds the slow tests took in a measured run
// (tests/test_costs.txt: "Suite.Test seconds" a line, # for comments).
std::map<std::string, double> known_costs() {
    std::map<std::string, double> costs;
    const char* source = std::getenv("TQ_SOURCE_DIR");
    if (!source) return costs;
    std::ifstream in(std::string(source) + "/tests/test_costs.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        double seconds = 0;
        if (fields >> name >> seconds) costs[name] = seconds;
    }
    return costs;
}

// The tests of share `index` of `total`, balanced by cost: the slowest
// first, each to the share with the least so far. Tests not listed in the
// costs count as a typical quick one. Every share of the program computes
// the same deal, so each test runs in exactly one.
std::string share_filter(int index, int total) {
    constexpr double kQuickTest = 0.5;
    const auto costs = known_costs();
    struct Entry {
        std::string name;
        double cost;
    };
    std::vector<Entry> tests;
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
            if (name.starts_with("DISABLED_") || name.find(".DISABLED_") != std::string::npos) continue;
            const auto cost = costs.find(name);
            tests.push_back({name, cost == costs.end() ? kQuickTest : cost->second});
        }
    }
    std::stable_sort(tests.begin(), tests.end(), [](const Entry& a, const Entry& b) { return a.cost > b.cost; });
    std::vector<double> load(static_cast<size_t>(total), 0.0);
    std::string filter;
    for (const auto& t : tests) {
        const auto least = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        load[static_cast<size_t>(least)] += t.cost;
        if (least != index) continue;
        if (!filter.empty()) filter += ':';
        filter += t.name;
    }
    // A share left with no test runs none.
    return filter.empty() ? "-*" : filter;
}

// TQ_TEST_SHARE=i/n runs the i-th of n shares of this program's tests.
void take_share() {
    const char* share = std::getenv("TQ_TEST_SHARE");
    if (!share) return;
    const std::string s = share;
    ::unsetenv("TQ_TEST_SHARE");
    const auto slash = s.find('/');
    if (slash == std::string::npos) return;
    const int index = std::atoi(s.substr(0, slash).c_str());
    const int total = std::atoi(s.substr(slash + 1).c_str());
    if (total < 1 || index < 0 || index >= total) return;
    // A filter of the caller's own is kept, and the tests it picks are
    // dealt round the shares by gtest.
    if (GTEST_FLAG_GET(filter) != "*") {
        ::setenv("GTEST_SHARD_INDEX", s.substr(0, slash).c_str(), 1);
        ::setenv("GTEST_TOTAL_SHARDS", s.substr(slash + 1).c_str(), 1);
        ::testing::AddGlobalTestEnvironment(new ForgetShare);
        return;
    }
    GTEST_FLAG_SET(filter, share_filter(index, total));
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
