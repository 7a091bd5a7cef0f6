/*
 * Connects the patch engine and the checkpoint store to the command table. Each handler reads its
 * arguments, calls the engine with explicit folders and returns the result as JSON, while
 * register_patch_commands supplies those folders from the app state at each call. After a
 * successful patch the receipt for its checkpoints travels through the sink to push_undo.
 */
#include "workspace/patch_commands.hpp"

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "workspace/patch.hpp"

namespace tq::workspace {

using Json = nlohmann::ordered_json;

Result<Json> workspace_apply_patch_cmd(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& workspace_root,
                                       const CheckpointReceiptSink& push_receipt,
                                       const core::Args& args) {
    const std::string text = TRY(args.text("patchText"));
    PatchOutcome outcome = TRY(apply_workspace_patch(data_dir, workspace_root, text));
    // A failed patch has already returned through TRY, so no receipt is pushed for it. The sink is
    // tested as well because calling an empty std::function throws.
    if (auto receipt = checkpoint_receipt_for(outcome.checkpoints_created); receipt && push_receipt)
        push_receipt(std::move(*receipt));
    return json::write_value(outcome);
}

Result<Json> checkpoints_list_cmd(const std::filesystem::path& data_dir) {
    return json::write_value(load_checkpoints(data_dir));
}

Result<Json> checkpoint_rollback_cmd(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& workspace_root,
                                     const core::Args& args) {
    const std::string id = TRY(args.text("checkpointId"));
    return Json(TRY(rollback_checkpoint(data_dir, workspace_root, id)));
}

namespace {

// A copy, so the settings lock is not held while files are written.
std::filesystem::path current_workspace_root(core::AppState& state) {
    // The lock is a temporary that ends with this statement, after the path has been copied into
    // the return value.
    return state.settings.lock()->workspace_root;
}

}  // namespace

void register_patch_commands(core::CommandTable& table, UndoPush push_undo) {
    // push_undo is captured by value because the stored handler outlives this call. The inner
    // `push` may capture by reference, as it is used only while the command runs.
    table.add("workspace_apply_patch_cmd",
              [push_undo](core::AppState& state, const core::Args& args) -> Result<Json> {
                  auto push = [&](CheckpointReceipt receipt) {
                      if (push_undo)
                          push_undo(state, kCheckpointReceiptKind, kCheckpointReceiptLabel,
                                    checkpoint_receipt_payload(receipt));
                  };
                  return workspace_apply_patch_cmd(state.data_dir, current_workspace_root(state),
                                                   push, args);
              });
    table.add("checkpoints_list", [](core::AppState& state, const core::Args&) -> Result<Json> {
        return checkpoints_list_cmd(state.data_dir);
    });
    table.add("checkpoint_rollback_cmd",
              [](core::AppState& state, const core::Args& args) -> Result<Json> {
                  return checkpoint_rollback_cmd(state.data_dir, current_workspace_root(state),
                                                 args);
              });
}

}  // namespace tq::workspace
