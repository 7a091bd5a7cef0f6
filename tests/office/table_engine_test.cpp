// Loading spreadsheets into the analysis store: a real active_tables.db in
// a fresh data folder, values read back with typeof().
#include "office/table_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/office_fixtures.hpp"
#include "office/table_query.hpp"
#include "support/office_convert.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;
using Cells = std::vector<std::string>;

// A sheet of inline strings; a cell "#12" is written as the number 12.
std::string sheet_data(const std::vector<Cells>& rows) {
    std::string out;
    // Rows and references count from 1, so the first cell is A1. Text is not escaped, so cells
    // must hold no XML markup.
    for (size_t r = 0; r < rows.size(); ++r) {
        out += fmt::format("<row r=\"{}\">", r + 1);
        for (size_t c = 0; c < rows[r].size(); ++c) {
            // One letter names the column, so a row can have at most 26 cells.
            auto ref = fmt::format("{}{}", static_cast<char>('A' + c), r + 1);
            const auto& v = rows[r][c];
            // A cell without a type attribute is numeric in the workbook format. The marker also
            // means that text starting with "#" cannot be written with this helper.
            if (v.starts_with('#'))
                out += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, v.substr(1));
            else
                out += fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, v);
        }
        out += "</row>";
    }
    return out;
}

// googletest builds a new fixture for each test, so each one starts with an empty data folder.
// ingest writes into that folder, and dump reads the result through a connection of its own, so a
// test sees what was really committed rather than what the loader reports.
class TableEngineTest : public ::testing::Test {
  protected:
    Result<TableIngestResult> ingest(std::string_view name, std::string_view bytes, const TableIngestOptions& o = {}) {
        return ingest_spreadsheet_tables(dir.path(), name, bytes, o);
    }
    // Each row as "value:type" cells joined by "|".
    std::vector<std::string> dump(const std::string& sql) {
        auto db = util::Db::open(table_cache_db_path(dir.path()).string(), {.read_only = true});
        // EXPECT is used because ASSERT can only return from a void function, and this one returns
        // rows.
        EXPECT_TRUE(db) << db.error();
        auto st = db->prepare(sql);
        EXPECT_TRUE(st) << db->last_error();
        std::vector<std::string> out;
        while (true) {
            auto row = st->step();
            EXPECT_TRUE(row) << row.error();
            // A step has three outcomes: an error, no more rows, or a row. The first two both end
            // the loop, and only the error fails the test.
            if (!row || !*row) break;
            Cells cells;
            // SQL NULL is printed as the word NULL, which keeps it apart from an empty string in
            // the expected rows.
            for (int c = 0; c < st->column_count(); ++c) cells.push_back(st->column_text_opt(c).value_or("NULL"));
            out.push_back(util::join(cells, "|"));
        }
        return out;
    }
    // The order is SQLite's binary one, with capitals before small letters, so "b_Data" comes
    // before "b_data_2" in the expected lists.
    std::vector<std::string> tables() { return dump("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"); }

    test::TempDir dir;
};

TEST(TableIdentifiers, Sanitize) {
    // A run of characters that cannot stay becomes one underscore and is trimmed at the ends,
    // while underscores already there are kept, as in "A__B". A name that starts with a digit gets
    // the prefix, and an empty result becomes the prefix alone. The cut to 48 characters comes
    // before the prefix: "9" and 60 letters shrink to "9" and 47, then "tbl_" makes 52.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Sales Report (Q1)", "tbl", "Sales_Report_Q1"},
        {"单价(元)", "col_1", "单价_元"},
        {" a - b ", "tbl", "a_b"},
        {"A__B", "tbl", "A__B"},
        {"1月", "col_2", "col_2_1月"},
        {"2024 销售(汇总)", "tbl", "tbl_2024_销售_汇总"},
        {"", "tbl", "tbl"},
        {"!!!", "col_3", "col_3"},
        {"ｘ\xff", "c", "c"},
        {std::string(60, 'a'), "tbl", std::string(48, 'a')},
        {"9" + std::string(60, 'a'), "tbl", "tbl_9" + std::string(47, 'a')},
    };
    for (const auto& [in, prefix, out] : cases) EXPECT_EQ(sanitize_table_identifier(in, prefix), out) << in;
}

TEST(TableNumbers, ParseCellNumber) {
    // A percent sign is dropped without dividing, so "12%" is 12 and not 0.12. Currency signs may
    // only lead, and "1e400" is refused because it overflows a double. Fifteen digits pass and
    // sixteen do not, which keeps long identifiers from being rounded.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"￥1,234.50", 1234.5}, {"12%", 12},     {"1e3", 1000},   {" $-5 ", -5},     {"¥€£$7", 7},
        {"5%%", 5},             {".5", 0.5},     {"-0.25", -0.25}, {"0", 0},          {"1,234", 1234},
        {"123456789012345", 123456789012345.0}, {"+4", 4},
        {"N/A", {}}, {"0x10", {}}, {"12 元", {}}, {"-", {}}, {"", {}}, {"inf", {}}, {"nan", {}}, {"1e400", {}},
        // Not figures as written: leading zeros, more digits than a double
        // keeps, commas that do not group by three.
        {"00123", {}}, {"0086", {}}, {"-007", {}}, {"1234567890123456", {}}, {"110101199003073000", {}},
        {"1,5", {}}, {"12,34", {}}, {",123", {}}, {"1,234,5", {}}, {"1.2,3", {}}, {"5$", {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_cell_number(in), out) << in;
}

// One figure that parse_cell_number refuses, such as 00123, makes the column TEXT, so identifiers
// keep their zeros and digits. Marks such as "-" and "NA" do not spoil a number column: the type
// stays REAL or INTEGER and the mark is stored as text in its row.
TEST_F(TableEngineTest, CsvColumnsAreTypedAndValuesStoredAsWritten) {
    const std::string csv =
        "\xEF\xBB\xBF"
        "身份证号,编号,金额,比例,数量,备注,Amount,Amount,amount,\r\n"
        "110101199003073000,00123,\"1,234.50\",5%,1,\"含,逗号\",1.5,x,a,\r\n"
        "110101199003073011,00456,-,12.5%,-,\"说\"\"好\"\"\",2.3,y,b,z\r\n"
        "110101199003073022,0,7,NA,,,,,\r\n";
    // The folder part plays no role in the table name, but the summary repeats the full name
    // given. The stem starts with a digit, hence tbl_2024_report.
    auto r = ingest("数据/2024 report.csv", csv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_rows, 3u);
    EXPECT_FALSE(r->truncated);
    // SQLite compares column names without regard to ASCII case, so the third "amount" would clash
    // with the first and gets _3. The trailing comma of the header makes a tenth column without a
    // name, which is called after its position.
    EXPECT_EQ(dump("SELECT name, type FROM pragma_table_info('tbl_2024_report')"),
              (std::vector<std::string>{"身份证号|TEXT", "编号|TEXT", "金额|REAL", "比例|REAL", "数量|INTEGER", "备注|TEXT",
                                        "Amount|REAL", "Amount_2|TEXT", "amount_3|TEXT", "col_10|TEXT"}));
    // typeof() shows the class of each value, which can differ from the column's declared type. 5%
    // is stored as 5.0, and an empty cell as NULL rather than as an empty string.
    EXPECT_EQ(dump("SELECT 身份证号 || ':' || typeof(身份证号), 编号 || ':' || typeof(编号), 金额 || ':' || typeof(金额), "
                   "比例 || ':' || typeof(比例), typeof(数量), 备注 FROM tbl_2024_report"),
              (std::vector<std::string>{
                  "110101199003073000:text|00123:text|1234.5:real|5.0:real|integer|含,逗号",
                  "110101199003073011:text|00456:text|-:text|12.5:real|text|说\"好\"",
                  "110101199003073022:text|0:text|7.0:real|NA:text|null|NULL",
              }));
    // 非空 counts a stored "-" as well, so the mean of 金额 is 1241.50 / 3 = 413.83. NULL is not
    // counted, which gives 备注 two distinct values in three rows. The sample rows show the cells as
    // the file wrote them, such as 1,234.50 and 5%, not the converted numbers.
    EXPECT_EQ(r->summary,
              "【本地 SQL 表格引擎已就绪 · 数据/2024 report.csv】（总计 3 行，可使用只读工具 `table_query_sql` "
              "执行精准 SELECT/GROUP BY/SUM 统计，杜绝估算误差）\n"
              "\n"
              "### SQL 分析表 `tbl_2024_report`（共 3 行 × 10 列，已全量入库零截断）\n"
              "  - `身份证号` (TEXT)：去重枚举=3\n"
              "  - `编号` (TEXT)：去重枚举=3\n"
              "  - `金额` (REAL)：非空=3, 合计=1241.50, 均值=413.83, 最小=7.00, 最大=0.00\n"
              "  - `比例` (REAL)：非空=3, 合计=17.50, 均值=5.83, 最小=5.00, 最大=0.00\n"
              "  - `数量` (INTEGER)：非空=2, 合计=1.00, 均值=0.50, 最小=1.00, 最大=0.00\n"
              "  - `备注` (TEXT)：去重枚举=2\n"
              "  - `Amount` (REAL)：非空=2, 合计=3.80, 均值=1.90, 最小=1.50, 最大=2.30\n"
              "  - `Amount_2` (TEXT)：去重枚举=2\n"
              "  - `amount_3` (TEXT)：去重枚举=2\n"
              "  - `col_10` (TEXT)：去重枚举=1\n"
              "\n"
              "**前 5 行样例**：\n"
              "| 身份证号 | 编号 | 金额 | 比例 | 数量 | 备注 | Amount | Amount_2 | amount_3 | col_10 |\n"
              "| 110101199003073000 | 00123 | 1,234.50 | 5% | 1 | 含,逗号 | 1.5 | x | a |  |\n"
              "| 110101199003073011 | 00456 | - | 12.5% | - | 说\"好\" | 2.3 | y | b | z |\n"
              "| 110101199003073022 | 0 | 7 | NA |  |  |  |  |  |  |");
}

TEST_F(TableEngineTest, EveryRowDecidesTheColumnType) {
    // Row 300 holds the one fraction, the one text, the one huge value; the
    // first 250 rows of the last column are empty.
    std::string csv = "整数,小数,文本,大数,迟到\n";
    // The deciding values come late on purpose: typing from a sample of the first rows would make
    // the second, third and fourth columns INTEGER and find nothing at all in the last.
    for (int i = 1; i <= 400; ++i)
        csv += i == 300 ? "5,3.6,abc,1e16,9\n" : fmt::format("{},{},{},{},{}\n", i, i, i, i, i > 250 ? "8" : "");
    auto r = ingest("t.csv", csv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump("SELECT type FROM pragma_table_info('t')"),
              (std::vector<std::string>{"INTEGER", "REAL", "TEXT", "REAL", "INTEGER"}));
    // The header takes no rowid, so rowid 300 is the data row written at i = 300.
    EXPECT_EQ(dump("SELECT 小数, typeof(文本), 文本, 大数 = 1e16, typeof(整数) FROM t WHERE rowid = 300"),
              (std::vector<std::string>{"3.6|text|abc|1|integer"}));
    // 1 to 400 add up to 80200; with 300 replaced by 3.6 that is 79903.6. The last column has 149
    // eights and one nine, which is 1201.
    EXPECT_EQ(dump("SELECT sum(小数), sum(迟到) FROM t"), (std::vector<std::string>{"79903.6|1201"}));
}

TEST_F(TableEngineTest, RowAndColumnCapsAreSaidInTheSummary) {
    std::string csv = "k,v\n";
    // Exactly at the cap: 100,000 data rows beside the header must load whole and without the
    // truncation note.
    for (int i = 0; i < 100'000; ++i) csv += fmt::format("{},{}\n", i % 7, i);
    auto whole = ingest("whole.csv", csv);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->truncated);
    EXPECT_NE(whole->summary.find("（共 100000 行 × 2 列，已全量入库零截断）"), std::string::npos);

    // This goes on with the same string, so tall.csv holds the rows of whole.csv and 50,000 more.
    for (int i = 100'000; i < 150'000; ++i) csv += fmt::format("{},{}\n", i % 7, i);
    auto tall = ingest("tall.csv", csv);
    ASSERT_TRUE(tall) << tall.error();
    EXPECT_TRUE(tall->truncated);
    EXPECT_EQ(tall->total_rows, 100'000u);
    EXPECT_NE(tall->summary.find("### SQL 分析表 `tall`（共 100000 行 × 2 列，超出 100000 行或 64 列的部分未入库）"),
              std::string::npos);
    // The rows kept are the first ones in file order, so the largest v is 99999.
    EXPECT_EQ(dump("SELECT count(*), max(v) FROM tall"), (std::vector<std::string>{"100000|99999"}));

    // A workbook range taller than the rows walked: the row far below is
    // not stored, and the summary says so.
    auto sparse = ingest("sparse.xlsx",
                         test::make_xlsx({{"S", sheet_data({{"k"}, {"#1"}}) +
                                                    R"(<row r="200000"><c r="A200000"><v>2</v></c></row>)"}}));
    ASSERT_TRUE(sparse) << sparse.error();
    EXPECT_TRUE(sparse->truncated);
    // Only the row under the header is counted. The value in row 200000 is missing from the table,
    // and the flag and the note are what tell the reader so.
    EXPECT_NE(sparse->summary.find("`sparse`（共 1 行 × 1 列，超出"), std::string::npos) << sparse->summary;

    std::string wide_head, wide_row;
    for (int c = 1; c <= 70; ++c) {
        wide_head += fmt::format("{}h{}", c > 1 ? "," : "", c);
        wide_row += fmt::format("{}{}", c > 1 ? "," : "", c);
    }
    auto wide = ingest("wide.csv", wide_head + "\n" + wide_row + "\n");
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_TRUE(wide->truncated);
    EXPECT_NE(wide->summary.find("（共 1 行 × 64 列，超出"), std::string::npos);
    // Names compare as text, where "h9" sorts after "h64", so the count is what shows that 64 of
    // the 70 columns were kept.
    EXPECT_EQ(dump("SELECT count(*), max(name) FROM pragma_table_info('wide')"), (std::vector<std::string>{"64|h9"}));
}

// Cells of a megabyte are stored whole; the summary shows the start of each
// sample cell and of each column name, so it never holds the cells again.
TEST_F(TableEngineTest, WideCellsAreStoredWholeAndSampledShort) {
    // 1 << 20 is 1,048,576 characters, and three such cells add up to the 3,145,728 checked below.
    const std::string wide(1 << 20, 'x');
    // The second header is over a megabyte long and starts with a digit, so it passes through both
    // the prefix and the cut of the name on its way to a column.
    std::string csv = "a,9" + wide + "\n";
    for (int i = 0; i < 3; ++i) csv += wide + ",7" + wide + "\n";
    auto r = ingest("wide.csv", csv);
    ASSERT_TRUE(r) << r.error();
    // The bound is far below the size of one cell, so a single cell or header copied whole into
    // the summary would fail here.
    EXPECT_LT(r->summary.size(), 2048u);
    EXPECT_NE(r->summary.find("| " + std::string(120, 'x') + "… |"), std::string::npos);
    EXPECT_EQ(dump("SELECT sum(length(a)) FROM wide"), (std::vector<std::string>{"3145728"}));
}

TEST_F(TableEngineTest, WorkbookSheetsGetNamesOfTheirOwn) {
    // The two names differ only in their 48th character. With "b_" in front they are 50 long, the
    // cut to 48 removes the difference, and the second needs a suffix.
    const std::string long_a = std::string(47, 'x') + "1", long_b = std::string(47, 'x') + "2";
    const Cells head = {"名称", "数量"};
    auto book = test::make_xlsx({{"Data", sheet_data({head, {"a", "#1"}})},
                                 {"data", sheet_data({head, {"b", "#2"}})},
                                 {"空", sheet_data({head})},
                                 {long_a, sheet_data({head, {"c", "#3"}})},
                                 {long_b, sheet_data({head, {"d", "#4"}})},
                                 {"!!", sheet_data({head, {"e", "#5"}})}});
    auto r = ingest("b.xlsx", book);
    ASSERT_TRUE(r) << r.error();
    const auto cut = "b_" + std::string(46, 'x');
    // Six sheets give five tables, because 空 has only a header. "b_data" would be the same name as
    // "b_Data" to SQLite, so it gets _2. The suffix is added after the cut, so such a name can be
    // longer than 48 characters.
    EXPECT_EQ(tables(), (std::vector<std::string>{"b", "b_Data", "b_data_2", cut, cut + "_2"}));
    EXPECT_EQ(dump(fmt::format("SELECT 名称, 数量 FROM \"{}_2\"", cut)), (std::vector<std::string>{"d|4"}));
    EXPECT_EQ(dump("SELECT 名称 FROM b_data_2"), (std::vector<std::string>{"b"}));
    // "!!" has nothing to keep: "b_!!" is cut down to the base name.
    EXPECT_EQ(dump("SELECT 名称 FROM b"), (std::vector<std::string>{"e"}));

    // SQLite's own prefix is never used; a one-sheet workbook takes the stem.
    auto own = ingest("SQLite_master.xlsx", test::make_xlsx({{"S", sheet_data({head, {"f", "#6"}})}}));
    ASSERT_TRUE(own) << own.error();
    EXPECT_NE(own->summary.find("`tbl_SQLite_master`"), std::string::npos);
    EXPECT_EQ(dump("SELECT 名称 FROM tbl_SQLite_master"), (std::vector<std::string>{"f"}));
}

TEST_F(TableEngineTest, AgainReplacesItsOwnTablesOnly) {
    ASSERT_TRUE(ingest("a.csv", "x\n1\n"));
    // The .tsv extension selects the tab as separator; the table of the first file must survive
    // this load and the next.
    ASSERT_TRUE(ingest("b.tsv", "y\tz\n2\t3\n"));
    ASSERT_TRUE(ingest("A.csv", "x\n5\n6\n"));  // the same name to SQLite
    // The table takes the spelling of the newest file name, and no second table appears beside it.
    // The query for "a" still finds it, since table names ignore ASCII case.
    EXPECT_EQ(tables(), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(dump("SELECT x FROM a"), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(dump("SELECT y, z FROM b"), (std::vector<std::string>{"2|3"}));
}

// A file read again keeps only the tables it makes now; a file loads at most
// its share of tables; past the store's bounds whole earlier loads go, oldest
// first, tables from before any load was marked before all others.
TEST_F(TableEngineTest, TheStoreKeepsWithinItsBounds) {
    // Makes a workbook of the given number of sheets, S1 upward, each with one data row, so each
    // sheet gives one table.
    auto book = [&](int sheets) {
        std::vector<test::XlsxSheetXml> list;
        for (int i = 0; i < sheets; ++i)
            list.push_back({fmt::format("S{}", i + 1), sheet_data({{"k"}, {"#1"}})});
        return test::make_xlsx(list);
    };
    {
        auto db = util::Db::open(table_cache_db_path(dir.path()).string());
        ASSERT_TRUE(db) << db.error();
        // Made by plain SQL and not by a load, so it carries no mark and counts as older than any
        // loaded file.
        ASSERT_TRUE(db->exec("CREATE TABLE earlier (a)"));
    }
    TableIngestOptions bounds;
    bounds.max_tables_per_file = 3;
    bounds.max_store_tables = 6;
    auto first = ingest("a.xlsx", book(5), bounds);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->truncated);
    EXPECT_NE(first->summary.find("（文件共 5 个可建表的工作表，仅前 3 个已入库）"),
              std::string::npos);
    // Three new tables and the unmarked one make four, within the bound of six, so nothing is
    // dropped yet.
    EXPECT_EQ(tables(), (std::vector<std::string>{"a_S1", "a_S2", "a_S3", "earlier"}));

    // The loads run in this order on one store, and each outcome depends on those before it.
    // Reading a.xlsx again first leaves it the oldest marked load.
    const std::pair<std::string, int> loads[] = {
        {"a.xlsx", 2}, {"b.xlsx", 2}, {"c.xlsx", 2}, {"d.xlsx", 3}};
    // Each entry is the store after the load of the same index. In the last one, dropping a leaves
    // seven tables, still over six, so b goes too. It goes whole, which leaves five tables rather
    // than six.
    const std::vector<std::string> after[] = {
        {"a_S1", "a_S2", "earlier"},  // read again: its third sheet is gone
        {"a_S1", "a_S2", "b_S1", "b_S2", "earlier"},
        {"a_S1", "a_S2", "b_S1", "b_S2", "c_S1", "c_S2"},  // seven: the unmarked table goes
        {"c_S1", "c_S2", "d_S1", "d_S2", "d_S3"},          // nine: a, then b
    };
    for (size_t i = 0; i < std::size(loads); ++i) {
        ASSERT_TRUE(ingest(loads[i].first, book(loads[i].second), bounds));
        EXPECT_EQ(tables(), after[i]) << loads[i].first;
    }
    // Past the byte bound only the newest load stays.
    bounds.max_store_bytes = 1;
    ASSERT_TRUE(ingest("e.csv", "x\n1\n", bounds));
    EXPECT_EQ(tables(), (std::vector<std::string>{"e"}));
}

// Hundreds of tables to drop at once (a store grown by an earlier version)
// leave by copying the few that stay into a fresh file: those keep their
// rows and column types, and the store works on.
TEST_F(TableEngineTest, ManyTablesToDropLeaveByCopyingWhatStays) {
    TableIngestOptions bounds;
    bounds.max_store_tables = 10;
    // This load goes through ingest and is marked, so it outlives the 300 unmarked tables although
    // it was there before them.
    ASSERT_TRUE(ingest("kept.csv", "n,t\n1,a\n2,b\n", bounds));
    {
        auto db = util::Db::open(table_cache_db_path(dir.path()).string());
        ASSERT_TRUE(db) << db.error();
        // One transaction around the 600 statements avoids a commit, and a sync to disk, for each.
        std::string many = "BEGIN;";
        for (int i = 0; i < 300; ++i)
            many += fmt::format("CREATE TABLE old_{} (a); INSERT INTO old_{} VALUES (1);", i, i);
        ASSERT_TRUE(db->exec(many + "COMMIT;"));
    }
    // With this load the store would hold 302 tables against a bound of 10. Dropping the unmarked
    // ones leaves two, so kept.csv need not go.
    ASSERT_TRUE(ingest("new.csv", "x\n1.5\n", bounds));
    EXPECT_EQ(tables(), (std::vector<std::string>{"kept", "new"}));
    EXPECT_EQ(dump("SELECT n, typeof(n), t FROM kept"),
              (std::vector<std::string>{"1|integer|a", "2|integer|b"}));
    EXPECT_EQ(dump("SELECT x, typeof(x) FROM new"), (std::vector<std::string>{"1.5|real"}));
    // The copy is built under this name beside the store, and nothing of it may remain once it has
    // taken the store's place.
    EXPECT_FALSE(fs::exists(table_cache_db_path(dir.path()).string() + ".fresh"));
    // The store is now a different file from the one first created, so its mode has to be set
    // again: read and write for the owner and nothing for others.
    EXPECT_EQ(fs::status(table_cache_db_path(dir.path())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The marks came along: reading kept.csv again replaces its table.
    ASSERT_TRUE(ingest("kept.csv", "m\n7\n8\n", bounds));
    EXPECT_EQ(tables(), (std::vector<std::string>{"kept", "new"}));
    // If the mark had been lost in the copy, the loader could not tell that this table belongs to
    // kept.csv.
    EXPECT_EQ(dump("SELECT m FROM kept"), (std::vector<std::string>{"7", "8"}));
}

TEST_F(TableEngineTest, AFailedLoadKeepsWhatWasThere) {
    const Cells head = {"k", "v"};
    // The tag tells the two loads apart: each sheet holds ten rows that carry it, and the count
    // shows whether a table is complete.
    auto book = [&](const std::string& tag) {
        std::vector<Cells> rows = {head};
        for (int i = 0; i < 10; ++i) rows.push_back({tag, fmt::format("#{}", i)});
        return test::make_xlsx({{"S1", sheet_data(rows)}, {"S2", sheet_data(rows)}, {"S3", sheet_data(rows)}});
    };
    ASSERT_TRUE(ingest("book.xlsx", book("old")));
    TableIngestOptions fault;
    // The hook gets the table name and the row number, and a returned text makes that write fail.
    // It strikes in the middle of the second sheet, so one sheet lies before the fault and one
    // after it.
    fault.row_fault = [](std::string_view table, uint64_t row) -> std::optional<std::string> {
        if (table == "book_S2" && row == 6) return "磁盘已满";
        return std::nullopt;
    };
    auto r = ingest("book.xlsx", book("new"), fault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入行数据失败: 磁盘已满");
    // Sheets are replaced one at a time. S1 was finished before the fault and stays new, S2 goes
    // back to its ten old rows, and S3 was not reached. After a failed load a workbook's tables
    // can therefore come from two versions of the file.
    EXPECT_EQ(dump("SELECT DISTINCT k, count(*) FROM book_S1"), (std::vector<std::string>{"new|10"}));
    EXPECT_EQ(dump("SELECT DISTINCT k, count(*) FROM book_S2"), (std::vector<std::string>{"old|10"}));
    EXPECT_EQ(dump("SELECT DISTINCT k, count(*) FROM book_S3"), (std::vector<std::string>{"old|10"}));
}

TEST_F(TableEngineTest, Failures) {
    constexpr std::string_view kNone = "未在文件中发现可建表的结构化表格数据";
    // The extension decides how the bytes are read, so CSV text under .txt or without an extension
    // gives the same answer as a file without tables.
    EXPECT_EQ(ingest("a.txt", "x\n1\n").error(), kNone);
    EXPECT_EQ(ingest("noext", "x\n1\n").error(), kNone);
    // A header without a data row makes no table, in CSV and in a workbook alike.
    EXPECT_EQ(ingest("head.csv", "x,y\n").error(), kNone);
    EXPECT_EQ(ingest("one.xlsx", test::make_xlsx({{"S", sheet_data({{"h"}})}})).error(), kNone);
    EXPECT_TRUE(ingest("bad.xlsx", "not a workbook").error().starts_with("电子表格打开失败: "));
    test::TempDir other;
    // A regular file takes the name of the cache folder, so the store cannot be opened. A second
    // temporary folder is used because the fixture's own already goes with ingest().
    test::write_file(other.path() / "table-cache", "a file where the folder goes");
    auto blocked = ingest_spreadsheet_tables(other.path(), "a.csv", "x\n1\n");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("打开表格分析库失败: ")) << blocked.error();
}

TEST_F(TableEngineTest, LibreOfficeWorkbookAnswersExactGroupBy) {
    std::string csv = "部门,金额,日期\n";
    // The amount is i followed by i % 100 as cents, so row 7 is 7.07. The day runs from 1 to 28
    // and is valid in any month.
    for (int i = 0; i < 300; ++i) csv += fmt::format("{},{}.{:02},2024-01-{:02}\n", i % 3 ? "销售" : "研发", i, i % 100, i % 28 + 1);
    // Each pair is the format name given to LibreOffice and the file extension; they differ for
    // the old Excel format.
    for (const auto& [to, ext] : std::vector<std::pair<std::string, std::string>>{
             {"xlsx", "xlsx"}, {"xls:MS Excel 97", "xls"}, {"ods", "ods"}}) {
        auto bytes = test::convert_with_libreoffice(csv, {"csv", to, std::string(test::kCsvUtf8Filter), ext});
        ASSERT_TRUE(bytes) << bytes.error();
        // The three files share a stem, so each pass loads into the same table name and one query
        // serves them all. Rows left over from the pass before would show in the counts.
        auto r = ingest("部门费用." + ext, *bytes);
        ASSERT_TRUE(r) << ext << ": " << r.error();
        EXPECT_EQ(r->total_rows, 300u);
        auto q = run_table_query_sql(dir.path(), {{"sql", "SELECT 部门, count(*) AS n, sum(金额) AS s FROM 部门费用 "
                                                         "GROUP BY 部门 ORDER BY 部门"}});
        // 研发 has the 100 multiples of 3: they add up to 14850, and their cents take each value
        // from 0 to 99 once, which adds 49.5. The other 200 rows give 30000 and 99.
        EXPECT_EQ(q["markdown"], "| 部门 | n | s |\n| --- | --- | --- |\n| 研发 | 100 | 14899.5 |\n| 销售 | 200 | 30099.0 |")
            << ext << ": " << q.dump();
    }
}

}  // namespace
}  // namespace tq::office
