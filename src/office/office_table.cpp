/*
 * Turns rows into packed bytes or delimited text into rows, and picks columns by their headers.
 * PackedRows writes with append_varint and reads with read_varint; rows it builds live in its own
 * string, located rows stay in the shared buffer, and row() treats both alike through encoded().
 * Foreign bytes are checked once, in locate, so row() decodes without testing again.
 * parse_csv_rows walks its text once with a quote state, closing fields and rows through two
 * lambdas.
 */
#include "office/office_table.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && util::starts_with_ci(a, b);
}

// The first header containing one of `words`, an earlier word beating an
// earlier header; ASCII case disregarded on both sides.
template <size_t N>
std::optional<size_t> first_header_with(const std::vector<std::string>& headers,
                                        const std::array<std::string_view, N>& words) {
    std::vector<std::string> lowered;
    lowered.reserve(headers.size());
    for (const auto& h : headers) lowered.push_back(util::to_lower_ascii(h));
    for (auto word : words) {
        auto w = util::to_lower_ascii(word);
        for (size_t i = 0; i < lowered.size(); ++i)
            if (lowered[i].find(w) != std::string::npos) return i;
    }
    return std::nullopt;
}

}  // namespace

void append_varint(std::string& out, uint64_t n) {
    // 300 comes out as AC 02: the low seven bits 2C with the continuation bit set, then 300 >> 7 =
    // 2 without it. Zero skips the loop and still writes one byte.
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    out.push_back(static_cast<char>(n));
}

bool read_varint(std::string_view& in, uint64_t& n) {
    n = 0;
    // Shifts run 0, 7 .. 63, so at most ten bytes are taken; `in` has moved past them even when
    // the answer is false.
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        // The tenth group holds the top bit alone.
        if (shift == 63 && byte > 1) return false;
        n |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

void PackedRows::push_back(const TableRow& row) {
    // The start is noted before the count is written, so it points at the row's cell count. Two
    // rows {"ab"} give the bytes 01 02 a b 01 02 a b and the starts 0 and 4.
    starts_.push_back(static_cast<uint32_t>(own_.size()));
    append_varint(own_, row.size());
    for (const auto& cell : row) {
        append_varint(own_, cell.size());
        own_.append(cell);
    }
}

std::string_view PackedRows::encoded() const {
    if (shared_) return std::string_view(*shared_).substr(begin_, end_ - begin_);
    return own_;
}

size_t PackedRows::own_bytes() const { return own_.capacity() + starts_.capacity() * sizeof(uint32_t); }

// The views point into the packed bytes: they last no longer than the buffer, and a later
// push_back may move own_ under them. An index past the last row throws from at().
std::vector<std::string_view> PackedRows::row(size_t i) const {
    std::string_view in = encoded().substr(starts_.at(i));
    uint64_t cells = 0;
    std::vector<std::string_view> out;
    // Checked when built or located.
    (void)read_varint(in, cells);
    out.reserve(cells);
    for (uint64_t c = 0; c < cells; ++c) {
        uint64_t n = 0;
        (void)read_varint(in, n);
        out.push_back(in.substr(0, n));
        in.remove_prefix(std::min<uint64_t>(n, in.size()));
    }
    return out;
}

std::optional<PackedRows> PackedRows::locate(std::shared_ptr<const std::string> buffer, size_t& at,
                                             uint64_t count, uint64_t max_cells) {
    const std::string_view all = *buffer;
    if (at > all.size()) return std::nullopt;
    std::string_view in = all.substr(at);
    // Each row takes two bytes at least: nothing is reserved for rows the
    // buffer cannot hold.
    if (count > in.size() / 2) return std::nullopt;
    PackedRows rows;
    rows.starts_.reserve(count);
    for (uint64_t r = 0; r < count; ++r) {
        // Offset from `at`, not from the buffer's front, to suit encoded(): with at = 10, a row at
        // byte 14 is stored as 4.
        rows.starts_.push_back(static_cast<uint32_t>(all.size() - in.size() - at));
        uint64_t cells = 0;
        if (!read_varint(in, cells) || cells == 0 || cells > max_cells) return std::nullopt;
        for (uint64_t c = 0; c < cells; ++c) {
            uint64_t n = 0;
            if (!read_varint(in, n) || n > in.size() || !util::is_valid_utf8(in.substr(0, n)))
                return std::nullopt;
            in.remove_prefix(n);
        }
    }
    rows.begin_ = at;
    rows.end_ = all.size() - in.size();
    // Written only once all rows have passed, so a failed call leaves the caller's position where
    // it was.
    at = rows.end_;
    rows.shared_ = std::move(buffer);
    return rows;
}

bool is_empty_row(const TableRow& row) {
    return std::all_of(row.begin(), row.end(), [](const std::string& c) { return c.empty(); });
}

std::vector<TableRow> trimmed_rows(std::vector<TableRow> range) {
    // Trimmed in place and moved on: the cells are never held twice.
    std::vector<TableRow> rows;
    for (auto& row : range) {
        for (auto& c : row) {
            const auto t = util::trim_view(c);
            const auto at = static_cast<size_t>(t.data() - c.data());
            // The tail goes first, while `at` still counts from the untouched front: "  ab " has
            // at = 2 and size 2, is cut to 4 bytes, then loses its first 2.
            c.erase(at + t.size());
            c.erase(0, at);
        }
        if (!is_empty_row(row)) rows.push_back(std::move(row));
    }
    return rows;
}

CsvRows parse_csv_rows(std::string_view text, char delimiter) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    CsvRows out;
    TableRow row;
    std::string field;
    bool quoted = false;
    bool full = false;  // the row cap is reached; only look whether more follows
    bool stop = false;

    auto end_field = [&] {
        row.push_back(util::trim(field));
        field.clear();
    };
    // Once `full` is set, rows are still parsed but not kept: the first non-empty one sets `cut`
    // and ends the scan, while blank lines after the last kept row leave `cut` false.
    auto end_row = [&] {
        end_field();
        if (!is_empty_row(row)) {
            if (full) {
                out.cut = true;
                stop = true;
            } else {
                out.rows.push_back(std::move(row));
                full = out.rows.size() >= kCsvMaxRows;
            }
        }
        row.clear();
    };

    for (size_t i = 0; i < text.size() && !stop; ++i) {
        char c = text[i];
        if (quoted) {
            if (c != '"') {
                field.push_back(c);
                continue;
            }
            if (i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
                continue;
            }
            quoted = false;  // the next character is read as outside quotes
            continue;
        }
        // A quote opens a quoted field only at its very start; in 5"x3 it is kept as text.
        // Delimiters and line ends inside quotes reach the field through the branch above.
        if (c == '"' && field.empty()) {
            quoted = true;
        } else if (c == delimiter) {
            end_field();
        } else if (c == '\n') {
            end_row();
        } else if (c == '\r') {
            end_row();
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            field.push_back(c);
        }
    }
    // Text without a final line end still owes its last row. After a closing line end both are
    // empty and nothing is added.
    if (!stop && (!field.empty() || !row.empty())) end_row();
    return out;
}

bool is_placeholder_value(std::string_view text) {
    auto t = util::trim_view(text);
    if (t.empty()) return true;
    // These marks count anywhere in the cell, so "时间待定" is a placeholder; the three words below
    // must be the whole text.
    for (std::string_view mark : {"待填", "待定", "待补充", "未填", "____"})
        if (t.find(mark) != std::string_view::npos) return true;
    auto lower = util::to_lower_unicode(t);
    return lower == "tbd" || lower == "n/a" || lower == "todo";
}

bool is_key_value_table(const std::vector<std::string>& headers) {
    if (headers.size() != 2) return false;
    static constexpr std::string_view kKeys[] = {"Key", "Item", "项目", "字段", "属性"};
    return std::find(std::begin(kKeys), std::end(kKeys), headers[0]) != std::end(kKeys);
}

std::optional<size_t> find_group_column(const std::vector<std::string>& headers, std::string_view group_by) {
    auto wanted = util::trim(group_by);
    // An empty name would be found in every header, so it skips this search. Otherwise the
    // leftmost match wins, whole names without regard to ASCII case, parts with it: "部门" finds
    // "责任部门". No match falls through to the words.
    if (!wanted.empty())
        for (size_t i = 0; i < headers.size(); ++i)
            if (equal_ascii_ci(headers[i], wanted) || headers[i].find(wanted) != std::string::npos) return i;
    static constexpr std::array<std::string_view, 16> kWords = {
        "责任人", "负责人", "整改人", "经办人", "处理人", "归口部门", "部门", "班组",
        "区域",   "类别",   "分类",   "状态",   "owner",  "assignee", "department", "status"};
    return first_header_with(headers, kWords);
}

std::optional<size_t> find_issue_column(const std::vector<std::string>& headers) {
    static constexpr std::array<std::string_view, 14> kWords = {
        "存在问题", "问题描述", "问题", "隐患",        "事项",  "任务", "内容",
        "整改内容", "摘要",     "名称", "description", "issue", "item", "title"};
    if (auto found = first_header_with(headers, kWords)) return found;
    if (headers.size() >= 2) return 1;
    if (headers.size() == 1) return 0;
    return std::nullopt;
}

}  // namespace tq::office
