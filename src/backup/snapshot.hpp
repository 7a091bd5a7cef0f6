#pragma once
// Data snapshots in the workspace's backups folder and the restore that
// reads them back through each store's own reader and writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/held_records.hpp"
#include "util/json.hpp"
#include "util/json_outline.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::backup {

inline constexpr std::string_view kBackupPrefix = "tavro-backup";
inline constexpr std::string_view kSafetyPrefix = "tavro-pre-restore";
inline constexpr uint64_t kMaxSnapshotBytes = 512ull * 1024 * 1024;
inline constexpr std::string_view kSnapshotTooLarge = "文件超过 512MB 快照上限";
// A restore holds one session at a time, parsed whole and written out again,
// several times its text in memory: a snapshot with a session past this is
// refused before anything is restored.
inline constexpr uint64_t kMaxRestoredSessionBytes = 64ull * 1024 * 1024;
inline constexpr std::string_view kSessionTooLarge = "快照中有会话超过 64MB 恢复上限";

// A session whose turns could not be read: the snapshot carries its file as
// it was (fileCarried false: there was no file to carry).
struct DamagedSession {
    std::string id, title;
    bool fileCarried = false;
};
const json::Record<DamagedSession>& json_record(const DamagedSession*);

struct BackupResult {
    std::string relPath, fullPath;
    uint64_t bytes = 0, sessionCount = 0, noteCount = 0;
    std::vector<DamagedSession> damagedSessions;
    // SHA-256 of the bytes as they were written; not part of the reply.
    std::string digest;
};
const json::Record<BackupResult>& json_record(const BackupResult*);

struct RestoreResult {
    std::string safetyBackupPath;
    uint64_t restoredSessions = 0, restoredBots = 0, restoredModels = 0, restoredTriggers = 0,
             restoredNotes = 0, restoredTeachTasks = 0;
    // What the user should know: servers that came back disabled, entries dropped.
    std::vector<std::string> warnings;
    // What acts or sends on its own and was held back from effect.
    std::vector<HeldItem> held;
};
const json::Record<RestoreResult>& json_record(const RestoreResult*);

// Writes a snapshot named "backups/{prefix}-{local time}-{code}.json" (0600):
// every object's keys in ascending byte order, secrets held by records
// sealed. Sessions and notes are read and turned into text one at a time.
Result<BackupResult> backup_data_bundle(core::AppState& state, std::string_view prefix);
// Writes a safety snapshot, then restores section by section under a
// journal that the next start reads when the process dies midway.
Result<RestoreResult> restore_data_bundle(core::AppState& state, std::string_view rel_path);

// A snapshot checked whole and kept as its text: a section is parsed when
// it is asked for, and the sessions one at a time, so a restore never holds
// the whole file as a tree.
class SnapshotText {
  public:
    // The strict reader's errors; a top level that is not an object has no
    // sections.
    static Result<SnapshotText> parse(std::string text);
    static SnapshotText of(const json::Json& snapshot);

    // The section's value; nothing when the snapshot has no such key.
    std::optional<json::Json> section(std::string_view key) const;
    // Every top-level key, in the file's order.
    std::vector<std::string_view> keys() const;
    // The text of each element of an array section, in order; nothing when
    // it is absent or no array.
    std::optional<std::vector<std::string_view>> elements(std::string_view key) const;

  private:
    const json::OutlineMember* find(std::string_view key) const;
    std::string text_;
    std::vector<json::OutlineMember> members_;
};

// A snapshot file of the workspace at `root_dir`, read and checked (its
// sessions each within kMaxRestoredSessionBytes); with `digest`, also the
// SHA-256 (hex) of the very bytes read.
Result<SnapshotText> read_snapshot(const std::filesystem::path& root_dir, std::string_view rel_path,
                                   std::string* digest = nullptr);
// A snapshot from anywhere comes back under the rules for outside records
// (servers, channels and triggers disabled, outward settings and looser bot
// policies held, notes only added); this machine's own safety snapshot,
// checked against the digest taken when it was written, comes back exactly
// as it holds. Keys follow their endpoints either way.
enum class ApplyMode { foreign, trusted };

// Restores the snapshot's sections in order; the first failing store write
// ends it with the sections before it restored.
Status apply_snapshot(core::AppState& state, const SnapshotText& snapshot, RestoreResult& result,
                      ApplyMode mode = ApplyMode::foreign);
Status apply_snapshot(core::AppState& state, const json::Json& snapshot, RestoreResult& result,
                      ApplyMode mode = ApplyMode::foreign);

}  // namespace tq::backup
