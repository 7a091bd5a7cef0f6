#pragma once
// What core code asks of the window shell, free of any toolkit: page events
// and the global hotkey. The shell installs the real implementations; until
// it does, events are dropped and a hotkey cannot be registered.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Stores `action` when given, removes any previous registration, then
// registers `text`. Answers the trimmed text ("" when blank: nothing is
// registered) or the failure; after a failure no hotkey is registered.
Result<std::string> register_global_hotkey(
    std::string_view text, std::optional<std::function<void()>> action = std::nullopt);
// Removes the registration; the stored action stays.
void clear_global_hotkey();

}  // namespace tq::core
