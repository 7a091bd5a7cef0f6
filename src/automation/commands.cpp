/*
 * Exposes the desktop, browser, OCR and vision functions as named commands that take JSON
 * arguments and answer in JSON. Each handler reads its arguments, calls the function that does the
 * work and turns the result into JSON; TRY leaves the handler at the first error, so a bad
 * argument stops it before any action. The handlers keep no state of their own and take what they
 * need from the application state. register_commands ties them to their names and must run on a
 * table before those names can be found in it.
 */
#include "automation/commands.hpp"

#include "automation/desktop_observe.hpp"
#include "automation/gui_executor.hpp"
#include "automation/gui_vision.hpp"
#include "automation/local_ocr.hpp"
#include "automation/sandbox_browser.hpp"
#include "automation/teach.hpp"
#include "core/app_state.hpp"
#include "gateway/tool_call.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "workspace/register.hpp"

namespace tq::automation {

namespace {

constexpr std::string_view kLedgerConnector = "gui_agent";

Result<core::Json> gui_observe_screen(core::AppState& state, const core::Args& args) {
    // A missing flag means no screenshot; a value that cannot be read as a flag is an error, not
    // false.
    const bool capture = TRY(args.opt_bool("captureScreenshot")).value_or(false);
    return json::write_value(observe_desktop(workspace::workspace_root(state), capture));
}

Result<core::Json> gui_execute_action(core::AppState& state, const core::Args& args) {
    const auto request = TRY(args.record<GuiActionRequest>("request"));
    // A step that fails is still a normal answer: the caller gets the step with `ok` false and its
    // `detail`, and must look at `ok` rather than rely on an error.
    GuiStepResult step = execute_gui_action(state.data_dir, workspace::workspace_root(state), request);
    // The ledger learns of failed steps; its own trouble never changes the answer.
    if (!step.ok && state.memory)
        (void)knowledge::record_connector_outcome(state.data_dir, *state.memory, kLedgerConnector, false, step.detail);
    return json::write_value(step);
}

Result<core::Json> gui_set_emergency_stop_cmd(core::AppState&, const core::Args& args) {
    const bool stopped = TRY(args.boolean("stopped"));
    set_gui_emergency_stop(stopped);
    // Echoes the value just set, so the caller can show the new state without asking again.
    return core::Json(stopped);
}

Result<core::Json> gui_list_audit(core::AppState& state, const core::Args&) {
    return json::write_value(load_gui_audit(state.data_dir));
}

// The marks panel sends the address its own field holds, which only the user
// fills; its act may send the last answer's address and gets no pass.
Result<core::Json> browser_som_observe(core::AppState& state, const core::Args& args) {
    const std::string url = TRY(args.text("url"));
    auto snap = TRY(browser_observe(state.data_dir, url, BrowserCaller::User));
    // Built field by field because the elements go through their own serializer. These keys are
    // what the caller reads, so renaming one changes the command's interface.
    return core::Json::object({{"url", snap.url},
                               {"title", snap.title},
                               {"screenshotDataUrl", snap.screenshotDataUrl},
                               {"elements", serialize_som_elements(snap.elements)},
                               {"hasPasswordField", snap.hasPasswordField},
                               {"iframeCount", snap.iframeCount},
                               {"note", snap.note},
                               {"pageExcerpt", snap.pageExcerpt}});
}

Result<core::Json> browser_som_act(core::AppState& state, const core::Args& args) {
    const std::string url = TRY(args.text("url"));
    const uint32_t mark_id = TRY(args.u32("markId"));
    const std::string action = TRY(args.text("action"));
    // An absent input stays an empty optional, which keeps it apart from an empty text.
    auto input = TRY(args.opt_text("inputValue"));
    return json::write_value(
        TRY(browser_act(state.data_dir, url, action, mark_id, std::move(input), BrowserCaller::User)));
}

Result<core::Json> sandbox_browser_action_cmd(core::AppState& state, const core::Args& args) {
    auto raw = TRY(args.raw("input"));
    auto request = read_sandbox_browser_req(raw);
    // The reader's message is wrapped by args.error under the name `input`, so the caller learns
    // which argument was wrong.
    if (!request) return fail(args.error("input", request.error()));
    return serialize_browser_snapshot(TRY(sandbox_browser_action(state.data_dir, *request)));
}

Result<core::Json> ocr_image_attachment(core::AppState&, const core::Args& args) {
    const std::string file_name = TRY(args.text("fileName"));
    const std::string data = TRY(args.text("base64Data"));
    return ocr_result_json(TRY(ocr_attachment_image(file_name, data)));
}

Result<core::Json> gui_vision_step(core::AppState& state, const core::Args& args) {
    VisionStepInput in;
    in.goal = TRY(args.text("goal"));
    in.modelId = TRY(args.opt_text("modelId")).value_or("");
    // Leaving the flag out gives a dry run; a caller must send false explicitly to get anything
    // else.
    in.dryRun = TRY(args.opt_bool("dryRun")).value_or(true);
    // The handle from lock() is a temporary that ends with this statement, so it is not held
    // during the model call below, which may take long.
    in.profiles = *state.models.lock();
    in.data_dir = state.data_dir;
    in.workspace_root = workspace::workspace_root(state);
    // The step reaches the model through this callback alone, which supplies the HTTP client and
    // the secrets. It captures `state` by reference and so must not outlive this handler.
    auto answer = TRY(run_gui_vision_step(in, [&](const gateway::ModelCall& call) {
        return gateway::chat_completion_with_tools(*state.http, state.secrets, call);
    }));
    return json::write_value(answer);
}

}  // namespace

// The first argument is the name callers use, so it has to stay stable even when a handler is
// renamed. The teaching commands are added to the same table by their own function.
void register_commands(core::CommandTable& table) {
    table.add("gui_observe_screen", gui_observe_screen);
    table.add("gui_execute_action", gui_execute_action);
    table.add("gui_set_emergency_stop", gui_set_emergency_stop_cmd);
    table.add("gui_list_audit", gui_list_audit);
    table.add("browser_som_observe", browser_som_observe);
    table.add("browser_som_act", browser_som_act);
    table.add("sandbox_browser_action", sandbox_browser_action_cmd);
    table.add("ocr_image_attachment", ocr_image_attachment);
    table.add("gui_vision_step", gui_vision_step);
    register_teach_commands(table);
}

}  // namespace tq::automation
