#pragma once
// Hybrid recall over the memory notes: BM25 over the note terms and cosine
// over the hashed vectors (optionally blended with dense embeddings from the
// local Ollama engine), fused by reciprocal rank, plus a small bonus for notes
// the best notes link to. Recall never fails towards its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/memory_store.hpp"

namespace tq::util {
class HttpClient;
}

namespace tq::memory {

struct RecallHit {
    std::string rel_path;
    std::string layer;
    std::string title;
    std::vector<std::string> tags;
    std::string snippet;
    double rrf_score = 0;     // fused score plus graph boost, 4 decimals
    double bm25_score = 0;    // 3 decimals
    double vector_score = 0;  // 3 decimals
    double graph_boost = 0;
};

struct DenseInput {
    std::vector<float> query;
    std::unordered_map<std::string, std::vector<float>> notes;  // by relPath
};

// One note that entered the fusion.
struct FusedEntry {
    size_t note = 0;  // index into the snapshot
    double fused = 0;
    double bm25 = 0;
    double vector = 0;
};

inline constexpr uint32_t kMaxRecallHits = 20;

std::vector<RecallHit> hybrid_recall(MemoryStore& store, std::string_view query, uint32_t top_k,
                                     const DenseInput* dense = nullptr);

// The same ranking over a snapshot already taken.
std::vector<RecallHit> rank_notes(const std::vector<NoteRef>& snapshot, std::string_view query,
                                  uint32_t top_k, const DenseInput* dense = nullptr);

RecallHit build_recall_hit(const FusedEntry& entry,
                           const std::unordered_map<size_t, double>& boosts,
                           const std::vector<NoteRef>& snapshot,
                           const std::vector<std::string>& query_terms);

// Recall with dense vectors from the engine at `base` (GET /api/tags, POST
// /api/embeddings through the shared client); every engine problem falls back
// to recall without them.
std::vector<RecallHit> recall_with_embeddings(std::string_view base, std::string_view query,
                                              uint32_t top_k, MemoryStore& store,
                                              const util::HttpClient& http);

// The unit-length embedding of `text`, or none.
std::optional<std::vector<float>> embed_query(std::string_view base, std::string_view model,
                                              std::string_view text,
                                              const util::HttpClient& http);

Json serialize_recall_hit(const RecallHit& hit);
Json serialize_recall_hits(const std::vector<RecallHit>& hits);

}  // namespace tq::memory
