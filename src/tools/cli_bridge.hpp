#pragma once
// The bridge to command-line programs installed on this machine: the probe
// tool, the catalogue of known programs, discovery of executables and the
// runner with a time limit that the probe, the media tool and git share.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::tools {

struct KnownCliTool {
    std::string_view name;
    std::vector<std::string_view> version_args;
    std::vector<std::string_view> help_args;
    std::string_view capability;
    std::string_view install_hint;
};

// Whether `p` lies inside `root`, whole components compared (/ws-old is not
// inside /ws); both canonical. Nothing lies inside an empty root.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& p);

// The nine known programs, in probing order.
const std::vector<KnownCliTool>& known_cli_tools();
const KnownCliTool* find_known_cli_tool(std::string_view name);  // ASCII case ignored

// What the runner collected from a program that ended.
struct ProcessCapture {
    std::string stdout_text;  // the first kCaptureBytes, invalid UTF-8 replaced
    std::optional<int> exit_code;  // 128 + signal for death by a signal
    bool success = false;
    std::string stderr_text;
    // The last 600 characters of stderr, however long it ran.
    std::string stderr_tail;
};
inline constexpr std::size_t kCaptureBytes = 32 * 1024;

// Argument vector, stdin /dev/null, its own process group killed and reaped.
// Messages: "启动 {} 失败: {}", "命令执行超过 {}s 已安全中止".
Result<ProcessCapture> run_process_with_timeout(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::seconds timeout);

// The trimmed name, or why it is refused.
Result<std::string> validate_cli_tool_name(std::string_view name);

// The folders programs are looked for in: the absolute PATH entries, then the
// fixed install folders. Anything inside `workspace_root` is left out: agents
// write there, and a found program runs unsandboxed.
std::vector<std::filesystem::path> cli_search_dirs(const std::filesystem::path& workspace_root);
// The PATH handed to programs the bridge starts (absolute entries outside
// the workspace only).
std::string cli_path_value(const std::filesystem::path& workspace_root);

// The first executable of that bare name in cli_search_dirs, not inside the
// workspace; nothing for an invalid name.
std::optional<std::filesystem::path> find_cli_executable(std::string_view name,
                                                         const std::filesystem::path& workspace_root);

// cli.probe
json::Json probe_cli_tools(const json::Json& args, const std::filesystem::path& workspace_root);

// "cli.probe" and "media.ffmpeg"; any other name "未知 CLI 桥接工具: {}".
json::Json run_cli_bridge_tool(std::string_view name, const json::Json& args,
                               const std::filesystem::path& workspace_root);

}  // namespace tq::tools
