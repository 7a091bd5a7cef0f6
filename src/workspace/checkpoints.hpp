#pragma once
// Checkpoints: a copy of one workspace file taken just before the patch
// engine writes or deletes it, kept in the data folder so every edit can be
// rolled back. Only the newest kMaxCheckpoints remain.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::workspace {

inline constexpr size_t kMaxCheckpoints = 40;

struct WorkspaceCheckpoint {
    std::string id;  // "cp_" + 10 hex digits
    std::string label;
    std::string rel_path;  // as the caller gave it
    bool existed_before = false;
    std::string backup_file;  // "{id}.bak", also when no copy was written
    uint64_t bytes_before = 0;
    std::string created_at;
    // The canonical root the checkpoint was taken under; absent in records
    // written before roots were recorded.
    std::optional<std::string> workspace_root;
};
const json::Record<WorkspaceCheckpoint>& json_record(const WorkspaceCheckpoint*);

// data_dir/checkpoints/index.json
std::filesystem::path checkpoint_index_path(const std::filesystem::path& data_dir);

// Copies the file `rel` names (when it is a regular file) and records it at
// the front of the index, evicting beyond kMaxCheckpoints.
Result<WorkspaceCheckpoint> create_checkpoint(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& workspace_root,
                                              std::string_view rel, std::string_view label);

// The index, newest first. Never fails: a damaged index is copied aside and
// reads as empty.
std::vector<WorkspaceCheckpoint> load_checkpoints(const std::filesystem::path& data_dir);

// Restores the file as it was when the checkpoint was taken (or removes the
// file the patch created) inside the root recorded with it; records without
// a root restore into `workspace_root`. Answers the message for the user.
Result<std::string> rollback_checkpoint(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& workspace_root,
                                        std::string_view id);

// Whether `name` is a backup file name this module writes: "cp_" + 10
// lower-case hex digits + ".bak". Anything else in an index is never opened
// or deleted.
bool is_backup_file_name(std::string_view name);

// ---- the "checkpoint" kind of undo receipt

inline constexpr std::string_view kCheckpointReceiptKind = "checkpoint";
inline constexpr std::string_view kCheckpointReceiptLabel = "代码局部补丁";

// Every checkpoint one patch created, in creation order.
struct CheckpointReceipt {
    std::vector<std::string> checkpoint_ids;
};
const json::Record<CheckpointReceipt>& json_record(const CheckpointReceipt*);

// The receipt a successful patch leaves; none when it created no checkpoint.
std::optional<CheckpointReceipt> checkpoint_receipt_for(std::vector<std::string> created);

// Rolls back every checkpoint of the receipt, newest first, so a file edited
// twice ends as it was before the first edit. Stops at the first failure and
// names the file it concerned. Answers the rollback messages, one a line.
Result<std::string> undo_checkpoint_receipt(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& workspace_root,
                                            const CheckpointReceipt& receipt);

// The receipt as the undo list keeps it ({"checkpointIds": [...]}), and the
// undo of such a payload.
json::Json checkpoint_receipt_payload(const CheckpointReceipt& receipt);
Result<std::string> undo_checkpoint_payload(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& workspace_root,
                                            const json::Json& payload);

}  // namespace tq::workspace
