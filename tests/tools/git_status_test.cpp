// git.status through run_builtin_tool_cmd with the real git and git-lfs in
// throw-away repositories: its answers, and that nothing the repository
// names as a program runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/git_repo_fixture.hpp"
#include "tools/git_run.hpp"
#include "util/process.hpp"

using namespace tq;
using test::write_script;
using json::Json;
namespace fs = std::filesystem;

namespace {

// The repository helpers come from the base class. Null arguments are enough because the tool
// needs none.
class GitStatusTest : public test::GitRepoTest {
protected:
    Json status() { return h.ok("run_builtin_tool_cmd", {{"toolName", "git_status"}, {"arguments", nullptr}}); }
};

}  // namespace

// Only the start is compared, because the rest of git's message can vary.
TEST_F(GitStatusTest, OutsideARepositoryGitsOwnComplaintComesBack) {
    auto r = status();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("当前工作区不是 Git 仓库或未安装 git: fatal: not a git repository"))
        << r.dump();
}

TEST_F(GitStatusTest, UnbornBranchAndRedactedTrimmedLog) {
    git(ws, {"init", "-q"});
    // Before the first commit there is no log to show. That leaves recentCommits empty but does
    // not make the call fail.
    EXPECT_EQ(status(), Json({{"ok", true}, {"recentCommits", ""}, {"status", "## No commits yet on main"}}));

    commit_file(ws, "a.txt", "one\n", "first");
    commit_file(ws, "a.txt", "two\n", "deploy with API_KEY=abcdef123456");
    test::write_file(ws / "new.txt", "x");
    auto r = status();
    EXPECT_EQ(r["status"], "## main\n?? new.txt");
    // The value must be gone while the key's name and the rest of the message stay readable.
    const std::string log = r["recentCommits"];
    EXPECT_EQ(log.find("abcdef123456"), std::string::npos) << log;
    EXPECT_NE(log.find("deploy with API_KEY=…"), std::string::npos) << log;
    EXPECT_NE(log.find("first"), std::string::npos);
    EXPECT_FALSE(log.ends_with("\n"));
}

// Plants a program at each place where git takes one from the repository, asks for the status and
// expects no marker file. Plain git runs afterwards to prove that the plants work; run earlier, it
// would leave markers of its own.
TEST_F(GitStatusTest, ProgramsTheRepositoryNamesNeverRun) {
    // A submodule whose own filter would run on a dirty check.
    const fs::path sub = nested_filtered_repo();
    git(ws, {"init", "-q"});
    test::write_file(ws / ".gitattributes", "*.txt filter=evil\n");
    commit_file(ws, "a.txt", "a\n", "plain");
    // A signed commit on top, signed by a stand-in signer.
    const fs::path signer = h.root() / "signer";
    // Git accepts a signature only if SIG_CREATED starts a line of the status output on stderr,
    // hence the blank line before it. The input is drained first so that git can finish writing
    // the commit to it.
    write_script(signer, "cat >/dev/null; echo >&2; echo '[GNUPG:] SIG_CREATED D 1 8 00 1 ABC' >&2; "
                         "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake\\n-----END PGP SIGNATURE-----\\n'");
    test::write_file(ws / "a.txt", "signed\n");
    git(ws, {"add", "-A"});
    git(ws, {"-c", "gpg.program=" + signer.string(), "-c", "user.signingKey=ABC", "commit", "-q", "-S", "-m", "signed"});

    // The plants are set only after the commits, because adding and committing would already run
    // some of them and leave markers.
    git(ws, {"config", "core.fsmonitor", planted("fsmonitor")});
    git(ws, {"config", "core.hooksPath", (ws / ".git/evil-hooks").string()});
    write_script(ws / ".git/evil-hooks/post-index-change", "touch '" + (markers / "hook").string() + "'");
    // A second hook in the default folder, with its own marker, catches a run that ignores the
    // configured path but falls back to this one.
    write_script(ws / ".git/hooks/post-index-change", "touch '" + (markers / "hook2").string() + "'");
    git(ws, {"config", "filter.evil.clean", planted("clean")});
    git(ws, {"config", "gpg.program", planted("gpg")});
    git(ws, {"config", "log.showSignature", "true"});
    git(sub, {"config", "filter.subevil.clean", planted("subclean")});
    // A changed timestamp makes git compare the content again, and that is when a clean filter
    // would run.
    touch(ws / "a.txt");
    touch(sub / "b.txt");

    auto r = status();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_NE(r["recentCommits"].get<std::string>().find("signed"), std::string::npos) << r.dump();
    EXPECT_TRUE(marker_names().empty());

    // The plants are live: plain git runs them.
    util::ProcessSpec plain;
    plain.argv = {"/usr/bin/git", "status"};
    plain.cwd = ws;
    ASSERT_TRUE(util::run_process(plain));
    plain.argv = {"/usr/bin/git", "log", "-n", "1"};
    ASSERT_TRUE(util::run_process(plain));
    auto ran = marker_names();
    // The two hook markers are not required here, so the hooks are not proven live as these four
    // are.
    for (auto name : {"clean", "fsmonitor", "gpg", "subclean"})
        EXPECT_NE(std::find(ran.begin(), ran.end(), name), ran.end()) << name;
}

// The work tree setting points outside the workspace. The refusal has its own failure kind, which
// sets it apart from an ordinary git error although the tool puts the same prefix before both.
TEST_F(GitStatusTest, AWorkTreeElsewhereIsRefused) {
    git(ws, {"init", "-q"});
    commit_file(ws, "a.txt", "a\n", "first");
    test::TempDir outside;
    git(ws, {"config", "core.worktree", outside.path().string()});
    EXPECT_EQ(status(), Json({{"error", "当前工作区不是 Git 仓库或未安装 git: 仓库工作树不在其 .git 所在目录"},
                              {"ok", false}}));
    auto direct = tools::run_git(ws, {"status"});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, tools::GitFailure::ForeignWorktree);
}

TEST_F(GitStatusTest, SystemLfsFilterStillRuns) {
    // Has to exist before the commit, since the filter is what turns the file into a pointer.
    test::write_file(h.root() / "system.gitconfig", test::kLfsFilter);
    git(ws, {"init", "-q"});
    test::write_file(ws / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    commit_file(ws, "data.bin", std::string(1000, 'z'), "lfs");
    // Proves that the commit holds an LFS pointer and not the 1000 raw bytes.
    EXPECT_TRUE(git(ws, {"cat-file", "-p", "HEAD:data.bin"}).starts_with("version https://git-lfs"));
    // The repository's own process key goes back to the system's value.
    git(ws, {"config", "filter.lfs.process", planted("lfsprocess")});
    touch(ws / "data.bin");
    auto r = status();
    EXPECT_EQ(r["ok"], true) << r.dump();
    // A clean status shows that the system's filter ran: without it the raw bytes would differ
    // from the stored pointer and the file would be listed as modified.
    EXPECT_EQ(r["status"], "## main");
    EXPECT_TRUE(marker_names().empty());
}
