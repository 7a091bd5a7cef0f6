#pragma once
// Page commands of the patch engine and the checkpoint list, as thin
// handlers over explicit folders until they are wired to the app state.
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "workspace/checkpoints.hpp"

namespace tq::core {
class Args;
}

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

}  // namespace tq::workspace
