/*
 * Turns the bytes of a PDF into text by trying several sources in a fixed order and stopping at
 * the first usable one. read_pdf_text checks the header and for encryption, then asks the external
 * extractor, then scans the content streams itself, then runs OCR on embedded images, and last
 * falls back to a short scan result or a fixed message. Each source works on the same in-memory
 * bytes, and an empty result hands over to the next one. Past the first two checks, only an OCR
 * failure ends the call with an error. The image search returns views into the caller's buffer, so
 * that buffer must outlive them.
 */
#include "office/pdf_text.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "automation/local_ocr.hpp"
#include "office/page_ocr.hpp"
#include "platform/runtime_dir.hpp"
#include "util/encoding.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tq::office {
namespace {

namespace fs = std::filesystem;

// Matched as plain substrings of the raw file; the order here is the order in which they appear in
// the note.
constexpr std::array kTriggerNames{"/OpenAction", "/AA", "/JS", "/JavaScript"};
constexpr std::string_view kTextLayerNote = "纯 Qenta Poppler pdftotext 文本层 (CMap/Unicode)";
constexpr std::string_view kStreamNote = "纯 Qenta 本地流式文本提取";
constexpr std::string_view kOcrNote = "PDF 文本层不可用，已自动降级 Tesseract 离线 OCR";
constexpr std::string_view kNothingNote = "扫描件/无内嵌文本流";
// Counted in code points without white space, not in bytes. A scan with 39 such characters goes on
// to OCR first and is used only if OCR finds no text.
constexpr size_t kMinReadableChars = 40;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// An open or page action alone is only a view to show (every office export
// has one); it is told as a script trigger only when a script is there.
std::string trigger_suffix(std::string_view bytes) {
    // Without a script name the suffix stays empty, even when /OpenAction or /AA is present.
    if (!contains(bytes, "/JS") && !contains(bytes, "/JavaScript")) return {};
    std::vector<std::string> found;
    for (const char* name : kTriggerNames)
        if (contains(bytes, name)) found.emplace_back(name);
    if (found.empty()) return {};
    return fmt::format("（已拦截并忽略活动脚本触发器：{}）", util::join(found, ", "));
}

bool is_blank(std::string_view s) { return util::trim_view(s).empty(); }

size_t non_white_chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        const auto step = util::decode_utf8(s, i);
        if (!util::is_white_space(step.code_point)) ++n;
        // A step of at least one byte keeps the loop moving even if the decoder reports a length
        // of 0.
        i += std::max<size_t>(step.length, 1);
    }
    return n;
}

// Accepts CJK ideographs U+4E00 to U+9FFF, CJK punctuation, full-width forms and printable ASCII.
// Anything else counts against the text in is_garbled_text, for example kana such as U+3042 or an
// accented Latin letter.
bool is_readable(char32_t c) {
    static constexpr std::u32string_view kMarks = U"（）【】《》“”‘’、，。；：？！—…·";
    return (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x21 && c <= 0x2F) ||
           (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
           kMarks.find(c) != std::u32string_view::npos;
}

// ---- the text layer --------------------------------------------------------

std::optional<std::string> text_layer(std::string_view bytes, const PdfReaderOptions& options) {
    const auto program = util::find_program(options.extractor);
    if (!program) return std::nullopt;
    util::ProcessSpec spec;
    // The first "-" makes the extractor read the document from stdin, the second makes it write
    // the text to stdout, so no temporary file is needed.
    spec.argv = {program->string(), "-enc", "UTF-8", "-q", "-", "-"};
    spec.stdin_data = std::string(bytes);
    spec.time_limit = options.extractor_time_limit;
    spec.stdout_cap = options.extractor_output_cap;
    spec.stderr_cap = 4096;
    spec.address_space_limit = options.extractor_address_space;
    auto run = util::run_process(spec);
    // A child that could not be run or did not succeed means no text layer, not an error, so
    // read_pdf_text moves on to its own scan.
    if (!run || !run->success()) return std::nullopt;
    return util::trim(util::sanitize_utf8(run->out));
}

// ---- the content-stream scan -----------------------------------------------

// Inflates zlib data, at most `cap` bytes of output. Nothing when the data
// is not a complete zlib stream (short of the cap) or gives no bytes.
// `inflated` is the work done either way: the bytes made, kept or not.
std::optional<std::string> inflate_stream(std::string_view data, uint64_t cap, uint64_t& inflated) {
    z_stream z{};
    // This return leaves `inflated` untouched, so the caller has to start it at 0.
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    // zlib declares next_in without const here, but inflate only reads from it, so the caller's
    // data stays unchanged.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<char, 65536> chunk{};
    bool ok = false;
    while (out.size() < cap) {
        // The last chunk shrinks to the room left, so `out` never grows past the cap. With a cap
        // of 100000 the first round may give 65536 bytes and the second at most 34464.
        const uInt want = static_cast<uInt>(std::min<uint64_t>(chunk.size(), cap - out.size()));
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = want;
        const int rc = inflate(&z, Z_NO_FLUSH);
        // What inflate left unused in avail_out tells how much it produced. This is appended
        // before rc is looked at, so bytes made in a failing round still count in `inflated`.
        out.append(chunk.data(), want - z.avail_out);
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc != Z_OK) break;  // damaged, or the input ended early
    }
    if (out.size() >= cap) ok = true;  // the rest is not read
    inflated = out.size();
    inflateEnd(&z);
    if (!ok || out.empty()) return std::nullopt;
    return out;
}

bool is_pdf_white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The -1 for any other character doubles as the validity test in hex_string_text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A hex string's text, or nothing when it is too short or not all hex.
std::string hex_string_text(std::string_view content) {
    // The length is taken before white space is removed, so <41> with its two digits gives
    // nothing.
    if (content.size() <= 3) return {};
    std::string digits;
    for (char c : content) {
        if (is_pdf_white(c)) continue;
        if (hex_value(c) < 0) return {};
        digits += c;
    }
    // A missing last digit counts as 0: 48656 becomes 48 65 60, which reads "He`".
    if (digits.size() % 2 != 0) digits += '0';
    std::string raw;
    for (size_t i = 0; i < digits.size(); i += 2)
        raw += static_cast<char>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
    // The raw bytes go through the same decoder as literal strings, so a leading FE FF switches to
    // UTF-16BE here too.
    const std::string decoded = decode_pdf_string_bytes(raw);
    std::string kept;
    size_t chars = 0;
    for (size_t i = 0; i < decoded.size();) {
        const auto step = util::decode_utf8(decoded, i);
        const size_t len = std::max<size_t>(step.length, 1);
        if (!is_control(step.code_point) || step.code_point == '\t' || step.code_point == '\n') {
            kept.append(decoded, i, len);
            ++chars;
        }
        i += len;
    }
    // Only kept characters are counted, and one is not enough. <0041> passes the length test, but
    // its 00 is dropped as a control character and the single "A" left gives nothing.
    if (chars <= 1 || is_blank(kept)) return {};
    return kept;
}

// The bytes of a literal string's content with its escapes resolved.
std::string unescape_literal(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // A backslash with nothing after it is kept as a plain backslash.
        if (i + 1 >= s.size()) {
            out += '\\';
            break;
        }
        const char c = s[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c >= '0' && c <= '7') {
            // Reads one to three octal digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A. Larger
            // values keep their low eight bits, so \777 (511) becomes 255.
            unsigned value = 0;
            size_t n = 0;
            while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
                value = value * 8 + static_cast<unsigned>(s[i] - '0');
                ++i, ++n;
            }
            // The digit loop stops one past the last digit and the for loop adds one more, so
            // without this step back the character after the escape would be lost.
            --i;
            out += static_cast<char>(value & 0xFF);
        } else {
            out += c;  // ( ) \ and any other byte stand for themselves
        }
    }
    return out;
}

// Collects the lines of all scanned streams within the text cap.
class LineCollector {
  public:
    bool full() const { return bytes_ >= kPdfScanMaxText; }
    void append(std::string_view piece) { buffer_ += piece; }
    // The buffer is emptied even when the line is blank or the cap is reached, so leftovers never
    // run into the next line.
    void close_line() {
        std::string line = util::trim(buffer_);
        buffer_.clear();
        if (line.empty() || full()) return;
        // Only the line that crosses the cap is shortened. With 8388600 bytes used, a 20-byte line
        // is cut with a limit of 8.
        if (bytes_ + line.size() > kPdfScanMaxText)
            line = util::truncate_bytes_at_char(line, kPdfScanMaxText - bytes_);
        // The extra byte stands for the newline that text() puts between lines.
        bytes_ += line.size() + 1;
        lines_.push_back(std::move(line));
    }
    std::string text() const { return util::trim(util::join(lines_, "\n")); }

  private:
    std::string buffer_;
    std::vector<std::string> lines_;
    uint64_t bytes_ = 0;
};

// Walks the data once and gathers every string it meets, without checking which operator follows.
// Strings add up in the collector until ET, T* or the end of the data closes the line.
void scan_text_operators(std::string_view data, LineCollector& lines) {
    size_t i = 0;
    while (i < data.size() && !lines.full()) {
        const char c = data[i];
        if (c == '<' && (i + 1 >= data.size() || data[i + 1] != '<')) {
            size_t close = data.find('>', i + 1);
            // An unclosed hex string runs to the end of the data, which also ends the loop.
            if (close == std::string_view::npos) close = data.size();
            lines.append(hex_string_text(data.substr(i + 1, close - i - 1)));
            i = close + 1;
        } else if (c == '(') {
            size_t j = i + 1;
            // Parentheses may nest inside a literal string, so (a(b)c) ends at the second closing
            // one and yields a(b)c. A backslash skips the next byte, so an escaped parenthesis
            // changes no depth.
            int depth = 1;
            for (; j < data.size(); ++j) {
                if (data[j] == '\\') {
                    ++j;
                } else if (data[j] == '(') {
                    ++depth;
                } else if (data[j] == ')' && --depth == 0) {
                    break;
                }
            }
            // If the data ends in a backslash, j has moved one past the size; the clamp keeps the
            // substr length in range.
            const size_t end = std::min(j, data.size());
            const std::string text = decode_pdf_string_bytes(unescape_literal(data.substr(i + 1, end - i - 1)));
            if (!is_blank(text)) lines.append(text);
            i = end + 1;
        } else if (i + 1 < data.size() && ((c == 'E' && data[i + 1] == 'T') || (c == 'T' && data[i + 1] == '*'))) {
            // Strings are consumed whole by the branches above, so the letters ET inside a string
            // never break a line.
            lines.close_line();
            i += 2;
        } else {
            ++i;
        }
    }
    // Keeps text that no ET or T* followed.
    lines.close_line();
}

// ---- embedded images -------------------------------------------------------

// The next occurrence of a marker at or after a position, remembered while
// it still lies ahead, so repeated false starts never search again.
class MarkerFinder {
  public:
    MarkerFinder(std::string_view bytes, std::string_view marker) : bytes_(bytes), marker_(marker) {}
    size_t next_from(size_t from) {
        // Relies on `from` never going backwards between calls: a remembered hit is reused while
        // it is at or after `from`, and an npos is final. With a marker at 900, starts at 100, 200
        // and 300 cost one search.
        if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
            found_ = bytes_.find(marker_, from);
            searched_ = true;
        }
        return found_;  // npos: no later start ends either
    }

  private:
    std::string_view bytes_;
    std::string_view marker_;
    size_t found_ = std::string_view::npos;
    bool searched_ = false;
};

constexpr std::string_view kJpegStart = "\xFF\xD8\xFF";
constexpr std::string_view kJpegEnd = "\xFF\xD9";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
constexpr std::string_view kPngEnd = "IEND\xAE\x42\x60\x82";

// A private folder for the page images of one call, removed with them.
class OcrWorkDir {
  public:
    static std::optional<OcrWorkDir> make() {
        auto base = platform::private_runtime_dir();
        if (!base) return std::nullopt;
        // mkdtemp overwrites the six X characters in place, so it needs this writable string,
        // which afterwards holds the real folder name.
        std::string templ = (*base / "pdf-ocr-XXXXXX").string();
        if (!::mkdtemp(templ.data())) return std::nullopt;  // mkdtemp makes it 0700
        return OcrWorkDir(templ);
    }
    // The moved-from object is left with an empty path. Otherwise its destructor would delete the
    // folder that the new owner still uses.
    OcrWorkDir(OcrWorkDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    OcrWorkDir(const OcrWorkDir&) = delete;
    ~OcrWorkDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit OcrWorkDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace

std::string decode_pdf_string_bytes(std::string_view bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFE || static_cast<unsigned char>(bytes[1]) != 0xFF)
        return util::sanitize_utf8(bytes);
    std::string out;
    auto unit = [&](size_t i) {
        return static_cast<char32_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
    };
    // Stops when fewer than two bytes remain, so an odd last byte is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, all in
                // hex.
                util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half; the loop's own step covers the high half.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD. Only that unit is used up, so the one
        // after it is decoded on its own.
        util::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
    }
    return out;
}

bool is_garbled_text(std::string_view text) {
    size_t non_white = 0, readable = 0;
    for (size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        i += std::max<size_t>(step.length, 1);
        if (util::is_white_space(step.code_point)) continue;
        ++non_white;
        if (is_readable(step.code_point)) ++readable;
    }
    // Too few characters to judge by, and the test also keeps the division below from ever
    // dividing by zero.
    if (non_white <= 7) return false;
    // The limit itself passes: 6 readable out of 10 is not garbled, 5 out of 10 is.
    return static_cast<double>(readable) / static_cast<double>(non_white) < 0.6;
}

std::string scan_pdf_content_streams(std::string_view bytes) {
    LineCollector lines;
    uint64_t inflated_total = 0;
    size_t pos = 0;
    // Ends at whichever budget runs out first, the collected text or the total of inflated bytes.
    while (!lines.full() && inflated_total < kPdfScanMaxInflated) {
        const size_t keyword = bytes.find("stream", pos);
        if (keyword == std::string_view::npos) break;
        size_t start = keyword + 6;
        if (start < bytes.size() && bytes[start] == '\r') ++start;
        if (start < bytes.size() && bytes[start] == '\n') ++start;
        // The end is found by searching for the keyword; the stream's declared length is not
        // consulted.
        const size_t end = bytes.find("endstream", start);
        if (end == std::string_view::npos) break;
        // Moves past all nine letters of the keyword. Otherwise the "stream" inside "endstream"
        // would be taken as the next start.
        pos = end + 9;

        const std::string_view raw = bytes.substr(start, end - start);
        // A stream may use no more than what is left of the total, so the sum never passes
        // kPdfScanMaxInflated.
        const uint64_t cap = std::min(kPdfStreamMaxBytes, kPdfScanMaxInflated - inflated_total);
        uint64_t made = 0;
        const std::optional<std::string> inflated = inflate_stream(raw, cap, made);
        // A stream that breaks off short of its end was inflated all the same.
        inflated_total += made;
        // Data that did not inflate is scanned as it stands, which covers uncompressed streams.
        // The view may point into `inflated`, so that has to stay alive until the scan is done.
        const std::string_view data = inflated ? std::string_view(*inflated) : raw;
        // A cheap test that passes over streams without any text operator name, such as most image
        // data.
        if (!contains(data, "BT") && !contains(data, "Tj") && !contains(data, "TJ")) continue;
        scan_text_operators(data, lines);
    }
    return lines.text();
}

namespace {

// Whether `pos` is where a stream's data begins: right after the keyword
// `stream` and its end of line (CR LF or LF).
bool starts_stream_data(std::string_view bytes, size_t pos) {
    std::string_view before = bytes.substr(0, pos);
    if (before.ends_with("\r\n"))
        before.remove_suffix(2);
    else if (before.ends_with('\n'))
        before.remove_suffix(1);
    else
        return false;
    if (!before.ends_with("stream")) return false;
    before.remove_suffix(6);
    // Not the end of an earlier one.
    return !before.ends_with("end");
}

}  // namespace

std::vector<PdfImage> find_pdf_images(std::string_view bytes) {
    std::vector<PdfImage> images;
    // Both finders may be reused through the whole loop because pos only grows.
    MarkerFinder jpeg_end(bytes, kJpegEnd);
    MarkerFinder png_end(bytes, kPngEnd);
    size_t pos = 0;
    while (images.size() < kPdfMaxOcrImages && pos + 5 <= bytes.size()) {
        const std::string_view here = bytes.substr(pos);
        if (here.starts_with(kJpegStart)) {
            const size_t end = jpeg_end.next_from(pos + 3);
            if (end != std::string_view::npos && end + 2 <= pos + kPdfImageMaxBytes) {
                const size_t len = end + 2 - pos;
                // An image below the minimum size is left out, yet the search still continues
                // behind it.
                if (len >= kPdfJpegMinBytes)
                    images.push_back({bytes.substr(pos, len), true, starts_stream_data(bytes, pos)});
                pos = end + 2;
            } else {
                // With no end marker in reach, only the three start bytes are skipped, so an image
                // beginning further on can still be found.
                pos += 3;
            }
        } else if (here.size() >= 13 && here.starts_with(kPngSignature)) {
            const size_t end = png_end.next_from(pos + kPngSignature.size());
            if (end != std::string_view::npos) {
                const size_t len = end + kPngEnd.size() - pos;
                // Unlike an oversized JPEG, an oversized PNG is passed over as a whole.
                if (len >= kPdfPngMinBytes && len <= kPdfImageMaxBytes)
                    images.push_back({bytes.substr(pos, len), false, starts_stream_data(bytes, pos)});
                pos = end + kPngEnd.size();
            } else {
                ++pos;
            }
        } else {
            ++pos;
        }
    }
    return images;
}

Result<std::optional<std::string>> ocr_scanned_pdf_pages(std::string_view bytes) {
    if (bytes.size() < 5) return std::nullopt;
    const std::vector<PdfImage> images = find_pdf_images(bytes);
    if (images.empty()) return std::nullopt;
    // The folder lives until this function returns by any path and is then removed with its
    // images. If it cannot be made, the answer is "no text", not an error.
    auto work = OcrWorkDir::make();
    if (!work) return std::nullopt;
    std::vector<std::string> blocks;
    bool any_read = false;
    for (size_t i = 0; i < images.size(); ++i) {
        // The number counts the images found, not the document's pages. If the second of three
        // gives no text, the remaining blocks are labelled 1 and 3.
        const std::string name = fmt::format("pdf_page_{}.{}", i + 1, images[i].jpeg ? "jpg" : "png");
        auto text = ocr_page_image(work->path(), name, util::base64_encode(images[i].bytes));
        if (!text && text.error().ends_with(automation::kOcrUndecodable)) {
            // Found inside other bytes, it is a false start of the linear
            // search and no page. A stream's data was a page: the others are
            // kept and it is told in its place (a photo in a form the decoder
            // does not take must not cost the pages around it).
            if (images[i].starts_stream)
                blocks.push_back(fmt::format("--- 扫描页 {} 识别失败：{} ---", i + 1, text.error()));
            continue;
        }
        // Any other failure loses a page's text, and the read says so rather
        // than answer without it.
        if (!text) return fail(fmt::format("扫描页 {} 识别失败：{}", i + 1, text.error()));
        const std::string trimmed = util::trim(*text);
        if (trimmed.empty()) continue;
        any_read = true;
        blocks.push_back(fmt::format("--- 扫描页 {} (Tesseract 离线 OCR) ---\n{}", i + 1, trimmed));
    }
    // The blocks may hold nothing but failure notes, so without this flag such notes would pass
    // for the document's text.
    if (!any_read) return std::nullopt;
    return util::join(blocks, "\n\n");
}

Result<PdfText> read_pdf_text(std::string_view bytes, const PdfReaderOptions& options) {
    if (!bytes.starts_with("%PDF-")) return fail(std::string(kPdfHeaderRefused));
    if (contains(bytes, "/Encrypt")) return fail(std::string(kPdfEncryptedRefused));
    // Worked out once and appended to the note of whichever source wins.
    const std::string suffix = trigger_suffix(bytes);
    auto noted = [&](std::string text, std::string_view note) { return PdfText{std::move(text), std::string(note) + suffix}; };

    // The optional alone is not enough: a successful run can still give an empty layer, for
    // example for a scanned document.
    if (auto layer = text_layer(bytes, options); layer && !layer->empty() && !is_garbled_text(*layer))
        return noted(std::move(*layer), kTextLayerNote);

    std::string streams = scan_pdf_content_streams(bytes);
    const bool garbled = is_garbled_text(streams);
    if (!streams.empty() && non_white_chars(streams) >= kMinReadableChars && !garbled)
        return noted(std::move(streams), kStreamNote);
    // TRY hands an OCR error straight to the caller, so in that case the short scan result below
    // is not used.
    if (auto ocr = TRY(ocr_scanned_pdf_pages(bytes))) return noted(std::move(*ocr), kOcrNote);
    if (!streams.empty() && !garbled) return noted(std::move(streams), kStreamNote);  // short but readable
    // Finding nothing is still a success for the caller, with the message standing in the text
    // field.
    return noted(std::string(kPdfNothingUsable), kNothingNote);
}

}  // namespace tq::office
