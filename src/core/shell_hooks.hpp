#pragma once
// What core code and the subsystems ask of the window shell, free of any
// toolkit: page events, the global hotkey, the secret prompt, and the call
// sites of the background services and the orderly shutdown. The shell (or a
// test) installs the real implementations; without them each hook answers
// the failure the user would see with the service missing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tq::core {

// ---- events to the page ----------------------------------------------------

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Replaces the process-wide sink (null removes it).
void install_event_sink(std::shared_ptr<EventSink> sink);
// False when no sink is installed; the event is dropped.
bool emit_event(std::string_view name, const nlohmann::ordered_json& payload);

// ---- global hotkey ------------------------------------------------------------

enum HotkeyModifier : uint8_t {
    kModCtrl = 1,
    kModAlt = 2,
    kModShift = 4,
    kModMeta = 8,  // the Windows/Super key
};

struct HotkeySpec {
    uint8_t modifiers = 0;
    std::string key;         // "Y", "7", "SPACE", "ENTER", "TAB", "ESC", "F1" … "F12"
    std::string normalized;  // "ALT+SHIFT+Y"
};

// Checks the text against the hotkey grammar with its exact failure texts.
// The text must not be blank.
Result<HotkeySpec> parse_hotkey(std::string_view text);

// One system-wide key grab; releasing it ungrabs the key.
class HotkeyGrab {
public:
    virtual ~HotkeyGrab() = default;
};

// The desktop's hotkey facility. `grab` runs `on_press` once per press
// (holding the keys is one press), on the facility's own listener thread.
// Failure texts are the user-facing ones of registration.
class HotkeyRegistrar {
public:
    virtual ~HotkeyRegistrar() = default;
    virtual Result<std::unique_ptr<HotkeyGrab>> grab(const HotkeySpec& spec, std::string_view trimmed_text,
                                                     std::function<void()> on_press) = 0;
};

void install_hotkey_registrar(std::shared_ptr<HotkeyRegistrar> registrar);

// Stores `action` when given, removes any previous registration, then
// registers `text`. Answers the trimmed text ("" when blank: nothing is
// registered) or the failure; after a failure no hotkey is registered.
Result<std::string> register_global_hotkey(std::string_view text,
                                           std::optional<std::function<void()>> action = std::nullopt);
// Removes the registration; the stored action stays.
void clear_global_hotkey();
// The registered text, "" when none.
std::string registered_global_hotkey();

// ---- native secret entry --------------------------------------------------------

inline constexpr std::string_view kSecretPromptCaption = "为Tavro填写密钥";
inline constexpr std::string_view kSecretPromptMessage =
    "密钥只在系统窗口中输入，不经过网页层。填写后由Tavro用 AES-256-GCM 加密保存在本机。";

// nullopt: cancelled (or only blanks typed); a text: what was typed,
// untrimmed; an error: the dialog failed.
using SecretPromptResult = Result<std::optional<std::string>>;
using SecretPrompt = std::function<SecretPromptResult()>;

void install_secret_prompt(SecretPrompt prompt);
// Blocks until the user answers. Without an installed prompt (no desktop)
// it fails with the dialog-failure text.
SecretPromptResult prompt_secret_native();

// ---- background services and orderly shutdown ----------------------------------

// Start-up services, started in this order at the end of the window setup;
// each is spawned and left to run.
enum class StartupService { companion, im_hub, cron, mcp_sync, count_ };
// Stop steps of the orderly shutdown, run in this order after the hotkey is
// removed; each step must not fail and must not wait on running work.
enum class ShutdownStep { teach_recording, companion, im_hub, mcp, terminals, speech,
                          sandbox_browser, knowledge_backfill, count_ };

using ServiceStarter = std::function<void()>;
void set_startup_service(StartupService which, ServiceStarter start);
void set_shutdown_step(ShutdownStep which, std::function<void()> stop);

// Starts the filled services in order through `spawn` (the task pool).
void start_background_services(const std::function<void(std::function<void()>)>& spawn);

inline constexpr std::string_view kShutdownCompleteLine = "Tavro Qenta graceful shutdown complete";

// Saves the bounds (when `save_bounds` is given), removes the hotkey, runs
// every stop step in order and writes the final log line. Never fails.
void graceful_shutdown(const std::filesystem::path& data_dir, const std::function<void()>& save_bounds);

}  // namespace tq::core
