// workspace_run_tests through the dispatcher and the real command sandbox:
// the guessed command, verdicts, output joining and redaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "tools/test_runner.hpp"

using namespace tq;
using json::Json;
namespace fs = std::filesystem;

namespace {

class TestRunnerTest : public ::testing::Test {
protected:
    Json run(Json custom = nullptr, bool given = true) {
        Json args = Json::object();
        if (given) args["customCmd"] = custom;
        return h.ok("workspace_run_tests", args);
    }
    static std::string ms(const Json& r) { return std::to_string(r["durationMs"].get<uint64_t>()); }

    test::CommandHarness h;
    fs::path ws = h.data_dir() / "workspace";
};

}  // namespace

TEST(TestCommandGuess, FirstMarkerFileWins) {
    struct Case {
        std::vector<std::string> files, folders;
        std::string command;
    };
    const std::vector<Case> cases = {
        {{"package.json", "Cargo.toml", "pytest.ini"}, {}, "cargo test --lib"},
        {{"package.json", "pyproject.toml"}, {}, "npm test"},
        {{"pytest.ini"}, {}, "pytest -q"},
        {{"pyproject.toml"}, {}, "pytest -q"},
        {{}, {"package.json", "Cargo.toml"}, "git status -s"},
        {{"README.md"}, {}, "git status -s"},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        for (const auto& f : c.files) test::write_file(root / f, "{}");
        for (const auto& d : c.folders) fs::create_directories(root / d);
        EXPECT_EQ(tools::guess_test_command(root.path()), c.command) << c.command;
    }
}

TEST_F(TestRunnerTest, BlankCustomCommandsFallBackToTheMarker) {
    test::write_file(ws / "Cargo.toml", "[package]\n");
    test::write_file(ws / "package.json", "{}");
    for (const Json& custom : {Json(nullptr), Json(""), Json(" \t ")})
        EXPECT_EQ(run(custom)["command"], "cargo test --lib") << custom;
    EXPECT_EQ(run(nullptr, false)["command"], "cargo test --lib");
    EXPECT_FALSE(h.err("workspace_run_tests", {{"customCmd", 5}}).empty());
}

TEST_F(TestRunnerTest, VerdictsAndOutput) {
    const Json failed = run("  echo out; echo err >&2; exit 101  ");
    EXPECT_EQ(failed["command"], "echo out; echo err >&2; exit 101");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["exitCode"], 101);
    EXPECT_EQ(failed["summary"], "测试失败（exit 101 · " + ms(failed) + "ms）");
    EXPECT_EQ(failed["output"], "out\nerr");

    const Json passed = run("echo '  only stderr ' >&2");
    EXPECT_EQ(passed["ok"], true);
    EXPECT_EQ(passed["exitCode"], 0);
    EXPECT_EQ(passed["summary"], "测试通过（exit 0 · " + ms(passed) + "ms）");
    EXPECT_EQ(passed["output"], "only stderr");

    const Json blocked = run("mkfs.ext4 /dev/null");
    EXPECT_EQ(blocked["ok"], false);
    const std::string summary = blocked["summary"];
    EXPECT_TRUE(summary.starts_with("测试命令被沙箱拦截：") && summary.size() > std::string("测试命令被沙箱拦截：").size())
        << summary;
    EXPECT_NE(summary.find("mkfs"), std::string::npos) << summary;
}

TEST_F(TestRunnerTest, PackageScriptFailingWithASecretInItsOutput) {
    test::write_file(ws / "package.json",
                     R"({"name":"t","version":"1.0.0","scripts":{"test":"echo 'Authorization: Bearer abcdefghijklmnop0123456789' >&2; exit 101"}})");
    const Json r = run();
    EXPECT_EQ(r["command"], "npm test");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["exitCode"], 0);
    EXPECT_EQ(r["summary"], fmt::format("测试失败（exit {} · {}ms）", r["exitCode"].get<int>(), ms(r)));
    const std::string output = r["output"];
    EXPECT_EQ(output.find("abcdefghijklmnop0123456789"), std::string::npos) << output;
    EXPECT_NE(output.find("Bearer [REDACTED]"), std::string::npos) << output;
}

TEST_F(TestRunnerTest, ALongRunIsEnded) {
    const Json r = run("sleep 30");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["summary"], "测试执行超时（" + ms(r) + "ms）");
}
