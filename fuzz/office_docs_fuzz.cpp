// DOCX and PPTX files arrive as attachments and workspace documents. The
// same bytes go through the text readers and the structured DOCX reader,
// and as text through the Markdown structure reader: any outcome but a
// crash, a leak or a hang is fine, and all text handed over is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office/document_text.hpp"
#include "office/structured_reading.hpp"
#include "util/utf8.hpp"

namespace {

void check_tables(const std::vector<tq::office::OfficeTable>& tables) {
    for (const auto& t : tables) {
        for (const auto& header : t.headers)
            if (!tq::util::is_valid_utf8(header)) std::abort();
        for (const auto& row : t.rows)
            for (const auto& cell : row)
                if (!tq::util::is_valid_utf8(cell)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto text = tq::office::read_docx_text(bytes); text && !tq::util::is_valid_utf8(*text))
        std::abort();
    if (auto text = tq::office::read_pptx_text(bytes); text && !tq::util::is_valid_utf8(*text))
        std::abort();
    if (auto body = tq::office::read_docx_body(bytes)) {
        if (!tq::util::is_valid_utf8(body->text)) std::abort();
        check_tables(body->tables);
    }
    if (tq::util::is_valid_utf8(bytes)) {
        const auto md = tq::office::read_markdown_structure(bytes);
        check_tables(md.tables);
    }
    return 0;
}
