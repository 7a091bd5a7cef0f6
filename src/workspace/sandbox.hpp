#pragma once
// The command sandbox: one shell command line run to completion in the
// workspace root behind a red line, a namespace sandbox without network
// (or an rlimit-only child where namespaces are unavailable), memory caps,
// a clamped time limit and a short environment whitelist.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::core {
class Args;
}

namespace tq::workspace {

inline constexpr std::string_view kModeBlocked = "blocked";
inline constexpr std::string_view kModePolicyBlocked = "policy-blocked";
inline constexpr std::string_view kModeBwrap = "linux-bwrap-512m";
inline constexpr std::string_view kModeRlimit = "linux-rlimit-512m";
// What capped a run's tasks: a pids cgroup of its own (running as root),
// the user's systemd scope, the process limit, or nothing at all.
inline constexpr std::string_view kProcessCapPidsCgroup = "pids-cgroup";
inline constexpr std::string_view kProcessCapScope = "systemd-scope";
inline constexpr std::string_view kProcessCapRlimit = "rlimit-nproc";
inline constexpr std::string_view kProcessCapNone = "none";

// Bytes kept per output stream.
inline constexpr std::size_t kSandboxOutputCap = 131072;
inline constexpr uint64_t kSandboxMinTimeoutMs = 1000;
inline constexpr uint64_t kSandboxMaxTimeoutMs = 15000;

struct SandboxRunResult {
    bool ok = false;
    bool blocked = false;
    bool timed_out = false;
    int32_t exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;
    std::string isolation_mode;
    uint64_t duration_ms = 0;
    std::string process_cap;  // empty when nothing ran
};

void to_json(nlohmann::ordered_json& j, const SandboxRunResult& r);

// What the sandbox hides from the command besides the user's home folder.
struct SandboxFences {
    // The program's data folder; masked even when it lies inside the workspace.
    std::filesystem::path data_dir;
    // Further files or folders to mask (the per-user key file and its folder).
    std::vector<std::filesystem::path> hidden_paths;
    // false skips the namespace launch and runs the rlimit-only child.
    bool use_namespaces = true;
};

// The masks every run applies: the data folder, the key folder
// ($XDG_CONFIG_HOME/tavro-qenta, else ~/.config/tavro-qenta).
SandboxFences default_sandbox_fences(const std::filesystem::path& data_dir);

// Runs `command` through /bin/sh in `workdir` (created when missing). Never
// fails: refusals, start failures and time-outs are inside the result.
SandboxRunResult run_sandboxed_command(std::string_view command,
                                       const std::filesystem::path& workdir, uint64_t timeout_ms,
                                       const SandboxFences& fences);

// The red-line match of a trimmed command with its carets removed, or empty.
std::string red_line_match(std::string_view command);

// Shortens command output for a model to about `limit` characters, keeping
// the head, the lines that report trouble and the tail.
std::string compress_command_output(std::string_view text, std::size_t limit);

// The sandbox's environment, names in ascending byte order.
std::vector<std::pair<std::string, std::string>> sandbox_environment(
    const std::filesystem::path& workdir, const std::filesystem::path& home,
    const std::filesystem::path& tmpdir);

// Command `sandbox_run`: `command`, `timeoutMs`? (10000); answers the whole
// result. The run happens on a worker thread of its own.
Result<nlohmann::ordered_json> sandbox_run_cmd(const std::filesystem::path& workspace_root,
                                               const SandboxFences& fences, const core::Args& args);

}  // namespace tq::workspace
