/*
 * Reviews one workspace document and turns the result into JSON. The path is confined to the
 * workspace, the file is opened and checked for kind and size, and its bytes go to the reader
 * child, which returns the parsed reading. That reading fills the review, and only then do the
 * checks run over its metadata and tables. They report through one FindingSink, which writes into
 * the same review and holds the limits shared by all checks. The JSON functions work on the
 * finished result.
 */
#include "office/document_review.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/workspace_path.hpp"
#include "office/document_text.hpp"
#include "office/reader_child.hpp"
#include "office/structured_reading.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/file_io.hpp"

namespace tq::office {

namespace fs = std::filesystem;

namespace {

// The last dot decides: "a.b.DOCX" gives "docx", while "notes", ".env" and "notes." give "text".
std::string format_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "text";
    auto ext = util::to_lower_unicode(file_name.substr(dot + 1));
    return ext.empty() ? "text" : ext;
}

// Appends findings up to the kept bounds while counting every one. A
// finding quotes cells and headers, so what it costs is charged too: a long
// header quoted by thousands of blank cells stops the keeping, not the host.
class FindingSink {
  public:
    explicit FindingSink(OfficeDocumentReview& review) : review_(review) {}
    // `detail` is only worded for a finding that may be kept.
    template <class Detail>
    void add(std::string_view kind, Detail&& detail, std::string suggestion) {
        // Counting comes before the limits, so the total stays exact after keeping has stopped.
        ++review_.anomalyTotal;
        if (full_ || review_.anomalies.size() >= kMaxKeptFindings) return;
        // The source is copied from relPath, which must be set before the first finding is added.
        OfficeAnomaly a{review_.relPath, std::string(kind), detail(), std::move(suggestion)};
        const size_t cost = sizeof(OfficeAnomaly) + built_text_cost(a.source) +
                            built_text_cost(a.kind) + built_text_cost(a.detail) +
                            built_text_cost(a.suggestion);
        // The cost is compared before it is subtracted, so the unsigned left_ cannot wrap. Setting
        // full_ stops a later, cheaper finding from slipping in, which keeps the list an unbroken
        // run from the first finding.
        if (cost > left_) {
            full_ = true;
            return;
        }
        left_ -= cost;
        review_.anomalies.push_back(std::move(a));
    }

  private:
    OfficeDocumentReview& review_;
    size_t left_ = kKeptFindingsBudget;
    bool full_ = false;
};

// One pass over the rows reports blank and terse cells as it meets them and collects descriptions;
// repeats follow once all rows are known. Without an issue column only the blank-cell check runs.
void check_table(const OfficeTable& table, FindingSink& sink) {
    const auto issue = find_issue_column(table.headers);
    const auto owner = find_group_column(table.headers, "");
    // Each description of two or more characters, with the rows holding it,
    // in the order first seen.
    std::vector<std::pair<std::string, std::vector<size_t>>> seen;
    // Maps a description to its index in seen: the map finds it quickly, the vector keeps the
    // order.
    std::map<std::string, size_t> seen_at;
    static const std::string kEmpty;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        const size_t n = r + 1;
        // The headers set the width, because rows may have lost their trailing blanks. A missing
        // cell is judged as empty text, and cells beyond the last header are not looked at.
        for (size_t i = 0; i < table.headers.size(); ++i) {
            if (!is_placeholder_value(i < row.size() ? row[i] : kEmpty)) continue;
            sink.add(
                "空缺/待填单元格",
                [&] { return fmt::format("「{}」第 {} 行「{}」为空或待填", table.title, n, table.headers[i]); },
                "核实并补全该列内容");
        }
        if (!issue) continue;
        auto d = util::trim(*issue < row.size() ? row[*issue] : kEmpty);
        const size_t m = util::char_count(d);
        // The length is in characters, not bytes: "漏水" counts as 2 and is terse. An empty
        // description has length 0 and is not reported here.
        if (m >= 1 && m <= 4) {
            std::string owner_text;
            if (owner && *owner < row.size() && !row[*owner].empty())
                owner_text = fmt::format("（责任人：{}）", row[*owner]);
            sink.add("描述过于简略",
                     [&] {
                         return fmt::format("「{}」第 {} 行「{}」{}仅 {} 字，缺少具体位置与整改标准", table.title, n,
                                            d, owner_text, m);
                     },
                     "补充具体区域、问题现象及验收要求");
        }
        if (m >= 2) {
            // seen.size() is the index the next new entry will get, so map and vector stay in step
            // only if a fresh key is appended at once. With "漏水" in rows 1 and 3 and "渗水" in row
            // 2, seen holds {1, 3} and {2}, and only the first is reported as a repeat.
            auto [at, fresh] = seen_at.try_emplace(d, seen.size());
            if (fresh) seen.emplace_back(d, std::vector<size_t>{});
            seen[at->second].second.push_back(n);
        }
    }
    for (const auto& [d, rows] : seen) {
        if (rows.size() < 2) continue;
        std::vector<std::string> labels;
        for (auto n : rows) labels.push_back(fmt::format("第{}行", n));
        sink.add("同类/重复描述",
                 [&] {
                     return fmt::format("「{}」中「{}」重复出现 {} 次（{}）", table.title, d, rows.size(),
                                        util::join(labels, "、"));
                 },
                 "建议注明具体区域/设备编号以区分不同点位，避免复核混淆");
    }
}

}  // namespace

// The written form is measured after escaping, so 100 control characters cost 200 bytes for the
// two copies and about 600 more once written.
size_t built_text_cost(std::string_view text) {
    // The text, the JSON value and its own copy, then the written form and a comma.
    return sizeof(std::string) + text.size() + sizeof(json::Json) + sizeof(std::string) +
           text.size() + json::written_string_size(text) + 1;
}

Result<OfficeDocumentReview> read_office_document(const fs::path& root, std::string_view path) {
    const auto resolved = TRY(core::confine_workspace_path(root, path));
    auto ws = TRY(core::WorkspaceRoot::open(root));
    auto rel = TRY(ws.normal(path));

    OfficeDocumentReview review;
    review.relPath = util::replace_all(util::trim(path), "\\", "/");
    const auto last = resolved.filename().string();
    // The fallback name has no dot, so its format becomes "text".
    review.fileName = last.empty() || !util::is_valid_utf8(last) ? "document" : last;
    review.format = format_of(last);

    const auto not_a_file = fmt::format("文件不存在或不是普通文件：{}", path);
    auto fd = ws.open_file(rel);
    if (!fd) {
        // Only a plain missing file gets the short message; a refusal by the workspace keeps its
        // own error text.
        if (fd.error().refusal.empty() && core::names_no_file(fd.error())) return fail(not_a_file);
        return fail(core::fs_error_text(fd.error(), read_failure_text(review.format)));
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the kind and size belong to the very file
    // that is read below.
    if (::fstat(fd->get(), &st) != 0)
        return fail(fmt::format("读取文件元信息失败: {}", workspace::system_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(not_a_file);
    const std::string kTooLarge = "文件超过 20MB 办公解析上限";
    if (static_cast<uint64_t>(st.st_size) > kReviewMaxBytes) return fail(kTooLarge);
    auto read = core::read_fd_capped(fd->get(), kReviewMaxBytes);
    if (!read)
        return fail(fmt::format(fmt::runtime(read_failure_text(review.format)),
                                workspace::system_error_text(read.error())));
    // The file may have grown since fstat, so the read carries its own cap.
    if (read->over_cap) return fail(kTooLarge);

    // The file is parsed in the reader child; only its bounded answer comes back.
    auto reading = TRY(read_reading_in_child(review.format, review.fileName, std::move(read->bytes), ReadSource::agent));
    // This has to precede the move of the title below. The entry then goes through the placeholder
    // check like other metadata.
    if (reading.metadata.empty() && !reading.title.empty()) reading.metadata["文档标题"] = reading.title;
    review.title = std::move(reading.title);
    review.headings = std::move(reading.headings);
    review.metadata = std::move(reading.metadata);
    review.tables = std::move(reading.tables);

    FindingSink sink(review);
    for (const auto& [key, value] : review.metadata) {
        if (!is_placeholder_value(value)) continue;
        sink.add("待补字段", [&] { return fmt::format("元信息「{}」当前为「{}」", key, value); },
                 fmt::format("请在归档或打印前补全「{}」信息", key));
    }
    // In a key-value table the rows are fields rather than records, so the column checks do not
    // apply.
    for (const auto& table : review.tables)
        if (!is_key_value_table(table.headers)) check_table(table, sink);

    review.charCount = reading.chars;
    review.textPreview = util::take_chars(reading.text, kReviewPreviewChars);
    if (review.title.empty()) review.title = "未命名文档";
    return review;
}

json::Json anomalies_to_json(const std::vector<OfficeAnomaly>& anomalies) {
    json::Json list = json::Json::array();
    for (const auto& a : anomalies)
        list.push_back(json::Json{
            {"detail", a.detail}, {"kind", a.kind}, {"source", a.source}, {"suggestion", a.suggestion}});
    return list;
}

json::Json review_to_json(const OfficeDocumentReview& review) {
    json::Json tables = json::Json::array();
    for (const auto& t : review.tables)
        tables.push_back(json::Json{{"headers", t.headers}, {"rows", t.rows}, {"title", t.title}});
    // Starting from an explicit object keeps empty metadata an object in the output.
    json::Json metadata = json::Json::object();
    for (const auto& [k, v] : review.metadata) metadata[k] = v;
    return json::Json{{"anomalies", anomalies_to_json(review.anomalies)},
                      {"charCount", review.charCount},
                      {"fileName", review.fileName},
                      {"format", review.format},
                      {"headings", review.headings},
                      {"metadata", std::move(metadata)},
                      {"relPath", review.relPath},
                      {"tables", std::move(tables)},
                      {"textPreview", review.textPreview},
                      {"title", review.title}};
}

}  // namespace tq::office
