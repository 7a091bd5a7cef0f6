/*
 * Keeps the process-wide event sink and hotkey action, each under its own mutex. Events go to the
 * sink; a hotkey request succeeds only for blank text.
 */
#include "core/shell_hooks.hpp"

#include <mutex>

#include "util/text.hpp"

namespace tq::core {

namespace {

std::mutex g_sink_mu;
std::shared_ptr<EventSink> g_sink;

std::mutex g_action_mu;
std::shared_ptr<std::function<void()>> g_action;

}  // namespace

void install_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(g_sink_mu);
    g_sink = std::move(sink);
}

bool emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    std::shared_ptr<EventSink> sink;
    {
        // Only the pointer copy is locked. The copy keeps the sink alive if another thread
        // replaces it during emit, and emit can itself call these functions without deadlock.
        std::lock_guard lock(g_sink_mu);
        sink = g_sink;
    }
    if (!sink) return false;
    sink->emit(name, payload);
    return true;
}

Result<std::string> register_global_hotkey(std::string_view text,
                                           std::optional<std::function<void()>> action) {
    if (action) {
        std::lock_guard lock(g_action_mu);
        // Stored before the text is looked at, so the new action stays even when registration then
        // fails.
        g_action = std::make_shared<std::function<void()>>(std::move(*action));
    }
    clear_global_hotkey();
    std::string trimmed = util::trim(text);
    if (trimmed.empty()) return std::string();
    // No desktop facility is installed in this process.
    return fail("热键管理器初始化失败（当前桌面环境可能不支持）：没有可用的 X11 显示");
}

void clear_global_hotkey() {}

}  // namespace tq::core
