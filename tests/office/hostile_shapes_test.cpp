// Workbooks of a few KB whose shape asks for far more than their size: every
// read gives a bounded answer, a named refusal or a result marked as cut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "office/spreadsheet.hpp"
#include "office/table_engine.hpp"
#include "support/heap_peak.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace tq::office {
namespace {

struct Shape {
    std::string file;
    SpreadsheetFormat format;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"tall-sheets.ods", SpreadsheetFormat::Ods},
        {"tall-sheets.xlsx", SpreadsheetFormat::Xlsx},
        {"dimension-claims.xls", SpreadsheetFormat::Xls},
        {"long-comment.xlsx", SpreadsheetFormat::Xlsx},
        {"long-attribute.ods", SpreadsheetFormat::Ods},
        {"same-name-sheets.ods", SpreadsheetFormat::Ods},
        {"wide-cells.ods", SpreadsheetFormat::Ods},
        {"mini-stream.xls", SpreadsheetFormat::Xls},
    };
    return all;
}

std::string hostile(std::string_view name) {
    auto bytes = test::hostile_file(name);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::string();
}

uint64_t rows_handed_over(const Workbook& book) {
    uint64_t n = 0;
    for (const auto& s : book.sheets) n += s.rows.size();
    return n;
}

TEST(HostileShapes, AreSmallFilesOfTheirFormat) {
    for (const auto& shape : shapes()) {
        const std::string bytes = hostile(shape.file);
        EXPECT_LT(bytes.size(), 32u * 1024) << shape.file;
        EXPECT_EQ(detect_spreadsheet_format(bytes), shape.format) << shape.file;
    }
}

// Each shape read with the reader's own caps: what it hands over stays
// within them, and the answer says why it stopped.
TEST(HostileShapes, ReadsGiveBoundedAnswers) {
    // Lowered caps keep the rows a read may hand over small, so a reader that
    // hands over more than it charged shows as a count, not as exhaustion.
    SpreadsheetLimits low;
    low.max_rows = 1'000;
    low.max_cells = 100'000;
    struct Case {
        std::string file;
        SpreadsheetLimits limits;
        std::function<void(const Result<Workbook>&, const SpreadsheetLimits&)> check;
    };
    const auto cut_within_cells = [](const Result<Workbook>& book,
                                     const SpreadsheetLimits& limits) {
        ASSERT_TRUE(book) << book.error();
        EXPECT_TRUE(book->cut);
        // Blank rows between the kept ones are handed over too, and charged.
        EXPECT_LE(rows_handed_over(*book), limits.max_cells);
        ASSERT_FALSE(book->sheets.empty());
        EXPECT_EQ(book->sheets[0].rows.front(), std::vector<std::string>{"top"});
        EXPECT_EQ(book->sheets[0].rows.size(), limits.max_rows);
    };
    const auto both_rows = [](const Result<Workbook>& book, const SpreadsheetLimits&) {
        ASSERT_TRUE(book) << book.error();
        ASSERT_EQ(book->sheets.size(), 1u);
        EXPECT_EQ(book->sheets[0].rows,
                  (std::vector<std::vector<std::string>>{{"before"}, {"after"}}));
    };
    const Case cases[] = {
        {"tall-sheets.ods", low, cut_within_cells},
        {"tall-sheets.xlsx", low, cut_within_cells},
        // FreeXL would set aside 64 × 65,536 × 256 cell slots while opening.
        {"dimension-claims.xls",
         {},
         [](const Result<Workbook>& book, const SpreadsheetLimits&) {
             ASSERT_FALSE(book);
             EXPECT_TRUE(is_spreadsheet_refusal(book.error())) << book.error();
             EXPECT_NE(book.error().find("XLS"), std::string::npos) << book.error();
         }},
        // A 256 KiB comment and attribute across read chunks: read in whole.
        {"long-comment.xlsx", {}, both_rows},
        {"long-attribute.ods", {}, both_rows},
        // 20,000 sheets: the read stops at its sheet cap.
        {"same-name-sheets.ods",
         {},
         [](const Result<Workbook>& book, const SpreadsheetLimits& limits) {
             ASSERT_TRUE(book) << book.error();
             EXPECT_TRUE(book->cut);
             EXPECT_EQ(book->sheets.size(), limits.max_sheets);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = hostile(c.file);
        test::HeapPeak heap;
        const auto book = read_spreadsheet(bytes, c.limits);
        c.check(book, c.limits);
        // Each answer is held in a few MB at most (counted under AddressSanitizer).
        if (test::HeapPeak::counting()) {
            EXPECT_LT(heap.peak(), 64 << 20);
        }
    }
}

// The claims are weighed on the stream taken out of the compound file by
// our own walk, which must find a small stream in the mini sectors too.
TEST(HostileShapes, ASmallXlsInTheMiniStreamStillReads) {
    const auto book = read_spreadsheet(hostile("mini-stream.xls"));
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->sheets.size(), 1u);
    EXPECT_EQ(book->sheets[0].name, "S1");
    EXPECT_EQ(book->sheets[0].rows, (std::vector<std::vector<std::string>>{{"42"}}));
}

// Loading the sheets into the analysis store: a file loads a bounded number
// of tables however many sheets share one name.
TEST(HostileShapes, SameNamedSheetsLoadABoundedNumberOfTables) {
    test::TempDir dir;
    TableIngestOptions options;
    auto loaded =
        ingest_spreadsheet_tables(dir.path(), "same.ods", hostile("same-name-sheets.ods"), options);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->truncated);
    EXPECT_EQ(loaded->total_rows, options.max_tables_per_file);
    auto db = util::Db::open(table_cache_db_path(dir.path()).string(), {.read_only = true});
    ASSERT_TRUE(db) << db.error();
    auto count = db->prepare(
        "SELECT count(*), min(name), max(name) FROM sqlite_schema WHERE type = 'table'");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(static_cast<size_t>(count->column_int(0)), options.max_tables_per_file);
    EXPECT_EQ(count->column_text(1), "same_a");
    EXPECT_EQ(count->column_text(2), fmt::format("same_a_{}", 99));
}

}  // namespace
}  // namespace tq::office
