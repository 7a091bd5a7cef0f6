/*
 * Maps the settings structs to and from JSON through two static record tables, which name each
 * member and say what a missing one reads as. The readers and writers below are thin calls that
 * find their table through json_record, so a new setting needs an entry there to be loaded or
 * saved. Saving ends in the atomic store write.
 */
#include "core/settings.hpp"

#include "core/store_files.hpp"

namespace tq::core {
namespace {

// Outside these the saved geometry is off every plausible screen or
// smaller than the window allows.
constexpr int32_t kMinX = -3999, kMaxX = 7999;
constexpr int32_t kMinY = -1999, kMaxY = 3999;
constexpr uint32_t kMinWidth = 960, kMaxWidth = 7680;
constexpr uint32_t kMinHeight = 640, kMaxHeight = 4320;

}  // namespace

const json::Record<WindowBounds>& json_record(const WindowBounds*) {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The unnamed pointer parameter only selects the overload by type.
    static const json::Record<WindowBounds> r("WindowBounds",
                                              {
                                                  json::required("x", &WindowBounds::x),
                                                  json::required("y", &WindowBounds::y),
                                                  json::required("width", &WindowBounds::width),
                                                  json::required("height", &WindowBounds::height),
                                              });
    return r;
}

const json::Record<AppSettings>& json_record(const AppSettings*) {
    using S = AppSettings;
    // These strings are the names on disk. If "companionPort" were renamed, a saved 9000 would be
    // skipped as an unknown member and the port would read as 9926.
    static const json::Record<AppSettings> r(
        "AppSettings", {
                           json::defaulted("workspaceRoot", &S::workspace_root, std::string()),
                           json::defaulted("theme", &S::theme),
                           json::defaulted("ollamaUrl", &S::ollama_url),
                           json::defaulted("windowBounds", &S::window_bounds),
                           json::defaulted("closeToTray", &S::close_to_tray),
                           json::defaulted("companionAutoStart", &S::companion_auto_start),
                           json::defaulted("companionPort", &S::companion_port),
                           json::defaulted("globalHotkey", &S::global_hotkey),
                           json::defaulted("launchAtLogin", &S::launch_at_login),
                           json::defaulted("updateFeedUrl", &S::update_feed_url),
                           json::defaulted("smartRoutingEnabled", &S::smart_routing_enabled),
                           json::defaulted("smartRoutingOptIn", &S::smart_routing_opt_in),
                           json::defaulted("glamaApiKeySet", &S::glama_api_key_set),
                           json::defaulted("imWebhookPort", &S::im_webhook_port),
                       });
    return r;
}

bool window_bounds_restorable(const WindowBounds& b) {
    // Both ends are included: x = -3999 passes and -4000 does not. Position and size are judged
    // apart, without asking for the real screens, and a default WindowBounds fails because its
    // width is 0.
    return b.x >= kMinX && b.x <= kMaxX && b.y >= kMinY && b.y <= kMaxY && b.width >= kMinWidth &&
           b.width <= kMaxWidth && b.height >= kMinHeight && b.height <= kMaxHeight;
}

// Not the same as reading an empty object: workspace_root is "." here and "" there.
AppSettings default_settings() { return AppSettings{}; }

Result<AppSettings> read_settings_text(std::string_view text) {
    return json::read_text<AppSettings>(text);
}

Result<AppSettings> settings_from_value(const json::Json& value) {
    return json::read_value<AppSettings>(value);
}

std::string serialize_settings(const AppSettings& s) { return json::write_compact(s); }

// Sorting moves workspaceRoot from first place to last, after windowBounds.
json::Json settings_to_value(const AppSettings& s) { return json::sorted(json::write_value(s)); }

Status write_settings_json(const std::filesystem::path& file, const AppSettings& s) {
    return write_json_atomic(file, s);
}

Status save_settings(const std::filesystem::path& data_dir, const AppSettings& s) {
    return write_settings_json(data_dir / kSettingsFileName, s);
}

}  // namespace tq::core
