#pragma once
// Running git in the workspace without letting the repository name a
// program. Agents write the workspace (and so `.git`), while git runs
// unsandboxed: every git call of the program goes through run_git.
//
// Each call turns off hooks, fsmonitor, signature checks in logs, optional
// locks, the pager and prompts; runs with the bridge's PATH; skips dirty
// submodule work trees on status and diff and external diff and textconv
// drivers on every diff; sets the filter, LFS extension and gpg program keys
// that the repository's own config (local or worktree, includes counted)
// sets back to their global or system value, else empty; and refuses a
// repository whose work tree is not the folder holding its `.git`.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::tools {

struct GitOutput {
    int exit_code = -1;  // 128 + signal for death by a signal
    std::string out;     // raw bytes as git wrote them
    std::string err;
};

enum class GitFailure {
    NotInstalled,     // no git found (detail: empty)
    CannotStart,      // detail: the system's reason
    ForeignWorktree,  // the work tree lies elsewhere than the .git folder
};
struct GitError {
    GitFailure kind;
    std::string detail;
};

inline constexpr std::string_view kForeignWorktree = "仓库工作树不在其 .git 所在目录";

// `args` start with the git command ("status", "diff" ...). Outside a
// repository the answer is git's own failure (exit code and stderr).
std::expected<GitOutput, GitError> run_git(const std::filesystem::path& dir,
                                           const std::vector<std::string>& args);

// git.status: {"ok", "status", "recentCommits"} or {"error", "ok": false}.
json::Json git_status_job(const std::filesystem::path& workspace_root);

}  // namespace tq::tools
