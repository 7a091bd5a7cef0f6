#pragma once
// The commands answered by the core itself: start-up snapshot, session
// create/read/turn delete, stopping runs, the model-list edits, the settings
// update, the condition tester and the log reader.
#include <cstdint>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "util/result.hpp"

namespace tq::core {

inline constexpr std::string_view kRuntimeText = "C++23 native core + GTK 3 / WebKitGTK 4.1 shell";
inline constexpr std::string_view kNewSessionTitle = "新对话";
inline constexpr std::string_view kSessionMissingText = "会话不存在";
inline constexpr std::string_view kModelMissingText = "找不到指定模型配置";
inline constexpr std::string_view kKeepOneModelText = "至少需保留 1 个模型配置";
inline constexpr std::string_view kDeleteModelMissingText = "找不到要删除的模型配置";

// The settings update's arguments; absent ones leave their setting alone.
struct SettingsUpdate {
    std::optional<std::string> workspace_root;
    std::optional<std::string> theme;
    std::optional<std::string> ollama_url;
    std::optional<bool> close_to_tray;
    std::optional<bool> companion_auto_start;
    std::optional<uint16_t> companion_port;
    std::optional<std::string> global_hotkey;
    std::optional<bool> launch_at_login;
    std::optional<std::string> update_feed_url;
    std::optional<bool> smart_routing_enabled;
    std::optional<uint16_t> im_webhook_port;
};

// Applies the update under the settings lock, saves settings.json and leaves
// a "settings" undo receipt. A hotkey or login-entry failure ends the update
// with its text, leaving the members applied before it in memory and the
// file unwritten; a save failure leaves every applied member in memory.
Result<AppSettings> update_settings(AppState& state, const SettingsUpdate& update);

// Forgets the embedding model the memory store remembered per Ollama
// address; called when the Ollama address changes.
void clear_embed_model_cache_hook(AppState& state);

// The start-up answer, written as text (it carries every session's head).
Result<ReplyText> cmd_get_bootstrap(AppState& state, const Args& args);
Result<Json> cmd_create_session(AppState& state, const Args& args);
Result<Json> cmd_get_session_detail(AppState& state, const Args& args);
Result<Json> cmd_delete_turn(AppState& state, const Args& args);
Result<Json> cmd_stop_chat(AppState& state, const Args& args);
Result<Json> cmd_set_active_model(AppState& state, const Args& args);
Result<Json> cmd_delete_model_profile(AppState& state, const Args& args);
Result<Json> cmd_clear_model_key(AppState& state, const Args& args);
Result<Json> cmd_update_settings(AppState& state, const Args& args);
Result<Json> cmd_eval_condition(AppState& state, const Args& args);
Result<Json> cmd_read_recent_logs(AppState& state, const Args& args);

void register_core_commands(CommandTable& table);

}  // namespace tq::core
