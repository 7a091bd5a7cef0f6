#pragma once
// Knowledge search over the memory notes: FTS5/BM25 fused with one vector
// ranking (dense engine vectors, else hashed n-gram vectors in kb_vec, else a
// direct n-gram overlap), weighted by age and re-ranked lexically.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/backfill.hpp"
#include "util/result.hpp"

namespace tq::memory {
class MemoryStore;
}

namespace tq::knowledge {

struct KnowledgeHit {
    std::string rel_path;
    std::string title;
    std::string tags;
    std::string snippet;
    double rank = 0;  // the negated fused score
};

using NgramWeights = std::unordered_map<std::string, double>;
using NgramVector = std::array<float, 256>;

inline constexpr size_t kMaxHits = 50;
inline constexpr uint64_t kDefaultLimit = 20;
// Embedding requests one search may spend bringing kb_dense up to date; the
// rest of a large back-log is left to later searches and the start-up pass.
inline constexpr size_t kSearchBackfillBatches = 8;

struct SearchSources {
    bool dense = true;    // the local embedding engine
    bool vec_table = true;  // kb_vec, when the extension is registered
};

std::vector<std::string> fts_match_query(std::string_view query);
NgramWeights ngram_weights(std::string_view text);
NgramVector ngram_vector_256(std::string_view text);
std::optional<std::pair<std::string, double>> score_note_overlap(const NgramWeights& query,
                                                                 const KnowledgeDoc& doc);
// Recency factor for a note last updated at `updated_at` (1 when it does not parse).
double recency_factor(std::string_view updated_at);

Result<std::vector<KnowledgeHit>> search_knowledge_base(const std::filesystem::path& data_dir,
                                                        memory::MemoryStore& store, std::string_view query,
                                                        uint64_t limit, SearchSources sources = {});

nlohmann::ordered_json serialize_hits(const std::vector<KnowledgeHit>& hits);

// Reads the notes and brings the search indexes up to date, as the first
// search after a start would, so that search finds the work done.
void warm_knowledge_search(const std::filesystem::path& data_dir, memory::MemoryStore& store);

}  // namespace tq::knowledge
