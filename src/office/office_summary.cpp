/*
 * Turns a list of files and folders into one JSON summary with a Markdown report and optional
 * exports. The requested paths are expanded into a bounded document list, and the tables of each
 * readable document are merged into a ledger whose columns are the union of the table headers.
 * Once the ledger's rows are brought to equal width they are grouped, and a Report of references
 * hands the same data to the Markdown and workbook writers. The DOCX export is made from the
 * finished Markdown, so the report text has to exist before it.
 */
#include "office/office_summary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/workspace_path.hpp"
#include "office/document_review.hpp"
#include "office/docx_writer.hpp"
#include "office/xlsx_writer.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::office {

namespace fs = std::filesystem;

namespace {

// Consulted only while walking folders; a regular file named directly in the request is collected
// whatever its extension. Entries are lower case because the extension is lowered before the
// lookup.
constexpr std::array<std::string_view, 13> kSummaryExtensions = {
    "md", "markdown", "txt", "docx", "xlsx", "xls", "ods", "csv", "tsv", "pdf", "pptx", "rtf", "eml"};

// Only the part after the last dot counts, so "plan.v2.DOCX" gives "docx". A name whose only dot
// comes first, such as ".md", has no extension here.
bool has_summary_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    auto ext = util::to_lower_ascii(std::string_view(name).substr(dot + 1));
    return std::find(kSummaryExtensions.begin(), kSummaryExtensions.end(), ext) != kSummaryExtensions.end();
}

// Keeps paths in the order found, without exact duplicates and never more than
// kSummaryMaxDocuments. That small bound keeps the linear duplicate search cheap.
class Collection {
  public:
    bool full() const { return paths_.size() >= kSummaryMaxDocuments; }
    void add(std::string rel) {
        if (!full() && std::find(paths_.begin(), paths_.end(), rel) == paths_.end()) paths_.push_back(std::move(rel));
    }
    // Depth first, each folder's entries in byte order of their names, links
    // not followed, unreadable entries passed over.
    void walk(const fs::path& dir, const std::string& rel, int level) {
        // An error while listing ends the loop, but the entries gathered so far are still sorted
        // and used. Sorting first makes the choice of documents repeatable when the limit cuts the
        // walk short, since directory order is not defined.
        std::error_code ec;
        std::vector<std::pair<std::string, fs::file_type>> entries;
        for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // The type is that of the link itself, so a symlink is neither regular nor a directory
            // below and drops out. This also keeps the recursion out of link cycles.
            std::error_code sec;
            auto type = it->symlink_status(sec).type();
            if (!sec) entries.emplace_back(it->path().filename().string(), type);
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, type] : entries) {
            if (full()) return;
            auto child_rel = rel.empty() ? name : rel + "/" + name;
            if (type == fs::file_type::regular) {
                if (has_summary_extension(name)) add(std::move(child_rel));
            } else if (type == fs::file_type::directory && level < kSummaryWalkDepth) {
                // The named folder is level 0 and descent stops at kSummaryWalkDepth, so with a
                // depth of 4 files up to four folders below it are found.
                struct stat st {};
                const auto child = dir / name;
                // Skipping happens before the recursion, so nothing beneath such a folder is
                // listed. If stat fails the folder is still walked, and an unreadable one simply
                // yields no entries.
                if (::stat(child.c_str(), &st) == 0 && core::is_program_folder(st)) continue;
                walk(child, child_rel, level + 1);
            }
        }
    }
    std::vector<std::string>& paths() { return paths_; }

  private:
    std::vector<std::string> paths_;
};

// Requested order decides which documents make it in under the limit. A path that fails
// confinement ends the whole summary with its error, whereas a blank path or one whose status
// cannot be read is only skipped.
Result<std::vector<std::string>> collect_documents(const fs::path& root, const std::vector<std::string>& wanted) {
    Collection found;
    for (const auto& given : wanted) {
        if (found.full()) break;
        auto text = util::replace_all(util::trim(given), "\\", "/");
        if (text.empty()) continue;
        auto resolved = TRY(core::confine_workspace_path(root, text));
        std::error_code ec;
        auto status = fs::status(resolved, ec);
        if (ec) continue;
        if (fs::is_regular_file(status)) {
            found.add(text);
        } else if (fs::is_directory(status)) {
            // Collected paths are built from the folder's plain names, so they
            // name their files relative to the root whatever form it was given in.
            auto ws = TRY(core::WorkspaceRoot::open(root));
            found.walk(resolved, TRY(ws.normal(text)), 0);
        }
    }
    return std::move(found.paths());
}

struct LedgerRow {
    std::string source;
    std::vector<std::string> cells;
};

// What the merged ledger keeps of all documents together: forty documents
// at a review's bounds each must not add up to more than one read costs.
constexpr size_t kLedgerMaxColumns = kReviewMaxColumns;
constexpr size_t kLedgerMaxRows = 10'000;
constexpr size_t kLedgerMaxCellBytes = 16 * 1024 * 1024;

// While documents are being merged, a row is as wide as the header list was when it was added, so
// early rows can be shorter than `headers`. Code that indexes cells by ledger column has to wait
// for the final resize in summarize_office_documents.
struct Merged {
    std::vector<std::string> headers;
    std::vector<LedgerRow> rows;
    size_t cell_bytes = 0;
    uint64_t left_out = 0;  // rows past the ledger's bounds
};

// Adds one document's tables to the ledger, as each document is read.
void merge_tables(Merged& m, const OfficeDocumentReview& review) {
    for (const auto& table : review.tables) {
        if (is_key_value_table(table.headers)) continue;
        // A header the ledger has no room for leaves its cells out.
        std::vector<size_t> column;
        // Maps each table column to its ledger column, matching headers by exact text. With ledger
        // headers A, B and a table B, C, the map becomes 1, 2 and the ledger grows to A, B, C.
        // SIZE_MAX marks a header that found no room.
        for (const auto& h : table.headers) {
            auto at = std::find(m.headers.begin(), m.headers.end(), h);
            if (at == m.headers.end() && m.headers.size() < kLedgerMaxColumns)
                at = m.headers.insert(m.headers.end(), h);
            column.push_back(at == m.headers.end() ? SIZE_MAX : static_cast<size_t>(at - m.headers.begin()));
        }
        for (const auto& row : table.rows) {
            size_t bytes = 0;
            for (const auto& c : row) bytes += c.size();
            // The bounds are tested per row, so after one large row is left out a smaller later
            // row may still fit the byte limit. `continue` rather than `break` also keeps left_out
            // an exact count.
            if (m.rows.size() >= kLedgerMaxRows || m.cell_bytes + bytes > kLedgerMaxCellBytes) {
                ++m.left_out;
                continue;
            }
            m.cell_bytes += bytes;
            LedgerRow out{review.fileName, std::vector<std::string>(m.headers.size())};
            // Cells beyond the table's headers have no column and are dropped; a row shorter than
            // the headers leaves its remaining ledger cells empty.
            for (size_t k = 0; k < row.size() && k < column.size(); ++k)
                if (column[k] != SIZE_MAX) out.cells[column[k]] = row[k];
            m.rows.push_back(std::move(out));
        }
    }
}

// Adding half the divisor before an integer division does the rounding: 2 of 3 gives (4000 + 3) /
// 6 = 667, shown as 66.7%. `total` must not be zero, which holds because grouping runs only on a
// ledger with rows.
std::string percent_text(uint64_t count, uint64_t total) {
    // Tenths of a percent, rounded to the nearest.
    const uint64_t tenths = (count * 2000 + total) / (2 * total);
    return fmt::format("{}.{}%", tenths / 10, tenths % 10);
}

// Expects rows already widened to the full header count, as both column indexes are used
// unchecked. Without an issue column the groups are still counted, but their item lists stay
// empty.
std::vector<SummaryGroup> group_rows(const Merged& m, size_t group_col, std::optional<size_t> issue_col) {
    struct Acc {
        uint64_t count = 0;
        std::set<std::string> sources;
        std::vector<std::string> items;
    };
    std::map<std::string, Acc> by_key;
    for (const auto& row : m.rows) {
        // Trimming first puts "Ops" and "Ops " in one group, and blank cells share a placeholder
        // key instead of vanishing, so the group counts add up to the number of ledger rows.
        auto key = util::trim(row.cells[group_col]);
        if (key.empty()) key = "（未指定）";
        auto item = issue_col ? util::trim(row.cells[*issue_col]) : std::string();
        auto& acc = by_key[key];
        ++acc.count;
        // A set, so several rows from one source raise sourceCount only once.
        acc.sources.insert(row.source);
        if (!item.empty()) acc.items.push_back(std::move(item));
    }
    std::vector<SummaryGroup> groups;
    // Shares are taken of the rows kept in the ledger; rows counted in left_out are in neither the
    // counts nor the total.
    for (auto& [key, acc] : by_key)
        groups.push_back({key, acc.count, percent_text(acc.count, m.rows.size()), acc.sources.size(),
                          std::move(acc.items)});
    // The map gave key order; a stable sort by count keeps it among equals.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const SummaryGroup& a, const SummaryGroup& b) { return a.count > b.count; });
    return groups;
}

// Cells are escaped here, so callers pass raw text; escaping beforehand would double the
// backslashes. The cells "a" and "b|c" give "| a | b\|c |".
std::string table_line(const std::vector<std::string>& cells) {
    std::string line = "| ";
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) line += " | ";
        line += markdown_cell(cells[i]);
    }
    return line + " |\n";
}

// The count has to match the header line above it, or Markdown parsers do not recognise the table.
// Dashes pass through the escaping unchanged.
std::string separator_line(size_t columns) {
    return table_line(std::vector<std::string>(columns, "---"));
}

// For headings, where a line break would end the heading early. Bars need no escape outside a
// table, so markdown_cell is not used.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// Holds references and owns nothing but the total, so the objects it is built from must outlive
// it. `anomaly_total` can exceed anomalies.size(), because the kept findings are capped.
struct Report {
    const std::vector<OfficeDocumentReview>& reviews;
    const Merged& merged;
    const std::vector<OfficeAnomaly>& anomalies;
    uint64_t anomaly_total;
    const std::string& group_name;
    const std::vector<SummaryGroup>& groups;
};

// Section numbers are fixed text, so a skipped section leaves a gap: a ledger without groups goes
// from the first section straight to the third.
std::string write_report(const std::string& title, const Report& r) {
    const auto now = util::now();
    std::string md = fmt::format("# {}\n\n", one_line(title));
    md += fmt::format(
        "**汇总时间**：{} {}　|　**来源文档**：{} 份　|　**汇总明细**：{} 项　|　**待复核/异常提示**：{} 项\n\n",
        util::local_date(now), util::local_time_of_day(now).substr(0, 5), r.reviews.size(), r.merged.rows.size(),
        r.anomaly_total);
    // One document's metadata replaces the document list; several documents, or one without
    // metadata, get the list instead.
    if (r.reviews.size() == 1 && !r.reviews.front().metadata.empty()) {
        md += "## 一、文档基础信息\n\n| 项目 | 内容 |\n| --- | --- |\n";
        for (const auto& [k, v] : r.reviews.front().metadata) md += table_line({k, v});
    } else {
        md += "## 一、纳入汇总文档清单\n\n| 序号 | 文件名 | 文档标题 | 抽取表格 | 异常提示 |\n"
              "| --- | --- | --- | --- | --- |\n";
        for (size_t i = 0; i < r.reviews.size(); ++i) {
            const auto& d = r.reviews[i];
            md += table_line({std::to_string(i + 1), d.fileName, d.title, fmt::format("{} 个", d.tableCount),
                              fmt::format("{} 项", d.anomalyTotal)});
        }
    }
    md += "\n";
    if (!r.groups.empty()) {
        md += fmt::format("## 二、按「{}」分组统计汇总\n\n", one_line(r.group_name));
        md += table_line({"排名", r.group_name, "数量", "占比", "具体事项清单"});
        md += separator_line(5);
        for (size_t i = 0; i < r.groups.size(); ++i) {
            const auto& g = r.groups[i];
            md += table_line({std::to_string(i + 1), g.key, std::to_string(g.count), g.percent,
                              util::join(g.items, "；")});
        }
        md += "\n";
    }
    if (!r.merged.rows.empty()) {
        // With a single document the source would be the same on every line, so the column appears
        // only from two documents on. The header and the rows must follow the same flag to stay
        // equally wide.
        const bool with_source = r.reviews.size() >= 2;
        md += "## 三、合并明细台账\n\n";
        auto headers = r.merged.headers;
        if (with_source) headers.push_back("来源文件");
        md += table_line(headers);
        md += separator_line(headers.size());
        for (const auto& row : r.merged.rows) {
            // Works on a copy because the source column must not enter the shared ledger, which
            // workbook_sheets reads later and extends with its own source column.
            auto cells = row.cells;
            if (with_source) cells.push_back(row.source);
            md += table_line(cells);
        }
        if (r.merged.left_out > 0)
            md += fmt::format("\n（明细超出台账上限，另有 {} 项未列入台账与分组统计）\n", r.merged.left_out);
        md += "\n";
    }
    if (!r.anomalies.empty()) {
        md += "## 四、质量体检与待补全复核清单\n\n| 序号 | 类型 | 发现详情 | 建议动作 |\n| --- | --- | --- | --- |\n";
        for (size_t i = 0; i < r.anomalies.size(); ++i) {
            const auto& a = r.anomalies[i];
            md += table_line({std::to_string(i + 1), a.kind, a.detail, a.suggestion});
        }
        md += "\n";
    }
    return md;
}

// Every cell copied from a document stays text in the workbook.
SheetSpec value_sheet(std::string name, std::vector<std::string> headers) {
    return SheetSpec{.name = std::move(name), .headers = std::move(headers), .rows = {}, .cells_as_values = true};
}

// Sheets appear only for data that exists, and the ledger sheet carries the source column even for
// a single document. Each reference from emplace_back is used up before the next sheet is added,
// since growth of the vector may move the sheets.
std::vector<SheetSpec> workbook_sheets(const Report& r) {
    std::vector<SheetSpec> sheets;
    if (!r.groups.empty()) {
        auto& s = sheets.emplace_back(value_sheet(fmt::format("按{}汇总", r.group_name),
                                                  {r.group_name, "事项数量", "占比", "涉及文件数", "具体事项清单"}));
        for (const auto& g : r.groups)
            s.rows.push_back({g.key, std::to_string(g.count), g.percent, std::to_string(g.sourceCount),
                              util::join(g.items, "；")});
    }
    if (!r.merged.rows.empty()) {
        auto headers = r.merged.headers;
        headers.push_back("来源文件");
        auto& s = sheets.emplace_back(value_sheet("明细台账", std::move(headers)));
        for (const auto& row : r.merged.rows) {
            auto& cells = s.rows.emplace_back(row.cells);
            cells.push_back(row.source);
        }
    }
    if (!r.anomalies.empty()) {
        auto& s = sheets.emplace_back(value_sheet("待补与异常复核", {"来源文件", "异常类型", "详情", "复核建议"}));
        for (const auto& a : r.anomalies) s.rows.push_back({a.source, a.kind, a.detail, a.suggestion});
    }
    // The workbook thus has at least one sheet, even when the documents gave no ledger rows and no
    // findings.
    if (sheets.empty()) {
        auto& s = sheets.emplace_back(value_sheet("文档汇总", {"文件名", "标题", "字符数"}));
        for (const auto& d : r.reviews) s.rows.push_back({d.fileName, d.title, std::to_string(d.charCount)});
    }
    return sheets;
}

// An absent value and a blank one both become empty, so a title of spaces gets the default and a
// blank export path requests no file.
std::string trimmed(const std::optional<std::string>& text) { return text ? util::trim(*text) : std::string(); }

}  // namespace

// Going byte by byte keeps UTF-8 text whole, since these ASCII values do not occur inside a
// multi-byte character. A "\r\n" pair becomes two spaces.
std::string markdown_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n')
            out += ' ';
        else if (c == '|')
            out += "\\|";
        else
            out += c;
    }
    return out;
}

Result<json::Json> summarize_office_documents(const fs::path& root, const SummaryRequest& request) {
    const auto collected = TRY(collect_documents(root, request.paths));
    if (collected.empty()) return fail("未找到可汇总的办公文档（支持 md/txt/docx/xlsx/xls/csv/pdf/pptx）");

    // Document by document: each review's tables and findings are folded
    // into the ledger and the kept findings, then let go, so what the
    // summary holds does not grow with the documents' size.
    std::vector<OfficeDocumentReview> reviews;
    std::vector<std::string> parse_errors;
    Merged merged;
    std::vector<OfficeAnomaly> anomalies;
    uint64_t anomaly_total = 0;
    for (const auto& rel : collected) {
        // A document that cannot be read is noted under parseErrors and the rest go on; the call
        // fails only if no document could be read.
        auto review = read_office_document(root, rel);
        if (!review) {
            parse_errors.push_back(fmt::format("{}: {}", rel, review.error()));
            continue;
        }
        merge_tables(merged, *review);
        // The full number goes into the total even when the loop below stops at kMaxKeptFindings,
        // so the report can state more findings than it lists.
        anomaly_total += review->anomalyTotal;
        for (auto& a : review->anomalies) {
            if (anomalies.size() >= kMaxKeptFindings) break;
            anomalies.push_back(std::move(a));
        }
        // The count has to be taken before the tables are dropped, as the report's document list
        // prints it later.
        review->tableCount = review->tables.size();
        // Swapping with an empty vector frees the storage at once, whereas clear() would keep the
        // capacity for as long as the review is held.
        std::vector<OfficeTable>().swap(review->tables);
        std::vector<OfficeAnomaly>().swap(review->anomalies);
        review->textPreview.clear();
        reviews.push_back(std::move(*review));
    }
    if (reviews.empty()) return fail(fmt::format("所有候选文档解析失败：{}", util::join(parse_errors, "；")));
    // If the first document brought 3 headers and a later one raised the ledger to 5, the first
    // rows gain two empty cells here. Grouping and the table writers count on this equal width.
    for (auto& row : merged.rows) row.cells.resize(merged.headers.size());

    const auto group_col = find_group_column(merged.headers, request.groupBy.value_or(""));
    const auto issue_col = find_issue_column(merged.headers);
    // Stays empty when no group column is found; `groups` is then empty too, so neither writer
    // uses the name.
    const std::string group_name = group_col ? merged.headers[*group_col] : std::string();
    std::vector<SummaryGroup> groups;
    if (group_col && !merged.rows.empty()) groups = group_rows(merged, *group_col, issue_col);

    auto title = trimmed(request.title);
    if (title.empty())
        title = reviews.size() == 1 ? fmt::format("{} — 办公汇总报告", reviews.front().title)
                                    : fmt::format("多文档办公汇总报告（共 {} 份）", reviews.size());
    const Report report{reviews, merged, anomalies, anomaly_total, group_name, groups};
    const auto markdown = write_report(title, report);

    // The XLSX file is written before the DOCX file, and an error in either ends the call without
    // a summary.
    json::Json files = json::Json::array();
    if (auto xlsx = trimmed(request.exportXlsx); !xlsx.empty())
        files.push_back(TRY(write_xlsx_workbook(root, xlsx, workbook_sheets(report))));
    if (auto docx = trimmed(request.exportDocx); !docx.empty())
        files.push_back(TRY(export_docx(root, docx, title, markdown)));

    json::Json group_list = json::Json::array();
    for (const auto& g : groups)
        group_list.push_back(json::Json{{"count", g.count},
                                        {"items", g.items},
                                        {"key", g.key},
                                        {"percent", g.percent},
                                        {"sourceCount", g.sourceCount}});
    // Names the XLSX file when both exports were requested, the DOCX file when only that was, and
    // is empty when there was none.
    std::string first_rel = files.empty() ? std::string() : files[0]["relPath"].get<std::string>();
    return json::sorted(json::Json{{"anomalies", anomalies_to_json(anomalies)},
                                   {"fileCount", reviews.size()},
                                   {"files", std::move(files)},
                                   {"groupByColumn", group_name},
                                   {"groups", std::move(group_list)},
                                   {"parseErrors", parse_errors},
                                   {"relPath", first_rel},
                                   {"summaryMarkdown", markdown},
                                   {"title", title},
                                   {"totalRows", merged.rows.size()}});
}

}  // namespace tq::office
