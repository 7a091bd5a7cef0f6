#pragma once
// Data snapshots in the workspace's backups folder and the restore that
// reads them back through each store's own reader and writer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::backup {

inline constexpr std::string_view kBackupPrefix = "tavro-backup";
inline constexpr std::string_view kSafetyPrefix = "tavro-pre-restore";
inline constexpr uint64_t kMaxSnapshotBytes = 512ull * 1024 * 1024;
inline constexpr std::string_view kSnapshotTooLarge = "文件超过 512MB 快照上限";

struct BackupResult {
    std::string relPath, fullPath;
    uint64_t bytes = 0, sessionCount = 0, noteCount = 0;
};
const json::Record<BackupResult>& json_record(const BackupResult*);

struct RestoreResult {
    std::string safetyBackupPath;
    uint64_t restoredSessions = 0, restoredBots = 0, restoredModels = 0, restoredTriggers = 0,
             restoredNotes = 0, restoredTeachTasks = 0;
    // What the user should know: servers that came back disabled, entries dropped.
    std::vector<std::string> warnings;
};
const json::Record<RestoreResult>& json_record(const RestoreResult*);

// The snapshot value: every object's keys in ascending byte order, secrets
// held by records sealed.
Result<json::Json> build_snapshot(core::AppState& state);
// Writes a snapshot named "backups/{prefix}-{local time}-{code}.json" (0600).
Result<BackupResult> backup_data_bundle(core::AppState& state, std::string_view prefix);
// Writes a safety snapshot, then restores section by section.
Result<RestoreResult> restore_data_bundle(core::AppState& state, std::string_view rel_path);

}  // namespace tq::backup
