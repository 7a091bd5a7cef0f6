/*
 * Reduces a page to a list of distinct text lines and compares two such lists. watched_page_lines
 * produces the list; watched_page_hash condenses one into a single value, and diff_watched_lines
 * tells which lines are new, changed or gone. Both mask relative times the same way, but only the
 * diff masks numbers: a counter going from 3 to 4 changes the hash, yet its line lands in updated,
 * not in added and removed. Nothing is kept between calls except the compiled patterns.
 */
#include "chat/watched_page.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "util/crypto.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::chat {
namespace {

constexpr size_t kMaxBodyBytes = 131'072;
constexpr size_t kMaxLines = 1'000;
constexpr size_t kMaxLineChars = 300;
// The lazy script pattern can backtrack badly on pages with many unclosed
// tags; past this budget the page is reduced without that step.
constexpr uint32_t kScriptMatchLimit = 5'000'000;
constexpr std::string_view kTimeMark = "<time>";

// The dot also matches line breaks here, so a block may span lines, and any of the three closing
// tags ends it.
const util::Regex& script_block_regex() {
    static const util::Regex re =
        util::Regex::must(R"((?is)<(?:script|style|noscript)[^>]*>.*?</(?:script|style|noscript)>)",
                          "script block pattern", kScriptMatchLimit);
    return re;
}

const util::Regex& html_tag_regex() {
    static const util::Regex re = util::Regex::must(R"(<[^>]+>)", "html tag pattern");
    return re;
}

const util::Regex& whitespace_regex() {
    static const util::Regex re = util::Regex::must(R"(\s+)", "white space pattern");
    return re;
}

const util::Regex& en_relative_time_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?i)\b(?:\d+|an?|one)\s+(?:sec(?:ond)?|min(?:ute)?|hour|hr|day|week|month|year)s?\s+ago\b)",
        "English relative time pattern");
    return re;
}

// A unit counts only with 前 after it, so 3天后 stays as it is.
const util::Regex& zh_relative_time_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?:\d+\s*(?:秒|分钟|小时|天|周|个月|年)前|刚刚))", "Chinese relative time pattern");
    return re;
}

// Takes separators between digits along, so 1,234.56 is one run and masks to a single #.
const util::Regex& number_run_regex() {
    static const util::Regex re = util::Regex::must(R"(\d+(?:[.,]\d+)*)", "number run pattern");
    return re;
}

// The patterns refuse invalid UTF-8; such text is repaired first.
std::string replace_or_keep(const util::Regex& re, std::string_view text, std::string_view with) {
    if (!util::is_valid_utf8(text)) {
        std::string repaired = util::sanitize_utf8(text);
        auto r = re.replace_all(repaired, with);
        return r ? std::move(*r) : repaired;
    }
    // A failed replacement keeps the text as it was, so callers get a line to compare in either
    // case.
    auto r = re.replace_all(text, with);
    return r ? std::move(*r) : std::string(text);
}

std::string numbers_masked(std::string_view time_key) {
    return replace_or_keep(number_run_regex(), time_key, "#");
}

// One matching stage: previous lines are queued by key, current lines take
// the first waiting previous line of their key. Answers the indices left
// unmatched on each side, in order.
template <class Key>
void match_stage(const std::vector<std::string>& previous, const std::vector<std::string>& current,
                 std::vector<size_t>& prev_left, std::vector<size_t>& cur_left, Key key,
                 std::vector<size_t>* matched_current = nullptr) {
    // Queues rather than a set, so repeated lines pair one to one: two equal previous lines and
    // three current ones leave one current line over.
    std::unordered_map<std::string, std::deque<size_t>> waiting;
    for (size_t p : prev_left) waiting[key(previous[p], p, true)].push_back(p);
    std::unordered_set<size_t> taken;
    std::vector<size_t> cur_rest;
    for (size_t c : cur_left) {
        auto it = waiting.find(key(current[c], c, false));
        if (it != waiting.end() && !it->second.empty()) {
            taken.insert(it->second.front());
            it->second.pop_front();
            if (matched_current) matched_current->push_back(c);
        } else {
            cur_rest.push_back(c);
        }
    }
    std::vector<size_t> prev_rest;
    for (size_t p : prev_left)
        if (!taken.contains(p)) prev_rest.push_back(p);
    // The caller's lists shrink to the rest, which is what the next stage works on.
    prev_left = std::move(prev_rest);
    cur_left = std::move(cur_rest);
}

}  // namespace

std::string replace_relative_times(std::string_view text) {
    std::string en = replace_or_keep(en_relative_time_regex(), text, kTimeMark);
    return replace_or_keep(zh_relative_time_regex(), en, kTimeMark);
}

WatchedLineDiff diff_watched_lines(const std::vector<std::string>& previous,
                                   const std::vector<std::string>& current) {
    std::vector<size_t> prev_left(previous.size());
    std::vector<size_t> cur_left(current.size());
    for (size_t i = 0; i < previous.size(); ++i) prev_left[i] = i;
    for (size_t i = 0; i < current.size(); ++i) cur_left[i] = i;

    // Exact matches go first so that a look-alike cannot take an unchanged line's partner. With "3
    // items", "4 items" before and "4 items", "5 items" now, this pairs the two "4 items", and the
    // number stage then pairs "3 items" with "5 items" as updated.
    match_stage(previous, current, prev_left, cur_left,
                [](const std::string& line, size_t, bool) { return line; });

    // The stage-2 keys feed stage 3, so each is computed once.
    std::unordered_map<size_t, std::string> prev_time_key;
    std::unordered_map<size_t, std::string> cur_time_key;
    for (size_t p : prev_left) prev_time_key[p] = replace_relative_times(previous[p]);
    for (size_t c : cur_left) cur_time_key[c] = replace_relative_times(current[c]);
    auto time_key = [&](const std::string&, size_t i, bool is_prev) {
        return is_prev ? prev_time_key[i] : cur_time_key[i];
    };
    // Pairs found here are not recorded: a line whose relative time alone moved is no update.
    match_stage(previous, current, prev_left, cur_left, time_key);

    std::vector<size_t> updated;
    auto number_key = [&](const std::string&, size_t i, bool is_prev) {
        return numbers_masked(is_prev ? prev_time_key[i] : cur_time_key[i]);
    };
    match_stage(previous, current, prev_left, cur_left, number_key, &updated);

    // Stage 3 splits the current lines into updated and added; keep both in
    // page order.
    WatchedLineDiff out;
    std::unordered_set<size_t> updated_set(updated.begin(), updated.end());
    std::vector<size_t> all_rest = updated;
    all_rest.insert(all_rest.end(), cur_left.begin(), cur_left.end());
    std::sort(all_rest.begin(), all_rest.end());
    for (size_t c : all_rest)
        (updated_set.contains(c) ? out.updated : out.added).push_back(current[c]);
    for (size_t p : prev_left) out.removed.push_back(previous[p]);
    return out;
}

std::vector<std::string> watched_page_lines(std::string_view body) {
    // The cut counts bytes and may split a character; sanitising afterwards repairs the broken
    // tail.
    std::string text = util::sanitize_utf8(body.substr(0, kMaxBodyBytes));
    if (text.find('<') != std::string::npos && text.find('>') != std::string::npos) {
        // A page that exhausts the script pattern's budget keeps its scripts
        // as text; the tag step below still removes their markup.
        if (auto stripped = script_block_regex().replace_all(text, "\n"))
            text = std::move(*stripped);
        // A line break instead of nothing keeps neighbouring elements apart: two list items
        // written side by side become two lines.
        if (auto untagged = html_tag_regex().replace_all(text, "\n")) text = std::move(*untagged);
    }
    std::vector<std::string> lines;
    std::unordered_set<std::string> seen;
    for (const auto& raw : util::split(text, "\n")) {
        // Only kept lines count towards the limit; blank and repeated ones do not.
        if (lines.size() >= kMaxLines) break;
        std::string line = util::trim(replace_or_keep(whitespace_regex(), raw, " "));
        if (line.empty()) continue;
        line = util::take_chars(line, kMaxLineChars);
        // Compared after the cut, so long lines that share their first 300 characters count as
        // one.
        if (!seen.insert(line).second) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string watched_page_hash(const std::vector<std::string>& lines) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The separator keeps the lists "ab", "c" and "a", "bc" from giving the same hash.
        if (i) joined += '\n';
        joined += replace_relative_times(lines[i]);
    }
    return util::sha256_hex(joined);
}

}  // namespace tq::chat
