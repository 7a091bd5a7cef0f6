#pragma once
// The desktop agent as five function tools for models: their schemas, what a
// call's arguments become, and the JSON each call hands back.
#include <filesystem>
#include <optional>
#include <string_view>

#include "automation/desktop_observe.hpp"
#include "automation/gui_executor.hpp"
#include "util/json.hpp"

namespace tq::automation {

// gui_observe_screen, gui_click, gui_type_text, gui_keypress, gui_scroll.
json::Json gui_tool_schemas();

// The step result with its audit entry; absent error codes are null.
json::Json serialize_gui_action_result(const GuiStepResult& step);
json::Json serialize_desktop_observation(const DesktopObservation& obs);

// The request a call of one of the four action tools makes; none for any
// other name. Arguments of the wrong type take the empty value.
std::optional<GuiActionRequest> gui_tool_request(std::string_view canonical, const json::Json& args);

// One call of a GUI tool by its canonical name; keys in ascending order.
// Never fails as a call: an unknown name answers {error, ok: false}.
json::Json run_gui_tool(std::string_view canonical, const json::Json& args, const std::filesystem::path& data_dir,
                        const std::filesystem::path& workspace_root);

// The text the ledger gets for an answer whose `ok` is not true.
std::string gui_tool_failure_text(const json::Json& answer);

}  // namespace tq::automation
