#include "knowledge/index_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "knowledge/knowledge_db.hpp"
#include "util/crypto.hpp"

namespace tq::knowledge {
namespace {

// What the index last took from each note. `fts_rowid` finds its kb_fts row
// without a scan (rel_path is not indexed there).
constexpr std::string_view kSyncSchema = R"sql(
CREATE TABLE IF NOT EXISTS kb_sync (
    rel_path TEXT PRIMARY KEY,
    fts_rowid INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ms INTEGER NOT NULL,
    hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kb_sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// kb_vec mirrors kb_sync only while this reads "clean": a sync that could not
// keep it in step (no extension, a failed write) leaves it for a full rebuild.
constexpr std::string_view kVecStateKey = "vec";
constexpr std::string_view kVecClean = "clean";
// The version of the note list the last committed sync was given.
constexpr std::string_view kVersionKey = "version";

// Deleting one kb_vec row rewrites part of a large chunk; past this share of
// the index, dropping and refilling the table is cheaper.
constexpr size_t kVecRebuildDivisor = 16;

struct Synced {
    int64_t fts_rowid = 0;
    int64_t size = 0;
    int64_t mtime_ms = 0;
    std::string hash;
    bool seen = false;
};

std::string content_hash(const KnowledgeDoc& d) {
    std::string text;
    text.reserve(d.title.size() + d.tags.size() + d.body.size() + 2);
    text.append(d.title).push_back('\0');
    text.append(d.tags).push_back('\0');
    text.append(d.body);
    return util::sha256_hex(text);
}

std::string vec_text(const KnowledgeDoc& d) { return fmt::format("{} {} {}", d.title, d.tags, d.body); }

Result<std::unordered_map<std::string, Synced>> read_synced(util::Db& db) {
    std::unordered_map<std::string, Synced> out;
    auto st = db.prepare("SELECT rel_path, fts_rowid, size, mtime_ms, hash FROM kb_sync");
    if (!st) return fail(st.error());
    for (;;) {
        auto row = TRY(st->step());
        if (!row) break;
        out.emplace(st->column_text(0),
                    Synced{st->column_int(1), st->column_int(2), st->column_int(3), st->column_text(4), false});
    }
    return out;
}

Result<int64_t> count_rows(util::Db& db, std::string_view table) {
    auto st = db.prepare(fmt::format("SELECT count(*) FROM {}", table));
    if (!st) return fail(st.error());
    if (!TRY(st->step())) return int64_t{0};
    return st->column_int(0);
}

bool table_exists(util::Db& db, std::string_view name) {
    auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
    if (!st || !st->bind_all(name)) return false;
    auto row = st->step();
    return row && *row && st->column_int(0) > 0;
}

std::optional<std::string> sync_state(util::Db& db, std::string_view key) {
    auto st = db.prepare("SELECT value FROM kb_sync_state WHERE key = ?1");
    if (!st || !st->bind_all(key)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

bool vec_state_clean(util::Db& db) { return sync_state(db, kVecStateKey) == kVecClean; }

// The notes to write, by their position in `docs`, and the rows to drop.
struct Plan {
    bool full = false;
    std::vector<size_t> added;                        // not in kb_sync
    std::vector<std::pair<size_t, int64_t>> changed;  // new text for an existing kb_fts row
    std::vector<std::pair<size_t, std::string>> touched;  // same text, new size or time: new hash
    std::vector<std::pair<std::string, int64_t>> removed;
};

Plan plan_sync(const std::vector<KnowledgeDoc>& docs, std::unordered_map<std::string, Synced>& synced) {
    Plan plan;
    for (size_t i = 0; i < docs.size(); ++i) {
        const KnowledgeDoc& d = docs[i];
        auto it = synced.find(d.rel_path);
        if (it == synced.end()) {
            plan.added.push_back(i);
            continue;
        }
        Synced& s = it->second;
        s.seen = true;
        if (s.size == d.size && s.mtime_ms == d.mtime_ms) continue;
        std::string hash = content_hash(d);
        if (hash == s.hash)
            plan.touched.emplace_back(i, std::move(hash));
        else
            plan.changed.emplace_back(i, s.fts_rowid);
    }
    for (const auto& [rel, s] : synced)
        if (!s.seen) plan.removed.emplace_back(rel, s.fts_rowid);
    return plan;
}

class Writer {
  public:
    explicit Writer(util::Db& db) : db_(db) {}

    Status prepare() {
        auto st = db_.prepare("INSERT INTO kb_fts (rel_path, title, tags, body) VALUES (?1, ?2, ?3, ?4)");
        if (!st) return fail(fmt::format("写入 FTS5 文档失败：{}", st.error()));
        fts_insert_ = std::move(*st);
        auto sync = db_.prepare(
            "INSERT OR REPLACE INTO kb_sync (rel_path, fts_rowid, size, mtime_ms, hash) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!sync) return fail(fmt::format("写入 FTS5 文档失败：{}", sync.error()));
        sync_put_ = std::move(*sync);
        return ok();
    }

    Status insert(const KnowledgeDoc& d) {
        fts_insert_->reset();
        Status st = fts_insert_->bind_all(d.rel_path, d.title, d.tags, d.body);
        if (st) st = fts_insert_->run();
        if (st) st = put_sync(d, db_.last_insert_rowid(), content_hash(d));
        if (!st) return fail(fmt::format("写入 FTS5 文档失败：{}", st.error()));
        return ok();
    }

    Status replace(const KnowledgeDoc& d, int64_t rowid) {
        Status st = db_.run("DELETE FROM kb_fts WHERE rowid = ?1", rowid);
        if (!st) return fail(fmt::format("写入 FTS5 文档失败：{}", st.error()));
        return insert(d);
    }

    Status touch(const KnowledgeDoc& d, const std::string& hash) {
        // The row keeps its kb_fts rowid; only the size and time move on.
        auto st = db_.run("UPDATE kb_sync SET size = ?2, mtime_ms = ?3, hash = ?4 WHERE rel_path = ?1", d.rel_path,
                          d.size, d.mtime_ms, hash);
        if (!st) return fail(fmt::format("写入 FTS5 文档失败：{}", st.error()));
        return ok();
    }

    Status remove(const std::string& rel, int64_t rowid) {
        Status st = db_.run("DELETE FROM kb_fts WHERE rowid = ?1", rowid);
        if (st) st = db_.run("DELETE FROM kb_sync WHERE rel_path = ?1", rel);
        if (!st) return fail(fmt::format("重建 FTS5 索引失败：{}", st.error()));
        return ok();
    }

  private:
    Status put_sync(const KnowledgeDoc& d, int64_t rowid, const std::string& hash) {
        sync_put_->reset();
        TRY_VOID(sync_put_->bind_all(d.rel_path, rowid, d.size, d.mtime_ms, hash));
        return sync_put_->run();
    }

    util::Db& db_;
    std::optional<util::Stmt> fts_insert_;
    std::optional<util::Stmt> sync_put_;
};

// Brings kb_vec in step; answers whether every write succeeded. A full
// rebuild drops and re-creates the table instead of deleting its rows.
bool sync_vec(util::Db& db, const std::vector<KnowledgeDoc>& docs, const Plan& plan, bool full, bool& in_use) {
    bool clean = true;
    if (full) {
        (void)db.exec("DROP TABLE kb_vec");
        if (!db.exec(vec_table_sql())) {
            in_use = table_exists(db, "kb_vec");
            return false;
        }
    } else {
        auto del = db.prepare("DELETE FROM kb_vec WHERE rel_path = ?1");
        auto drop = [&](const std::string& rel) {
            if (!del) return false;
            del->reset();
            return del->bind_all(rel) && del->run();
        };
        for (const auto& [i, rowid] : plan.changed) clean = drop(docs[i].rel_path) && clean;
        for (const auto& [rel, rowid] : plan.removed) clean = drop(rel) && clean;
    }
    auto ins = db.prepare("INSERT INTO kb_vec (rel_path, embedding) VALUES (?1, ?2)");
    if (!ins) return false;
    auto put = [&](const KnowledgeDoc& d) {
        ins->reset();
        const std::string bytes = vector_bytes(ngram_vector_256(vec_text(d)));
        return ins->bind_all(d.rel_path, util::Blob{bytes}) && ins->run();
    };
    if (full) {
        for (const KnowledgeDoc& d : docs) clean = put(d) && clean;
    } else {
        for (size_t i : plan.added) clean = put(docs[i]) && clean;
        for (const auto& [i, rowid] : plan.changed) clean = put(docs[i]) && clean;
    }
    return clean;
}

}  // namespace

std::string vector_bytes(const NgramVector& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

namespace {

// Inside a read transaction: kb_fts and kb_vec hold what the bookkeeping
// says; whether kb_vec is in use, with the number of synced notes.
std::optional<std::pair<bool, int64_t>> index_in_step(util::Db& db) {
    // A kb_vec a sync could not keep in step is retried by the next sync.
    const bool vec_in_use = table_exists(db, "kb_vec");
    if (vec_in_use && !vec_state_clean(db)) return std::nullopt;
    // A row written by other means would leave kb_fts out of step; the
    // document-size table counts kb_fts rows without reading their text.
    auto fts = count_rows(db, "kb_fts_docsize");
    auto synced = count_rows(db, "kb_sync");
    if (!fts || !synced || *fts != *synced) return std::nullopt;
    return std::pair{vec_in_use, *synced};
}

}  // namespace

std::optional<bool> kb_index_current(util::Db& db, std::string_view version) {
    if (version.empty() || !table_exists(db, "kb_sync_state")) return std::nullopt;
    auto tx = db.begin(false);  // one snapshot for all the reads below
    if (!tx || sync_state(db, kVersionKey) != version) return std::nullopt;
    auto in_step = index_in_step(db);
    if (!in_step) return std::nullopt;
    return in_step->first;
}

std::optional<bool> kb_index_matches(util::Db& db, const std::vector<IndexedNote>& notes) {
    if (!table_exists(db, "kb_sync_state")) return std::nullopt;
    auto tx = db.begin(false);
    if (!tx) return std::nullopt;
    auto in_step = index_in_step(db);
    if (!in_step || in_step->second != static_cast<int64_t>(notes.size())) return std::nullopt;
    std::unordered_map<std::string_view, const IndexedNote*> listed;
    listed.reserve(notes.size());
    for (const IndexedNote& n : notes)
        if (!listed.emplace(n.rel_path, &n).second) return std::nullopt;
    auto st = db.prepare("SELECT rel_path, size, mtime_ms FROM kb_sync");
    if (!st) return std::nullopt;
    // As many rows as notes, each matching one: the same set.
    for (;;) {
        auto row = st->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        auto it = listed.find(st->column_text_view(0));
        if (it == listed.end() || it->second->size != st->column_int(1) || it->second->mtime_ms != st->column_int(2))
            return std::nullopt;
    }
    return in_step->first;
}

Result<bool> sync_kb_index(util::Db& db, const std::vector<KnowledgeDoc>& docs, std::string_view version) {
    // The write lock is taken up front: the sync reads before it writes, and
    // a deferred upgrade would fail at once instead of waiting its turn.
    auto tx = db.begin(true);
    if (!tx) return fail(fmt::format("{}：{}", kSyncLockFailed, tx.error()));
    if (auto st = db.exec(kSyncSchema); !st) return fail(fmt::format("重建 FTS5 索引失败：{}", st.error()));

    auto synced = read_synced(db);
    if (!synced) return fail(fmt::format("重建 FTS5 索引失败：{}", synced.error()));
    // kb_fts must hold exactly the rows kb_sync accounts for; anything else
    // (a first run, a table written by other means) is rebuilt whole.
    auto fts_rows = count_rows(db, "kb_fts");
    if (!fts_rows) return fail(fmt::format("重建 FTS5 索引失败：{}", fts_rows.error()));
    Plan plan;
    if (*fts_rows != static_cast<int64_t>(synced->size()) || (synced->empty() && !docs.empty())) {
        plan.full = true;
    } else {
        plan = plan_sync(docs, *synced);
    }

    Writer writer(db);
    if (plan.full) {
        if (auto st = db.exec("DELETE FROM kb_fts; DELETE FROM kb_sync;"); !st)
            return fail(fmt::format("重建 FTS5 索引失败：{}", st.error()));
        TRY_VOID(writer.prepare());
        for (const KnowledgeDoc& d : docs) TRY_VOID(writer.insert(d));
    } else {
        if (!plan.removed.empty() || !plan.added.empty() || !plan.changed.empty() || !plan.touched.empty())
            TRY_VOID(writer.prepare());
        for (const auto& [rel, rowid] : plan.removed) TRY_VOID(writer.remove(rel, rowid));
        for (const auto& [i, rowid] : plan.changed) TRY_VOID(writer.replace(docs[i], rowid));
        for (const auto& [i, hash] : plan.touched) TRY_VOID(writer.touch(docs[i], hash));
        for (size_t i : plan.added) TRY_VOID(writer.insert(docs[i]));
    }

    bool vec_in_use = table_exists(db, "kb_vec");
    const bool was_clean = vec_state_clean(db);
    bool clean = false;
    if (vec_in_use) {
        const size_t deletes = plan.changed.size() + plan.removed.size();
        const bool full_vec = plan.full || !was_clean || deletes > std::max<size_t>(1, docs.size() / kVecRebuildDivisor);
        const bool any = full_vec || deletes > 0 || !plan.added.empty();
        clean = any ? sync_vec(db, docs, plan, full_vec, vec_in_use) : true;
    }
    if (clean != was_clean) {
        const Status st = clean ? db.run("INSERT OR REPLACE INTO kb_sync_state (key, value) VALUES (?1, ?2)",
                                         kVecStateKey, kVecClean)
                                : db.run("DELETE FROM kb_sync_state WHERE key = ?1", kVecStateKey);
        if (!st) return fail(fmt::format("写入 FTS5 文档失败：{}", st.error()));
    }
    const Status versioned = version.empty()
                                 ? db.run("DELETE FROM kb_sync_state WHERE key = ?1", kVersionKey)
                                 : db.run("INSERT OR REPLACE INTO kb_sync_state (key, value) VALUES (?1, ?2)",
                                          kVersionKey, version);
    if (!versioned) return fail(fmt::format("写入 FTS5 文档失败：{}", versioned.error()));
    if (auto st = tx->commit(); !st) return fail(fmt::format("提交 FTS5 索引失败：{}", st.error()));
    return vec_in_use;
}

}  // namespace tq::knowledge
