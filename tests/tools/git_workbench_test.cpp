// The git workbench through the dispatcher with the real git and git-lfs in
// throw-away repositories: status from real operations, commits, the
// redacted diff preview, and that nothing the repository names as a program
// runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo_fixture.hpp"
#include "tools/git_workbench.hpp"
#include "util/text.hpp"

using namespace tq;
using json::Json;
using test::write_script;
namespace fs = std::filesystem;

namespace {

// The complete reply when status finds no usable repository. It is compared with ==, so a missing
// or extra key fails as surely as a wrong value.
const Json kNoRepo = {{"isRepo", false},        {"branch", ""},           {"staged", Json::array()},
                      {"unstaged", Json::array()}, {"untracked", Json::array()}, {"recentCommits", Json::array()},
                      {"diffPreview", ""}};

class GitWorkbenchTest : public test::GitRepoTest {
protected:
    Json status() { return h.ok("git_workbench_status_cmd"); }
    // A null stage_all leaves stageAll out of the arguments, so the command's own default applies;
    // tests below rely on that default staging everything, untracked files included. False is not
    // null and is sent.
    Json commit(const std::string& message, Json stage_all = nullptr) {
        Json args = {{"message", message}};
        if (!stage_all.is_null()) args["stageAll"] = stage_all;
        return h.ok("git_workbench_commit_cmd", args);
    }
    std::string commit_err(const std::string& message, Json stage_all = nullptr) {
        Json args = {{"message", message}};
        if (!stage_all.is_null()) args["stageAll"] = stage_all;
        return h.err("git_workbench_commit_cmd", args);
    }
};

}  // namespace

TEST_F(GitWorkbenchTest, OutsideARepository) {
    EXPECT_EQ(status(), kNoRepo);
    EXPECT_TRUE(commit_err("msg").starts_with("fatal: not a git repository")) << commit_err("msg");
}

TEST_F(GitWorkbenchTest, StatusFromRealOperations) {
    git(ws, {"init", "-q"});
    test::write_file(ws / "a.txt", "a\n");
    EXPECT_EQ(status(), Json({{"isRepo", true},
                              {"branch", "No commits yet on main"},
                              {"staged", Json::array()},
                              {"unstaged", Json::array()},
                              {"untracked", {"a.txt"}},
                              {"recentCommits", Json::array()},
                              {"diffPreview", ""}}));

    test::write_file(ws / "b.txt", "b\n");
    test::write_file(ws / "old.txt", "old\n");
    // This commit has to take in b.txt and old.txt too: git mv and the deleted state below need
    // tracked files.
    commit_file(ws, "a.txt", "a\n", "first");
    // a.txt gets three contents: a in HEAD, a2 in the index and a3 on disk. It therefore appears
    // in both the staged and the unstaged list.
    test::write_file(ws / "a.txt", "a2\n");
    git(ws, {"add", "a.txt"});
    test::write_file(ws / "a.txt", "a3\n");  // MM
    fs::remove(ws / "b.txt");                // " D"
    test::write_file(ws / "c.txt", "c\n");
    git(ws, {"add", "c.txt"});  // "A "
    git(ws, {"mv", "old.txt", "new.txt"});
    test::write_file(ws / "d.txt", "d\n");
    const Json r = status();
    EXPECT_EQ(r["branch"], "main");
    EXPECT_EQ(r["staged"], Json({"M a.txt", "A c.txt", "R old.txt -> new.txt"}));
    EXPECT_EQ(r["unstaged"], Json({"M a.txt", "D b.txt"}));
    EXPECT_EQ(r["untracked"], Json({"d.txt"}));
    ASSERT_EQ(r["recentCommits"].size(), 1u);
    EXPECT_TRUE(r["recentCommits"][0].get<std::string>().ends_with(" first"));
    // The preview compares the index with the work tree: it starts from the staged a2, not from
    // the committed a.
    EXPECT_NE(r["diffPreview"].get<std::string>().find("-a2\n+a3"), std::string::npos) << r.dump();
}

TEST_F(GitWorkbenchTest, BranchAheadOfItsUpstreamAndSixCommits) {
    const fs::path up = h.root() / "up";
    fs::create_directories(up);
    git(up, {"init", "-q"});
    commit_file(up, "a.txt", "a\n", "c0");
    git(h.root(), {"clone", "-q", up.string(), ws.string()});
    // Each commit writes a new number, since git refuses a commit without changes. With c0 that
    // makes eight commits, of which the reply keeps the newest six, c7 down to c2.
    for (int i = 1; i <= 7; ++i) commit_file(ws, "a.txt", std::to_string(i), "c" + std::to_string(i));
    const Json r = status();
    EXPECT_EQ(r["branch"], "main");
    ASSERT_EQ(r["recentCommits"].size(), 6u);
    EXPECT_TRUE(r["recentCommits"][0].get<std::string>().ends_with(" c7"));
    EXPECT_TRUE(r["recentCommits"][5].get<std::string>().ends_with(" c2"));
}

TEST_F(GitWorkbenchTest, DiffPreviewIsRedactedBeforeItIsCut) {
    const std::string token = "sk-" + std::string(40, 'Q');
    git(ws, {"init", "-q"});
    commit_file(ws, "a.txt", "x\n", "first");
    // The padding is ASCII on a line before the token, so each extra p moves the token exactly one
    // character further into the diff. The 8000 z's after it keep the diff longer than the limit
    // even once the token is replaced by a marker.
    auto write_change = [&](size_t pad) {
        test::write_file(ws / "a.txt", std::string(pad, 'p') + "\nkey " + token + "\n" + std::string(8000, 'z') + "\n");
    };
    write_change(20000);
    // A first diff measures where the token lands, headers included. If that were 20150 and the
    // limit 24000, the padding would grow by 24000 - 10 - 20150 = 3840, which puts the token at
    // 23990.
    const std::string probe = git(ws, {"diff", "--no-color"});
    const size_t at = util::char_count(std::string_view(probe).substr(0, probe.find(token)));
    // The token now starts ten characters before the cut.
    write_change(20000 + (tools::kDiffPreviewChars - 10 - at));
    const std::string diff = git(ws, {"diff", "--no-color"});
    ASSERT_EQ(util::char_count(std::string_view(diff).substr(0, diff.find(token))), tools::kDiffPreviewChars - 10);
    const std::string preview = status()["diffPreview"];
    // Cut first, the token's first ten characters would show in clear.
    EXPECT_EQ(preview.find("sk-Q"), std::string::npos);
    // [REDACTED_ is itself ten characters long, so exactly this much of the marker fits before the
    // cut.
    EXPECT_NE(preview.find("\n+key [REDACTED_"), std::string::npos);
    EXPECT_TRUE(preview.ends_with("\n... (diff 已截断)"));
    EXPECT_EQ(util::char_count(preview), tools::kDiffPreviewChars + util::char_count("\n... (diff 已截断)"));
}

TEST(GitWorkbenchText, PreviewLengthsAndStatusLines) {
    const std::string whole(24000, 'x');
    EXPECT_EQ(tools::diff_preview_of(whole), whole);
    // Each é takes two bytes in UTF-8, so 24001 of them are 48002 bytes. The cut keeps 24000
    // characters, which is 48000 bytes: the limit counts characters and does not split one.
    std::string wide;
    for (int i = 0; i < 24001; ++i) wide += "é";
    EXPECT_EQ(tools::diff_preview_of(wide), wide.substr(0, 48000) + "\n... (diff 已截断)");

    tools::GitWorkbenchStatus s;
    // The branch ends at the three dots, the carriage returns are dropped, and a quoted path keeps
    // git's quotes.
    tools::parse_porcelain_status("## main...origin/main [ahead 1]\r\nM  \nXY\n?? \"q u\".txt\r\n", s);
    EXPECT_EQ(s.branch, "main");
    EXPECT_TRUE(s.staged.empty());  // a line of exactly three characters is passed over
    EXPECT_EQ(s.untracked, std::vector<std::string>{"\"q u\".txt"});
    tools::parse_porcelain_status("##  feature/x \n", s);
    EXPECT_EQ(s.branch, "feature/x");
}

TEST_F(GitWorkbenchTest, Commits) {
    git(ws, {"init", "-q"});
    EXPECT_EQ(commit_err("   "), "提交说明须在 1~240 字符之间");
    EXPECT_EQ(commit_err(std::string(241, 'm')), "提交说明须在 1~240 字符之间");
    EXPECT_FALSE(h.err("git_workbench_commit_cmd", Json::object()).empty());
    EXPECT_FALSE(h.err("git_workbench_commit_cmd", {{"message", "m"}, {"stageAll", "yes"}}).empty());

    test::write_file(ws / "a.txt", "a\n");
    // 240 characters are allowed although they take 720 bytes, and the four blanks around them do
    // not count.
    std::string chinese;
    for (int i = 0; i < 240; ++i) chinese += "中";
    const std::string out = commit("  " + chinese + "  ").get<std::string>();
    EXPECT_NE(out.find(chinese), std::string::npos);
    EXPECT_FALSE(out.ends_with("\n"));
    EXPECT_EQ(util::trim(git(ws, {"log", "-1", "--format=%s"})), chinese);

    // stageAll false commits only what was staged.
    test::write_file(ws / "a.txt", "a2\n");
    test::write_file(ws / "b.txt", "b\n");
    git(ws, {"add", "b.txt"});
    commit("only b TOKEN=abcdef123456", false);
    EXPECT_EQ(git(ws, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "b.txt\n");
    EXPECT_EQ(status()["unstaged"], Json({"M a.txt"}));

    // Nothing staged: git explains on standard output only.
    EXPECT_EQ(commit_err("again", false), "git 命令执行失败");
    // The commit output is redacted.
    test::write_file(ws / "c.txt", "c\n");
    // git repeats the subject line when it commits, so a secret in the message would come back in
    // the reply.
    const std::string redacted = commit("deploy API_KEY=abcdef123456").get<std::string>();
    EXPECT_EQ(redacted.find("abcdef123456"), std::string::npos) << redacted;
}

TEST_F(GitWorkbenchTest, LfsFilesAreCommittedAsPointers) {
    test::write_file(h.root() / "system.gitconfig", test::kLfsFilter);
    git(ws, {"init", "-q"});
    test::write_file(ws / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    test::write_file(ws / "data.bin", std::string(1000, 'z'));
    commit("lfs");
    EXPECT_TRUE(git(ws, {"cat-file", "-p", "HEAD:data.bin"}).starts_with("version https://git-lfs"));
    // A changed time stamp makes git compare the content again. That needs the clean filter:
    // unfiltered, the 1000 bytes on disk would differ from the pointer in the index and data.bin
    // would be listed as changed.
    touch(ws / "data.bin");
    const Json r = status();
    EXPECT_EQ(r["unstaged"], Json::array()) << r.dump();
    EXPECT_EQ(r["diffPreview"], "");
}

TEST_F(GitWorkbenchTest, ProgramsTheRepositoryNamesNeverRun) {
    test::write_file(h.root() / "system.gitconfig", test::kLfsFilter);
    git(ws, {"init", "-q"});
    test::write_file(ws / ".gitattributes", "*.txt filter=evil diff=evil\n*.bin filter=lfs diff=lfs merge=lfs -text\n");
    test::write_file(ws / "data.bin", "big");
    // Committed before any program is planted, so the setup cannot leave a marker itself. Until
    // then the evil filter has no command, and git passes a.txt through unchanged.
    commit_file(ws, "a.txt", "a\n", "plain");

    git(ws, {"config", "core.fsmonitor", planted("fsmonitor")});
    // Hooks are planted both in the configured directory and in the default one, with different
    // markers, so a failure tells which set ran.
    git(ws, {"config", "core.hooksPath", (ws / ".git/evil-hooks").string()});
    for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-index-change"}) {
        write_script(ws / ".git/evil-hooks" / hook, "touch '" + (markers / "hook").string() + "'");
        write_script(ws / ".git/hooks" / hook, "touch '" + (markers / "hook2").string() + "'");
    }
    git(ws, {"config", "filter.evil.clean", planted("clean")});
    git(ws, {"config", "filter.evil.smudge", planted("smudge")});
    // This would override the system-wide LFS filter, as repository settings take precedence over
    // system ones.
    git(ws, {"config", "filter.lfs.process", planted("lfsprocess")});
    git(ws, {"config", "diff.external", planted("extdiff")});
    git(ws, {"config", "diff.evil.textconv", planted("textconv")});
    git(ws, {"config", "commit.gpgSign", "true"});
    git(ws, {"config", "gpg.program", planted("gpg")});
    test::write_file(ws / "a.txt", "changed\n");
    test::write_file(ws / "data.bin", "bigger");

    const Json r = status();
    EXPECT_EQ(r["unstaged"], Json({"M a.txt", "M data.bin"})) << r.dump();
    EXPECT_NE(r["diffPreview"].get<std::string>().find("+changed"), std::string::npos);
    // Signing would run the repository's signer: the commit is refused instead.
    EXPECT_NE(commit_err("signed").find("gpg failed to sign the data"), std::string::npos);
    git(ws, {"config", "--unset", "commit.gpgSign"});
    commit("all of it");
    EXPECT_EQ(status()["unstaged"], Json::array());
    // data.bin was still turned into a pointer, so the real LFS filter ran and not the
    // repository's replacement.
    EXPECT_TRUE(git(ws, {"cat-file", "-p", "HEAD:data.bin"}).starts_with("version https://git-lfs"));
    EXPECT_TRUE(marker_names().empty()) << testing::PrintToString(marker_names());
}

TEST_F(GitWorkbenchTest, StatusLeavesANestedRepositorysFilterUnrun) {
    const fs::path sub = nested_filtered_repo();
    git(ws, {"init", "-q"});
    commit_file(ws, "a.txt", "a\n", "plain");
    git(sub, {"config", "filter.subevil.clean", planted("subclean")});
    // When git tracks a nested repository, a status of the outer one looks inside it as well. The
    // new time stamp would make that inner status read b.txt through the clean filter planted
    // above.
    touch(sub / "b.txt");
    EXPECT_EQ(status()["isRepo"], true);
    EXPECT_TRUE(marker_names().empty()) << testing::PrintToString(marker_names());
}

TEST_F(GitWorkbenchTest, AWorkTreeElsewhereIsRefused) {
    git(ws, {"init", "-q"});
    commit_file(ws, "a.txt", "a\n", "first");
    test::TempDir outside;
    test::write_file(outside.path() / "key.txt", "secret");
    // This points git at a directory outside the workspace. Staging everything would otherwise put
    // key.txt into a commit, and a status would list its name.
    git(ws, {"config", "core.worktree", outside.path().string()});
    EXPECT_EQ(status(), kNoRepo);
    EXPECT_EQ(commit_err("steal"), "仓库工作树不在其 .git 所在目录，已拒绝提交");
    EXPECT_EQ(git(ws, {"--git-dir", (ws / ".git").string(), "log", "--format=%s"}), "first\n");
}
