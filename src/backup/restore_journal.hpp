#pragma once
// The restore journal: a small file in the data folder that exists only while
// a restore rewrites the stores. A start that finds it knows the process died
// midway, with old and new data mixed, and finishes the restore or rolls it
// back from the safety snapshot, and says which.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::backup {

inline constexpr std::string_view kRestoreJournalFile = "restore-journal.json";

struct RestoreJournal {
    std::string source;         // the snapshot being restored (workspace-relative)
    std::string safetyBackup;   // the safety snapshot taken before it
    std::string workspaceRoot;  // the workspace both live in
    std::string startedAt;
    // Recovery attempts made at start; each is recorded before it begins, so
    // a recovery that itself dies is not repeated for ever.
    uint64_t attempts = 0;
    // SHA-256 of the safety snapshot as it was written: only that very file
    // is put back as this machine's own data (a workspace file can be
    // changed by others in the meantime).
    std::string safetyDigest{};
    // Set once recovery has settled: the notice still owed to the user.
    std::string outcome{};
};
const json::Record<RestoreJournal>& json_record(const RestoreJournal*);

// Written (and synced) before the first store changes.
Status begin_restore_journal(const std::filesystem::path& data_dir, const RestoreJournal& journal);
// Removes the journal; the restore ended (well or with an error it reported).
void end_restore_journal(const std::filesystem::path& data_dir);

// SHA-256 (hex) of a workspace file, read in pieces.
Result<std::string> snapshot_file_digest(const std::filesystem::path& root_dir,
                                         std::string_view rel_path);

// Puts the journal's safety snapshot back (exactly, when its digest still
// matches) and removes the journal; a failed roll-back leaves the journal so
// the next start rolls back again.
Status roll_back_restore(core::AppState& state, RestoreJournal journal, RestoreResult& result);

// Start-up, once the stores are loaded: when a journal is left, finishes the
// restore from its snapshot, else rolls back to the safety snapshot, logs
// what happened and files the notice for the user (on disk, before the
// journal goes). Answers the notice; nothing when no restore was interrupted.
std::optional<std::string> recover_interrupted_restore(core::AppState& state);

// What the start of the data folder settled that the user must hear of. Kept
// on disk until the page's first bootstrap takes them (a later one finds
// none), so a start killed before the page came up still says it next time.
void add_startup_notice(const std::filesystem::path& data_dir, std::string text);
std::vector<std::string> take_startup_notices(const std::filesystem::path& data_dir);

}  // namespace tq::backup
