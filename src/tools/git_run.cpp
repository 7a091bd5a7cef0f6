/*
 * Runs git in a folder in three steps that must keep their order: ask git where the work tree and
 * git folder are, check that they belong together, then list the configuration and run the
 * requested command with the program keys neutralised. All three go through the same spawning
 * helper, so they share the safety options and the rebuilt environment. Nothing is kept between
 * calls; each one repeats the checks. The status job sits on top and turns failures into text for
 * its JSON answer.
 */
#include "tools/git_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "tools/builtin_common.hpp"
#include "tools/cli_bridge.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

// Limits on collected output: 64 MiB of standard output and 1 MiB of standard error.
constexpr std::size_t kOutCap = 64u << 20;
constexpr std::size_t kErrCap = 1u << 20;

// Before the command, on every call.
const std::vector<std::string> kSafetyOptions = {
    "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "log.showSignature=false",
    "--no-optional-locks", "--no-pager"};

// Variables that would point git at another repository than the folder's.
constexpr std::string_view kDroppedEnv[] = {
    "GIT_DIR",         "GIT_WORK_TREE",  "GIT_INDEX_FILE",   "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",  "GIT_NAMESPACE",  "GIT_CONFIG_COUNT", "GIT_TERMINAL_PROMPT",  "PATH"};

using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// Inherited values are dropped before new ones are appended, so PATH and the prompt switch appear
// once and numbered config entries come only from the overrides.
util::Environment git_environment(const fs::path& dir, const ConfigOverrides& overrides) {
    util::Environment env = util::inherited_environment([](std::string_view name) {
        return std::find(std::begin(kDroppedEnv), std::end(kDroppedEnv), name) ==
                   std::end(kDroppedEnv) &&
               !name.starts_with("GIT_CONFIG_KEY_") && !name.starts_with("GIT_CONFIG_VALUE_");
    });
    // The search path is built with this folder as the workspace, so helpers git looks up by name
    // are not taken from inside it.
    env.emplace_back("PATH", cli_path_value(dir));
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // Keys and values apart: a subsection name may hold "=", which -c would split.
    if (!overrides.empty()) {
        // Git reads pairs numbered from 0 up to the count. One override gives count 1 with
        // GIT_CONFIG_KEY_0 and GIT_CONFIG_VALUE_0, and it outranks the config files.
        env.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
        for (std::size_t i = 0; i < overrides.size(); ++i) {
            env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), overrides[i].first);
            env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), overrides[i].second);
        }
    }
    return env;
}

// The commands that can print patches and therefore accept the two driver switches.
bool diff_command(std::string_view cmd) { return cmd == "diff" || cmd == "show" || cmd == "log"; }

// The first argument must be the git command, because its options are inserted right behind it.
// {"diff", "--stat"} becomes the global options, "diff", the three added switches, then "--stat".
std::vector<std::string> with_command_options(const std::vector<std::string>& args) {
    std::vector<std::string> out = kSafetyOptions;
    if (args.empty()) return out;
    out.push_back(args[0]);
    if (args[0] == "status" || args[0] == "diff") out.push_back("--ignore-submodules=dirty");
    if (diff_command(args[0])) {
        out.push_back("--no-ext-diff");
        out.push_back("--no-textconv");
    }
    // The caller's arguments come last: after a "--" among them, the added switches would be read
    // as paths.
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
}

// An error means only that the process could not be run; a git that ran and failed comes back as
// output with its exit code.
std::expected<GitOutput, GitError> spawn_git(const fs::path& git, const fs::path& dir,
                                             const std::vector<std::string>& args,
                                             const ConfigOverrides& overrides) {
    util::ProcessSpec spec;
    spec.argv.push_back(git.string());
    const auto full = with_command_options(args);
    spec.argv.insert(spec.argv.end(), full.begin(), full.end());
    spec.env = git_environment(dir, overrides);
    spec.cwd = dir;
    spec.stdout_cap = kOutCap;
    spec.stderr_cap = kErrCap;
    auto run = util::run_process(spec);
    if (!run) {
        std::string reason = run.error();
        const std::string prefix = fmt::format("cannot start {}: ", spec.argv[0]);
        // Cuts the runner's own introduction, leaving the bare reason for git_output to put behind
        // its own wording.
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return std::unexpected(GitError{GitFailure::CannotStart, reason});
    }
    GitOutput out;
    // Death by signal 9 is reported as 137.
    out.exit_code = run->exited() ? run->exit_code : 128 + run->term_signal;
    out.out = std::move(run->out);
    out.err = std::move(run->err);
    return out;
}

// Resolves symbolic links and ".." on both sides before comparing. A path that cannot be resolved
// counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto ca = fs::canonical(a, ec1);
    auto cb = fs::canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

// The work tree's own `.git` is the git folder, or a "gitdir:" file naming it
// (linked work trees, submodules). A planted core.worktree fails this.
bool worktree_owns_git_dir(const fs::path& top, const fs::path& git_dir) {
    const fs::path dot_git = top / ".git";
    std::error_code ec;
    // Does not follow links: a ".git" that is itself a symbolic link is neither a directory nor a
    // regular file here and is refused.
    auto st = fs::symlink_status(dot_git, ec);
    if (ec) return false;
    if (fs::is_directory(st)) return same_folder(dot_git, git_dir);
    if (!fs::is_regular_file(st)) return false;
    std::ifstream in(dot_git);
    std::string line;
    std::getline(in, line);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!line.starts_with(kPrefix)) return false;
    fs::path named(util::trim(std::string_view(line).substr(kPrefix.size())));
    if (named.empty()) return false;
    // A relative name counts from the work tree: for /ws/lib, "gitdir: ../.git/modules/lib" means
    // /ws/.git/modules/lib.
    if (named.is_relative()) named = top / named;
    return same_folder(named, git_dir);
}

bool ends_with_one_of(std::string_view key, std::string_view prefix,
                      std::initializer_list<std::string_view> suffixes) {
    if (!key.starts_with(prefix)) return false;
    for (auto s : suffixes)
        if (key.size() > prefix.size() + s.size() && key.ends_with(s)) return true;
    return false;
}

// Keys whose value git runs as a program.
bool is_program_key(std::string_view key) {
    return ends_with_one_of(key, "filter.", {".clean", ".smudge", ".process"}) ||
           ends_with_one_of(key, "lfs.extension.", {".clean", ".smudge"}) || key == "gpg.program" ||
           key == "gpg.ssh.defaultkeycommand" || ends_with_one_of(key, "gpg.", {".program"});
}

// From `git config --list --show-scope -z`: the program keys the
// repository sets, each back to its global or system value, else empty.
ConfigOverrides program_key_overrides(std::string_view listing) {
    std::map<std::string, std::string> outer;
    std::vector<std::string> planted;
    std::size_t at = 0;
    auto next_field = [&]() -> std::optional<std::string_view> {
        if (at >= listing.size()) return std::nullopt;
        auto end = listing.find('\0', at);
        if (end == std::string_view::npos) end = listing.size();
        auto field = listing.substr(at, end - at);
        at = end + 1;
        return field;
    };
    for (;;) {
        auto scope = next_field();
        auto entry = next_field();
        if (!scope || !entry) break;
        auto nl = entry->find('\n');
        std::string key(entry->substr(0, nl));
        std::string value(nl == std::string_view::npos ? std::string_view() : entry->substr(nl + 1));
        if (!is_program_key(key)) continue;
        if (*scope == "system" || *scope == "global") {
            outer[key] = value;
        } else if (*scope == "local" || *scope == "worktree") {
            if (std::find(planted.begin(), planted.end(), key) == planted.end()) planted.push_back(key);
        }
    }
    ConfigOverrides out;
    for (const auto& key : planted) {
        auto it = outer.find(key);
        out.emplace_back(key, it == outer.end() ? std::string() : it->second);
    }
    return out;
}

std::string lines_text(std::string_view bytes) { return util::trim(util::sanitize_utf8(bytes)); }

// Standard output on success, else the failure text.
Result<std::string> git_output(const fs::path& dir, const std::vector<std::string>& args) {
    auto run = run_git(dir, args);
    if (!run) {
        switch (run.error().kind) {
        case GitFailure::NotInstalled:
            return fail(fmt::format("执行 git 失败: {}", std::generic_category().message(ENOENT)));
        case GitFailure::CannotStart:
            return fail(fmt::format("执行 git 失败: {}", run.error().detail));
        case GitFailure::ForeignWorktree:
            return fail(std::string(kForeignWorktree));
        }
    }
    if (run->exit_code != 0) return fail(lines_text(run->err));
    return lines_text(run->out);
}

}  // namespace

std::expected<GitOutput, GitError> run_git(const fs::path& dir, const std::vector<std::string>& args) {
    auto git = find_cli_executable("git", dir);
    if (!git) return std::unexpected(GitError{GitFailure::NotInstalled, {}});
    auto where = spawn_git(*git, dir, {"rev-parse", "--show-toplevel", "--absolute-git-dir"}, {});
    // Outside a repository git's own complaint is the answer.
    if (!where || where->exit_code != 0) return where;
    const auto lines = util::split(util::trim(where->out), "\n");
    if (lines.size() != 2 || !worktree_owns_git_dir(lines[0], lines[1]))
        return std::unexpected(GitError{GitFailure::ForeignWorktree, {}});
    auto listing = spawn_git(*git, dir, {"config", "--list", "--show-scope", "-z"}, {});
    if (!listing) return listing;
    if (listing->exit_code != 0) return listing;
    return spawn_git(*git, dir, args, program_key_overrides(listing->out));
}

json::Json git_status_job(const fs::path& workspace_root) {
    auto status = git_output(workspace_root, {"status", "-sb"});
    if (!status) return tool_failure(fmt::format("当前工作区不是 Git 仓库或未安装 git: {}", status.error()));
    // A repository without commits has no log.
    auto log = git_output(workspace_root, {"log", "-n", "5", "--oneline"});
    return tool_success({{"status", core::redact_secrets(*status)},
                         {"recentCommits", log ? core::redact_secrets(*log) : std::string()}});
}

}  // namespace tq::tools
