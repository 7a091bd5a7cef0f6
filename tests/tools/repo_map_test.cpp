// repo_map_generate through the dispatcher over real folders: the walk's
// filters, symbol extraction, ranks, caps and the Markdown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "tools/repo_map.hpp"

using namespace tq;
using json::Json;
namespace fs = std::filesystem;

namespace {

class RepoMapTest : public ::testing::Test {
protected:
    void put(const std::string& rel, std::string_view text) { test::write_file(ws / rel, text); }
    Json map(Json args = Json::object()) { return h.ok("repo_map_generate", std::move(args)); }
    std::map<std::string, Json> by_path(const Json& report) {
        std::map<std::string, Json> out;
        for (const auto& f : report["files"]) out[f["relPath"]] = f;
        return out;
    }

    test::CommandHarness h;
    fs::path ws = h.data_dir() / "workspace";
};

}  // namespace

TEST_F(RepoMapTest, CapsOnRecordedFilesAndTheLimit) {
    // 400 eligible files: only 320 are recorded, whatever the limit.
    for (int i = 0; i < 400; ++i) put(fmt::format("d{:02}/f{:03}.go", i / 20, i), "func F() {}\n");
    const std::vector<std::pair<Json, size_t>> cases = {
        {nullptr, 60}, {0, 10}, {5, 10}, {10, 10}, {150, 150}, {1000, 200}};
    for (const auto& [limit, want] : cases) {
        Json args = Json::object();
        if (!limit.is_null()) args["maxFiles"] = limit;
        const Json r = map(args);
        EXPECT_EQ(r["totalFiles"], 320) << limit;
        EXPECT_EQ(r["totalSymbols"], 320) << limit;
        EXPECT_EQ(r["files"].size(), want) << limit;
    }
    EXPECT_EQ(h.err("repo_map_generate", {{"maxFiles", "many"}}).empty(), false);
}

TEST_F(RepoMapTest, WhichFilesAreScanned) {
    const std::string big_py = "def big():\n    pass\n";
    put("Main.RS", "fn main() {}\n");
    put("App.TSX", "export default function App() {}\n");
    put("x.HPP", "struct X {};\n");
    put("x.cc", "class Skipped {};\n");
    put("README", "class NoExtension\n");
    put("target/debug/a.rs", "fn a() {}\n");
    put("src/target/a.rs", "fn a() {}\n");
    put("node_modules/p/index.js", "function p() {}\n");
    put("web/node_modules/x.js", "function x() {}\n");
    put("a/vendor/b.go", "func B() {}\n");
    put("vendor/b.go", "func B() {}\n");
    put("edge.py", big_py + std::string(tools::kRepoMapMaxFileBytes - big_py.size(), '#'));
    put("over.py", big_py + std::string(tools::kRepoMapMaxFileBytes + 1 - big_py.size(), '#'));
    // "class U16" in UTF-16 with a byte-order mark is no UTF-8 text.
    std::string u16 = "\xff\xfe";
    for (char c : std::string_view("class U\n")) u16 += {c, '\0'};
    put("u16.py", u16);
    put(".hidden/h.py", "def h(): pass\n");
    put("a/b/c/d/e/deep6.py", "def six(): pass\n");
    put("a/b/c/d/e/f/deep7.py", "def seven(): pass\n");

    const auto files = by_path(map({{"maxFiles", 200}}));
    std::map<std::string, std::string> langs;
    for (const auto& [rel, f] : files) langs[rel] = f["lang"];
    EXPECT_EQ(langs, (std::map<std::string, std::string>{{"App.TSX", "ts"},
                                                          {"Main.RS", "rust"},
                                                          {"a/b/c/d/e/deep6.py", "python"},
                                                          {"edge.py", "python"},
                                                          {"src/target/a.rs", "rust"},
                                                          {"vendor/b.go", "go"},
                                                          {"web/node_modules/x.js", "js"},
                                                          {"x.HPP", "c"}}));
}

TEST_F(RepoMapTest, SymbolsPerFile) {
    struct Case {
        std::string rel, text;
        std::vector<std::string> symbols;
        uint64_t lines;
    };
    std::string thirty;
    std::vector<std::string> first24;
    for (int i = 0; i < 30; ++i) {
        thirty += fmt::format("def fn{:02}():\n    pass\n", i);
        if (i < 24) first24.push_back(fmt::format("def fn{:02}", i));
    }
    const std::vector<Case> cases = {
        {"t.py", "def test_parse():\n  pass\ndef parse():\n  pass\nclass test_:\n  pass\n", {"def parse"}, 6},
        {"t.rs", "fn test() {}\r\npub(crate) async fn go_on() {}\r\n", {"fn test", "fn go_on"}, 2},
        {"dup.rs", "struct A;\nstruct A;\nenum A {}", {"struct A", "enum A"}, 3},
        {"many.py", thirty, first24, 60},
        {"s.ts", "export default async function $run() {}\n  interface Shape {}\n", {"function $run", "interface Shape"}, 2},
        {"g.go", "func (r *Recv) Method() {}\ntype T struct{}\n", {"func Method", "type T"}, 2},
        // Blank stretches, even between keyword and name, change nothing.
        {"gap.rs", "\n\n   \n\t\nfn\n\n  \nspread() {}\n\n\n", {"fn spread"}, 10},
        {"empty.py", "", {}, 0},
    };
    for (const auto& c : cases) put(c.rel, c.text);
    const auto files = by_path(map());
    for (const auto& c : cases) {
        ASSERT_TRUE(files.contains(c.rel)) << c.rel;
        EXPECT_EQ(files.at(c.rel)["symbols"], Json(c.symbols)) << c.rel;
        EXPECT_EQ(files.at(c.rel)["lines"], c.lines) << c.rel;
    }
}

TEST_F(RepoMapTest, RanksOrderAndGoldenMarkdown) {
    // main occurs in five texts, its own included ("domain" counts); run is
    // too short to count and adds 1.
    put("src/lib.rs", "fn run() {}\nfn main() {}\n");
    put("a.py", "# main\n");
    put("b.py", "# domain\n");
    put("c.py", "# mainly\n");
    put("d.py", "# Main main\n");
    put("B.go", "func Zed() {}\n");
    put("a.go", "func Yak() {}\n");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += fmt::format("class K{:02}:\n  pass\n", i);
    put("k.py", thirty);
    const Json r = map();
    EXPECT_EQ(r["totalFiles"], 8);
    EXPECT_EQ(r["totalSymbols"], 28);
    std::string k_line = "- `k.py` (python · 60 行) — ";
    for (int i = 0; i < 10; ++i) k_line += fmt::format("{}class K{:02}", i ? ", " : "", i);
    EXPECT_EQ(r["markdownMap"], "# RepoMap 符号地图（扫描 8 个源码文件，提取 28 个核心符号）\n\n" + k_line +
                                    "\n"
                                    "- `src/lib.rs` (rust · 2 行) — fn run, fn main\n"
                                    "- `B.go` (go · 1 行) — func Zed\n"
                                    "- `a.go` (go · 1 行) — func Yak\n"
                                    "- `a.py` (python · 1 行)\n"
                                    "- `b.py` (python · 1 行)\n"
                                    "- `c.py` (python · 1 行)\n"
                                    "- `d.py` (python · 1 行)\n");
    const auto files = by_path(r);
    EXPECT_EQ(files.at("src/lib.rs")["rank"], 12);
    EXPECT_EQ(files.at("k.py")["rank"], 3 * 24 + 24);
    EXPECT_EQ(files.at("k.py")["symbols"].size(), 24u);
    EXPECT_EQ(files.at("a.py")["rank"], 0);
}

// The one-pass count against a plain substring search, on names that
// overlap and nest inside each other.
TEST_F(RepoMapTest, RanksMatchAPlainSubstringCount) {
    const std::vector<std::string> pool = {"main", "domain", "mainly", "ain_", "Main", "in_main", "abcd",
                                           "bcde", "abcde", "cdef", "x$yz", "run", "zzzz"};
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (int f = 0; f < 40; ++f) {
        std::string text;
        std::vector<std::string> declared;
        for (int line = 0; line < 12; ++line) {
            const std::string& name = pool[rng() % pool.size()];
            if (rng() % 3 == 0) {
                const std::string symbol = "function " + name;
                if (declared.size() < 24 && std::find(declared.begin(), declared.end(), symbol) == declared.end())
                    declared.push_back(symbol);
                text += symbol + "() {}\n";
            } else {
                text += "// " + name + pool[rng() % pool.size()] + "\n";
            }
        }
        put(fmt::format("f{:02}.js", f), text);
        files.emplace_back(text, declared);
    }
    std::map<std::string, uint64_t> count;
    for (const auto& [text, declared] : files)
        for (const auto& s : declared) count.emplace(s.substr(9), 0);
    for (auto& [name, n] : count)
        for (const auto& [text, declared] : files) n += text.find(name) != std::string::npos;
    const auto got = by_path(map({{"maxFiles", 200}}));
    for (size_t f = 0; f < files.size(); ++f) {
        uint64_t want = 3 * files[f].second.size();
        for (const auto& s : files[f].second) want += s.size() - 9 >= 4 ? count[s.substr(9)] : 1;
        EXPECT_EQ(got.at(fmt::format("f{:02}.js", f))["rank"], want) << f;
    }
}

TEST_F(RepoMapTest, MissingRootFailsAndAnEmptyOneAnswersTheHeader) {
    EXPECT_EQ(map(), Json({{"totalFiles", 0},
                           {"totalSymbols", 0},
                           {"markdownMap", "# RepoMap 符号地图（扫描 0 个源码文件，提取 0 个核心符号）\n\n"},
                           {"files", Json::array()}}));
    const std::string missing = (h.root() / "nowhere").string();
    h.state().settings.lock()->workspace_root = missing;
    EXPECT_EQ(h.err("repo_map_generate"), "工作区目录不存在：" + missing);
}
