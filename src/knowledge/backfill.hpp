#pragma once
// Dense vectors of the memory notes in kb_dense: one per note, recomputed
// only when the note's embedded text changes, dropped when the note goes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/sqlite.hpp"

namespace tq::memory {
class MemoryStore;
struct MemoryNote;
}

namespace tq::knowledge {

struct KnowledgeDoc {
    std::string rel_path;
    std::string title;
    std::string tags;  // joined by single blanks
    std::string body;
    std::string updated_at;
    // Of the note's text as last read: they tell the index what changed.
    int64_t size = 0;
    int64_t mtime_ms = 0;
};

using DenseMap = std::map<std::string, std::vector<float>>;

inline constexpr size_t kEmbedBatch = 16;
inline constexpr size_t kEmbedBodyChars = 2000;

// In the store's snapshot order; a note the store cannot read gives its preview.
std::vector<KnowledgeDoc> list_kb_documents(memory::MemoryStore& store);
// The same for notes already loaded.
std::vector<KnowledgeDoc> kb_documents_of(const std::vector<std::shared_ptr<const memory::MemoryNote>>& notes);
// The document of one loaded note.
KnowledgeDoc kb_document_of(const memory::MemoryNote& note);
// Rows of kb_dense; 0 on any error.
int64_t count_kb_dense(util::Db& db);

// Title, blank, tags, blank, the first 2,000 body characters.
std::string embedded_text(const KnowledgeDoc& doc);
// Lower-case hex SHA-256 of the embedded text.
std::string text_hash(const KnowledgeDoc& doc);

struct BackfillLimits {
    // Checked between batches; once set the run ends without an answer.
    const std::atomic<bool>* stop = nullptr;
    // At most this many embedding requests; notes left over keep their old
    // row (if any) until a later run.
    std::optional<size_t> max_batches;
};

// Brings kb_dense up to date and answers every row's vector, or none when a
// batch failed or the run was stopped (rows already written stay).
std::optional<DenseMap> backfill_kb_dense(util::Db& db, const std::vector<KnowledgeDoc>& docs,
                                          BackfillLimits limits = {});

// The start-up pass: its own memory store and connection, two log lines.
void kb_backfill_thread(const std::filesystem::path& data_dir);
// Asks running start-up passes to stop after their current batch and waits
// until they have ended.
void stop_backfill_and_wait();

}  // namespace tq::knowledge
