// The read-only SQL tool: each guard on its own, against a real store.
#include "office/table_query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "office/table_engine.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

using json::Json;

// Every test starts with its own temporary data folder and a fresh store holding one table, t,
// named after the ingested file t.csv. A test can therefore replace the table, as the ingest test
// does, without touching the others.
class TableQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string csv = "id,name,price\n";
        for (int i = 1; i <= 500; ++i) csv += fmt::format("{},n{},{}.5\n", i, i % 4, i);
        auto r = ingest_spreadsheet_tables(dir.path(), "t.csv", csv);
        ASSERT_TRUE(r) << r.error();
    }
    // A refusal comes back as ordinary JSON with ok set to false, so callers must look at ok
    // before they trust rows or columns.
    Json query(std::string sql, const TableQueryOptions& o = {}) {
        return run_table_query_sql(dir.path(), {{"sql", std::move(sql)}}, o);
    }
    // The helper returns a value, so it can't use ASSERT. If a query wrongly succeeds, the missing
    // error key reads as an empty string and the caller's comparison fails too, with the dump
    // showing why.
    std::string error_of(std::string sql, const TableQueryOptions& o = {}) {
        auto r = query(std::move(sql), o);
        EXPECT_EQ(r["ok"], false) << r.dump();
        return r.value("error", "");
    }

    test::TempDir dir;
};

constexpr std::string_view kOnly = "安全拦截：table_query_sql 仅允许 SELECT / WITH / PRAGMA table_info 只读查询";

TEST_F(TableQueryTest, StatementChecks) {
    // The word check is plain text matching: 'drop me' is refused although it is only a string
    // literal. Each case has to get past the checks before its own, so the unknown table and the
    // syntax error come from SQLite itself. "SELECT 1; ;" counts as two statements, while the
    // shape test below shows that ";;" at the end is accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "SQL 查询语句不能为空"},
        {" ;;; ", "SQL 查询语句不能为空"},
        {"SELECT 1; SELECT 2", "安全拦截：仅允许执行单条只读 SQL 语句"},
        {"SELECT 1; ;", "安全拦截：仅允许执行单条只读 SQL 语句"},
        {"SELECT\n1", std::string(kOnly)},
        {"SELECT\t1", std::string(kOnly)},
        {"PRAGMA table_xinfo(t)", std::string(kOnly)},
        {"EXPLAIN SELECT 1", std::string(kOnly)},
        {"VALUES (1)", std::string(kOnly)},
        {"SELECT * FROM t WHERE name = 'drop me'", "安全拦截：只读分析引擎禁止包含 `DROP`"},
        {"select 'insert into'", "安全拦截：只读分析引擎禁止包含 `INSERT`"},
        {"WITH a AS (SELECT 1) UPDATE t SET id = 1", "安全拦截：只读分析引擎禁止包含 `UPDATE`"},
        {"SELECT 'delete from'", "安全拦截：只读分析引擎禁止包含 `DELETE`"},
        {"SELECT 'alter table'", "安全拦截：只读分析引擎禁止包含 `ALTER`"},
        {"SELECT 'create x'", "安全拦截：只读分析引擎禁止包含 `CREATE`"},
        {"SELECT replace ('a','b','c')", "安全拦截：只读分析引擎禁止包含 `REPLACE`"},
        {"SELECT 'attach x'", "安全拦截：只读分析引擎禁止包含 `ATTACH`"},
        {"SELECT 'detach x'", "安全拦截：只读分析引擎禁止包含 `DETACH`"},
        {"SELECT 'vacuum'", "安全拦截：只读分析引擎禁止包含 `VACUUM`"},
        {"SELECT 'reindex'", "安全拦截：只读分析引擎禁止包含 `REINDEX`"},
        {"SELECT load_extension('x')", "安全拦截：只读分析引擎禁止包含 `LOAD_EXTENSION`"},
        {"SELECT 'pragma writable_schema'", "安全拦截：只读分析引擎禁止包含 `PRAGMA WRITABLE`"},
        {"SELECT * FROM t WHERE id = ?", "执行 SQL 失败: 语句需要 1 个参数，本工具不绑定参数"},
        {"SELECT * FROM nope", "SQL 语法或表名错误: no such table: nope"},
        {"SELECT FROM", "SQL 语法或表名错误: near \"FROM\": syntax error"},
    };
    for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
    // Upper-casing is full Unicode: the long s passes the check as "S" and
    // SQLite then refuses it.
    EXPECT_EQ(query("ſelect count(*) AS n FROM t")["ok"], false);
    // The column name begins with the letters of CREATE but is a longer word. Refusing it would
    // make ordinary columns such as created_at impossible to query.
    EXPECT_EQ(query("SELECT created_at FROM (SELECT 1 AS created_at)")["ok"], true);
}

TEST_F(TableQueryTest, AWriteThatPassesTheWordsIsRefusedByTheConnection) {
    // The tab between INSERT and INTO gets the statement past the word check, so only the
    // read-only connection is left to stop it. SQLite reports that when the statement runs, hence
    // the message about reading results and not the one about syntax.
    EXPECT_EQ(error_of("WITH a AS (SELECT 1) INSERT\tINTO t (id) SELECT * FROM a"),
              "读取查询结果失败: attempt to write a readonly database");
    // The unchanged count shows that the refused INSERT left no row behind.
    EXPECT_EQ(query("SELECT count(*) AS n FROM t")["rows"][0]["n"], 500);
}

TEST_F(TableQueryTest, ResultShapeAndValueRule) {
    // Leading blanks, lower case and several trailing semicolons are all accepted. The column name
    // is the expression as the query wrote it.
    auto r = query("  select count(*) from t;;  ");
    EXPECT_EQ(json::write_compact(r),
              R"j({"columns":["count(*)"],"markdown":"| count(*) |\n| --- |\n| 500 |","ok":true,"rowCount":1,"rows":[{"count(*)":500}],"truncated":false})j");

    // Each column takes another path through the value rule. Infinity has no JSON form and becomes
    // null, the byte ff is not valid UTF-8 and becomes a replacement character, and a blob is
    // shown only by its size. The name i is used twice on purpose.
    auto v = query("SELECT NULL AS n, 7 AS i, 2.0 AS r, 3.14159265 AS pi, 0.00001 AS small, 1e305 AS big, 0.1 + 0.2 AS sum, "
                   "1e308 * 10 AS inf, 'a|b' AS t, CAST(x'ff41' AS TEXT) AS bad, x'000102' AS b, 'x' AS i");
    ASSERT_EQ(v["ok"], true) << v.dump();
    EXPECT_EQ(json::write_compact(v["rows"][0]),
              R"({"b":"<blob 3B>","bad":"�A","big":1e305,"i":"x","inf":null,"n":null,"pi":3.14159265,"r":2.0,"small":0.00001,"sum":0.30000000000000004,"t":"a|b"})");
    // The row object has 11 keys because the two i columns share one, but the column list still
    // has all 12.
    EXPECT_EQ(v["columns"].size(), 12u);
    EXPECT_EQ(util::split(v["markdown"].get<std::string>(), "\n")[2],
              "|  | 7 | 2.0 | 3.14159265 | 0.00001 | 1e305 | 0.30000000000000004 |  | a\\|b | �A | <blob 3B> | x |");
    // The numbers read back are the stored doubles themselves.
    EXPECT_EQ(v["rows"][0]["small"].get<double>(), 0.00001);
    EXPECT_EQ(v["rows"][0]["big"].get<double>(), 1e305);
}

TEST_F(TableQueryTest, RowLimits) {
    auto all = query("SELECT * FROM t");
    EXPECT_EQ(all["rowCount"], 200);
    EXPECT_EQ(all["truncated"], true);
    EXPECT_EQ(all["rows"].size(), 200u);
    // 200 data rows plus the header and the separator make 202 lines.
    EXPECT_EQ(util::split(all["markdown"].get<std::string>(), "\n").size(), 202u);

    // A result of exactly 200 rows is complete. The flag must depend on whether a further row
    // exists, not on the limit having been reached.
    auto exact = query("SELECT * FROM t WHERE id <= 200");
    EXPECT_EQ(exact["rowCount"], 200);
    EXPECT_EQ(exact["truncated"], false);

    // With no rows the columns are still known, so the header and separator remain.
    auto none = query("SELECT id FROM t WHERE id < 0");
    EXPECT_EQ(json::write_compact(none),
              R"({"columns":["id"],"markdown":"| id |\n| --- |","ok":true,"rowCount":0,"rows":[],"truncated":false})");

    // Taking rows stops before their text would pass 8 MiB.
    auto big = query("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20) "
                     "SELECT n, printf('%.*c', 1000000, 'x') AS s FROM c");
    ASSERT_EQ(big["ok"], true) << big.value("error", "");
    // Eight rows hold about 8,000,000 bytes, under the 8,388,608 of 8 MiB; a ninth would pass it.
    EXPECT_EQ(big["rowCount"], 8);
    EXPECT_EQ(big["truncated"], true);
}

TEST_F(TableQueryTest, PragmasAndTableList) {
    auto info = query("PRAGMA table_info(t)");
    ASSERT_EQ(info["ok"], true) << info.dump();
    EXPECT_EQ(info["rowCount"], 3);
    EXPECT_EQ(info["rows"][2]["name"], "price");
    EXPECT_EQ(info["rows"][2]["type"], "REAL");
    auto list = query("PRAGMA table_list");
    ASSERT_EQ(list["ok"], true) << list.dump();
    EXPECT_NE(list["markdown"].get<std::string>().find("| main | t | table | 3 |"), std::string::npos) << list.dump();
}

TEST_F(TableQueryTest, NoStoreYet) {
    test::TempDir empty;
    for (std::string sql : {"SELECT 1", "PRAGMA table_list"})
        EXPECT_EQ(run_table_query_sql(empty.path(), {{"sql", sql}})["error"],
                  "当前尚无已导入的表格数据，请先拖入 CSV/Excel 文件");
    // The folder has no store, yet the answer is about the empty statement, so the SQL is checked
    // before the store is looked up. Arguments that aren't an object, or an sql that isn't a
    // string, count as empty.
    EXPECT_EQ(run_table_query_sql(empty.path(), Json::array())["error"], "SQL 查询语句不能为空");
    EXPECT_EQ(run_table_query_sql(empty.path(), {{"sql", 5}})["error"], "SQL 查询语句不能为空");
}

TEST_F(TableQueryTest, DuplicateColumnNamesKeepTheLaterValue) {
    // A JSON object holds one value per key, so the name overwrites the id in rows. The markdown
    // is built by position and keeps both.
    auto r = query("SELECT id AS a, name AS a FROM t WHERE id = 2");
    EXPECT_EQ(json::write_compact(r["columns"]), R"(["a","a"])");
    EXPECT_EQ(json::write_compact(r["rows"]), R"([{"a":"n2"}])");
    EXPECT_EQ(r["markdown"], "| a | a |\n| --- | --- |\n| 2 | n2 |");
}

TEST_F(TableQueryTest, ValueSizeLimit) {
    // A short statement can ask for one enormous value, which a limit on rows alone wouldn't
    // catch. The refusal comes while the statement runs.
    for (std::string sql : {"SELECT printf('%.*c', 1000000000, 'x')", "SELECT zeroblob(1000000000)"})
        EXPECT_EQ(error_of(sql), "读取查询结果失败: string or blob too big") << sql;
}

// Nothing bounds n, and max() must see every row before it can return its first. The row limits
// therefore never come into play, and only an interrupt ends the query.
constexpr std::string_view kEndless = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT max(n) FROM c";

TEST_F(TableQueryTest, AnEndlessQueryEndsAtTheTimeLimit) {
    TableQueryOptions shortened;
    shortened.time_limit = std::chrono::milliseconds(200);
    EXPECT_EQ(error_of(std::string(kEndless), shortened), "读取查询结果失败: interrupted");
}

TEST_F(TableQueryTest, AnEndlessQueryEndsWhenTheRunStops) {
    // The thread works on its own copy of the handle, so the test also needs a cancel on one copy
    // to reach the other.
    util::CancelHandle stop;
    // Whenever the stop lands, before or during the statement, it ends it.
    std::jthread stopper([stop]() mutable {
        (void)stop.wait_for(std::chrono::milliseconds(50));
        stop.cancel();
    });
    EXPECT_EQ(error_of(std::string(kEndless), {.cancel = stop}), "读取查询结果失败: interrupted");
}

TEST_F(TableQueryTest, ReadsCommittedTablesWhileAnIngestWrites) {
    // Staying empty would mean the hook never reached row 3, which is checked before the value is
    // used.
    std::optional<Json> seen;
    TableIngestOptions during;
    during.row_fault = [&](std::string_view, uint64_t row) -> std::optional<std::string> {
        // The query runs in the middle of the ingest, on a connection of its own. Returning
        // nullopt afterwards lets the ingest go on.
        if (row == 3) seen = query("SELECT count(*) AS n FROM t");
        return std::nullopt;
    };
    auto r = ingest_spreadsheet_tables(dir.path(), "t.csv", "id\n1\n2\n3\n4\n5\n", during);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(seen);
    // The reader still sees the 500 old rows while the new ones are being written; the 5 new rows
    // appear only after the ingest has finished.
    EXPECT_EQ(json::write_compact((*seen)["rows"]), R"([{"n":500}])");
    EXPECT_EQ(query("SELECT count(*) AS n FROM t")["rows"][0]["n"], 5);
}

TEST_F(TableQueryTest, OpensAStoreWhoseJournalFilesAreGone) {
    const auto db = table_cache_db_path(dir.path());
    // A WAL store copied without its -wal and -shm files.
    test::TempDir copy;
    std::filesystem::create_directories(copy.path() / "table-cache");
    // Only the main database file is copied, so the count of 500 also shows that no row was left
    // behind in the write-ahead log.
    std::filesystem::copy_file(db, copy.path() / "table-cache" / "active_tables.db");
    auto r = run_table_query_sql(copy.path(), {{"sql", "SELECT count(*) AS n FROM t"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["rows"][0]["n"], 500);
}

}  // namespace
}  // namespace tq::office
