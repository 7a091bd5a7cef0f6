#pragma once
// Jumping to a workspace file by a few letters of its path: a fuzzy matcher
// tuned for paths, with the extended pattern syntax (negation, prefix,
// substring, suffix and exact atoms), smart case and smart accent folding.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::tools {

enum class AtomKind { Fuzzy, Prefix, Substring, Suffix, Exact };

struct FuzzyAtom {
    AtomKind kind = AtomKind::Fuzzy;
    bool negated = false;
    bool case_sensitive = false;  // the atom holds an upper-case letter
    bool fold_accents = true;     // the atom holds no accented letter
    std::u32string text;          // unescaped, marks removed
};

// The trimmed query split into atoms at blanks not preceded by "\".
std::vector<FuzzyAtom> parse_fuzzy_pattern(std::string_view query);

// Scores paths against one parsed pattern; one instance serves a whole call.
class PathMatcher {
public:
    explicit PathMatcher(std::vector<FuzzyAtom> atoms);
    // The summed score of the non-negated atoms, or nothing when rejected.
    std::optional<uint32_t> score(std::string_view path);

private:
    std::optional<uint32_t> score_atom(const FuzzyAtom& atom) const;

    std::vector<FuzzyAtom> atoms_;
    // Per path: its characters as written, lower-cased, accent-folded,
    // both, and the bonus of a match at each position.
    std::u32string raw_, lower_, folded_, folded_lower_;
    std::vector<int32_t> bonus_;
    mutable std::vector<int64_t> row_, prev_;
};

struct FuzzyFindHit {
    std::string rel_path;
    uint32_t score = 0;
};

void to_json(nlohmann::ordered_json& j, const FuzzyFindHit& h);

inline constexpr uint64_t kFuzzyDefaultLimit = 24;
inline constexpr size_t kFuzzyMaxExamined = 1500;

std::vector<FuzzyFindHit> workspace_fuzzy_find(const std::filesystem::path& root, std::string_view query,
                                               std::optional<uint64_t> limit);

}  // namespace tq::tools
