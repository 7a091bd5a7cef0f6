/*
 * Finds facts in free text by keyword and merges them into mem_facts. Each sentence passes a
 * length check, gets a category, and is reduced to a key from that category and its opening words;
 * the key decides whether a row is added, replaced or left alone. Extraction and deletion both end
 * by reading the list again, so the caller receives the stored state.
 */
#include "knowledge/facts.hpp"

#include <fmt/format.h>

#include <array>

#include "knowledge/chars.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::knowledge {
namespace {

// Both limits count characters, not bytes, and are inclusive: sentences of 6 and of 220 characters
// are kept.
constexpr size_t kMinChars = 6;
constexpr size_t kMaxChars = 220;
constexpr size_t kHeadChars = 18;

struct Category {
    std::string_view name;
    std::vector<std::string_view> keywords;
};

// The order matters, since the first category with a match wins: "我喜欢使用 vim" holds 喜欢 and 使用 and
// becomes a preference, not a project. Keywords are searched in lower-cased text, so they must be
// lower case themselves. The blank ending "always " and "never " is part of the match.
const std::array<Category, 4>& categories() {
    static const std::array<Category, 4> table{{
        {"preference", {"偏好", "喜欢", "习惯", "prefer", "always "}},
        {"constraint", {"禁止", "严禁", "不能", "红线", "never ", "must not"}},
        {"project", {"决定", "采用", "使用", "架构", "项目", "stack", "decided"}},
        {"profile", {"记住", "我是", "我叫", "remember"}},
    }};
    return table;
}

bool is_bullet(char32_t c) { return c == U'-' || c == U'*' || c == U'•' || c == U'>' || c == U' '; }
bool is_number_mark(char32_t c) { return c == U'.' || c == U')' || c == U'、'; }

// Drops bullets, blanks and list numbers ("1.", "2)", "3、") in any mix.
// A number followed by a digit after its mark ("1.5") is text, not a list number.
std::u32string strip_list_marks(std::u32string s) {
    // Each round removes at most one list number. "- 1. text" has i = 2 and d = 3, loses four
    // characters and leaves " text"; the next round finds no number, drops the blank and returns
    // "text".
    for (;;) {
        size_t i = 0;
        while (i < s.size() && (is_bullet(s[i]) || is_white_space(s[i]))) ++i;
        size_t d = i;
        while (d < s.size() && s[d] >= U'0' && s[d] <= U'9') ++d;
        if (d > i && d < s.size() && is_number_mark(s[d]) && !(d + 1 < s.size() && s[d + 1] >= U'0' && s[d + 1] <= U'9')) {
            s.erase(0, d + 1);
            continue;
        }
        // Erases only up to i, so digits without a list mark stay: "2024 plan" is returned whole.
        s.erase(0, i);
        return s;
    }
}

// The outer result tells whether the query worked, the inner optional whether a row has this key.
Result<std::optional<std::string>> lookup_statement(util::Db& db, const std::string& key) {
    util::Stmt st = TRY(db.prepare("SELECT statement FROM mem_facts WHERE fact_key = ?1"));
    TRY_VOID(st.bind(1, key));
    if (!TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
}

}  // namespace

std::vector<std::string> fact_sentences(std::string_view raw_text) {
    std::vector<std::string> out;
    for (std::string line : util::split(raw_text, "\n")) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const std::string& a : util::split(line, "；"))
            for (const std::string& piece : util::split(a, ";")) {
                // Stripping comes before the empty check, so a piece made only of marks, such as
                // "---" or "1.", vanishes.
                std::string s = util::trim(to_utf8(strip_list_marks(to_u32(util::trim(piece)))));
                if (!s.empty()) out.push_back(std::move(s));
            }
    }
    return out;
}

std::optional<std::string> classify_fact(std::string_view sentence) {
    const std::string lower = util::to_lower_unicode(sentence);
    for (const Category& c : categories())
        for (std::string_view k : c.keywords)
            if (lower.find(k) != std::string::npos) return std::string(c.name);
    return std::nullopt;
}

// What follows the first separator does not count, which lets a new value replace an old one:
// "偏好编辑器：vim" and "偏好编辑器：emacs" both give "偏好编辑器" and so share a key.
std::string fact_head(std::string_view sentence) {
    static const std::u32string kStops = U"：:，,。.";
    std::u32string s = to_u32(sentence);
    if (size_t at = s.find_first_of(kStops); at != std::u32string::npos) s.resize(at);
    std::u32string head;
    for (char32_t c : s) {
        if (is_white_space(c)) continue;
        // Blanks were skipped before this test, so they do not use up the 18 characters.
        if (head.size() == kHeadChars) break;
        head.push_back(c);
    }
    return to_utf8(head);
}

// Stored rows are found again only through this key. Changing its format, the hash length or the
// head rules would make known sentences miss their rows and be inserted anew.
std::string fact_key(std::string_view category, std::string_view head) {
    return fmt::format("{}_{}", category, util::sha256_hex(fmt::format("{}:{}", category, head)).substr(0, 16));
}

Result<std::vector<MemFact>> list_mem_facts(util::Db& db) {
    auto st = db.prepare(
        "SELECT id, fact_key, category, statement, source, updated_at FROM mem_facts ORDER BY updated_at DESC "
        "LIMIT 200");
    if (!st) return fail(fmt::format("查询事实失败：{}", st.error()));
    std::vector<MemFact> facts;
    // A failure on the very first step is an error; a later one ends the loop and answers the rows
    // read so far.
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row) {
            if (first) return fail(fmt::format("读取事实失败：{}", row.error()));
            break;
        }
        if (!*row) break;
        bool texts = true;
        for (int c = 0; c < 6; ++c) texts = texts && st->column_type(c) == util::ColumnType::Text;
        // A row with a NULL or other non-text column is left out, though it still counts towards
        // the query's 200.
        if (!texts) continue;
        facts.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                         st->column_text(4), st->column_text(5)});
    }
    return facts;
}

nlohmann::ordered_json serialize_mem_facts(const std::vector<MemFact>& facts) {
    // Starts as an array, so that no facts give [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const MemFact& f : facts) {
        nlohmann::ordered_json o;
        o["id"] = f.id;
        o["factKey"] = f.fact_key;
        o["category"] = f.category;
        o["statement"] = f.statement;
        o["source"] = f.source;
        o["updatedAt"] = f.updated_at;
        out.push_back(std::move(o));
    }
    return out;
}

Result<ExtractReport> extract_mem_facts(util::Db& db, std::string_view raw_text, std::string_view source) {
    // One time for the whole run, so all rows it writes carry the same updated_at.
    const std::string now = util::now_rfc3339();
    ExtractReport report;
    for (const std::string& sentence : fact_sentences(raw_text)) {
        const size_t n = util::char_count(sentence);
        if (n < kMinChars || n > kMaxChars) continue;
        auto category = classify_fact(sentence);
        if (!category) continue;
        const std::string key = fact_key(*category, fact_head(sentence));
        // Looked up for each sentence in turn, so rows written earlier in this run are seen: two
        // sentences with one key but different text count as one added and one updated, and the
        // later text stays.
        auto existing = lookup_statement(db, key);
        if (existing && *existing) {
            // The same text leaves the row untouched, with its old source and time, so it does not
            // move up in the list.
            if (**existing == sentence) {
                ++report.unchanged;
                continue;
            }
            // The row keeps its id, so an id the caller already holds still finds the fact.
            if (auto st = db.run("UPDATE mem_facts SET statement = ?1, source = ?2, updated_at = ?3 WHERE fact_key = ?4",
                                 sentence, source, now, key);
                !st)
                return fail(fmt::format("更新事实失败：{}", st.error()));
            ++report.updated;
            continue;
        }
        if (auto st = db.run("INSERT INTO mem_facts (id, fact_key, category, statement, source, updated_at) VALUES "
                             "(?1, ?2, ?3, ?4, ?5, ?6)",
                             util::make_id("fct_", 8), key, *category, sentence, source, now);
            !st)
            return fail(fmt::format("写入事实失败：{}", st.error()));
        ++report.added;
    }
    report.facts = TRY(list_mem_facts(db));
    return report;
}

// An id that matches no row deletes nothing and still answers the list.
Result<std::vector<MemFact>> delete_mem_fact(util::Db& db, std::string_view id) {
    if (auto st = db.run("DELETE FROM mem_facts WHERE id = ?1", id); !st)
        return fail(fmt::format("删除事实失败：{}", st.error()));
    return list_mem_facts(db);
}

nlohmann::ordered_json serialize_report(const ExtractReport& report) {
    nlohmann::ordered_json o;
    o["added"] = report.added;
    o["updated"] = report.updated;
    o["unchanged"] = report.unchanged;
    o["facts"] = serialize_mem_facts(report.facts);
    return o;
}

}  // namespace tq::knowledge
