/*
 * Turns ledger text into a Markdown report of totals, balance, spending by category and the first
 * few records. Text is split into rows, the header fixes where each needed column sits, and then
 * each record is checked, converted to whole cents and added up. The first problem met ends the
 * run and its text is returned in place of a report, so no partial totals get out.
 */
#include "chat/csv_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace tq::chat {
namespace {

constexpr size_t kMaxBytes = 500'000;
constexpr size_t kMaxDataRows = 5'000;
constexpr size_t kMaxDetailLines = 12;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kUncategorised = "未分类";
constexpr std::string_view kRequired[] = {"date", "description", "amount", "category"};

constexpr std::string_view kTooLarge = "单次 CSV 分析上限为 500 KB";
constexpr std::string_view kBadQuote = "CSV 引号字段格式错误";
constexpr std::string_view kUnclosedQuote = "CSV 存在未闭合引号字段";
constexpr std::string_view kTooFewRows = "CSV 至少需要表头与 1 行交易记录";
constexpr std::string_view kMissingColumn =
    "CSV 缺少必要列：{}（需包含 date,description,amount,category）";
constexpr std::string_view kTooManyRows = "CSV 行数超出单次 5,000 行上限";
constexpr std::string_view kColumnCount = "第 {} 行列数与表头不一致";
constexpr std::string_view kBadRow =
    "第 {} 行格式非法：日期需为 YYYY-MM-DD 且金额最多两位小数（正数=支出，负数=收入）";
constexpr std::string_view kIntegerTooLarge = "金额整数部分超限";
constexpr std::string_view kOverflow = "金额数值溢出";

// Checks the digit layout only. Fixed-width year, month and day also let dates be compared as
// plain strings later on.
const util::Regex& date_regex() {
    static const util::Regex re =
        util::Regex::must(R"(^\d{4}-\d{2}-\d{2}$)", "ledger date pattern");
    return re;
}

// Accepts "12.5" and "-3.00" but refuses "12." and "1,200", so the conversion to cents never meets
// grouping commas or a third decimal.
const util::Regex& amount_regex() {
    static const util::Regex re =
        util::Regex::must(R"(^[-+]?\d+(?:\.\d{1,2})?$)", "ledger amount pattern");
    return re;
}

using Row = std::vector<std::string>;

void end_field(Row& row, std::string& field) {
    while (!field.empty() && field.back() == '\r') field.pop_back();
    row.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is cleared before the next field is
    // collected.
    field.clear();
}

// Rows whose fields are all blank are dropped, so empty lines count neither as records nor towards
// the row limit.
void end_row(std::vector<Row>& rows, Row& row) {
    bool has_text = std::any_of(row.begin(), row.end(),
                                [](const std::string& f) { return !util::trim_view(f).empty(); });
    if (has_text) rows.push_back(std::move(row));
    row.clear();
}

// Delimiters are ASCII, so walking bytes never splits a UTF-8 character.
Result<std::vector<Row>> parse_rows(std::string_view text) {
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool in_quotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            // Inside quotes, commas and line breaks are plain data, so one field may span several
            // lines.
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                // A doubled quote stands for one literal quote, and the extra step skips its
                // second half.
                field += '"';
                ++i;
            } else {
                in_quotes = false;
            }
            continue;
        }
        if (c == ',') {
            end_field(row, field);
        } else if (c == '\n') {
            end_field(row, field);
            end_row(rows, row);
        } else if (c == '"') {
            // A quote may only open a field at its very start; ab"c is refused.
            if (!field.empty()) return fail(std::string(kBadQuote));
            in_quotes = true;
        } else {
            field += c;
        }
    }
    if (in_quotes) return fail(std::string(kUnclosedQuote));
    // Flushes a last row that has no closing newline. If the text did end with one, this makes a
    // single empty field, which end_row discards.
    end_field(row, field);
    end_row(rows, row);
    return rows;
}

// Zero-based positions within a row, so the columns may come in any order and extra ones are
// allowed.
struct Columns {
    size_t date, description, amount, category;
};

Result<Columns> find_columns(const Row& header) {
    std::vector<std::string> names;
    // Header names are trimmed and lower-cased, so " Amount " matches. If a name appears twice,
    // the first position is used.
    for (const auto& h : header) names.push_back(util::to_lower_unicode(util::trim_view(h)));
    size_t found[4];
    for (size_t k = 0; k < 4; ++k) {
        auto it = std::find(names.begin(), names.end(), kRequired[k]);
        if (it == names.end()) return fail(fmt::format(fmt::runtime(kMissingColumn), kRequired[k]));
        found[k] = static_cast<size_t>(it - names.begin());
    }
    // Relies on kRequired listing the names in the same order as the fields of Columns.
    return Columns{found[0], found[1], found[2], found[3]};
}

// The amount has passed the pattern: an optional sign, digits, optional point
// and one or two digits (Unicode digits included, which only ASCII parsing
// tells apart).
Result<int64_t> amount_to_cents(std::string_view amount) {
    // The sign is kept apart because the whole part of "-0.50" is 0 and could not carry it.
    bool negative = amount.starts_with('-');
    while (!amount.empty() && (amount.front() == '+' || amount.front() == '-'))
        amount.remove_prefix(1);
    auto point = amount.find('.');
    std::string_view integer = amount.substr(0, point);
    std::string_view decimals =
        point == std::string_view::npos ? std::string_view{} : amount.substr(point + 1);

    int64_t whole = 0;
    auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), whole);
    if (ec != std::errc{} || end != integer.data() + integer.size() || integer.empty())
        return fail(std::string(kIntegerTooLarge));

    int64_t fraction = 0;
    // One decimal digit means tenths: "12.5" adds 50 for 1250 cents, while "12.05" adds 5 for
    // 1205.
    if (decimals.size() == 1 || decimals.size() == 2) {
        int64_t d = 0;
        auto [dend, dec] = std::from_chars(decimals.data(), decimals.data() + decimals.size(), d);
        if (dec == std::errc{} && dend == decimals.data() + decimals.size() && d >= 0)
            fraction = decimals.size() == 1 ? d * 10 : d;
    }
    int64_t cents = 0;
    // Both the scaling and the addition can exceed 64 bits, so each is checked. The result is not
    // negative, which makes the negation below safe from overflow.
    if (__builtin_mul_overflow(whole, int64_t{100}, &cents) ||
        __builtin_add_overflow(cents, fraction, &cents))
        return fail(std::string(kOverflow));
    return negative ? -cents : cents;
}

// The built-in stores a wrapped value even when it reports overflow, so a total must not be used
// after a failure; the callers return at once.
Status add_checked(int64_t& total, int64_t amount) {
    if (__builtin_add_overflow(total, amount, &total)) return fail(std::string(kOverflow));
    return ok();
}

// Floating point enters only here, for display; sums stay in integers. 1250 prints as "12.50".
std::string money(int64_t cents) {
    return fmt::format("{:.2f}", static_cast<double>(cents) / 100.0);
}

}  // namespace

Result<std::string> csv_ledger_summary(std::string_view text) {
    if (text.size() > kMaxBytes) return fail(std::string(kTooLarge));
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

    auto rows = TRY(parse_rows(text));
    if (rows.size() < 2) return fail(std::string(kTooFewRows));
    const Columns col = TRY(find_columns(rows[0]));
    if (rows.size() - 1 > kMaxDataRows) return fail(std::string(kTooManyRows));

    int64_t income = 0;
    int64_t expense = 0;
    std::map<std::string, int64_t> by_category;
    std::string first_date;
    std::string last_date;
    std::vector<std::string> details;
    for (size_t i = 1; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Counts kept rows with the header as row 1, so skipped blank lines and line breaks inside
        // quotes are not included in the number.
        const size_t line = i + 1;
        // Equal width with the header also guarantees that the column positions are valid indexes
        // for this row.
        if (row.size() != rows[0].size())
            return fail(fmt::format(fmt::runtime(kColumnCount), line));
        const std::string date = util::trim(row[col.date]);
        const std::string description = util::trim(row[col.description]);
        const std::string amount = util::trim(row[col.amount]);
        std::string category = util::trim(row[col.category]);
        if (category.empty()) category = kUncategorised;
        if (!date_regex().test(date) || !amount_regex().test(amount))
            return fail(fmt::format(fmt::runtime(kBadRow), line));

        const int64_t cents = TRY(amount_to_cents(amount));
        // Income is stored as a positive sum by flipping the sign, and it never reaches the
        // category totals. A zero amount goes to the expense side.
        if (cents < 0) {
            TRY_VOID(add_checked(income, -cents));
        } else {
            TRY_VOID(add_checked(expense, cents));
            TRY_VOID(add_checked(by_category[category], cents));
        }

        // An empty string means no date has been seen yet; a date that passed the pattern is never
        // empty.
        if (first_date.empty() || date < first_date) first_date = date;
        if (last_date.empty() || date > last_date) last_date = date;
        if (details.size() < kMaxDetailLines)
            details.push_back(
                fmt::format("- {} | {} | {} | {}", date, category, description, money(cents)));
    }

    std::vector<std::pair<std::string, int64_t>> categories(by_category.begin(), by_category.end());
    // The map hands categories over in name order and the stable sort keeps that order among equal
    // amounts, so the report is the same on each run.
    std::stable_sort(categories.begin(), categories.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> category_lines;
    for (const auto& [name, cents] : categories)
        category_lines.push_back(fmt::format("- {}: {}", name, money(cents)));
    // Reached when all records are income.
    if (category_lines.empty()) category_lines.emplace_back("- 无支出记录");

    // Both totals are non-negative, so the balance cannot overflow.
    return fmt::format(
        "### CSV 收支精确核算（整数分计算，无浮点误差）\n- 账期：{} ~ {}（共 {} 笔）\n- "
        "总收入：{}\n- 总支出：{}\n"
        "- 结余：{}\n\n#### 支出分类统计\n{}\n\n#### 前 {} 笔明细\n{}",
        first_date, last_date, rows.size() - 1, money(income), money(expense),
        money(income - expense), util::join(category_lines, "\n"), details.size(),
        util::join(details, "\n"));
}

}  // namespace tq::chat
