// The reader child's side of a read: the file parsed and its answer
// written for the host (see office/reader_wire.hpp). Kept apart from the
// launcher so the reader program links only what reading runs.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "automation/local_ocr.hpp"
#include "office/document_review.hpp"
#include "office/document_text.hpp"
#include "office/office_table.hpp"
#include "office/reader_child.hpp"
#include "office/reader_wire.hpp"
#include "util/text.hpp"

namespace tq::office {

namespace {

// Builds one answer as a flat byte string: a tag byte, then fields carrying neither names nor
// types. The host's WireReader takes them back purely by position and refuses leftover bytes, so
// any field added, dropped or moved here must change in read_contents, read_reading or
// read_image_text too.
class WireWriter {
  public:
    explicit WireWriter(char tag) { out_.push_back(tag); }
    void number(uint64_t n) { append_varint(out_, n); }
    // The length counts bytes, not characters; an empty string is just a zero length.
    void text(std::string_view s) {
        number(s.size());
        out_.append(s);
    }
    void texts(const std::vector<std::string>& list) {
        number(list.size());
        for (const auto& s : list) text(s);
    }
    void rows(const std::vector<TableRow>& rows) {
        number(rows.size());
        for (const auto& row : rows) texts(row);
    }
    // No byte length is sent: the host finds where the rows end by walking this many of them.
    void packed(const PackedRows& rows) {
        number(rows.size());
        out_.append(rows.encoded());
    }
    // Moves the buffer out, so the writer is finished after this call.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// A UTF-8 character takes at most four bytes, so a quarter of kShortTextBytes in characters always
// fits the host's byte limit for a short text.
std::string error_answer(std::string_view error) {
    WireWriter w(kErrorTag);
    w.text(util::take_chars(error, kShortTextBytes / 4));
    return w.take();
}

std::string contents_answer(const DocumentContents& c) {
    WireWriter w(kContentsTag);
    // This flag tells the host whether a table section comes before the text; it refuses one it
    // did not ask for.
    w.number(c.tables ? 1 : 0);
    if (c.tables) {
        w.number(c.tables->workbook_blank ? 1 : 0);
        w.number(c.tables->found);
        w.number(c.tables->sheets.size());
        for (const auto& sheet : c.tables->sheets) {
            w.text(util::take_chars(sheet.label, 256));
            w.number(sheet.cut ? 1 : 0);
            w.packed(sheet.rows);
        }
    }
    const DocumentText& d = c.text;
    w.text(d.format);
    w.text(d.text);
    w.number(d.chars);
    w.number(d.truncated ? 1 : 0);
    w.text(d.note);
    w.number(c.blank_workbook ? 1 : 0);
    return w.take();
}

std::string reading_answer(const DocumentReading& reading) {
    WireWriter w(kReadingTag);
    // The review keeps a preview of the text and its count.
    w.text(util::take_chars(reading.text, kReviewPreviewChars));
    w.number(reading.chars);
    w.text(util::take_chars(reading.title, kShortTextBytes / 4));
    // The host refuses a list longer than kReviewMaxCells outright, so extra headings are dropped
    // here; the min also keeps the end iterator inside a shorter list.
    w.texts(std::vector<std::string>(
        reading.headings.begin(),
        reading.headings.begin() +
            static_cast<std::ptrdiff_t>(std::min(reading.headings.size(), kReviewMaxCells))));
    w.number(reading.metadata.size());
    for (const auto& [key, value] : reading.metadata) {
        w.text(key);
        w.text(value);
    }
    w.number(reading.tables.size());
    for (const auto& t : reading.tables) {
        w.text(util::take_chars(t.title, kShortTextBytes / 4));
        w.texts(t.headers);
        w.rows(t.rows);
    }
    return w.take();
}

std::string image_text_answer(const automation::OcrResult& r) {
    WireWriter w(kImageTextTag);
    w.text(util::take_chars(r.language, kShortTextBytes / 4));
    // Cut by bytes because the host's limit is in bytes, and at a character boundary because it
    // refuses invalid UTF-8.
    w.text(util::truncate_bytes_at_char(r.text, automation::kOcrMaxTextBytes));
    return w.take();
}

// The image goes to the helper from the read's own work folder (its
// temporary folder, set when the read was confined).
std::string image_text_in_read(const std::string& name, std::string_view bytes) {
    const char* work = std::getenv("TMPDIR");
    if (!work || !*work) return error_answer("读取进程缺少工作目录");
    auto r = automation::ocr_image_bytes(work, name, bytes);
    return r ? image_text_answer(*r) : error_answer(r.error());
}

}  // namespace

// Failures come back as error answers under their own tag, so the host can pass the message on as
// the read's error.
std::string reader_child_answer(std::string_view mode, const std::string& format,
                                const std::string& name, std::string bytes) {
    if (mode == "ocr") return image_text_in_read(name, bytes);
    if (mode == "review") {
        auto reading = read_document_reading(format, name, std::move(bytes));
        return reading ? reading_answer(*reading) : error_answer(reading.error());
    }
    // Checked before reading, since the call below would treat any mode but "tables" as plain
    // text.
    if (mode != "text" && mode != "tables")
        return error_answer(fmt::format("未知的读取方式：{}", mode));
    auto contents = read_document_contents(name, bytes, mode == "tables");
    return contents ? contents_answer(*contents) : error_answer(contents.error());
}

}  // namespace tq::office
