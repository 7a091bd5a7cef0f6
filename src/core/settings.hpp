#pragma once
// The settings record (settings.json) and its written forms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// Main-window position and inner size as saved at shutdown.
struct WindowBounds {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const WindowBounds&) const = default;
};
const json::Record<WindowBounds>& json_record(const WindowBounds*);

// Whether saved bounds are sane enough to put the window back there.
bool window_bounds_restorable(const WindowBounds& b);

// Member initialisers are the record defaults (default_settings). A member
// missing from a file takes the same value except workspaceRoot, which reads
// as empty so start-up can put the default workspace folder there.
struct AppSettings {
    std::string workspace_root = ".";
    std::string theme = "dark";
    std::string ollama_url = "http://127.0.0.1:11434";
    std::optional<WindowBounds> window_bounds;
    bool close_to_tray = false;
    bool companion_auto_start = false;
    uint16_t companion_port = 9926;
    std::string global_hotkey = "Alt+Shift+Y";
    bool launch_at_login = false;
    std::string update_feed_url;
    bool smart_routing_enabled = false;
    bool smart_routing_opt_in = false;
    bool glama_api_key_set = false;
    uint16_t im_webhook_port = 9928;

    bool operator==(const AppSettings&) const = default;
};
const json::Record<AppSettings>& json_record(const AppSettings*);

AppSettings default_settings();

// Reads the record from a file's text (a leading BOM is fine) or from a
// value; unknown members are skipped, duplicates, wrong types and a
// windowBounds missing a member fail the whole record. The array form of the
// record is accepted too.
Result<AppSettings> read_settings_text(std::string_view text);
Result<AppSettings> settings_from_value(const json::Json& value);

// The reply form: one compact object, members in declaration order.
std::string serialize_settings(const AppSettings& s);
// The value form for snapshots and undo: members in ascending name order.
json::Json settings_to_value(const AppSettings& s);

// Writes the file form (pretty, declaration order) through the atomic write.
Status write_settings_json(const std::filesystem::path& file, const AppSettings& s);
// write_settings_json to settings.json in the data folder.
Status save_settings(const std::filesystem::path& data_dir, const AppSettings& s);

}  // namespace tq::core
