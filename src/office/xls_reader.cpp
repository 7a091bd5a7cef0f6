// XLS (BIFF) through FreeXL. FreeXL opens by path only, so the bytes go into
// a nameless file in the temporary folder (a read's own work folder, in the
// runtime folder) opened through /proc/self/fd; it has no name to be found by
// and goes with its descriptor. FreeXL hands dates back as text; they become
// serial numbers again so every format gives a date cell the same text.
#include <fmt/format.h>
#include <freexl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "office/compound_file.hpp"
#include "office/sheet_collector.hpp"
#include "util/unique_fd.hpp"

namespace tq::office::detail {

namespace {

namespace fs = std::filesystem;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The serial day of a date: 1904-01-01 is day 0 in the 1904 system; in the
// 1900 system day 1 is 1900-01-01 and day 60 the 1900-02-29 that never was.
std::optional<double> serial_of_date(std::string_view text, bool system_1904) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(std::string(text.substr(0, 10)).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
    const int64_t days = days_from_civil(y, m, d);
    if (system_1904) return static_cast<double>(days - days_from_civil(1904, 1, 1));
    if (days < days_from_civil(1900, 3, 1)) return static_cast<double>(days - days_from_civil(1899, 12, 31));
    return static_cast<double>(days - days_from_civil(1899, 12, 30));
}

std::optional<double> fraction_of_time(std::string_view text) {
    unsigned h = 0, m = 0, s = 0;
    if (std::sscanf(std::string(text).c_str(), "%2u:%2u:%2u", &h, &m, &s) != 3) return std::nullopt;
    return (h * 3600.0 + m * 60.0 + s) / 86400.0;
}

std::string render_freexl_cell(const FreeXL_CellValue& v, bool system_1904) {
    switch (v.type) {
    case FREEXL_CELL_INT: return render_cell_number(v.value.int_value);
    case FREEXL_CELL_DOUBLE: return render_cell_number(v.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT: return v.value.text_value ? v.value.text_value : "";
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME: {
        const std::string_view text = v.value.text_value ? v.value.text_value : "";
        auto day = serial_of_date(text, system_1904);
        if (!day) return std::string(text);
        if (v.type == FREEXL_CELL_DATETIME && text.size() > 11)
            if (auto f = fraction_of_time(text.substr(11))) *day += *f;
        return render_cell_number(*day);
    }
    case FREEXL_CELL_TIME: {
        const std::string_view text = v.value.text_value ? v.value.text_value : "";
        auto f = fraction_of_time(text);
        return f ? render_cell_number(*f) : std::string(text);
    }
    default: return {};
    }
}

// What a workbook stream's records ask a reader to hold before any cell is
// read: FreeXL sets aside a cell slot for every cell a sheet's DIMENSION
// record claims, for every sheet, while it opens the file.
struct XlsClaims {
    uint64_t sheets = 0;
    uint64_t cells = 0;
};

constexpr uint16_t kBiffEof = 0x000A;
constexpr uint16_t kBiffBoundSheet = 0x0085;
constexpr uint16_t kBiffDimension = 0x0200;

// The records from the start of the stream, and from each sheet's offset
// that the sheet list names, each DIMENSION counted once however it is
// reached. The claim is the upper row and column bounds, as slots are set
// aside from row and column 0. A walk that reaches a record already walked
// stops there, since the rest of its road is known: the whole costs one
// pass over the stream however many sheets name the same offsets.
XlsClaims claimed_cells(std::string_view stream) {
    XlsClaims claims;
    std::vector<uint32_t> sheet_offsets;
    std::vector<bool> walked(stream.size());
    auto walk = [&](size_t at, bool from_start) {
        while (at + 4 <= stream.size() && !walked[at]) {
            walked[at] = true;
            const uint16_t type = le16(stream, at), size = le16(stream, at + 2);
            const size_t body = at + 4;
            if (body + size > stream.size()) break;
            if (type == kBiffDimension) {
                // BIFF8 has 32-bit rows, the older formats 16-bit ones.
                const uint64_t rows = size >= 14   ? le32(stream, body + 4)
                                      : size >= 10 ? le16(stream, body + 2)
                                                   : 0;
                const uint64_t columns = size >= 14   ? le16(stream, body + 10)
                                         : size >= 10 ? le16(stream, body + 6)
                                                      : 0;
                // Saturating: enough records of the largest claim would wrap.
                claims.cells = std::min(claims.cells, UINT64_MAX - rows * columns) + rows * columns;
            } else if (type == kBiffBoundSheet && from_start && size >= 4) {
                ++claims.sheets;
                sheet_offsets.push_back(le32(stream, body));
            } else if (type == kBiffEof && !from_start) {
                break;
            }
            at = body + size;
        }
    };
    walk(0, true);
    for (const uint32_t offset : sheet_offsets) walk(offset, false);
    return claims;
}

// The bytes in a file with no name in the temporary folder. A read may make
// no memory file (its filter refuses memfd_create); its temporary folder is
// its own work folder, which it may write.
Result<util::UniqueFd> nameless_copy(std::string_view bytes) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    util::UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.open()) return fail(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string(std::strerror(n < 0 ? errno : ENOSPC)));
        done += static_cast<size_t>(n);
    }
    return file;
}

struct FreexlHandle {
    const void* handle = nullptr;
    ~FreexlHandle() {
        if (handle) freexl_close(handle);
    }
};

}  // namespace

Result<Workbook> read_xls(std::string_view bytes, const SpreadsheetLimits& limits, ReadBudget& budget) {
    // The claims are weighed before FreeXL sees the file.
    auto stream = read_compound_stream(bytes, {"Workbook", "Book"});
    if (!stream)
        return fail(fmt::format("XLS 工作簿无法读取 ({})，文件可能已损坏", stream.error()));
    const XlsClaims claims = claimed_cells(*stream);
    stream->clear();
    stream->shrink_to_fit();
    if (claims.cells > limits.max_cells) return fail(std::string(kXlsClaimsTooLarge));
    if (claims.sheets > limits.max_sheets) return fail(std::string(kXlsClaimsTooLarge));

    auto copy = nameless_copy(bytes);
    if (!copy) return fail(fmt::format("无法为 XLS 建立临时文件: {}", copy.error()));
    const std::string path = fmt::format("/proc/self/fd/{}", copy->get());
    FreexlHandle xls;
    if (const int rc = freexl_open(path.c_str(), &xls.handle); rc != FREEXL_OK) {
        xls.handle = nullptr;
        return fail(fmt::format("XLS 工作簿无法读取 (FreeXL 错误 {})，文件可能已损坏或已加密", rc));
    }
    unsigned int info = 0;
    if (freexl_get_info(xls.handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info != FREEXL_BIFF_PLAIN)
        return fail("XLS 工作簿已加密，无法读取");
    const bool system_1904 =
        freexl_get_info(xls.handle, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK && info == FREEXL_BIFF_DATEMODE_1904;
    unsigned int sheet_count = 0;
    if (freexl_get_info(xls.handle, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK) sheet_count = 0;

    Workbook book{SpreadsheetFormat::Xls, {}, false};
    for (unsigned int i = 0; i < sheet_count && i <= 0xFFFF && budget.take_sheet(); ++i) {
        const auto index = static_cast<unsigned short>(i);
        const char* name = nullptr;
        SheetRange range;
        if (freexl_get_worksheet_name(xls.handle, index, &name) == FREEXL_OK && name) range.name = name;
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_select_active_worksheet(xls.handle, index) != FREEXL_OK ||
            freexl_worksheet_dimensions(xls.handle, &rows, &columns) != FREEXL_OK) {
            range.error = "XLS 工作表无法读取";
            book.sheets.push_back(std::move(range));
            continue;
        }
        SheetCollector sheet(limits.max_rows, budget);
        std::vector<RowCell> cells;
        for (unsigned int r = 0; r < rows && r < kMaxSheetRows && !budget.cut; ++r) {
            cells.clear();
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue value;
                if (freexl_get_cell_value(xls.handle, r, c, &value) != FREEXL_OK) continue;
                std::string text = render_freexl_cell(value, system_1904);
                if (!is_blank(text)) cells.push_back({c, 1, std::move(text)});
            }
            if (!sheet.add_row(r, 1, cells)) break;
        }
        book.sheets.push_back(sheet.finish(std::move(range.name)));
    }
    book.cut = budget.cut;
    return book;
}

}  // namespace tq::office::detail
