#include "office/table_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/derived_db.hpp"
#include "office/office_table.hpp"
#include "office/spreadsheet.hpp"
#include "util/crypto.hpp"
#include "util/private_files.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSampleRows = 5;
// A sample cell shows the start of its text: the summary is cut to what an
// attachment keeps anyway, and a store of wide cells must not be copied
// whole into it first.
constexpr size_t kSampleCellChars = 120;
// Whole numbers beyond this lose digits in a double, so they cannot be INTEGER.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr auto kBusyTimeout = std::chrono::seconds(5);

enum class ColumnKind { Integer, Real, Text };

std::string_view type_word(ColumnKind k) {
    switch (k) {
        case ColumnKind::Integer: return "INTEGER";
        case ColumnKind::Real: return "REAL";
        default: return "TEXT";
    }
}

// A cell that the column type rule passes over.
bool is_blank_marker(std::string_view cell) {
    return cell.empty() || cell == "-" || (cell.size() == 4 && util::starts_with_ci(cell, "null")) ||
           (cell.size() == 2 && util::starts_with_ci(cell, "na"));
}

// Each column's type in one pass over the rows.
std::vector<ColumnKind> column_kinds(const PackedRows& rows, size_t columns) {
    struct Seen {
        bool numeric = false, integer = true, text = false;
    };
    std::vector<Seen> seen(columns);
    // Every data row counts: one fraction or text anywhere decides the type.
    for (size_t r = 1; r < rows.size(); ++r) {
        const auto row = rows.row(r);
        for (size_t col = 0; col < std::min(columns, row.size()); ++col) {
            Seen& k = seen[col];
            const std::string_view cell = row[col];
            if (k.text || is_blank_marker(cell)) continue;
            auto value = parse_cell_number(cell);
            if (!value) {
                k.text = true;
                continue;
            }
            k.numeric = true;
            if (*value != std::trunc(*value) || std::fabs(*value) > kMaxExactInteger ||
                cell.find('.') != std::string_view::npos || cell.ends_with('%'))
                k.integer = false;
        }
    }
    std::vector<ColumnKind> kinds;
    for (const Seen& k : seen)
        kinds.push_back(k.text || !k.numeric ? ColumnKind::Text
                        : k.integer          ? ColumnKind::Integer
                                             : ColumnKind::Real);
    return kinds;
}

// Names unique regardless of ASCII case: a name already given becomes
// "{name}_{k}" for the first k = 2, 3, ... whose lower-case form is free.
// The next k to try is kept per name, so a workbook of many sheets with one
// name costs one step per sheet, not a search from 2 each time.
class UniqueNames {
  public:
    std::string take(std::string name) {
        std::string key = util::to_lower_ascii(name);
        if (taken_.insert(key).second) return name;
        size_t& k = next_[std::move(key)];
        for (k = std::max<size_t>(k, 2);; ++k) {
            auto candidate = fmt::format("{}_{}", name, k);
            if (taken_.insert(util::to_lower_ascii(candidate)).second) {
                ++k;
                return candidate;
            }
        }
    }

  private:
    std::set<std::string> taken_;
    std::map<std::string, size_t> next_;
};

std::string column_statistics(util::Db& db, const std::string& table, const std::string& column, ColumnKind kind) {
    const std::string t = util::quoted_identifier(table), c = util::quoted_identifier(column);
    if (kind == ColumnKind::Text) {
        int64_t distinct = 0;
        if (auto st = db.prepare(fmt::format("SELECT COUNT(DISTINCT {}) FROM {}", c, t))) {
            if (auto row = st->step(); row && *row) distinct = st->column_int(0);
        }
        return fmt::format("去重枚举={}", distinct);
    }
    auto st = db.prepare(fmt::format("SELECT COUNT({0}), SUM({0}), AVG({0}), MIN({0}), MAX({0}) FROM {1}", c, t));
    if (!st) return {};
    auto row = st->step();
    if (!row || !*row) return {};
    return fmt::format("非空={}, 合计={:.2f}, 均值={:.2f}, 最小={:.2f}, 最大={:.2f}", st->column_int(0),
                       st->column_double(1), st->column_double(2), st->column_double(3), st->column_double(4));
}

struct BuiltTable {
    std::string section;
    uint64_t rows = 0;
    bool truncated = false;
};

Status bind_cell(util::Stmt& insert, int index, ColumnKind kind, const std::vector<std::string_view>& row,
                 size_t col) {
    if (col >= row.size() || row[col].empty()) return insert.bind(index, nullptr);
    const std::string cell(row[col]);
    if (kind != ColumnKind::Text) {
        if (auto value = parse_cell_number(cell))
            return kind == ColumnKind::Integer ? insert.bind(index, static_cast<int64_t>(*value))
                                               : insert.bind(index, *value);
    }
    return insert.bind(index, cell);
}

Result<BuiltTable> build_table(util::Db& db, const TableSheet& sheet, std::string_view owner,
                               const TableIngestOptions& options) {
    if (sheet.rows.size() < 2) return fail(std::string(kNoTableData));
    const auto header = sheet.rows.row(0);
    const size_t columns = std::min(header.size(), kIngestMaxColumns);
    const size_t data_rows = std::min<size_t>(sheet.rows.size() - 1, kIngestMaxDataRows);
    BuiltTable built;
    built.rows = data_rows;
    built.truncated = sheet.cut || header.size() > kIngestMaxColumns || sheet.rows.size() - 1 > data_rows;
    const std::string table = util::quoted_identifier(sheet.table);

    std::vector<std::string> names;
    const std::vector<ColumnKind> kinds = column_kinds(sheet.rows, columns);
    UniqueNames taken;
    std::vector<std::string> definitions, marks;
    for (size_t i = 0; i < columns; ++i) {
        names.push_back(
            taken.take(sanitize_table_identifier(header[i], fmt::format("col_{}", i + 1))));
        definitions.push_back(fmt::format("{} {}", util::quoted_identifier(names.back()), type_word(kinds[i])));
        marks.emplace_back("?");
    }

    // Drop, create and fill in one transaction: a failure leaves the
    // earlier table of this name as it was.
    auto tx = db.begin();
    if (!tx) return fail(fmt::format("开启事务失败: {}", db.last_error()));
    if (!db.run(fmt::format("DROP TABLE IF EXISTS {}", table)))
        return fail(fmt::format("清理旧分析表失败: {}", db.last_error()));
    if (!db.run(fmt::format("CREATE TABLE {} ({}{})", table, owner, util::join(definitions, ", "))))
        return fail(fmt::format("创建分析表失败: {}", db.last_error()));
    auto insert = db.prepare(fmt::format("INSERT INTO {} VALUES ({})", table, util::join(marks, ", ")));
    if (!insert) return fail(fmt::format("预编译写入失败: {}", db.last_error()));
    for (size_t r = 1; r <= data_rows; ++r) {
        const auto row = sheet.rows.row(r);
        Status st = ok();
        for (size_t c = 0; c < columns && st; ++c) st = bind_cell(*insert, static_cast<int>(c + 1), kinds[c], row, c);
        if (options.row_fault)
            if (auto fault = options.row_fault(sheet.table, r - 1)) return fail(fmt::format("写入行数据失败: {}", *fault));
        if (!st || !insert->run()) return fail(fmt::format("写入行数据失败: {}", db.last_error()));
        insert->reset();
    }
    if (!tx->commit()) return fail(fmt::format("提交表格事务失败: {}", db.last_error()));

    std::vector<std::string> lines;
    lines.push_back(fmt::format("### SQL 分析表 `{}`（共 {} 行 × {} 列，{}）", sheet.table, data_rows, columns,
                                built.truncated ? "超出 100000 行或 64 列的部分未入库" : "已全量入库零截断"));
    for (size_t i = 0; i < columns; ++i)
        lines.push_back(fmt::format("  - `{}` ({})：{}", names[i], type_word(kinds[i]),
                                    column_statistics(db, sheet.table, names[i], kinds[i])));
    lines.emplace_back();
    lines.emplace_back("**前 5 行样例**：");
    lines.push_back(fmt::format("| {} |", util::join(names, " | ")));
    for (size_t r = 1; r <= std::min(kSampleRows, data_rows); ++r) {
        const auto row = sheet.rows.row(r);
        std::vector<std::string> cells;
        for (size_t c = 0; c < columns; ++c) {
            const std::string_view cell = c < row.size() ? row[c] : std::string_view();
            cells.push_back(util::take_chars(cell, kSampleCellChars));
            if (cells.back().size() < cell.size()) cells.back() += "…";
        }
        lines.push_back(fmt::format("| {} |", util::join(cells, " | ")));
    }
    built.section = util::join(lines, "\n");
    return built;
}

// The turns kept for each store: its writes, and the answers held for it.
enum class StoreTurn { write, answer };

std::mutex& store_mutex(const fs::path& root, StoreTurn turn) {
    static std::mutex guard;
    static std::map<std::pair<StoreTurn, std::string>, std::unique_ptr<std::mutex>> by_root;
    std::lock_guard lock(guard);
    std::error_code ec;
    const fs::path whole = fs::absolute(root, ec);
    auto& m = by_root[{turn, (ec ? root : whole).lexically_normal().string()}];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Attachments load at once on task threads: the writes into one store take
// turns, since a second writer would give up after SQLite's busy time-out
// and silently not load.
std::mutex& store_write_mutex(const fs::path& root) { return store_mutex(root, StoreTurn::write); }

Result<core::DerivedDb> open_store(const fs::path& root) {
    auto path = table_cache_db_path(root);
    auto store = core::open_derived_db(path, [](util::Db& db) -> Status {
        (void)db.busy_timeout(kBusyTimeout);
        // A store that cannot switch its journal still loads; only damage counts.
        if (!db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") && db.last_error_is_damage())
            return fail(db.last_error());
        return ok();
    });
    if (!store) return fail(fmt::format("打开表格分析库失败: {}", store.error()));
    return store;
}

// Which ingest made each table: the table's own CREATE statement carries
// the ingest's number and its file's key in a comment, so the store needs
// no table beside the loaded ones, and the mark goes with its table in the
// one transaction that makes or drops it.
constexpr std::string_view kOwnerMark = "/* ingest ";

std::string owner_mark(uint64_t ingest, std::string_view file_key) {
    return fmt::format("{}{} {} */ ", kOwnerMark, ingest, file_key);
}

struct StoredTable {
    std::string name;
    uint64_t ingest = 0;  // 0: a table without a mark, older than any marked one
    std::string file_key;
    std::string sql;  // its CREATE statement
};

// The file a name stands for; its hash keeps any text out of the comment.
std::string file_key_of(std::string_view name) { return util::sha256_hex(name).substr(0, 16); }

Result<std::vector<StoredTable>> stored_tables(util::Db& db) {
    std::vector<StoredTable> out;
    auto st = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table'");
    if (!st) return fail(fmt::format("读取表格分析库目录失败: {}", db.last_error()));
    while (true) {
        auto row = TRY(st->step());
        if (!row) break;
        StoredTable t{st->column_text(0), 0, {}, st->column_text(1)};
        if (t.name.starts_with("sqlite_")) continue;
        const std::string_view sql = t.sql;
        if (const size_t at = sql.find(kOwnerMark); at != std::string_view::npos) {
            const std::string_view mark = sql.substr(at + kOwnerMark.size());
            const size_t space = mark.find(' ');
            const auto [end, ec] =
                std::from_chars(mark.data(), mark.data() + std::min(space, mark.size()), t.ingest);
            if (ec != std::errc())
                t.ingest = 0;
            else if (space != std::string_view::npos)
                t.file_key = std::string(mark.substr(space + 1, 16));
        }
        out.push_back(std::move(t));
    }
    return out;
}

Status drop_tables(util::Db& db, const std::vector<std::string>& names) {
    if (names.empty()) return ok();
    auto tx = db.begin();
    if (!tx) return fail(fmt::format("开启事务失败: {}", db.last_error()));
    for (const auto& name : names)
        if (!db.run(fmt::format("DROP TABLE IF EXISTS {}", util::quoted_identifier(name))))
            return fail(fmt::format("清理旧分析表失败: {}", db.last_error()));
    if (!tx->commit()) return fail(fmt::format("提交表格事务失败: {}", db.last_error()));
    return ok();
}

// The bytes the store's tables take, free pages not counted.
uint64_t live_bytes(util::Db& db) {
    auto pragma = [&](std::string_view name) -> uint64_t {
        auto st = db.prepare(fmt::format("PRAGMA {}", name));
        if (!st) return 0;
        auto row = st->step();
        return row && *row ? static_cast<uint64_t>(std::max<int64_t>(st->column_int(0), 0)) : 0;
    };
    const uint64_t pages = pragma("page_count"), free_pages = pragma("freelist_count");
    return (pages > free_pages ? pages - free_pages : 0) * pragma("page_size");
}

// Each DROP scans the whole schema, so dropping most of a large store one
// table at a time costs the square of its size (tens of thousands of tables
// left by earlier versions took minutes). When more tables go than stay,
// and more than this many, the staying ones are copied into a fresh file
// that then takes the store's place.
constexpr size_t kMostDroppedOneByOne = 256;

// Copies `keep` into a fresh database at `fresh`, each table made by its
// own CREATE statement, all in one transaction.
Status copy_tables(util::Db& db, const fs::path& fresh, const std::vector<StoredTable>& keep) {
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::remove(fs::path(fresh.string() + "-journal"), ec);
    util::make_private_file(fresh);  // the store's own mode, before the engine writes it
    if (!db.run("ATTACH DATABASE ?1 AS fresh", fresh.string()))
        return fail(fmt::format("整理表格分析库失败: {}", db.last_error()));
    Status copied = [&]() -> Status {
        auto tx = db.begin();
        if (!tx) return fail(fmt::format("开启事务失败: {}", db.last_error()));
        for (const auto& t : keep) {
            const std::string name = util::quoted_identifier(t.name);
            const std::string head = fmt::format("CREATE TABLE {}", name);
            if (!t.sql.starts_with(head)) continue;  // not made here: it goes
            if (!db.run(fmt::format("CREATE TABLE fresh.{}{}", name, t.sql.substr(head.size()))) ||
                !db.run(fmt::format("INSERT INTO fresh.{0} SELECT * FROM main.{0}", name)))
                return fail(fmt::format("整理表格分析库失败: {}", db.last_error()));
        }
        if (!tx->commit()) return fail(fmt::format("提交表格事务失败: {}", db.last_error()));
        return ok();
    }();
    (void)db.exec("DETACH DATABASE fresh");
    if (!copied) fs::remove(fresh, ec);
    return copied;
}

// After an ingest: the file's tables from an earlier read that this one did
// not make again go (`made` is empty when the ingest failed), then whole
// earlier ingests, oldest first, until the store is within its bounds. The
// tables of this ingest always stay. Answers whether the store was copied
// to `fresh` for the caller to put in its place once closed.
Result<bool> tidy_store(util::Db& db, const fs::path& fresh, uint64_t ingest,
                        std::string_view file_key, const std::set<std::string>& made,
                        const TableIngestOptions& options) {
    auto tables = TRY(stored_tables(db));
    std::vector<std::string> drop;
    std::erase_if(tables, [&](const StoredTable& t) {
        const bool gone = !made.empty() && t.file_key == file_key && t.ingest != ingest &&
                          !made.contains(util::to_lower_ascii(t.name));
        if (gone) drop.push_back(t.name);
        return gone;
    });
    // Oldest first, by table count.
    std::stable_sort(tables.begin(), tables.end(), [](const StoredTable& a, const StoredTable& b) {
        return a.ingest < b.ingest;
    });
    size_t first_kept = 0;
    for (uint64_t count = tables.size();
         first_kept < tables.size() && count > options.max_store_tables;) {
        const uint64_t group = tables[first_kept].ingest;
        if (group == ingest) break;
        for (; first_kept < tables.size() && tables[first_kept].ingest == group;
             ++first_kept, --count)
            drop.push_back(tables[first_kept].name);
    }
    const std::vector<StoredTable> keep(tables.begin() + static_cast<std::ptrdiff_t>(first_kept),
                                        tables.end());
    if (drop.size() > kMostDroppedOneByOne && drop.size() > keep.size()) {
        TRY_VOID(copy_tables(db, fresh, keep));
        return true;
    }
    TRY_VOID(drop_tables(db, drop));

    // Then by bytes, measured after each load dropped.
    for (size_t at = first_kept; at < tables.size() && live_bytes(db) > options.max_store_bytes;) {
        const uint64_t group = tables[at].ingest;
        if (group == ingest) break;
        std::vector<std::string> names;
        for (; at < tables.size() && tables[at].ingest == group; ++at)
            names.push_back(tables[at].name);
        TRY_VOID(drop_tables(db, names));
    }
    return false;
}

// Puts the copy made by tidy_store in the store's place; the store's
// connection is closed by then. Its journal files go with the old file, so
// none is ever read against the copy.
void replace_store(const fs::path& path, const fs::path& fresh) {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(path.string() + suffix), ec);
    fs::rename(fresh, path, ec);
    if (ec) fs::remove(fresh, ec);
}

Result<uint64_t> next_ingest_number(util::Db& db) {
    uint64_t last = 0;
    for (const auto& t : TRY(stored_tables(db))) last = std::max(last, t.ingest);
    return last + 1;
}

}  // namespace

fs::path table_cache_db_path(const fs::path& root) {
    auto dir = root / "table-cache";
    util::make_private_dir(dir);
    return dir / "active_tables.db";
}

std::unique_lock<std::mutex> take_table_answer_turn(const fs::path& root) {
    return std::unique_lock(store_mutex(root, StoreTurn::answer));
}

Result<TableIngestResult> store_table_sheets(const fs::path& root, std::string_view name,
                                             std::vector<TableSheet> sheets, const TableIngestOptions& options,
                                             size_t sheets_found) {
    if (sheets.empty()) return fail(std::string(kNoTableData));
    TableIngestResult result;
    const size_t found = std::max(sheets_found, sheets.size());
    // The names are made here from the file's name, whoever read the sheets.
    name_table_sheets(name, sheets);
    // Each table costs a transaction and its statistics: a workbook of
    // thousands of tiny sheets loads its first ones.
    if (found > sheets.size() || sheets.size() > options.max_tables_per_file) {
        sheets.resize(std::min(sheets.size(), options.max_tables_per_file));
        result.truncated = true;
    }

    // SQLite keeps "sqlite_" names for itself and compares names without
    // case: each table of this ingest gets a name of its own.
    UniqueNames taken;
    std::set<std::string> made;
    for (auto& s : sheets) {
        if (util::starts_with_ci(s.table, "sqlite_")) s.table = "tbl_" + s.table;
        s.table = taken.take(std::move(s.table));
        made.insert(util::to_lower_ascii(s.table));
    }

    std::lock_guard write_turn(store_write_mutex(root));
    const fs::path path = table_cache_db_path(root), fresh = path.string() + ".fresh";
    std::vector<std::string> sections;
    Result<bool> tidied = false;
    Status built_all = ok();
    {
        auto store = TRY(open_store(root));
        const uint64_t ingest = TRY(next_ingest_number(store.db));
        const std::string file_key = file_key_of(name);
        const std::string owner = owner_mark(ingest, file_key);
        for (const auto& sheet : sheets) {
            auto built = build_table(store.db, sheet, owner, options);
            if (!built) {
                built_all = fail(built.error());
                break;
            }
            result.total_rows += built->rows;
            result.truncated = result.truncated || built->truncated;
            sections.push_back(std::move(built->section));
        }
        // What a failed ingest made still counts towards the store's bounds.
        tidied = tidy_store(store.db, fresh, ingest, file_key,
                            built_all ? made : std::set<std::string>{}, options);
    }
    if (tidied && *tidied) replace_store(path, fresh);
    TRY_VOID(built_all);
    TRY_VOID(tidied);
    if (found > sheets.size())
        sections.push_back(
            fmt::format("（文件共 {} 个可建表的工作表，仅前 {} 个已入库）", found, sheets.size()));
    result.summary = fmt::format(
        "【本地 SQL 表格引擎已就绪 · {}】（总计 {} 行，可使用只读工具 `table_query_sql` 执行精准 SELECT/GROUP BY/SUM "
        "统计，杜绝估算误差）\n\n{}",
        name, result.total_rows, util::join(sections, "\n\n"));
    return result;
}

Result<TableIngestResult> ingest_spreadsheet_tables(const fs::path& root, std::string_view name,
                                                    std::string_view bytes, const TableIngestOptions& options) {
    auto read = TRY(read_table_sheets(name, bytes));
    if (options.workbook_blank) *options.workbook_blank = read.workbook_blank;
    return store_table_sheets(root, name, std::move(read.sheets), options, read.found);
}

}  // namespace tq::office
