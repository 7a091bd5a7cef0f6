/*
 * Gathers a repository's state from a few git commands and makes commits. Both jobs go through
 * workbench_git, which gives back either cleaned UTF-8 output or a failure text ready to show. For
 * a status, `git status` alone decides whether the root counts as a repository; a failing `log` or
 * `diff` only leaves its own field empty. For a commit, the message is checked before git runs, so
 * a refused message stages nothing. No state is kept between calls.
 */
#include "tools/git_workbench.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "tools/git_run.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotStartText = "无法调用本机 git：{}";
constexpr std::string_view kGitFailedText = "git 命令执行失败";
// The 240 is written out in the text, so it must change together with kCommitMessageMaxChars.
constexpr std::string_view kMessageLengthText = "提交说明须在 1~240 字符之间";
constexpr std::string_view kTruncatedText = "{}\n... (diff 已截断)";

// Standard output as git wrote it on success; otherwise the failure text.
Result<std::string> workbench_git(const fs::path& root, const std::vector<std::string>& args) {
    // Failure comes in two layers: an error here means git gave no result to read, while a git
    // that ran and refused shows up below as a non-zero exit code.
    auto run = run_git(root, args);
    if (!run) {
        switch (run.error().kind) {
        case GitFailure::NotInstalled:
            return fail(fmt::format(fmt::runtime(kCannotStartText), std::generic_category().message(ENOENT)));
        case GitFailure::CannotStart:
            return fail(fmt::format(fmt::runtime(kCannotStartText), run.error().detail));
        case GitFailure::ForeignWorktree:
            return fail(fmt::format("{}，已拒绝提交", kForeignWorktree));
        }
    }
    if (run->exit_code != 0) {
        std::string err = util::trim(util::sanitize_utf8(run->err));
        return fail(err.empty() ? std::string(kGitFailedText) : std::move(err));
    }
    return util::sanitize_utf8(run->out);
}

// The views point into `text`, which must outlive them. Blank lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        at = nl + 1;
    }
    return out;
}

}  // namespace

void parse_porcelain_status(std::string_view output, GitWorkbenchStatus& into) {
    for (const std::string_view line : lines_of(output)) {
        if (util::char_count(line) < 3) continue;
        // "## main...origin/main [ahead 1]" gives "main": the cut at the three dots also drops the
        // upstream and its counters.
        if (line.starts_with("## ")) {
            std::string_view head = line.substr(3);
            if (const size_t dots = head.find("..."); dots != std::string_view::npos) head = head.substr(0, dots);
            into.branch = util::trim(head);
            continue;
        }
        // Two status letters and a space with no path after them name no file.
        if (util::char_count(line) == 3) continue;
        // The first column is the index, the second the working tree. A file changed in both, "MM
        // a.txt", is listed as "M a.txt" under staged and again under unstaged.
        const char x = line[0], y = line[1];
        const std::string path = util::trim(line.substr(3));
        if (x == '?' && y == '?') {
            into.untracked.push_back(path);
            continue;
        }
        if (x != ' ') into.staged.push_back(fmt::format("{} {}", x, path));
        if (y != ' ') into.unstaged.push_back(fmt::format("{} {}", y, path));
    }
}

std::string diff_preview_of(std::string_view diff) {
    // Redacting the whole diff first: a cut could leave a token too short
    // for the redaction to know it, and show its start in clear.
    std::string redacted = core::redact_secrets(diff);
    // The limit counts characters of the redacted text, and the truncation notice comes on top of
    // it.
    if (util::char_count(redacted) <= kDiffPreviewChars) return redacted;
    return fmt::format(fmt::runtime(kTruncatedText), util::take_chars(redacted, kDiffPreviewChars));
}

GitWorkbenchStatus git_workbench_status(const fs::path& root) {
    GitWorkbenchStatus status;
    auto porcelain = workbench_git(root, {"status", "--porcelain=v1", "-b"});
    // Any failure ends here with is_repo false, a git that could not be started included.
    if (!porcelain) return status;
    status.is_repo = true;
    parse_porcelain_status(*porcelain, status);
    // In a repository without commits `git log` fails, and the list just stays empty.
    if (auto log = workbench_git(root, {"log", "-n", "6", "--oneline"}))
        for (const std::string_view line : lines_of(*log)) status.recent_commits.emplace_back(line);
    // A plain `git diff` compares the working tree with the index, so changes already staged are
    // not in the preview.
    if (auto diff = workbench_git(root, {"diff", "--no-color"})) status.diff_preview = diff_preview_of(*diff);
    return status;
}

Result<std::string> git_workbench_commit(const fs::path& root, std::string_view message, bool stage_all) {
    // Trimmed before counting, so a message of blanks alone has length 0 and is refused.
    const std::string trimmed = util::trim(message);
    const size_t chars = util::char_count(trimmed);
    if (chars < 1 || chars > kCommitMessageMaxChars) return fail(std::string(kMessageLengthText));
    // Staging is not undone when the commit after it fails.
    if (stage_all) TRY(workbench_git(root, {"add", "-A"}));
    const std::string out = TRY(workbench_git(root, {"commit", "-m", trimmed}));
    return core::redact_secrets(util::trim(out));
}

void to_json(nlohmann::ordered_json& j, const GitWorkbenchStatus& s) {
    j = nlohmann::ordered_json{{"isRepo", s.is_repo},           {"branch", s.branch},
                               {"staged", s.staged},            {"unstaged", s.unstaged},
                               {"untracked", s.untracked},      {"recentCommits", s.recent_commits},
                               {"diffPreview", s.diff_preview}};
}

}  // namespace tq::tools
