// The workspace walk against ripgrep's file listing on generated trees:
// nested and parent ignore files, the repository's exclude file, the global
// excludes file, hidden entries, links and the depth limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/repo_map.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

using namespace tq;
namespace fs = std::filesystem;

namespace {

// Both lists are sorted with the same string comparison, so neither the walk's visiting order nor
// rg's output order matters.
std::vector<std::string> walked(const fs::path& root) {
    std::vector<std::string> out;
    tools::workspace_file_walk(root, [&](const tools::WorkspaceFile& f) {
        out.push_back(f.rel_path);
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

// Runs rg inside root, so its paths are relative like rel_path. A failed launch is recorded with
// EXPECT_TRUE, because ASSERT macros cannot be used in a function that returns a value, and yields
// an empty list.
std::vector<std::string> listed_by_rg(const fs::path& root) {
    util::ProcessSpec spec;
    spec.argv = {"/usr/bin/rg", "--files", "--max-depth", "6"};
    spec.cwd = root;
    auto run = util::run_process(spec);
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
    std::vector<std::string> out;
    if (!run) return out;
    for (auto& line : util::split(run->out, "\n"))
        if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

class WorkspaceWalkTest : public ::testing::Test {
protected:
    // Keeps the user's own settings out of both listings: git finds its global configuration
    // through HOME and XDG_CONFIG_HOME, RIPGREP_CONFIG_PATH could add flags to rg, and GIT_DIR
    // could redirect git init.
    void SetUp() override {
        env.set("HOME", (t / "home").string());
        env.set("XDG_CONFIG_HOME", (t / "cfg").string());
        env.unset("RIPGREP_CONFIG_PATH");
        env.unset("GIT_DIR");
        test::write_file(t / "home/.gitconfig", "[core]\n\texcludesFile = " + (t / "home/global_ignore").string() + "\n");
        test::write_file(t / "home/global_ignore", "*.glob\n");
    }
    void files(const fs::path& root, const std::vector<std::string>& rels) {
        for (const auto& r : rels) test::write_file(root / r, "x");
    }

    test::TempDir t;
    test::ScopedEnv env;
};

}  // namespace

TEST_F(WorkspaceWalkTest, InsideAWorkTreeMatchesRipgrep) {
    const fs::path repo = t / "repo";
    const fs::path ws = repo / "ws";
    fs::create_directories(repo);
    util::ProcessSpec init;
    init.argv = {"/usr/bin/git", "init", "-q", repo.string()};
    ASSERT_TRUE(util::run_process(init));
    test::write_file(repo / ".git/info/exclude", "excluded_by_info.txt\n");
    test::write_file(repo / ".gitignore", "*.tmp\n");
    // The last matching pattern wins, so keep.log returns after *.log. The leading slash ties
    // build to ws and spares sub/build/y.txt; the trailing slash limits tmp to directories and
    // spares the file sub/tmp.
    test::write_file(ws / ".gitignore", "*.log\n!keep.log\n/build\ntmp/\n**/gen/*.txt\n");
    test::write_file(ws / ".ignore", "by_dot_ignore.txt\n");
    // A nearer ignore file overrides its parents: sub/important.log comes back despite *.log
    // above, while local.txt is dropped only below sub.
    test::write_file(ws / "sub/.gitignore", "local.txt\n!important.log\n");
    // six.txt sits at depth 6 and is the deepest file still listed; seven.txt is one level too
    // deep.
    files(ws, {"a.log", "keep.log", "sub/b.log", "sub/important.log", "build/x.txt", "sub/build/y.txt",
               "tmp/z.txt", "sub/tmp", "gen/a.txt", "deep/gen/b.txt", "gen/a.md", "x.tmp",
               "excluded_by_info.txt", "y.glob", "by_dot_ignore.txt", "sub/local.txt", "local.txt",
               ".hidden/h.txt", ".hf", "1/2/3/4/5/six.txt", "1/2/3/4/5/6/seven.txt", "plain.txt",
               "back\\slash.txt"});
    // rg does not follow links by default, so neither the linked file nor anything under linkdir
    // may appear.
    fs::create_symlink("keep.log", ws / "link_to_file");
    fs::create_directory_symlink("sub", ws / "linkdir");

    const auto ours = walked(ws);
    EXPECT_EQ(ours, listed_by_rg(ws));
    // The literal list catches what the comparison alone cannot, such as both sides being empty.
    EXPECT_EQ(ours, (std::vector<std::string>{"1/2/3/4/5/six.txt", "back\\slash.txt", "gen/a.md",
                                              "keep.log", "local.txt", "plain.txt", "sub/build/y.txt",
                                              "sub/important.log", "sub/tmp"}));
}

// Without a repository above ws, .gitignore and the global excludes file have no effect, so a.log,
// d/e.log and y.glob stay.
TEST_F(WorkspaceWalkTest, OutsideAWorkTreeOnlyDotIgnoreCounts) {
    const fs::path ws = t / "plain/ws";
    test::write_file(ws / ".gitignore", "*.log\n");
    test::write_file(ws / ".ignore", "skip.txt\n");
    files(ws, {"a.log", "skip.txt", "ok.txt", "y.glob", "d/e.log"});
    const auto ours = walked(ws);
    EXPECT_EQ(ours, listed_by_rg(ws));
    EXPECT_EQ(ours, (std::vector<std::string>{"a.log", "d/e.log", "ok.txt", "y.glob"}));
}
