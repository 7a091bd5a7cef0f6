#include "core/shell_hooks.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "util/text.hpp"

namespace tq::core {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<EventSink> g_sink;

std::mutex g_registrar_mu;
std::shared_ptr<HotkeyRegistrar> g_registrar;

// The registration and the stored action each have their own lock; neither
// is held while the other is taken or while the desktop is called.
struct HotkeySlot {
    std::string text;
    std::unique_ptr<HotkeyGrab> grab;
};
std::mutex g_hotkey_mu;
HotkeySlot g_hotkey;
std::mutex g_action_mu;
std::shared_ptr<std::function<void()>> g_action;

std::mutex g_prompt_mu;
SecretPrompt g_prompt;

std::mutex g_steps_mu;
std::array<ServiceStarter, static_cast<size_t>(StartupService::count_)> g_services;
std::array<std::function<void()>, static_cast<size_t>(ShutdownStep::count_)> g_stops;

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void install_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(g_sink_mu);
    g_sink = std::move(sink);
}

bool emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(g_sink_mu);
        sink = g_sink;
    }
    if (!sink) return false;
    sink->emit(name, payload);
    return true;
}

Result<HotkeySpec> parse_hotkey(std::string_view text) {
    HotkeySpec spec;
    std::vector<std::string> keys;
    for (const auto& raw : util::split(text, "+")) {
        std::string piece = upper_ascii(util::trim(raw));
        if (piece.empty()) continue;
        if (piece == "CTRL" || piece == "CONTROL") {
            spec.modifiers |= kModCtrl;
        } else if (piece == "ALT") {
            spec.modifiers |= kModAlt;
        } else if (piece == "SHIFT") {
            spec.modifiers |= kModShift;
        } else if (piece == "WIN" || piece == "META" || piece == "SUPER") {
            spec.modifiers |= kModMeta;
        } else if (piece == "SPACE" || piece == "TAB" || piece == "ENTER" || piece == "ESC") {
            keys.push_back(piece);
        } else if (piece == "RETURN") {
            keys.push_back("ENTER");
        } else if (piece == "ESCAPE") {
            keys.push_back("ESC");
        } else if (util::char_count(piece) == 1) {
            char c = piece[0];
            if (piece.size() != 1 || !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return fail(fmt::format("不支持的热键字符: {}", raw));
            keys.push_back(piece);
        } else if (piece[0] == 'F' && piece.size() <= 3 && all_digits(piece.substr(1))) {
            int n = std::stoi(piece.substr(1));
            if (n < 1 || n > 12) return fail(fmt::format("功能键仅支持 F1-F12: {}", raw));
            keys.push_back("F" + std::to_string(n));
        } else if (piece[0] == 'F' && util::char_count(piece) <= 3) {
            return fail(fmt::format("不支持的功能键: {}", raw));
        } else {
            return fail(fmt::format("无法识别的热键段: {}", raw));
        }
    }
    if (spec.modifiers == 0) return fail("全局热键至少需包含 Ctrl / Alt / Shift / Win 修饰键之一");
    if (keys.empty()) return fail("全局热键缺少主键（如 Y / Space / F9）");
    std::string trimmed = util::trim(text);
    if (keys.size() > 1) return fail(fmt::format("全局热键 {} 格式不受支持：{}", trimmed, "只能有一个主键"));
    spec.key = keys.front();

    // The normalised text keeps the typed order of the pieces.
    std::vector<std::string> parts;
    for (const auto& raw : util::split(text, "+")) {
        std::string piece = upper_ascii(util::trim(raw));
        if (piece.empty()) continue;
        if (piece == "WIN" || piece == "SUPER") piece = "META";
        if (piece == "RETURN") piece = "ENTER";
        parts.push_back(piece);
    }
    spec.normalized = util::join(parts, "+");
    return spec;
}

void install_hotkey_registrar(std::shared_ptr<HotkeyRegistrar> registrar) {
    std::lock_guard lock(g_registrar_mu);
    g_registrar = std::move(registrar);
}

Result<std::string> register_global_hotkey(std::string_view text, std::optional<std::function<void()>> action) {
    if (action) {
        auto next = std::make_shared<std::function<void()>>(std::move(*action));
        std::lock_guard lock(g_action_mu);
        g_action = std::move(next);
    }
    clear_global_hotkey();

    std::string trimmed = util::trim(text);
    if (trimmed.empty()) return std::string();
    HotkeySpec spec = TRY(parse_hotkey(trimmed));

    std::shared_ptr<HotkeyRegistrar> registrar;
    {
        std::lock_guard lock(g_registrar_mu);
        registrar = g_registrar;
    }
    if (!registrar)
        return fail("热键管理器初始化失败（当前桌面环境可能不支持）：没有可用的 X11 显示");

    std::shared_ptr<std::function<void()>> act;
    {
        std::lock_guard lock(g_action_mu);
        act = g_action;
    }
    // The action a grab runs is fixed now; a later replacement affects only
    // the next registration.
    auto grab = TRY(registrar->grab(spec, trimmed, [act] {
        if (act && *act) (*act)();
    }));

    std::unique_ptr<HotkeyGrab> old;
    {
        std::lock_guard lock(g_hotkey_mu);
        old = std::move(g_hotkey.grab);
        g_hotkey.grab = std::move(grab);
        g_hotkey.text = trimmed;
    }
    return trimmed;
}

void clear_global_hotkey() {
    std::unique_ptr<HotkeyGrab> grab;
    {
        std::lock_guard lock(g_hotkey_mu);
        grab = std::move(g_hotkey.grab);
        g_hotkey.text.clear();
    }
    grab.reset();  // ungrabs outside the lock
}

std::string registered_global_hotkey() {
    std::lock_guard lock(g_hotkey_mu);
    return g_hotkey.grab ? g_hotkey.text : std::string();
}

void install_secret_prompt(SecretPrompt prompt) {
    std::lock_guard lock(g_prompt_mu);
    g_prompt = std::move(prompt);
}

SecretPromptResult prompt_secret_native() {
    SecretPrompt prompt;
    {
        std::lock_guard lock(g_prompt_mu);
        prompt = g_prompt;
    }
    // No desktop to show the dialog on: the dialog-failure text with the
    // "not available" code.
    if (!prompt) return fail("系统凭据对话框失败，错误码 1");
    auto r = prompt();
    if (r && *r && util::trim(**r).empty()) return std::optional<std::string>();
    return r;
}

void set_startup_service(StartupService which, ServiceStarter start) {
    std::lock_guard lock(g_steps_mu);
    g_services[static_cast<size_t>(which)] = std::move(start);
}

void set_shutdown_step(ShutdownStep which, std::function<void()> stop) {
    std::lock_guard lock(g_steps_mu);
    g_stops[static_cast<size_t>(which)] = std::move(stop);
}

void start_background_services(const std::function<void(std::function<void()>)>& spawn) {
    decltype(g_services) services;
    {
        std::lock_guard lock(g_steps_mu);
        services = g_services;
    }
    for (auto& start : services)
        if (start) spawn(start);
}

void graceful_shutdown(const std::filesystem::path& data_dir, const std::function<void()>& save_bounds) {
    if (save_bounds) save_bounds();
    clear_global_hotkey();
    decltype(g_stops) stops;
    {
        std::lock_guard lock(g_steps_mu);
        stops = g_stops;
    }
    for (auto& stop : stops) {
        if (!stop) continue;
        try {
            stop();
        } catch (...) {
            // A failing stop never stops the shutdown.
        }
    }
    write_log_line(data_dir, "INFO", kShutdownCompleteLine);
}

}  // namespace tq::core
