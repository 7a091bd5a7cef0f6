/*
 * Keeps the kb_dense table of embedding vectors in step with the knowledge notes. Notes become
 * documents, each document's embedded text is hashed, and only those whose hash differs from the
 * stored row are sent for embedding; rows of vanished documents are then deleted and the
 * path-to-vector map is returned. The background run wraps this with opening the stores and
 * logging. It shares a stop flag and a running count with stop_backfill_and_wait, which lets
 * shutdown wait for runs still under way.
 */
#include "knowledge/backfill.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.hpp"
#include "knowledge/knowledge_db.hpp"
#include "memory/embedding_client.hpp"
#include "memory/legacy_bridge.hpp"
#include "memory/memory_store.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tq::knowledge {
namespace {

// Nothing here sets this back to false: after a stop, later background runs return at once.
std::atomic<bool> g_stop{false};
std::mutex g_running_mu;
std::condition_variable g_running_cv;
// Background runs in progress; read and changed only under g_running_mu.
int g_running = 0;

// Copies instead of casting, since the string's bytes need not be aligned for float. The division
// drops a trailing partial float, so read_known_rows rejects sizes that aren't a multiple of 4
// first.
std::vector<float> floats_from_blob(const std::string& blob) {
    std::vector<float> v(blob.size() / 4);
    std::memcpy(v.data(), blob.data(), v.size() * 4);  // little-endian host
    return v;
}

struct Known {
    std::string hash;
    std::vector<float> vec;
};

// Rows with a wrong column type or a malformed blob are left out, which makes their documents look
// new, so they are embedded again and replaced. If the query can't be prepared the map is empty
// and every document counts as changed.
std::map<std::string, Known> read_known_rows(util::Db& db) {
    std::map<std::string, Known> known;
    auto st = db.prepare("SELECT rel_path, text_hash, vec FROM kb_dense");
    if (!st) return known;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != util::ColumnType::Text || st->column_type(1) != util::ColumnType::Text ||
            st->column_type(2) != util::ColumnType::Blob)
            continue;
        std::string blob = st->column_blob(2);
        if (blob.empty() || blob.size() % 4 != 0) continue;
        known[st->column_text(0)] = Known{st->column_text(1), floats_from_blob(blob)};
    }
    return known;
}

}  // namespace

std::vector<KnowledgeDoc> list_kb_documents(memory::MemoryStore& store) {
    // The scan has just brought every cached note up to date with its file,
    // so the body comes from the cached text rather than a second read.
    return kb_documents_of(memory::load_memory_notes(store));
}

KnowledgeDoc kb_document_of(const memory::MemoryNote& note) {
    const memory::MemoryNoteSummary& s = note.summary;
    KnowledgeDoc d;
    // Paths the note reader refuses (the legacy layer among them) show
    // their preview, as a read of them would.
    d.body = memory::check_note_path(s.rel_path) ? memory::note_body(s, note.content) : s.preview;
    d.rel_path = s.rel_path;
    d.title = s.title;
    d.tags = util::join(s.tags, " ");
    d.updated_at = s.updated_at;
    // Bytes of the full cached content, even where the body shown is only the preview.
    d.size = static_cast<int64_t>(note.content.size());
    d.mtime_ms = note.mtime_ms;
    return d;
}

std::vector<KnowledgeDoc> kb_documents_of(const std::vector<memory::NoteRef>& notes) {
    std::vector<KnowledgeDoc> docs;
    docs.reserve(notes.size());
    for (const memory::NoteRef& note : notes) docs.push_back(kb_document_of(*note));
    return docs;
}

// A failed query also gives 0, so callers can't tell it from an empty table.
int64_t count_kb_dense(util::Db& db) {
    auto st = db.prepare("SELECT count(*) FROM kb_dense");
    if (!st) return 0;
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// The single recipe for both the embedding input and its hash. Title "A", tags "x y" and body
// "hello" give "A x y hello". Edits past the first kEmbedBodyChars characters of the body change
// neither, and altering the format here makes every stored row stale.
std::string embedded_text(const KnowledgeDoc& doc) {
    return fmt::format("{} {} {}", doc.title, doc.tags, util::take_chars(doc.body, kEmbedBodyChars));
}

std::string text_hash(const KnowledgeDoc& doc) { return util::sha256_hex(embedded_text(doc)); }

// Gives nullopt when stopped or when embedding fails; batches written before that stay in the
// table, so the next run skips them by hash. An empty document list returns before the delete step
// and leaves the table untouched.
std::optional<DenseMap> backfill_kb_dense(util::Db& db, const std::vector<KnowledgeDoc>& docs,
                                          BackfillLimits limits) {
    if (docs.empty()) return DenseMap{};
    std::map<std::string, Known> known = read_known_rows(db);

    // `doc` points into the caller's `docs`, which must stay alive and unchanged for the whole
    // call.
    struct Pending {
        const KnowledgeDoc* doc;
        std::string hash, text;
    };
    std::vector<Pending> pending;
    for (const KnowledgeDoc& d : docs) {
        std::string text = embedded_text(d);
        std::string hash = util::sha256_hex(text);
        auto it = known.find(d.rel_path);
        if (it != known.end() && it->second.hash == hash) continue;
        pending.push_back({&d, std::move(hash), std::move(text)});
    }

    size_t batches = 0;
    for (size_t at = 0; at < pending.size(); at += kEmbedBatch) {
        // The flag is looked at only between batches, so a request already under way is finished
        // first.
        if (limits.stop && limits.stop->load()) return std::nullopt;
        // Reaching the cap breaks instead of returning, so pruning and the result still follow.
        // Documents not reached keep their older vector if they had one, and are otherwise absent
        // from the map.
        if (limits.max_batches && batches >= *limits.max_batches) break;
        ++batches;
        const size_t end = std::min(pending.size(), at + kEmbedBatch);
        std::vector<std::string> texts;
        for (size_t i = at; i < end; ++i) texts.push_back(pending[i].text);
        auto vectors = memory::embed_texts(texts);
        // Vectors are matched to documents by position, so a differing count fails the run before
        // any of the batch is stored.
        if (!vectors || vectors->size() != texts.size()) return std::nullopt;
        for (size_t i = at; i < end; ++i) {
            std::vector<float>& v = (*vectors)[i - at];
            (void)db.run("INSERT OR REPLACE INTO kb_dense (rel_path, text_hash, dim, vec) VALUES (?1, ?2, ?3, ?4)",
                         pending[i].doc->rel_path, pending[i].hash, static_cast<int64_t>(v.size()),
                         util::Blob::of(v));
            // The move must come after the insert, which still reads `v` and its size. The map
            // gets the vector even if the write failed; the table then lacks the new hash, and a
            // later run embeds the document again.
            known[pending[i].doc->rel_path] = Known{pending[i].hash, std::move(v)};
        }
    }

    std::map<std::string, bool> present;
    for (const KnowledgeDoc& d : docs) present[d.rel_path] = true;
    // erase returns the next iterator, so only the keep branch advances. With known rows a and b
    // and documents holding only b, row a is deleted from the table and the map.
    for (auto it = known.begin(); it != known.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        (void)db.run("DELETE FROM kb_dense WHERE rel_path = ?1", it->first);
        it = known.erase(it);
    }

    DenseMap out;
    for (auto& [rel, k] : known) out.emplace(rel, std::move(k.vec));
    return out;
}

void kb_backfill_thread(const std::filesystem::path& data_dir) {
    {
        // The flag test and the increment share one lock with stop_backfill_and_wait. A run is
        // therefore either counted before the wait begins or sees the flag and never starts.
        std::lock_guard lock(g_running_mu);
        if (g_stop) return;
        ++g_running;
    }
    // Lowers the count on every way out, the early return included. It is declared before `store`
    // and `db`, so it is destroyed after them, and a waiter wakes only once both are released.
    struct Done {
        ~Done() {
            std::lock_guard lock(g_running_mu);
            --g_running;
            g_running_cv.notify_all();
        }
    } done;

    auto store = memory::open_memory_store(data_dir);
    const auto started = std::chrono::steady_clock::now();
    auto db = open_knowledge_db(data_dir);
    if (!db) {
        core::write_log_line(data_dir, "WARN", fmt::format("知识库向量回填跳过：{}", db.error()));
        return;
    }
    const int64_t before = count_kb_dense(*db);
    const bool provider = memory::ensure_embed_engine().has_value();
    size_t doc_count = 0;
    int64_t rows = before, written = 0;
    if (provider) {
        std::vector<KnowledgeDoc> docs = list_kb_documents(*store);
        store.reset();  // the documents carry all the run needs
        doc_count = docs.size();
        // No batch cap, only the stop flag. On nullopt `rows` keeps the earlier count and
        // `written` stays 0.
        if (backfill_kb_dense(*db, docs, BackfillLimits{&g_stop, std::nullopt})) {
            rows = count_kb_dense(*db);
            // The net growth of the table: 10 rows before and 12 after give 2. A re-embedded
            // document replaces its own row and adds nothing, and the clamp covers runs that
            // delete more than they add.
            written = std::max<int64_t>(0, rows - before);
        }
    } else {
        // Nothing to embed: the notes are counted, not read (the search's
        // own warm-up reads them once).
        doc_count = memory::stat_memory_notes(*store).size() +
                    memory::read_legacy_notes(store->legacy_file()).size();
    }
    // The notes this run read are gone: their pages go back to the system
    // rather than stay with a program that is now idle.
    (void)::malloc_trim(0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    core::write_log_line(data_dir, "INFO",
                         fmt::format("知识库向量回填：{} 篇文档 / kb_dense {} 行（本次写入 {}）/ provider={} / {}ms",
                                     doc_count, rows, written, provider ? "true" : "false", ms.count()));
}

// The wait releases the mutex, which lets each finishing run lower the count. It can last as long
// as an embedding request in flight, and must not be called from within a backfill run, which
// would wait for itself.
void stop_backfill_and_wait() {
    std::unique_lock lock(g_running_mu);
    g_stop = true;
    g_running_cv.wait(lock, [] { return g_running == 0; });
}

}  // namespace tq::knowledge
