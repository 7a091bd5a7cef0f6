/*
 * Answers one SQL statement from the table store, giving its rows as JSON values and as a Markdown
 * table. The text is trimmed, checked by words and prepared on a read-only connection; the rows
 * stepped then become cells that carry both forms. Limits, the busy timeout and the progress
 * callback are put on the connection before the statement is prepared, so they cover its whole
 * run. That callback reads a Watch on the stack of the running query, which must outlive the
 * stepping.
 */
#include "office/table_query.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <system_error>

#include "office/office_tools.hpp"
#include "office/table_engine.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// Another connection may be writing to the store; a query waits this long for its lock before it
// fails.
constexpr auto kQueryBusyTimeout = std::chrono::seconds(5);
constexpr int kProgressEvery = 1000;  // virtual machine steps between checks

// The root locale keeps the mapping the same on every machine; under Turkish rules "i" would not
// become "I" and the keyword checks would miss.
std::string upper_case(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Arguments without a string "sql" give an empty text, which refusal() answers. Closing semicolons
// go here, so "SELECT 1;" passes the single-statement check.
std::string statement_text(const Json& args) {
    std::string sql;
    if (args.is_object() && args.contains("sql") && args["sql"].is_string()) sql = args["sql"].get<std::string>();
    auto t = util::trim(sql);
    while (t.ends_with(';')) t.pop_back();
    return util::trim(t);
}

// The words and kinds a read-only analysis never needs. The read-only
// connection is the second guard for what these plain checks miss.
std::optional<std::string> refusal(const std::string& sql) {
    if (sql.empty()) return "SQL 查询语句不能为空";
    // The text is not parsed, so a semicolon inside a string literal is refused as well.
    if (sql.find(';') != std::string::npos) return "安全拦截：仅允许执行单条只读 SQL 语句";
    auto upper = upper_case(sql);
    if (!upper.starts_with("SELECT ") && !upper.starts_with("WITH ") && !upper.starts_with("PRAGMA TABLE_INFO") &&
        !upper.starts_with("PRAGMA TABLE_LIST"))
        return "安全拦截：table_query_sql 仅允许 SELECT / WITH / PRAGMA table_info 只读查询";
    // The space after a word lets longer names through: "UPDATE " does not match in "UPDATED_AT".
    static constexpr std::string_view kWords[] = {"INSERT ", "UPDATE ", "DELETE ", "DROP ",          "ALTER ",
                                                  "CREATE ", "REPLACE ", "ATTACH ", "DETACH ",       "VACUUM",
                                                  "REINDEX", "LOAD_EXTENSION", "PRAGMA WRITABLE"};
    for (auto word : kWords)
        if (upper.find(word) != std::string::npos)
            return fmt::format("安全拦截：只读分析引擎禁止包含 `{}`", util::trim(word));
    return std::nullopt;
}

// Handed to SQLite as a bare pointer. `cancel` is null when the caller gave no handle, and
// otherwise points into the caller's options.
struct Watch {
    Clock::time_point deadline;
    const util::CancelHandle* cancel;
};

// A nonzero return makes SQLite interrupt the statement, so the running step fails and the query
// answers with an error, not with the rows taken so far.
int progress_check(void* p) {
    const auto* w = static_cast<const Watch*>(p);
    return Clock::now() >= w->deadline || (w->cancel && w->cancel->is_cancelled()) ? 1 : 0;
}

struct Cell {
    Json value;
    std::string text;  // the Markdown cell
};

Cell cell_of(const util::Stmt& st, int col) {
    switch (st.column_type(col)) {
        // NULL is null in the JSON and a blank cell in the Markdown.
        case util::ColumnType::Null: return {nullptr, {}};
        case util::ColumnType::Integer: {
            auto v = st.column_int(col);
            return {v, std::to_string(v)};
        }
        case util::ColumnType::Float: {
            // Exact figures are the point of the tool: the stored value as
            // it is, written in its shortest round-trip form. SQLite can
            // hold an infinity, which JSON cannot.
            const double value = st.column_double(col);
            if (!std::isfinite(value)) return {nullptr, {}};
            Json v = value;
            return {v, json::write_compact(v)};
        }
        case util::ColumnType::Text: {
            // Stored text may hold invalid UTF-8, which JSON cannot carry. Only the Markdown form
            // is escaped: "a|b" stays so in the value and is shown as "a\|b".
            auto text = util::sanitize_utf8(st.column_text(col));
            auto shown = util::replace_all(text, "|", "\\|");
            return {std::move(text), std::move(shown)};
        }
        // The bytes are not handed out, only their number: three bytes give "<blob 3B>" in both
        // forms.
        case util::ColumnType::Blob: {
            auto label = fmt::format("<blob {}B>", st.column_blob(col).size());
            return {label, label};
        }
    }
    return {nullptr, {}};
}

std::string markdown_line(const std::vector<std::string>& cells) { return fmt::format("| {} |", util::join(cells, " | ")); }

}  // namespace

Json run_table_query_sql(const std::filesystem::path& root, const Json& args, const TableQueryOptions& options) {
    const auto sql = statement_text(args);
    if (auto refused = refusal(sql)) return tool_failure(*refused);

    const auto path = table_cache_db_path(root);
    std::error_code ec;
    // Checked before opening, so that a store not yet made gets a hint to import a file. With `ec`
    // a file system error counts as no file instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return tool_failure("当前尚无已导入的表格数据，请先拖入 CSV/Excel 文件");
    auto db = util::Db::open(path.string(), {.read_only = true});
    if (!db) return tool_failure(fmt::format("以只读模式打开表格库失败: {}", db.error()));
    (void)db->busy_timeout(kQueryBusyTimeout);
    sqlite3_limit(db->raw(), SQLITE_LIMIT_LENGTH, kQueryMaxValueBytes);
    // With no attached database allowed, ATTACH fails in SQLite even if it got past the word
    // check.
    sqlite3_limit(db->raw(), SQLITE_LIMIT_ATTACHED, 0);
    // The deadline is fixed once, so preparing and all steps share one time limit.
    Watch watch{Clock::now() + options.time_limit, options.cancel ? &*options.cancel : nullptr};
    sqlite3_progress_handler(db->raw(), kProgressEvery, progress_check, &watch);

    auto st = db->prepare(sql);
    if (!st) return tool_failure(fmt::format("SQL 语法或表名错误: {}", db->last_error()));
    // SQLite reads an unbound parameter as NULL, which would give wrong rows without an error.
    if (int params = sqlite3_bind_parameter_count(st->raw()); params > 0)
        return tool_failure(
            fmt::format("执行 SQL 失败: 语句需要 {} 个参数，本工具不绑定参数", params));

    std::vector<std::string> columns;
    for (int c = 0; c < st->column_count(); ++c) columns.push_back(st->column_name(c));
    std::vector<std::string> lines{markdown_line(columns),
                                   markdown_line(std::vector<std::string>(columns.size(), "---"))};
    Json rows = Json::array();
    bool truncated = false;
    size_t text_bytes = 0;
    while (true) {
        auto more = st->step();
        if (!more) return tool_failure(fmt::format("读取查询结果失败: {}", db->last_error()));
        if (!*more) break;
        // Tested after a step that found a row: a result of exactly 200 rows is whole, and the
        // 201st marks it truncated.
        if (rows.size() == kQueryMaxRows) {
            truncated = true;
            break;
        }
        Json row = Json::object();
        std::vector<std::string> cells;
        size_t row_bytes = 0;
        for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
            auto cell = cell_of(*st, c);
            row_bytes += cell.text.size();
            // Leaves the column loop only; the same test below then drops the half-built row, so
            // the rows returned are complete.
            if (text_bytes + row_bytes > kQueryMaxTextBytes) break;
            row[columns[static_cast<size_t>(c)]] = std::move(cell.value);  // a later column of the same name wins
            // The Markdown keeps both columns of a repeated name: for "SELECT 1 AS a, 2 AS a" it
            // shows 1 and 2, while the JSON row holds 2.
            cells.push_back(std::move(cell.text));
        }
        if (text_bytes + row_bytes > kQueryMaxTextBytes) {
            truncated = true;
            break;
        }
        text_bytes += row_bytes;
        rows.push_back(json::sorted(std::move(row)));
        lines.push_back(markdown_line(cells));
    }
    Json out = Json::object();
    out["columns"] = columns;
    out["markdown"] = util::join(lines, "\n");
    out["ok"] = true;
    // Must come before `rows` is moved from on the next line.
    out["rowCount"] = rows.size();
    out["rows"] = std::move(rows);
    out["truncated"] = truncated;
    return out;
}

}  // namespace tq::office
