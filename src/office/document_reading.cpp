// A document read for review, as the reader child does it: kept apart from
// the review's checks and its workspace access, which the host runs.
#include <fmt/format.h>

#include "office/document_review.hpp"
#include "office/document_text.hpp"
#include "office/structured_reading.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

DocumentReading from_markdown(std::string text) {
    // The structure is read first because the next line moves the string out. The count stays 0
    // here and is set in read_document_reading for whichever route ran.
    auto s = read_markdown_structure(text);
    return {std::move(text),    0, std::move(s.title), std::move(s.headings), std::move(s.metadata),
            std::move(s.tables)};
}

Result<DocumentReading> read_by_format(const std::string& format, const std::string& file_name,
                                       std::string bytes) {
    const bool text_route = format == "md" || format == "markdown" || format == "txt";
    const bool csv_route = format == "csv" || format == "tsv";
    // Only these two routes return the raw bytes as the reading's text, so the encoding is checked
    // here, before parsing.
    if ((text_route || csv_route) && !util::is_valid_utf8(bytes))
        return fail(fmt::format(fmt::runtime(read_failure_text(format)), kNotUtf8));
    if (text_route) return from_markdown(std::move(bytes));
    if (csv_route) {
        DocumentReading r;
        auto rows = parse_csv_rows(bytes, format == "tsv" ? '\t' : ',').rows;
        // A table needs a header row and at least one data row; a file with less still gives its
        // text and title.
        if (rows.size() >= 2) {
            OfficeTable t{.title = file_name, .headers = std::move(rows.front()), .rows = {}};
            t.rows.assign(std::make_move_iterator(rows.begin() + 1),
                          std::make_move_iterator(rows.end()));
            r.tables.push_back(std::move(t));
        }
        r.text = std::move(bytes);
        r.title = file_name;
        return r;
    }
    if (format == "docx") {
        auto body = TRY(read_docx_body(bytes));
        DocumentReading r;
        // This view points into body.text, so the title must be taken before that string is moved
        // into the reading.
        auto first_line = std::string_view(body.text).substr(0, body.text.find('\n'));
        r.title = body.text.empty() ? file_name : util::trim(first_line);
        for (const auto& t : body.tables) {
            // Key-value tables also fill the metadata from their first two cells. A key met twice
            // keeps the later value.
            if (!is_key_value_table(t.headers)) continue;
            for (const auto& row : t.rows)
                if (row.size() >= 2 && !row[0].empty()) r.metadata[row[0]] = row[1];
        }
        r.text = std::move(body.text);
        r.tables = std::move(body.tables);
        return r;
    }
    if (format == "xlsx" || format == "xls" || format == "ods") {
        auto book = TRY(summarize_excel_workbook(bytes));
        DocumentReading r;
        r.text = std::move(book.text);
        r.title = file_name;
        r.tables = std::move(book.tables);
        return r;
    }
    // Formats such as xlsb, pptx, pdf and the "text" of a name without an extension end here. The
    // reader chooses by file_name, not by format, and false asks it for text alone.
    auto r = from_markdown(TRY(read_document_contents(file_name, bytes, false)).text.text);
    if (r.title.empty()) r.title = file_name;
    return r;
}

// Cuts the tables to what a review keeps: a sheet with a cell in its last
// column must not cost a string for every blank cell between.
void cut_review_tables(std::vector<OfficeTable>& tables) {
    size_t cells = 0, bytes = 0;
    // Both totals run across all the tables, and a row that does not fit is not charged.
    auto fits = [&](const TableRow& row) {
        size_t n = 0;
        for (const auto& c : row) n += c.size();
        if (cells + row.size() > kReviewMaxCells || bytes + n > kReviewMaxCellBytes) return false;
        cells += row.size();
        bytes += n;
        return true;
    };
    for (size_t t = 0; t < tables.size(); ++t) {
        auto& table = tables[t];
        if (table.headers.size() > kReviewMaxColumns) table.headers.resize(kReviewMaxColumns);
        if (!fits(table.headers)) {
            tables.resize(t);
            return;
        }
        for (size_t r = 0; r < table.rows.size(); ++r) {
            auto& row = table.rows[r];
            // The width is cut before trailing blanks are dropped. A row of 70 cells with only
            // cells 3 and 70 filled becomes 64 cells, then 3; in the reverse order it would keep
            // 61 blanks. Rows may therefore end up shorter than the headers.
            if (row.size() > kReviewMaxColumns) row.resize(kReviewMaxColumns);
            while (!row.empty() && row.back().empty()) row.pop_back();
            // The first row over budget ends the whole cut: earlier rows of this table stay, and
            // later tables go.
            if (!fits(row)) {
                table.rows.resize(r);
                tables.resize(t + 1);
                return;
            }
        }
    }
}

}  // namespace

// The read-failure text of each way of reading.
std::string_view read_failure_text(std::string_view format) {
    // These groups mirror the branches of read_by_format, so a format moved there has to move here
    // too.
    if (format == "md" || format == "markdown" || format == "txt") return "读取文本失败: {}";
    if (format == "csv" || format == "tsv") return "读取表格失败: {}";
    if (format == "docx") return "读取 DOCX 失败: {}";
    if (format == "xlsx" || format == "xls" || format == "ods") return "读取 Excel 失败: {}";
    return "读取文档失败: {}";
}

Result<DocumentReading> read_document_reading(const std::string& format,
                                              const std::string& file_name, std::string bytes) {
    auto reading = TRY(read_by_format(format, file_name, std::move(bytes)));
    reading.chars = util::char_count(reading.text);
    cut_review_tables(reading.tables);
    return reading;
}

}  // namespace tq::office
