#pragma once
// Interactive terminal sessions: the user's shell on a pseudo terminal in the
// workspace root, one reader thread per session that keeps a bounded
// scrollback and pushes every chunk as `pty:output`, and one process-wide
// registry of at most four sessions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::core {
class Args;
}

namespace tq::workspace {

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

inline constexpr std::size_t kPtyScrollbackBytes = 200704;
inline constexpr std::size_t kPtyMaxSessions = 4;
inline constexpr uint16_t kPtyDefaultCols = 100;
inline constexpr uint16_t kPtyDefaultRows = 24;

struct PtySessionInfo {
    std::string pty_id;
    std::string shell;  // the program actually started
    std::string cwd;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alive = false;
};
void to_json(nlohmann::ordered_json& j, const PtySessionInfo& info);

struct PtyReadout {
    std::string pty_id;
    bool alive = false;
    std::string output;  // the scrollback as text, invalid UTF-8 replaced
};

// The shells offered to the page: the user's login shell ($SHELL, else the
// password database, else /bin/sh) first and marked the default, then each
// executable program of the shells file once by name, in its order.
struct PtyShellChoice {
    std::string name;  // what the page shows and sends back ("bash")
    std::string path;
    bool is_default = false;
};
inline constexpr std::string_view kSystemShellsFile = "/etc/shells";
std::vector<PtyShellChoice> pty_shell_choices(const std::filesystem::path& shells_file = kSystemShellsFile);

// The shell a session runs for the page's shell name: the offered shell of
// that name (or path); any other name, or none, starts the login shell. A
// name is never run as given.
std::string pty_shell_program(std::optional<std::string_view> requested,
                              const std::filesystem::path& shells_file = kSystemShellsFile);

// Opens a session in `cwd`, which must be an existing folder; the size is
// clamped to 40..240 columns and 10..80 rows.
Result<PtySessionInfo> open_pty_session(const EventSink& sink, const std::filesystem::path& cwd,
                                        std::optional<std::string_view> shell, uint16_t cols,
                                        uint16_t rows);

// As open_pty_session in the workspace root, 100 x 24 when no size is given.
Result<PtySessionInfo> start_pty_in_workspace(const EventSink& sink,
                                              const std::filesystem::path& workspace_root,
                                              std::optional<std::string_view> shell,
                                              std::optional<uint16_t> cols,
                                              std::optional<uint16_t> rows);

Status pty_write(std::string_view pty_id, std::string_view data);
Status pty_resize(std::string_view pty_id, uint16_t cols, uint16_t rows);
Result<PtyReadout> pty_read(std::string_view pty_id);
// True when a session was removed; its shell is killed and reaped.
bool pty_kill(std::string_view pty_id);
// Orderly shutdown: every session removed, its shell killed and reaped.
void kill_all_terminals();
// Ids currently registered (for tests and diagnostics).
std::size_t pty_session_count();

// The page commands over the registry.
Result<nlohmann::ordered_json> pty_start_cmd(const EventSink& sink,
                                             const std::filesystem::path& workspace_root,
                                             const core::Args& args);
Result<nlohmann::ordered_json> pty_write_cmd(const core::Args& args);
Result<nlohmann::ordered_json> pty_resize_cmd(const core::Args& args);
Result<nlohmann::ordered_json> pty_read_cmd(const core::Args& args);
Result<nlohmann::ordered_json> pty_kill_cmd(const core::Args& args);
// The offered shells as [{name, path, default}].
nlohmann::ordered_json pty_shells_cmd();

}  // namespace tq::workspace
