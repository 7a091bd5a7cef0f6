#pragma once
// The repository panel's git workbench: status with a redacted diff preview,
// and commit with an optional stage-all. Every git call goes through run_git,
// so the repository cannot name a program to run (hooks included: the
// workbench commits without them).
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::tools {

struct GitWorkbenchStatus {
    bool is_repo = false;
    std::string branch;
    std::vector<std::string> staged;
    std::vector<std::string> unstaged;
    std::vector<std::string> untracked;
    std::vector<std::string> recent_commits;
    std::string diff_preview;
};

void to_json(nlohmann::ordered_json& j, const GitWorkbenchStatus& s);

inline constexpr size_t kDiffPreviewChars = 24000;
inline constexpr size_t kCommitMessageMaxChars = 240;

GitWorkbenchStatus git_workbench_status(const std::filesystem::path& root);
// Git's commit output, trimmed and redacted.
Result<std::string> git_workbench_commit(const std::filesystem::path& root, std::string_view message,
                                         bool stage_all);

// The branch and file lists of `status --porcelain=v1 -b` output.
void parse_porcelain_status(std::string_view output, GitWorkbenchStatus& into);
// The diff redacted as a whole, then cut to the preview's length.
std::string diff_preview_of(std::string_view diff);

}  // namespace tq::tools
