#pragma once
// Page commands of the patch engine and the checkpoint list, as thin
// handlers over explicit folders until they are wired to the app state.
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "workspace/checkpoints.hpp"

namespace tq::core {
class Args;
class CommandTable;
struct AppState;
}  // namespace tq::core

namespace tq::workspace {

// Receives the undo receipt of a successful patch.
using CheckpointReceiptSink = std::function<void(CheckpointReceipt)>;

// workspace_apply_patch_cmd { patchText } -> the PatchOutcome object.
Result<nlohmann::ordered_json> workspace_apply_patch_cmd(
    const std::filesystem::path& data_dir, const std::filesystem::path& workspace_root,
    const CheckpointReceiptSink& push_receipt, const core::Args& args);

// checkpoints_list -> the index, newest first.
Result<nlohmann::ordered_json> checkpoints_list_cmd(const std::filesystem::path& data_dir);

// checkpoint_rollback_cmd { checkpointId } -> the message as a JSON string.
Result<nlohmann::ordered_json> checkpoint_rollback_cmd(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& workspace_root,
                                                       const core::Args& args);

// Adds an undo receipt to the state's undo list (the undo module's push).
using UndoPush = std::function<void(core::AppState&, std::string_view kind,
                                    std::string_view label, json::Json payload)>;

// Binds workspace_apply_patch_cmd, checkpoints_list and
// checkpoint_rollback_cmd to the state: the data folder and the workspace
// root copied from the settings; a successful patch leaves its receipt
// through `push_undo`.
void register_patch_commands(core::CommandTable& table, UndoPush push_undo);

}  // namespace tq::workspace
