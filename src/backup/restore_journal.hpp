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
};
const json::Record<RestoreJournal>& json_record(const RestoreJournal*);

// Written (and synced) before the first store changes.
Status begin_restore_journal(const std::filesystem::path& data_dir, const RestoreJournal& journal);
// Removes the journal; the restore ended (well or with an error it reported).
void end_restore_journal(const std::filesystem::path& data_dir);

// Start-up, once the stores are loaded: when a journal is left, finishes the
// restore from its snapshot, else rolls back to the safety snapshot, logs
// what happened and answers the notice for the user. Nothing when no
// restore was interrupted.
std::optional<std::string> recover_interrupted_restore(core::AppState& state);

// What the start of the data folder settled that the user must hear of; the
// page's first bootstrap takes them (a later one finds none).
void add_startup_notice(const std::filesystem::path& data_dir, std::string text);
std::vector<std::string> take_startup_notices(const std::filesystem::path& data_dir);

}  // namespace tq::backup
