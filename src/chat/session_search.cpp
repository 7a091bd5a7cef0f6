/*
 * A query is trimmed, lower-cased and split into words, then tested against one session after
 * another as the walk hands them over. Fields match by plain substring, so "cat" is found inside
 * "concatenate". A session yields hits from its turns, or failing those, a single one from its
 * title. Scores mix flat bonuses with a length-adjusted word weight, and the collected hits are
 * sorted and cut at the end. Matching works on lower-cased copies, while snippets are cut from the
 * original text.
 */
#include "chat/session_search.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kTitleRole = "title";
constexpr size_t kTurnHitsPerSession = 2;

// BM25 with k1 = 1.2, b = 0.75 against an assumed average field length.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kAverageChars = 240.0;

// Bonuses are added once when the whole query appears as typed; factors multiply the word weight.
// A short text holding a two-word phrase once scores 6.0 + 1.5 * 2.51, about 9.8, and a title
// doing the same 8.8 + 2.2 * 2.51, about 14.3.
constexpr double kTextPhraseBonus = 6.0;
constexpr double kTextWeightFactor = 1.5;
constexpr double kThinkingPhraseBonus = 4.0;
constexpr double kTitleAllBonus = 1.5;
constexpr double kTitlePhraseBonus = 8.8;
constexpr double kTitleWeightFactor = 2.2;

// Unicode's White_Space set. The zero-width space U+200B lies just outside the 0x2000 range, so it
// does not separate words.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_ascii(std::string_view s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain ASCII is lowered in place; the full mapping only when needed, since
// every text of every session is lowered on each call.
struct Lowered {
    std::string text;
    // Characters of the lowered text, not bytes; weight_sum takes this as the field's length.
    size_t chars = 0;
};

Lowered lower(std::string_view s) {
    if (is_ascii(s)) {
        Lowered out{util::to_lower_ascii(s), s.size()};
        return out;
    }
    std::string text = util::to_lower_unicode(s);
    // Counted after lowering, because the full mapping can change the number of characters.
    const size_t chars = util::char_count(text);
    return {std::move(text), chars};
}

// Pieces of `s` between runs of white space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        const util::Utf8Step step = util::decode_utf8(s, i);
        // A step of at least one byte keeps the loop moving on malformed input.
        const size_t len = std::max<size_t>(step.length, 1);
        if (step.valid && is_white_space(step.code_point)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// Counts without overlap: "aa" occurs once in "aaa" and twice in "aaaa". `word` must not be empty,
// as the search would then find the same position for ever; split_white_space yields no empty
// words.
size_t count_occurrences(std::string_view field, std::string_view word) {
    size_t count = 0;
    for (size_t at = field.find(word); at != std::string_view::npos;
         at = field.find(word, at + word.size()))
        ++count;
    return count;
}

bool contains_all(std::string_view field, const std::vector<std::string_view>& words) {
    return std::all_of(words.begin(), words.end(), [&](std::string_view w) {
        return field.find(w) != std::string_view::npos;
    });
}

double weight_sum(const Lowered& field, const std::vector<std::string_view>& words) {
    const double k =
        kK1 * ((1.0 - kB) + kB * std::max(static_cast<double>(field.chars) / kAverageChars, 0.5));
    double sum = 0;
    for (std::string_view w : words) {
        const double tf = static_cast<double>(count_occurrences(field.text, w));
        sum += tf * (kK1 + 1.0) / (tf + k);
    }
    return sum;
}

// Byte offsets where each character of `s` starts, plus s.size() at the end.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> starts;
    starts.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        starts.push_back(i);
        i += std::max<size_t>(util::decode_utf8(s, i).length, 1);
    }
    starts.push_back(s.size());
    return starts;
}

std::string fold_white_space(std::string_view text) {
    std::string out;
    for (std::string_view w : split_white_space(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

SessionSearchHit make_hit(const ChatSession& s, std::optional<std::string> turn_id,
                          std::string role, std::string snippet, double score) {
    return SessionSearchHit{s.id,    s.title, std::move(turn_id), std::move(role), std::move(snippet),
                            s.updated_at, score};
}

}  // namespace

const json::Record<SessionSearchHit>& json_record(const SessionSearchHit*) {
    static const json::Record<SessionSearchHit> r(
        "SessionSearchHit", {
                                json::required("sessionId", &SessionSearchHit::session_id),
                                json::required("title", &SessionSearchHit::title),
                                json::required("turnId", &SessionSearchHit::turn_id),
                                json::required("role", &SessionSearchHit::role),
                                json::required("snippet", &SessionSearchHit::snippet),
                                json::required("updatedAt", &SessionSearchHit::updated_at),
                            });
    return r;
}

size_t effective_search_limit(std::optional<uint64_t> limit) {
    if (!limit) return kSearchDefaultLimit;
    if (*limit == 0) return 1;
    // The minimum is taken in 64 bits before narrowing, so a huge request cannot wrap to a small
    // number.
    return static_cast<size_t>(std::min<uint64_t>(*limit, kSearchMaxLimit));
}

std::string match_session_text(std::string_view text, std::string_view word) {
    const std::string n = fold_white_space(text);
    if (n.empty()) return n;
    const std::vector<size_t> starts = char_starts(n);
    const size_t total = starts.size() - 1;
    // Past this point total exceeds the window, which keeps the subtraction for `from` below from
    // underflowing.
    if (total <= kSnippetChars) return n;

    // The position is counted in the lowered text, as the query word was.
    size_t p = 0;
    if (!word.empty()) {
        const Lowered low = lower(n);
        const size_t at = low.text.find(word);
        if (at != std::string::npos) p = util::char_count(std::string_view(low.text).substr(0, at));
    }
    const size_t half = kSnippetChars / 2;
    // `e` is the wanted end, half a window past the match, and `w` that end held within the text.
    // With 300 characters, a match at 100 gives e = 155 and shows 45 to 155, cut at both ends; a
    // match at 290 gives e = 345, w = 300 and shows 190 to 300, cut only in front.
    const size_t e = p < half ? kSnippetChars : p + half;
    const size_t w = std::min(e, total);
    const size_t from = w - kSnippetChars;

    std::string out;
    if (w > kSnippetChars) out += kEllipsis;
    out.append(n, starts[from], starts[w] - starts[from]);
    if (e < total) out += kEllipsis;
    return out;
}

std::vector<SessionSearchHit> search_sessions(const std::vector<ChatSession>& sessions,
                                              std::string_view query, size_t limit) {
    return search_sessions(walk_of(sessions), query, limit);
}

std::vector<SessionSearchHit> search_sessions(const SessionWalk& sessions, std::string_view query,
                                              size_t limit) {
    const std::string_view trimmed = util::trim_view(query);
    if (trimmed.empty()) return {};
    // `words` and `first_word` are views into `q`, so it has to live unchanged until the walk is
    // over. White space inside the query stays as typed, and the phrase bonus needs the same
    // spacing in the field.
    const std::string q = lower(trimmed).text;
    const std::vector<std::string_view> words = split_white_space(q);
    // Without words, front() would be undefined and contains_all would accept any field.
    if (words.empty()) return {};
    const std::string_view first_word = words.front();

    std::vector<SessionSearchHit> hits;
    sessions([&](const ChatSession& s) {
        const Lowered title = lower(s.title);
        const bool title_all = contains_all(title.text, words);
        const double title_bonus = title_all ? kTitleAllBonus : 0.0;

        size_t turn_hits = 0;
        // Turns are taken from the last backwards, so the two allowed hits are the latest matching
        // ones, not the best scoring ones.
        for (auto it = s.turns.items().rbegin(); it != s.turns.items().rend() && turn_hits < kTurnHitsPerSession;
             ++it) {
            const ChatTurn& turn = *it;
            const Lowered text = lower(turn.text);
            if (contains_all(text.text, words)) {
                const double phrase =
                    text.text.find(q) != std::string::npos ? kTextPhraseBonus : 0.0;
                const double score = phrase + kTextWeightFactor * weight_sum(text, words);
                hits.push_back(make_hit(s, turn.id, turn.role,
                                        match_session_text(turn.text, first_word),
                                        score + title_bonus));
                ++turn_hits;
                // A turn gives at most one hit; its thinking is looked at only when its text lacks
                // a word. Words split between the two do not match.
                continue;
            }
            const Lowered thinking = lower(turn.thinking);
            if (contains_all(thinking.text, words)) {
                const double phrase =
                    thinking.text.find(q) != std::string::npos ? kThinkingPhraseBonus : 0.0;
                const double score = phrase + weight_sum(thinking, words);
                hits.push_back(make_hit(s, turn.id, turn.role,
                                        match_session_text(turn.thinking, first_word),
                                        score + title_bonus));
                ++turn_hits;
            }
        }

        // The title stands for the session only when no turn matched; otherwise it has already
        // added its 1.5 to those turns' scores.
        if (turn_hits == 0 && title_all) {
            const double phrase = title.text.find(q) != std::string::npos ? kTitlePhraseBonus : 0.0;
            const double score = phrase + kTitleWeightFactor * weight_sum(title, words);
            std::optional<std::string> last_turn;
            // A title hit carries the id of the session's last turn.
            if (!s.turns.items().empty()) last_turn = s.turns.items().back().id;
            hits.push_back(make_hit(s, std::move(last_turn), std::string(kTitleRole),
                                    match_session_text(s.title, first_word), score));
        }
    });

    // Times are compared as text, so their order relies on a uniform format. Hits equal in both
    // score and time, such as two turns of one session, keep the order they were found in, later
    // turn first.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SessionSearchHit& a, const SessionSearchHit& b) {
                         if (a.score != b.score) return a.score > b.score;
                         return a.updated_at > b.updated_at;
                     });
    // Cutting has to follow the sort, since hits arrive in walk order; a limit of 0 leaves
    // nothing.
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

}  // namespace tq::chat
