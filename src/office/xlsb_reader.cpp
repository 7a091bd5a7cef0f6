// XLSB: the binary records of the workbook, shared-string and worksheet
// parts, each record a type and a length in 7-bit groups, read as a stream.
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "office/ooxml_parts.hpp"
#include "office/sheet_collector.hpp"
#include "util/utf8.hpp"

namespace tq::office::detail {

namespace {

// A record longer than this is damage, not data (no real record comes close).
constexpr uint32_t kMaxRecordBytes = 16 * 1024 * 1024;

// The order of the codes matters. 0x01 to 0x0B carry their own column, 0x0C to 0x12 are the short
// forms without one, and cells end there. is_short_cell tests the range kShortBlank to kShortIsst
// and read_worksheet ignores whatever lies above it, so a cell code added outside these bounds
// needs both tests changed.
enum Record : uint32_t {
    kRowHdr = 0x00, kCellBlank = 0x01, kCellRk = 0x02, kCellError = 0x03, kCellBool = 0x04,
    kCellReal = 0x05, kCellSt = 0x06, kCellIsst = 0x07, kFmlaString = 0x08, kFmlaNum = 0x09,
    kFmlaBool = 0x0A, kFmlaError = 0x0B, kShortBlank = 0x0C, kShortRk = 0x0D, kShortError = 0x0E,
    kShortBool = 0x0F, kShortReal = 0x10, kShortSt = 0x11, kShortIsst = 0x12,
    kSstItem = 0x13, kBundleSh = 0x9C,
};

// Reads little-endian fields out of one record; a read past the end fails.
class Fields {
  public:
    explicit Fields(std::string_view data) : data_(data) {}
    bool u8(uint8_t& v) { return raw(&v, 1); }
    bool u32(uint32_t& v) { return raw(&v, 4); }
    bool f64(double& v) { return raw(&v, 8); }
    bool skip(size_t n) {
        // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could for a
        // huge n.
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    // XLWideString: a count of UTF-16 units, then the units; 0xFFFFFFFF is null.
    bool wide_string(std::string& out) {
        uint32_t count = 0;
        if (!u32(count)) return false;
        out.clear();
        // Null succeeds with an empty string, so a caller cannot tell it from a text of length
        // zero.
        if (count == 0xFFFFFFFF) return true;
        // Halving what is left, rather than doubling count, avoids 32-bit overflow: 0x80000000
        // units doubled would come to 0 and pass. Once this holds, the loop can index without
        // further checks.
        if ((data_.size() - pos_) / 2 < count) return false;
        for (uint32_t i = 0; i < count; ++i) {
            char32_t unit = static_cast<uint8_t>(data_[pos_]) | (static_cast<uint8_t>(data_[pos_ + 1]) << 8);
            pos_ += 2;
            // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
            // + 0x200 = U+1F600. The test on i + 1 keeps the second read inside the units counted
            // above. A unit that is no low surrogate is not consumed and gets its own turn.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
                const char32_t low = static_cast<uint8_t>(data_[pos_]) | (static_cast<uint8_t>(data_[pos_ + 1]) << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    pos_ += 2;
                    ++i;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            // Whatever is still a surrogate here has no partner and no valid UTF-8 form, so the
            // replacement character stands in for it.
            if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
            // Past the cap the units are still walked, only not stored, so pos_ ends on the field
            // after the string. read_xlsb needs that to read a name behind its id.
            if (out.size() < kMaxCellTextBytes) util::append_utf8(out, unit);
        }
        return true;
    }

  private:
    // Copying bytes avoids an unaligned read, as a field may start at any offset. They keep their
    // order, so the host has to be little-endian too.
    bool raw(void* out, size_t n) {
        if (data_.size() - pos_ < n) return false;
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::string_view data_;
    size_t pos_ = 0;
};

// Splits a byte stream into records; `on_record` answers false to stop.
class RecordStream {
  public:
    using Handler = std::function<bool(uint32_t type, std::string_view body)>;
    explicit RecordStream(Handler handler) : handler_(std::move(handler)) {}

    // False once stopped or damaged; error() tells which.
    bool feed(std::string_view chunk) {
        if (done_) return false;
        buffer_.append(chunk);
        size_t pos = 0;
        while (!done_) {
            uint32_t type = 0, size = 0;
            size_t at = pos;
            // Header bytes are read through `at`, a scratch position. If the chunk ends inside the
            // header or the body, pos still marks the record's start and the whole record is tried
            // again with the next chunk.
            if (!varint(at, 2, type) || !varint(at, 4, size)) break;
            // Tested before waiting for the body. Four 7-bit groups can claim almost 256 MiB, and
            // buffer_ would otherwise grow towards that.
            if (size > kMaxRecordBytes) {
                error_ = "XLSB 记录长度异常，文件可能已损坏";
                done_ = true;
                break;
            }
            if (buffer_.size() - at < size) break;
            // The body is a view into buffer_, which the erase below shifts, so a handler has to
            // copy what it wants to keep.
            if (!handler_(type, std::string_view(buffer_).substr(at, size))) done_ = true;
            pos = at + size;
        }
        buffer_.erase(0, pos);
        return !done_;
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    // Lowest group first, the high bit meaning that more follow: 9C 01 gives 0x1C + (1 << 7) =
    // 0x9C, kBundleSh. False means only that the bytes ran out; after max_bytes the number counts
    // as complete whatever its last high bit says.
    bool varint(size_t& at, int max_bytes, uint32_t& out) {
        out = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (at >= buffer_.size()) return false;
            const auto b = static_cast<uint8_t>(buffer_[at++]);
            out |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return true;
    }
    Handler handler_;
    std::string buffer_;
    bool done_ = false;
    std::optional<std::string> error_;
};

Status stream_records(const ZipReader& zip, std::string_view part, ReadBudget& budget,
                      const RecordStream::Handler& handler) {
    const auto index = zip.find(part);
    if (!index) return fail(fmt::format("缺少工作簿部件 {}", part));
    RecordStream records(handler);
    // One byte more than the budget is asked for, so that an overrun shows: with 100 left, a count
    // of 100 passes and leaves 0, while 101 is refused.
    auto got = zip.stream(*index, budget.inflate_left + 1, [&](std::string_view chunk) { return records.feed(chunk); });
    if (!got) return fail(got.error());
    if (*got > budget.inflate_left) return fail(std::string(kInflateTooLarge));
    budget.inflate_left -= *got;
    // Only a bad record length sets this error. A handler that stops by itself leaves it empty, so
    // a caller that needs the reason keeps its own flag.
    if (records.error()) return fail(*records.error());
    return ok();
}

std::string error_code_text(uint8_t code) {
    switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR!";
    }
}

// The two low bits are flags: bit 1 marks an integer, bit 0 a division by 100. The other 30 bits
// are the integer or the top of a double. 0x134B is (1234 << 2) + 3 and gives 12.34; 0x3FF00000
// gives 1.0.
double rk_number(uint32_t rk) {
    double value;
    if (rk & 0x2) {
        // Signed before the shift, so negatives survive: 0xFFFFFFFE becomes -1.
        value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
    } else {
        const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
        value = std::bit_cast<double>(bits);
    }
    return (rk & 0x1) ? value / 100 : value;
}

bool is_short_cell(uint32_t type) { return type >= kShortBlank && type <= kShortIsst; }

// The value of one cell record after its column and style fields.
std::optional<std::string> cell_value(uint32_t type, Fields& f, const std::vector<std::string>& shared) {
    // No value means a record too short for its type, or a type not listed; an empty string means
    // a blank cell. read_worksheet stores neither. For formula records only the stored result is
    // read, and the bytes behind it are left alone.
    uint8_t b = 0;
    uint32_t u = 0;
    double d = 0;
    std::string s;
    switch (type) {
    case kCellBlank: case kShortBlank: return std::string();
    case kCellRk: case kShortRk: return f.u32(u) ? std::optional(render_cell_number(rk_number(u))) : std::nullopt;
    case kCellError: case kShortError: case kFmlaError: return f.u8(b) ? std::optional(error_code_text(b)) : std::nullopt;
    case kCellBool: case kShortBool: case kFmlaBool:
        return f.u8(b) ? std::optional<std::string>(b ? "true" : "false") : std::nullopt;
    case kCellReal: case kShortReal: case kFmlaNum: return f.f64(d) ? std::optional(render_cell_number(d)) : std::nullopt;
    case kCellSt: case kShortSt: case kFmlaString: return f.wide_string(s) ? std::optional(s) : std::nullopt;
    case kCellIsst: case kShortIsst:
        if (!f.u32(u)) return std::nullopt;
        // An index beyond the table reads as blank instead of failing the sheet.
        return u < shared.size() ? shared[u] : std::string();
    default: return std::nullopt;
    }
}

// One worksheet's rows and cells; a short cell takes the column after the
// previous cell.
Result<SheetRange> read_worksheet(const ZipReader& zip, const WorkbookSheet& entry,
                                  const std::vector<std::string>& shared, const SpreadsheetLimits& limits,
                                  ReadBudget& budget) {
    SheetCollector sheet(limits.max_rows, budget);
    std::vector<RowCell> cells;
    uint64_t row = 0, column = 0;
    bool in_row = false;
    // Nothing marks the end of a row, so the next row header, or the end of the part, hands over
    // the cells gathered so far. Cells met before the first header are dropped.
    auto flush = [&]() {
        const bool go_on = !in_row || sheet.add_row(row, 1, cells);
        cells.clear();
        return go_on;
    };
    auto read = stream_records(zip, entry.part, budget, [&](uint32_t type, std::string_view body) {
        Fields f(body);
        if (type == kRowHdr) {
            uint32_t r = 0;
            // Has to come before row changes, since the gathered cells belong to the previous row.
            if (!flush()) return false;
            if (f.u32(r)) row = r;
            in_row = true;
            column = 0;
            return true;
        }
        if (type > kShortIsst) return true;
        if (is_short_cell(type)) {
            // column is the cell's index plus one, so 0 can mean that the row has no cell yet. A
            // full cell with index 4 sets 5, and a short cell after it makes 6, stored as index 5.
            // Blank cells are not stored but still count here, or later short cells would slide
            // left.
            ++column;
        } else {
            uint32_t c = 0;
            if (!f.u32(c)) return true;
            column = c + 1;
        }
        if (!f.skip(4)) return true;  // style index and flags
        auto text = cell_value(type, f, shared);
        if (text && !is_blank(*text)) cells.push_back({column - 1, 1, std::move(*text)});
        return true;
    });
    // The last row has no header after it to push it out.
    flush();
    TRY_VOID(read);
    return sheet.finish(entry.name);
}

}  // namespace

// The workbook part gives names and relationship ids, which are resolved to part names. Declared
// sizes are checked before the larger parts are inflated, and the shared strings are loaded before
// the sheets, whose cells refer to them by index. One budget runs through all steps.
Result<Workbook> read_xlsb(const ZipReader& zip, const SpreadsheetLimits& limits, ReadBudget& budget) {
    Workbook book{SpreadsheetFormat::Xlsb, {}, false};
    std::vector<std::pair<std::string, std::string>> listed;
    TRY_VOID(stream_records(zip, "xl/workbook.bin", budget, [&](uint32_t type, std::string_view body) {
        if (type != kBundleSh) return true;
        Fields f(body);
        std::string rid, name;
        // The record holds the id before the name, while the list wants the name first. An entry
        // cut short is left out.
        if (f.skip(8) && f.wide_string(rid) && f.wide_string(name)) listed.emplace_back(name, rid);
        return true;
    }));
    const auto parts = TRY(resolve_workbook_parts(zip, "xl/workbook.bin", listed, "xl/sharedStrings.bin", budget));
    TRY_VOID(check_declared_sizes(zip, parts.opened(), budget));

    std::vector<std::string> shared;
    // A workbook may have no shared strings; the table then stays empty.
    if (zip.find(parts.shared_strings)) {
        SharedStringCap cap(limits.max_shared_string_bytes);
        bool too_large = false;
        TRY_VOID(stream_records(zip, parts.shared_strings, budget, [&](uint32_t type, std::string_view body) {
            if (type != kSstItem) return true;
            Fields f(body);
            std::string text;
            uint8_t flags = 0;
            // An unreadable item still takes its place as an empty string, because cells refer to
            // strings by position and a gap would shift all later ones.
            if (!f.u8(flags) || !f.wide_string(text)) text.clear();
            if (!cap.take(text)) {
                too_large = true;
                return false;
            }
            shared.push_back(std::move(text));
            return true;
        }));
        if (too_large) return fail(std::string(SharedStringCap::kTooLarge));
    }

    TRY_VOID(read_listed_sheets(parts, budget, book, [&](const WorkbookSheet& entry) -> Result<SheetRange> {
        return read_worksheet(zip, entry, shared, limits, budget);
    }));
    return book;
}

}  // namespace tq::office::detail
