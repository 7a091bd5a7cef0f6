/*
 * Ranks workspace paths against a typed query. The query is parsed once into atoms; for each path
 * the matcher then decodes the characters, builds case and accent variants with a bonus per
 * position, and runs every atom over them until one rejects the path. Surviving paths carry the
 * sum of their atom scores, and the search sorts and cuts them at the end. The variants, bonuses
 * and scoring rows are buffers reused from path to path, so one matcher must not score two paths
 * at the same time.
 */
#include "tools/fuzzy_find.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/repo_map.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::tools {

namespace {

// The caller's limit is clamped into this range: 0 becomes 5 and 1000 becomes 60.
constexpr uint64_t kMinLimit = 5;
constexpr uint64_t kMaxLimit = 60;

// Scores: every matched character earns kMatch plus the bonus of its
// position; a character right after the previous one earns at least
// kConsecutive; a gap costs kGapStart plus kGapExtension per further skipped
// character. Atoms never score below zero.
constexpr int64_t kMatch = 16;
// The start cost already covers the first skipped character, so skipping three costs 3 + 1 + 1 =
// 5.
constexpr int64_t kGapStart = 3;
constexpr int64_t kGapExtension = 1;
constexpr int64_t kConsecutive = 8;
constexpr int64_t kBonusDelimiter = 9;  // after "/" or "\" (and at the start)
constexpr int64_t kBonusBoundary = 8;   // after a blank or other non-word character
constexpr int64_t kBonusCamel = 7;      // lower-to-upper and letter-to-digit steps
// Stands for "no alignment". A quarter of the minimum leaves room to subtract gap costs without
// signed overflow, and lies far below any real score.
constexpr int64_t kNone = std::numeric_limits<int64_t>::min() / 4;

// One element per code point, so all later positions and lengths count characters: "é" fills one
// slot although it takes two bytes.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto step = util::decode_utf8(s, i);
        out.push_back(step.code_point);
        i += step.length;
    }
    return out;
}

// The letter without its diacritics: the canonical decomposition without
// its combining marks, when that leaves exactly one character.
char32_t fold_accent(char32_t c) {
    // ASCII has no decomposition, so the normalizer lookup is skipped.
    if (c < 0x80) return c;
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (!nfd) return c;
    icu::UnicodeString parts;
    if (!nfd->getDecomposition(static_cast<UChar32>(c), parts)) return c;
    char32_t base = 0;
    int bases = 0;
    for (int32_t i = 0; i < parts.length();) {
        const UChar32 p = parts.char32At(i);
        i += U16_LENGTH(p);
        // "é" decomposes into "e" and a combining acute; the accent is skipped here and "e" stays
        // as the only base.
        if (U_GET_GC_MASK(p) & U_GC_M_MASK) continue;
        base = static_cast<char32_t>(p);
        ++bases;
    }
    // A Hangul syllable splits into several letters and is kept whole. One character in, one out
    // keeps the folded text aligned with the path.
    return bases == 1 ? base : c;
}

// The simple mapping yields exactly one character, so lower-casing never shifts positions.
char32_t lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

enum class CharClass { Delimiter, White, NonWord, Lower, Upper, Digit, Letter };

// The order of the tests matters: cased letters are taken first, so Letter is left for those
// without case, such as Chinese characters.
CharClass class_of(char32_t c) {
    if (c == '/' || c == '\\') return CharClass::Delimiter;
    const auto u = static_cast<UChar32>(c);
    if (u_isUWhiteSpace(u)) return CharClass::White;
    if (u_islower(u)) return CharClass::Lower;
    if (u_isupper(u)) return CharClass::Upper;
    if (u_isdigit(u)) return CharClass::Digit;
    if (u_isalpha(u)) return CharClass::Letter;
    return CharClass::NonWord;
}

// In "src/fooBar2" the "s" and "f" earn 9, "B" and "2" earn 7 and the plain "o" earns 0. A
// character that is not a letter or digit earns 8 whatever precedes it.
int64_t position_bonus(CharClass prev, CharClass cur) {
    const bool word = cur == CharClass::Lower || cur == CharClass::Upper || cur == CharClass::Digit ||
                      cur == CharClass::Letter;
    if (!word) return kBonusBoundary;
    switch (prev) {
    case CharClass::Delimiter: return kBonusDelimiter;
    case CharClass::White:
    case CharClass::NonWord: return kBonusBoundary;
    case CharClass::Lower: return cur == CharClass::Upper || cur == CharClass::Digit ? kBonusCamel : 0;
    case CharClass::Upper:
    case CharClass::Letter: return cur == CharClass::Digit ? kBonusCamel : 0;
    case CharClass::Digit: return 0;
    }
    return 0;
}

bool is_mark(char32_t c) { return c == '!' || c == '^' || c == '\'' || c == '$' || c == ' '; }

// Remembers whether a backslash preceded the character, so that make_atom can tell a literal "!"
// from a negation mark.
struct RawChar {
    char32_t c;
    bool escaped;
};

// Peels the marks in a fixed order: "!", then "^" or "'", then a final "$". "!^src$" thus becomes
// a negated Exact atom with the text "src".
FuzzyAtom make_atom(std::vector<RawChar> chars) {
    FuzzyAtom atom;
    if (!chars.empty() && chars.front().c == '!' && !chars.front().escaped) {
        atom.negated = true;
        chars.erase(chars.begin());
    }
    if (!chars.empty() && !chars.front().escaped && (chars.front().c == '^' || chars.front().c == '\'')) {
        atom.kind = chars.front().c == '^' ? AtomKind::Prefix : AtomKind::Substring;
        chars.erase(chars.begin());
    }
    if (!chars.empty() && chars.back().c == '$' && !chars.back().escaped) {
        // With no leading mark "$" means Suffix; after "^" or "'" it means Exact.
        atom.kind = atom.kind == AtomKind::Fuzzy ? AtomKind::Suffix : AtomKind::Exact;
        chars.pop_back();
    }
    for (const auto& rc : chars) atom.text.push_back(rc.c);
    for (const char32_t c : atom.text) {
        if (u_isupper(static_cast<UChar32>(c))) atom.case_sensitive = true;
        // One accented letter makes the whole atom accent-sensitive: "e" finds both "e" and "é",
        // while "é" finds only "é".
        if (fold_accent(c) != c) atom.fold_accents = false;
    }
    // The text must be lower-cased here because score_atom compares such atoms with the
    // lower-cased path.
    if (!atom.case_sensitive)
        for (char32_t& c : atom.text) c = lower(c);
    return atom;
}

}  // namespace

std::vector<FuzzyAtom> parse_fuzzy_pattern(std::string_view query) {
    const std::u32string q = decode(util::trim(query));
    std::vector<FuzzyAtom> atoms;
    std::vector<RawChar> current;
    auto finish = [&] {
        if (current.empty()) return;
        FuzzyAtom atom = make_atom(std::move(current));
        // The vector was moved from, so it is cleared explicitly before it collects the next atom.
        current.clear();
        // An atom of marks alone, such as "!" or "^", is dropped; score_atom reads the first
        // character of the text and needs one.
        if (!atom.text.empty()) atoms.push_back(std::move(atom));
    };
    for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\\' && i + 1 < q.size() && is_mark(q[i + 1])) {
            current.push_back({q[++i], true});
        } else if (q[i] == ' ' || q[i] == '\t') {
            finish();
        } else {
            current.push_back({q[i], false});
        }
    }
    // No blank follows the last atom, so it is closed here.
    finish();
    return atoms;
}

PathMatcher::PathMatcher(std::vector<FuzzyAtom> atoms) : atoms_(std::move(atoms)) {}

// Every plain atom must match and no negated one may. Negated atoms add nothing, so "!test" alone
// accepts each path without "test" at score 0.
std::optional<uint32_t> PathMatcher::score(std::string_view path) {
    raw_ = decode(path);
    const size_t n = raw_.size();
    lower_.resize(n);
    folded_.resize(n);
    folded_lower_.resize(n);
    bonus_.resize(n);
    CharClass prev = CharClass::Delimiter;  // the start counts as after a delimiter
    for (size_t i = 0; i < n; ++i) {
        lower_[i] = lower(raw_[i]);
        folded_[i] = fold_accent(raw_[i]);
        folded_lower_[i] = lower(folded_[i]);
        // Classes come from the path as written, since lower-casing would hide the camel-case
        // steps.
        const CharClass cur = class_of(raw_[i]);
        bonus_[i] = static_cast<int32_t>(position_bonus(prev, cur));
        prev = cur;
    }
    uint64_t total = 0;
    for (const auto& atom : atoms_) {
        const auto s = score_atom(atom);
        if (atom.negated) {
            if (s) return std::nullopt;
            continue;
        }
        if (!s) return std::nullopt;
        total += *s;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint32_t> PathMatcher::score_atom(const FuzzyAtom& atom) const {
    // Picks the variant prepared the same way as the atom's text. All four have equal length, so
    // bonus_ fits each of them.
    const std::u32string& t = atom.case_sensitive ? (atom.fold_accents ? folded_ : raw_)
                                                  : (atom.fold_accents ? folded_lower_ : lower_);
    const std::u32string& p = atom.text;
    const size_t n = t.size(), m = p.size();
    // Also keeps n - m below from wrapping around.
    if (m > n) return std::nullopt;
    auto clamp = [](int64_t s) { return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, UINT32_MAX)); };

    // A negated fuzzy atom is tested as a plain substring.
    AtomKind kind = atom.kind;
    if (atom.negated && kind == AtomKind::Fuzzy) kind = AtomKind::Substring;

    if (kind != AtomKind::Fuzzy) {
        // Scores one unbroken run starting at s. "foo" in "src/foo" gives 16 + 9 for "f" and 16 +
        // 8 for each "o", 73 in all.
        auto run_at = [&](size_t s) -> int64_t {
            if (t.compare(s, m, p) != 0) return kNone;
            int64_t sum = kMatch + bonus_[s];
            for (size_t k = 1; k < m; ++k) sum += kMatch + std::max<int64_t>(bonus_[s + k], kConsecutive);
            return sum;
        };
        int64_t best = kNone;
        switch (kind) {
        case AtomKind::Prefix: best = run_at(0); break;
        case AtomKind::Suffix: best = run_at(n - m); break;
        case AtomKind::Exact: best = n == m ? run_at(0) : kNone; break;
        default:
            // Tries every start instead of taking the first hit: in "xfoo/foo" the first run
            // scores 64 and the second 73.
            for (size_t s = 0; s + m <= n; ++s) best = std::max(best, run_at(s));
        }
        if (best == kNone) return std::nullopt;
        return clamp(best);
    }

    // The characters in order, gaps allowed: the best alignment by dynamic
    // programming over (atom character, path position).
    prev_.assign(n, kNone);
    row_.assign(n, kNone);
    // Any position may start the match, and characters before it cost nothing.
    for (size_t j = 0; j < n; ++j)
        if (t[j] == p[0]) prev_[j] = kMatch + bonus_[j];
    // On entry prev_[j] is the best score for the first i characters with the last one exactly at
    // j; each round extends that by one character.
    for (size_t i = 1; i < m; ++i) {
        int64_t gap = kNone;  // best earlier end at least two positions back, gap cost paid
        for (size_t j = 0; j < n; ++j) {
            if (j >= 2) {
                // Starts at j - 2 because a match at j - 1 is the consecutive case below. For "sf"
                // in "src/foo", "s" scores 25, the three skipped characters cost 5 and "f" adds
                // 25, giving 45.
                const int64_t from = prev_[j - 2] > kNone ? prev_[j - 2] - kGapStart : kNone;
                gap = std::max(gap > kNone ? gap - kGapExtension : kNone, from);
            }
            // Reset at every position, since after the swap the row still holds scores from an
            // earlier round.
            row_[j] = kNone;
            if (t[j] != p[i]) continue;
            int64_t best = kNone;
            if (j >= 1 && prev_[j - 1] > kNone)
                best = prev_[j - 1] + kMatch + std::max<int64_t>(bonus_[j], kConsecutive);
            if (gap > kNone) best = std::max(best, gap + kMatch + bonus_[j]);
            row_[j] = best;
        }
        std::swap(prev_, row_);
    }
    // The match may end anywhere; characters after it cost nothing.
    const int64_t best = *std::max_element(prev_.begin(), prev_.end());
    if (best <= kNone) return std::nullopt;
    return clamp(best);
}

std::vector<FuzzyFindHit> workspace_fuzzy_find(const std::filesystem::path& root, std::string_view query,
                                               std::optional<uint64_t> limit) {
    // Without atoms the matcher would accept every path at score 0, so a blank query stops here.
    if (util::trim_view(query).empty()) return {};
    const uint64_t keep = std::clamp(limit.value_or(kFuzzyDefaultLimit), kMinLimit, kMaxLimit);
    PathMatcher matcher(parse_fuzzy_pattern(query));
    std::vector<FuzzyFindHit> hits;
    size_t examined = 0;
    workspace_file_walk(root, [&](const WorkspaceFile& f) {
        // Only these folders at the workspace root are passed over, and their files do not use up
        // the examination budget.
        if (f.rel_path.starts_with("target/") || f.rel_path.starts_with("node_modules/")) return true;
        ++examined;
        if (auto s = matcher.score(f.rel_path)) hits.push_back({f.rel_path, *s});
        // The file that reaches the budget is still scored before the walk stops, so the ranking
        // covers at most 1500 files.
        return examined < kFuzzyMaxExamined;
    });
    // Equal scores are ordered by path, which makes the result independent of the walk order
    // within the examined files.
    std::stable_sort(hits.begin(), hits.end(), [](const FuzzyFindHit& a, const FuzzyFindHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.rel_path < b.rel_path;
    });
    if (hits.size() > keep) hits.resize(keep);
    return hits;
}

// The label repeats the path and the kind is fixed, as hits are always files.
void to_json(nlohmann::ordered_json& j, const FuzzyFindHit& h) {
    j = nlohmann::ordered_json{{"relPath", h.rel_path}, {"kind", "file"}, {"label", h.rel_path}, {"score", h.score}};
}

}  // namespace tq::tools
