#pragma once
// Rule-based atomic facts (preference, constraint, project, profile) taken
// from free text and merged into mem_facts by a key made of the category and
// the sentence's opening words.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace tq::knowledge {

struct MemFact {
    std::string id, fact_key, category, statement, source, updated_at;
};

struct ExtractReport {
    size_t added = 0, updated = 0, unchanged = 0;
    std::vector<MemFact> facts;
};

inline constexpr size_t kFactListLimit = 200;

// The cleaned sentences of the text, in order (bullets and list numbers gone).
std::vector<std::string> fact_sentences(std::string_view raw_text);
// The category of a sentence, or none.
std::optional<std::string> classify_fact(std::string_view sentence);
// The sentence's opening words: before the first separator, blanks removed,
// at most 18 characters.
std::string fact_head(std::string_view sentence);
std::string fact_key(std::string_view category, std::string_view head);

Result<std::vector<MemFact>> list_mem_facts(util::Db& db);
nlohmann::ordered_json serialize_mem_facts(const std::vector<MemFact>& facts);

Result<ExtractReport> extract_mem_facts(util::Db& db, std::string_view raw_text, std::string_view source);
Result<std::vector<MemFact>> delete_mem_fact(util::Db& db, std::string_view id);

nlohmann::ordered_json serialize_report(const ExtractReport& report);

}  // namespace tq::knowledge
