/*
 * Checks glob matching, ignore-rule parsing and the folder walk built on them. The first two are
 * tables of strings; the walk is run on real trees that each test writes into its own temporary
 * folder. Most walks go through a helper that keeps the relative paths of plain files, and are
 * compared as sets, so order counts just where a test compares a vector. One test asks the
 * installed git which files it ignores and expects the walker to keep exactly the others.
 */
#include "workspace/walker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "support/temp_dir.hpp"
#include "workspace/ignore_rules.hpp"

namespace fs = std::filesystem;
using tq::test::TempDir;
using tq::test::write_file;
using namespace tq::workspace;

namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool match;
};

// Returning true from the visitor keeps the walk going to the end. Folders and links are passed
// over here, so an empty folder leaves no trace in the result.
std::vector<std::string> walk_files(const fs::path& root, const WalkOptions& o) {
    std::vector<std::string> out;
    walk_tree(root, o, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::File) out.push_back(e.rel);
        return true;
    });
    return out;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Runs a shell line and returns its standard output.
std::string run(const std::string& line) {
    std::string out;
    FILE* p = ::popen(line.c_str(), "r");
    // A failed start gives the same empty string as a command that prints nothing, and the exit
    // status is dropped as well. A caller that needs to tell these apart has to check the output
    // itself.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// git with a configuration of its own: empty HOME and XDG folders.
std::string git(const TempDir& t, const fs::path& repo, const std::string& args) {
    fs::create_directories(t / "home");
    fs::create_directories(t / "xdg");
    // The folder paths are quoted for the shell, but args is pasted in as it is. That lets a
    // caller add a redirection such as "< file", and leaves it to the caller to quote its own
    // paths.
    return run("cd '" + repo.string() + "' && HOME='" + (t / "home").string() +
               "' XDG_CONFIG_HOME='" + (t / "xdg").string() + "' GIT_CONFIG_NOSYSTEM=1 git " +
               args + " 2>/dev/null");
}

}  // namespace

TEST(Glob, GitWildcardSemantics) {
    const GlobCase cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "a/b.txt", false},  // a single star stays within one folder
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"**/foo", "foo", true},
        {"**/foo", "x/y/foo", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"foo/**", "foo/a/b", true},
        {"foo/**", "foo", false},
        {"a**b", "axyb", true},  // not at a boundary: an ordinary star
        {"a**b", "ax/b", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a]x", "zx", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[[:digit:]]z", "7z", true},
        {"[[:upper:]]", "a", false},
        {"[[:bogus:]]", "b", false},  // unknown class: never matches
        {"[abc", "a", false},         // unterminated: never matches
        {"[/]", "/", false},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"abc\\", "abc", false},
        {"*", "", true},
        {"***/x", "a/b/x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Glob::compile(c.pattern).match(c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(IgnoreRules, LinesNegationAndAnchoring) {
    const auto rules = IgnoreRules::parse(
        "\xEF\xBB\xBF# comment\r\n"
        "*.log\r\n"
        "!keep.log\n"
        "\\#hash\n"
        "\\!bang\n"
        "trail  \n"
        "space\\ \n"
        "/top.txt\n"
        "out/\n"
        "doc/*.md\n");
    struct {
        const char* path;
        bool dir;
        IgnoreMatch want;
    } cases[] = {
        {"a.log", false, IgnoreMatch::Ignore},      {"x/y/a.log", false, IgnoreMatch::Ignore},
        {"x/keep.log", false, IgnoreMatch::Allow},  {"#hash", false, IgnoreMatch::Ignore},
        {"# comment", false, IgnoreMatch::None},    {"!bang", false, IgnoreMatch::Ignore},
        {"trail", false, IgnoreMatch::Ignore},      {"space ", false, IgnoreMatch::Ignore},
        {"space", false, IgnoreMatch::None},        {"top.txt", false, IgnoreMatch::Ignore},
        {"sub/top.txt", false, IgnoreMatch::None},  {"out", true, IgnoreMatch::Ignore},
        {"out", false, IgnoreMatch::None},          {"doc/a.md", false, IgnoreMatch::Ignore},
        {"doc/sub/a.md", false, IgnoreMatch::None}, {"x/doc/a.md", false, IgnoreMatch::None},
    };
    for (const auto& c : cases) EXPECT_EQ(rules.match(c.path, c.dir), c.want) << c.path;
}

// The walker's answer inside a repository is git's answer.
TEST(Walker, AgreesWithGitCheckIgnore) {
    TempDir t;
    const fs::path repo = t / "repo";
    fs::create_directories(repo);
    git(t, repo, "init -q");
    // Many names come in near pairs, one hit by a rule and one just missed: "data1.csv" and
    // "dataX.csv", "a/cache/x" and "a/cachefile", "only_dir/f" and the plain file "only_dir_file".
    const std::vector<std::string> files = {
        "a.txt",          "a.log",          "keep.log",        "build/out.o",   "build/keep.txt",
        "src/main.cpp",   "src/gen/x.cpp",  "src/gen/y.h",     "src/notes.tmp", "docs/a.md",
        "docs/deep/b.md", "docs/c.pdf",     "vendor/lib/z.c",  "Temp/t1",       "temp/t2",
        "x/y/z/w.bin",    "x/y/q.bin",      "name with space", "br[a]ck.txt",   "local.env",
        "secret.key",     "sub/secret.key", "data1.csv",       "dataX.csv",     "only_dir/f",
        "only_dir_file",  "a/cache/x",      "cache/y",         "a/cachefile",   "lib/q/r/s.pdf",
        "lib/s.pdf",
    };
    for (const auto& f : files) write_file(repo / f, "x");
    write_file(
        repo / ".gitignore",
        "*.log\n!keep.log\nbuild/\n/docs/*.md\nvendor/**/*.c\n[Tt]emp/\n**/y/*.bin\n"
        "name\\ with\\ space\nbr\\[a\\]ck.txt\ndata[[:digit:]].csv\nonly_dir/\nonly_dir_file/\n"
        "**/cache/\nlib/**/*.pdf\n");
    write_file(repo / "src/.gitignore", "gen/*\n!gen/y.h\n*.tmp\n");
    write_file(repo / "docs/deep/.gitignore", "!b.md\n");
    write_file(repo / ".git/info/exclude", "local.env\n");
    write_file(t / "global_ignore", "secret.key\n/sub/x\n");
    // Bind everything git sees to the same global file.
    const std::string global = (t / "global_ignore").string();

    std::vector<std::string> all;
    for (const auto& f : files) all.push_back(f);
    write_file(t / "list", [&] {
        std::string s;
        for (const auto& f : all) s += f + "\n";
        return s;
    }());
    const std::string out =
        git(t, repo,
            "-c core.excludesFile='" + global + "' check-ignore --no-index --stdin < '" +
                (t / "list").string() + "'");
    // Starts with all files and strikes out each path git prints, since check-ignore lists the
    // ignored ones.
    std::set<std::string> git_kept(all.begin(), all.end());
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        // The names match line for line because they are plain ASCII. Git puts quotes around names
        // with characters such as tabs, quotes or, by default, non-ASCII letters, and those would
        // not be struck out.
        git_kept.erase(out.substr(pos, nl - pos));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    // If git is absent or fails, the output is empty and nothing is struck out. Stopping here
    // keeps that from looking like a fault of the walker.
    ASSERT_LT(git_kept.size(), all.size()) << "git reported nothing ignored";

    WalkOptions o = pack_walk_options();
    // The pack options limit the depth, which git does not, so the limit has to go before the two
    // can be compared.
    o.max_depth.reset();
    o.global_ignore_file = t / "global_ignore";
    EXPECT_EQ(as_set(walk_files(repo, o)), git_kept);
}

// One tree is walked with two option sets. Both obey ".ignore" and leave out the hidden folder.
// The search also skips "Node_Modules" and "dist" but has no trouble with depth, while the pack
// keeps those folders and loses "1/2/3/4/5/five.txt" to its depth limit.
TEST(Walker, RuleSetsDifferOutsideRepositories) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / ".gitignore", "*.log\n");
    write_file(ws / ".ignore", "skip.txt\n");
    write_file(ws / "a.log", "x");
    write_file(ws / "skip.txt", "x");
    write_file(ws / "ok.txt", "x");
    write_file(ws / ".hidden/h.txt", "x");
    // The mixed case matters: the search must prune this folder although its usual spelling is
    // lower case.
    write_file(ws / "Node_Modules/m.txt", "x");
    write_file(ws / "dist/d.txt", "x");
    write_file(ws / "build", "a file named like a pruned folder");
    write_file(ws / "1/2/3/4/5/five.txt", "x");
    write_file(ws / "1/2/3/four.txt", "x");

    // ".gitignore" applies outside a repository only for the search.
    EXPECT_EQ(as_set(walk_files(ws, search_walk_options())),
              (std::set<std::string>{"ok.txt", "build", "1/2/3/four.txt", "1/2/3/4/5/five.txt"}));
    WalkOptions pack = pack_walk_options();
    // This path is never created, so no global rules take part.
    pack.global_ignore_file = t / "none";
    EXPECT_EQ(as_set(walk_files(ws, pack)),
              (std::set<std::string>{"a.log", "ok.txt", "build", "1/2/3/four.txt",
                                     "Node_Modules/m.txt", "dist/d.txt"}));
}

TEST(Walker, HonoursRulesAboveTheRootUpToTheRepository) {
    TempDir t;
    const fs::path repo = t / "repo";
    // A bare ".git" folder is enough for the walker to see a repository; git itself is not run
    // here.
    fs::create_directories(repo / ".git/info");
    write_file(t / ".gitignore", "*.md\n");  // above the repository: not git's
    write_file(t / ".ignore", "*.tmp\n");    // ".ignore" reaches across it
    // The pattern is read from the folder of its own file. It hits "ws/a.log" even though the walk
    // starts in "ws" and would report the file as "a.log".
    write_file(repo / ".gitignore", "ws/*.log\n");
    write_file(repo / ".git/info/exclude", "*.bak\n");
    const fs::path ws = repo / "ws";
    for (const char* f : {"a.md", "a.tmp", "a.log", "a.bak", "a.txt"}) write_file(ws / f, "x");
    WalkOptions o = pack_walk_options();
    o.global_ignore_file = t / "none";
    EXPECT_EQ(as_set(walk_files(ws, o)), (std::set<std::string>{"a.md", "a.txt"}));
}

TEST(Walker, LinksAreReportedNotFollowed) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(t / "outside/secret.txt", "x");
    write_file(ws / "real/f.txt", "x");
    fs::create_directory_symlink(t / "outside", ws / "escape");
    fs::create_symlink(ws / "missing", ws / "dangling");
    fs::create_directory_symlink(ws / "real", ws / "loop");
    std::map<std::string, EntryKind> seen;
    walk_tree(ws, WalkOptions{}, [&](const WalkEntry& e) {
        seen[e.rel] = e.kind;
        return true;
    });
    EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"dangling", EntryKind::Symlink},
                                                      {"escape", EntryKind::Symlink},
                                                      {"loop", EntryKind::Symlink},
                                                      {"real", EntryKind::Dir},
                                                      {"real/f.txt", EntryKind::File}}));
}

TEST(Walker, VisitorEndsTheWalk) {
    TempDir t;
    for (const char* f : {"a", "b", "c/d", "e"}) write_file(t / f, "x");
    std::vector<std::string> seen;
    // The third call returns false, so the walk ends at "c": the folder is reported before its
    // content, and neither "c/d" nor "e" is reached. The vector also fixes the order by name.
    walk_tree(t.path(), WalkOptions{}, [&](const WalkEntry& e) {
        seen.push_back(e.rel);
        return seen.size() < 3;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Each step adds a setting that outranks those before it, so the order of the writes matters. The
// first two answers are default paths, returned although no such file exists.
TEST(Walker, FindsGlobalIgnoreFromGitConfiguration) {
    TempDir t;
    const fs::path home = t / "home";
    fs::create_directories(home);
    EXPECT_EQ(find_global_git_ignore(home, std::nullopt), home / ".config/git/ignore");
    EXPECT_EQ(find_global_git_ignore(home, t / "xdg"), t / "xdg/git/ignore");
    write_file(t / "xdg/git/config", "[core]\n\texcludesFile = /from/xdg\n");
    EXPECT_EQ(find_global_git_ignore(home, t / "xdg"), fs::path("/from/xdg"));
    // Section and key are found whatever their case, the quotes are taken off, and "~/" becomes
    // the home folder passed in.
    write_file(home / ".gitconfig",
               "[user]\n name = x\n[Core]\n  ExcludesFile = \"~/my ignore\"\n");
    EXPECT_EQ(find_global_git_ignore(home, t / "xdg"), home / "my ignore");
}
