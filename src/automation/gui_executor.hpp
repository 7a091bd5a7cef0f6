#pragma once
// The desktop agent's hands: one guarded GUI action at a time, under the
// emergency stop, the sensitive-dialog and high-risk refusals, idempotency
// keys and dry runs; every answer leaves an audit entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "automation/gui_audit.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::automation {

struct GuiActionRequest {
    std::string action;
    std::string windowTitle;
    std::string controlTitle;
    std::optional<int32_t> x;
    std::optional<int32_t> y;
    std::string text;
    std::string keys;
    int32_t delta = 0;
    uint64_t waitMs = 0;
    std::string idempotencyKey;
    bool dryRun = false;
};
// Strict: object or array form; null only for x and y.
const json::Record<GuiActionRequest>& json_record(const GuiActionRequest*);

// The process-wide emergency stop: false at start, never stored.
void set_gui_emergency_stop(bool stopped);
bool gui_emergency_stop();

// Never fails: refusals and failures are results with ok false.
GuiStepResult execute_gui_action(const std::filesystem::path& data_dir, const std::filesystem::path& workspace_root,
                                 const GuiActionRequest& request);

// The input routines; each answers its failure text.
Status send_key_combo(std::string_view keys);
Result<size_t> type_unicode_text(std::string_view text);
Status send_mouse_click(int32_t x, int32_t y, bool right, bool twice);
Status scroll_wheel(int32_t notches);
Status focus_window_handle(int64_t hwnd);

}  // namespace tq::automation
