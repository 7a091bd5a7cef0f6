/*
 * Maps command names from the page to handlers that fetch what each command needs from the
 * application state and then forward its arguments. File commands go through one wrapper that
 * looks up the root, while the sandbox and terminal start add fences or an event sink. The folder
 * dialog is process-wide state behind a mutex, so it can be replaced while commands are being
 * served.
 */
#include "workspace/register.hpp"

#include <mutex>

#include "core/app_state.hpp"
#include "core/shell_hooks.hpp"
#include "workspace/commands.hpp"
#include "workspace/pty_term.hpp"
#include "workspace/sandbox.hpp"

namespace tq::workspace {

namespace {

using core::AppState;

// Stands in until the shell installs the desktop dialog.
class NoFolderPicker : public FolderPicker {
  public:
    Result<std::string> show(std::string_view) override {
        return fail(std::string(kNoFolderDialogText));
    }
};

std::mutex g_picker_mu;
std::shared_ptr<FolderPicker> g_picker;

// Returns an owning copy and never null, so callers can dereference it unchecked and show the
// dialog after the mutex is released.
std::shared_ptr<FolderPicker> current_picker() {
    std::lock_guard lock(g_picker_mu);
    if (g_picker) return g_picker;
    return std::make_shared<NoFolderPicker>();
}

// Terminal output goes to the page through the shell's event sink.
const EventSink& page_sink() {
    // Static, so the reference stays valid after the pty_start call that passed it on has
    // returned.
    static const EventSink sink = [](std::string_view name, const nlohmann::ordered_json& payload) {
        core::emit_event(name, payload);
    };
    return sink;
}

template <class Cmd>
core::Handler with_root(Cmd cmd) {
    // The root is looked up inside the lambda, per call; evaluating it at registration would
    // freeze the first setting.
    return
        [cmd](AppState& state, const core::Args& args) { return cmd(workspace_root(state), args); };
}

}  // namespace

std::filesystem::path workspace_root(AppState& state) {
    return std::filesystem::path(state.settings.lock()->workspace_root);
}

void install_folder_picker(std::shared_ptr<FolderPicker> picker) {
    std::lock_guard lock(g_picker_mu);
    // A dialog already showing holds its own reference and outlives the swap.
    g_picker = std::move(picker);
}

void register_workspace_commands(core::CommandTable& table) {
    table.add("workspace_list", with_root(cmd_workspace_list));
    table.add("workspace_read", with_root(cmd_workspace_read));
    table.add("workspace_write", with_root(cmd_workspace_write));
    table.add("workspace_search", with_root(cmd_workspace_search));
    table.add("workspace_pack_zip", with_root(cmd_workspace_pack_zip));
    table.add("sandbox_run", [](AppState& state, const core::Args& args) {
        // Fences are rebuilt for each run, from the data folder and the current environment.
        return sandbox_run_cmd(workspace_root(state), default_sandbox_fences(state.data_dir), args);
    });
    table.add("pick_workspace_folder", [](AppState&, const core::Args& args) {
        auto picker = current_picker();
        return cmd_pick_workspace_folder(*picker, args);
    });
    table.add("pty_start", [](AppState& state, const core::Args& args) {
        return pty_start_cmd(page_sink(), workspace_root(state), args);
    });
    // Takes no root: the session is found by id and keeps the folder it started in.
    table.add("pty_write", [](AppState&, const core::Args& args) { return pty_write_cmd(args); });
    table.add("pty_resize", [](AppState&, const core::Args& args) { return pty_resize_cmd(args); });
    table.add("pty_read", [](AppState&, const core::Args& args) { return pty_read_cmd(args); });
    table.add("pty_kill", [](AppState&, const core::Args& args) { return pty_kill_cmd(args); });
    table.add("pty_shells", [](AppState&, const core::Args&) -> Result<core::Json> { return pty_shells_cmd(); });
}

}  // namespace tq::workspace
