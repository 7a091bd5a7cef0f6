#pragma once
// The process entry: the data folder, one process per folder, the data-format
// guard, loading the state and handing it to the shell.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::core {

struct AppState;

inline constexpr uint32_t kDataFormat = 1;  // written, and the highest accepted
inline constexpr std::string_view kAppVersion = "2.0.0";
inline constexpr std::string_view kDataFormatFile = "data-format.json";
inline constexpr std::string_view kDataGuardCaption = "Tavro · 数据版本保护";
inline constexpr std::string_view kDuplicateInstanceLine =
    "Duplicate instance detected; activated existing window and exited cleanly.";

// TAVRO_QENTA_DATA_DIR when it holds non-blank UTF-8 (used untrimmed), else
// tavro-qenta in the roaming data folder, the profile folder or ".". Missing
// folders are created 0700; a failure is left for the first write to report.
std::filesystem::path resolve_data_dir();

// First 16 hex digits of SHA-256 over the canonical path's bytes, so a link
// or a "." component names the same folder; letter case is kept.
std::string instance_key(const std::filesystem::path& data_dir);
std::string instance_mutex_name(
    const std::filesystem::path& data_dir);  // "Local\TavroQenta2_{key}"
std::string wake_event_name(
    const std::filesystem::path& data_dir);  // "Local\TavroQenta2_Wake_{key}"

struct DataFormatMarker {
    uint32_t format = 0;
    std::string written_by;
    std::string written_at;
};

// Accepts format 1 and below, rewriting the marker unless it is format 1 by
// this version; refuses a newer format with the message the user sees.
Status check_data_format(const std::filesystem::path& data_dir);

// 20 Z85 characters from 16 random bytes; made once per process.
std::string make_invoke_key();

struct EntryContext {
    std::filesystem::path data_dir;
    std::string wake_event_name;
    std::string invoke_key;
};

// The state while it loads on a thread of its own: the shell starts its window
// and the page's processes meanwhile, and waits for it where it needs it.
using StateLoading = std::shared_future<std::shared_ptr<AppState>>;

// Runs the window shell on the state and answers the exit code.
using ShellHandover = std::function<int(StateLoading, const EntryContext&)>;

// The steps up to the shell. Answers 0 after a second start has woken the
// running instance or the data-format guard refused the folder; otherwise
// what `shell` answers.
int run_process_entry(const ShellHandover& shell);

}  // namespace tq::core
