#pragma once
// Keeps kb_fts and kb_vec in step with the memory notes. Each sync leaves
// kb_fts holding exactly the listed notes and kb_vec, when in use, their
// n-gram vectors; it rewrites only what changed since the last sync, known
// from kb_sync (path, size, modification time, content hash), inside one
// transaction that a failure rolls back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/backfill.hpp"
#include "knowledge/search.hpp"
#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace tq::knowledge {

// The 1,024 bytes kb_vec stores for a vector.
std::string vector_bytes(const NgramVector& v);

// The start of the error a sync answers when it could not take the write
// lock within the connection's busy timeout; nothing was written then.
inline constexpr std::string_view kSyncLockFailed = "开启 SQLite 事务失败";

// Brings the index up to date with `docs`; answers whether kb_vec is in use.
// Error texts are the search's own ("开启 SQLite 事务失败：…", …).
// `version`, when not empty, names this exact list of notes; it is stored
// with the sync so a later call given the same version can skip the work.
Result<bool> sync_kb_index(util::Db& db, const std::vector<KnowledgeDoc>& docs, std::string_view version = {});

// When the index was last synced, completely, with the list `version` names
// and still holds exactly the rows that sync left: whether kb_vec is in use.
// Nothing when a sync is due.
std::optional<bool> kb_index_current(util::Db& db, std::string_view version);

// A note as a sync would judge it unchanged: by path, size and modification time.
struct IndexedNote {
    std::string_view rel_path;
    int64_t size = 0;
    int64_t mtime_ms = 0;
};

// When the index, as last committed, holds exactly `notes` as they are now
// and a sync would change nothing: whether kb_vec is in use. Nothing when a
// sync is due. It reads only the bookkeeping, so it answers before the
// notes themselves are loaded.
std::optional<bool> kb_index_matches(util::Db& db, const std::vector<IndexedNote>& notes);

}  // namespace tq::knowledge
