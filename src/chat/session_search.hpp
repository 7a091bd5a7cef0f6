#pragma once
// Search over the in-memory session list: messages (text, then thinking) and
// titles that contain every word of a query, ranked by a BM25-like weight with
// bonuses for the exact phrase and a matching title. No index is kept; the
// caller holds the session list's lock for the whole scan.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"

namespace tq::chat {

inline constexpr size_t kSearchDefaultLimit = 24;
inline constexpr size_t kSearchMaxLimit = 60;
inline constexpr size_t kSnippetChars = 110;

struct SessionSearchHit {
    std::string session_id;
    std::string title;
    std::optional<std::string> turn_id;  // null for a title hit of a session without turns
    std::string role;                    // the turn's role, or "title"
    std::string snippet;
    std::string updated_at;
    double score = 0;  // orders the hits; never written
};

const json::Record<SessionSearchHit>& json_record(const SessionSearchHit*);

// 24 when absent, 1 for 0, otherwise at most 60.
size_t effective_search_limit(std::optional<uint64_t> limit);

// At most `limit` hits, best first. A query of blanks finds nothing.
std::vector<SessionSearchHit> search_sessions(const std::vector<ChatSession>& sessions,
                                              std::string_view query, size_t limit);
std::vector<SessionSearchHit> search_sessions(const SessionWalk& sessions, std::string_view query,
                                              size_t limit);

// The text with white space runs folded to one blank, cut to a 110-character
// window around the first occurrence of `word` (already lower-cased), with
// "…" at each cut end.
std::string match_session_text(std::string_view text, std::string_view word);

}  // namespace tq::chat
