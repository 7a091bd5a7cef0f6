// The path matcher's pattern forms, case and accent rules, and
// workspace_fuzzy_find through the dispatcher over real folders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "tools/fuzzy_find.hpp"

using namespace tq;
using json::Json;
namespace fs = std::filesystem;

namespace {

// The paths of `paths` that `query` accepts, in the given order.
std::vector<std::string> accepted(std::string_view query, const std::vector<std::string>& paths) {
    tools::PathMatcher matcher(tools::parse_fuzzy_pattern(query));
    std::vector<std::string> out;
    for (const auto& p : paths)
        if (matcher.score(p)) out.push_back(p);
    return out;
}

uint32_t score_of(std::string_view query, std::string_view path) {
    tools::PathMatcher matcher(tools::parse_fuzzy_pattern(query));
    auto s = matcher.score(path);
    EXPECT_TRUE(s) << query << " / " << path;
    return s.value_or(0);
}

}  // namespace

TEST(PathMatcher, AtomForms) {
    const std::vector<std::string> paths = {"src/main.rs", "src/domain/main_test.go", "README.md",
                                            "docs/café.md",  "web/app.js",             "my file.txt",
                                            "a!b.txt",       "src/Main.rs"};
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"smr", {"src/main.rs", "src/Main.rs"}},                          // fuzzy, gaps allowed
        {"^src", {"src/main.rs", "src/domain/main_test.go", "src/Main.rs"}},  // prefix
        {"'main", {"src/main.rs", "src/domain/main_test.go", "src/Main.rs"}},
        {".rs$", {"src/main.rs", "src/Main.rs"}},                         // fuzzy + $ = suffix
        {"^readme.md$", {"README.md"}},                                   // prefix + $ = exact
        {"'app.js$", {}},                                                 // substring + $ = exact
        {"'web/app.js$", {"web/app.js"}},
        {"!src", {"README.md", "docs/café.md", "web/app.js", "my file.txt", "a!b.txt"}},
        {"!smr", paths},                                                  // negated fuzzy is a substring test
        {"src !test", {"src/main.rs", "src/Main.rs"}},                    // both atoms must agree
        {"my\\ file", {"my file.txt"}},                                   // escaped blank
        {"\\!b", {"a!b.txt"}},                                            // escaped mark
        {"Main", {"src/Main.rs"}},                                        // smart case
        {"main", {"src/main.rs", "src/domain/main_test.go", "src/Main.rs"}},
        {"cafe", {"docs/café.md"}},                                       // accents folded
        {"café", {"docs/café.md"}},
        {"CAFE", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(accepted(c.query, paths), c.want) << c.query;
    EXPECT_EQ(accepted("cafe", {"docs/cafe\xcc\x81.md"}), std::vector<std::string>{"docs/cafe\xcc\x81.md"});
    EXPECT_TRUE(accepted("café", {"docs/cafe.md"}).empty());  // an accented atom wants its accent
}

TEST(PathMatcher, ScoresFavourSegmentStartsAndRuns) {
    // A match at a segment start beats one inside a word; a run beats a scatter.
    EXPECT_GT(score_of("main", "src/main.rs"), score_of("main", "src/domain.rs"));
    EXPECT_GT(score_of("abc", "x/abc"), score_of("abc", "x/a_b_c"));
    EXPECT_GT(score_of("fb", "foo/bar"), score_of("fb", "fxxb"));
    // The sum of two atoms, never below zero, and 0 for negated atoms only.
    EXPECT_EQ(score_of("src main", "src/main.rs"), score_of("src", "src/main.rs") + score_of("main", "src/main.rs"));
    EXPECT_EQ(score_of("!zzz", "src/main.rs"), 0u);
    EXPECT_EQ(score_of("ar", std::string(300, 'a') + "/" + std::string(300, 'x') + "r"), 0u);
}

class FuzzyFindTest : public ::testing::Test {
protected:
    void put(const std::string& rel) { test::write_file(ws / rel, "x"); }
    Json find(Json args) { return h.ok("workspace_fuzzy_find", std::move(args)); }
    static std::vector<std::string> paths(const Json& hits) {
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit["relPath"]);
        return out;
    }

    test::CommandHarness h;
    fs::path ws = h.data_dir() / "workspace";
};

TEST_F(FuzzyFindTest, BlankQueryAnswersAtOnce) {
    h.state().settings.lock()->workspace_root = (h.root() / "nowhere").string();
    EXPECT_EQ(find({{"query", " \t\u3000 "}}), Json::array());
    EXPECT_EQ(find({{"query", "abc"}}), Json::array());  // a missing root is no error
    EXPECT_FALSE(h.err("workspace_fuzzy_find", Json::object()).empty());
}

TEST_F(FuzzyFindTest, LimitsHitShapeAndOrder) {
    for (int i = 0; i < 70; ++i) put(fmt::format("f{:02}.txt", i));
    const std::vector<std::pair<Json, size_t>> cases = {{nullptr, 24}, {0, 5}, {3, 5}, {5, 5}, {500, 60}};
    for (const auto& [limit, want] : cases) {
        Json args = {{"query", "f"}};
        if (!limit.is_null()) args["limit"] = limit;
        EXPECT_EQ(find(args).size(), want) << limit;
    }
    const Json hits = find({{"query", "f0"}});
    EXPECT_EQ(hits[0], Json({{"relPath", "f00.txt"}, {"kind", "file"}, {"label", "f00.txt"}, {"score", hits[0]["score"]}}));

    put("B.go");
    put("a.go");
    // Equal scores: byte order, upper case first.
    EXPECT_EQ(paths(find({{"query", ".go$"}})), (std::vector<std::string>{"B.go", "a.go"}));
    const Json negated = find({{"query", "!.txt"}});
    EXPECT_EQ(paths(negated), (std::vector<std::string>{"B.go", "a.go"}));
    EXPECT_EQ(negated[0]["score"], 0);
}

TEST_F(FuzzyFindTest, OnlyTheFirst1500ExaminedFilesAndNeverHiddenOrIgnored) {
    // The walk lists names in byte order: the 60 files under the root-level
    // node_modules and target come first and do not count, so exactly
    // x0000..x1499 are scored.
    for (int i = 0; i < 30; ++i) {
        put(fmt::format("node_modules/n{:02}.txt", i));
        put(fmt::format("target/t{:02}.txt", i));
    }
    for (int i = 0; i < 5000; ++i) put(fmt::format("x/x{:04}.txt", i));
    put(".hidden/secret.txt");
    put("build/out.txt");
    test::write_file(ws / ".gitignore", "build/\n");
    ASSERT_EQ(std::system(fmt::format("git init -q '{}'", ws.string()).c_str()), 0);

    const Json hits = find({{"query", "x1499.txt$"}});
    EXPECT_EQ(paths(hits), std::vector<std::string>{"x/x1499.txt"});
    EXPECT_EQ(find({{"query", "x1500"}}), Json::array());
    EXPECT_EQ(find({{"query", "'secret"}}), Json::array());
    EXPECT_EQ(find({{"query", "'out.txt"}}), Json::array());
}
