// A document's text for the host: tables go to the analysis store, the rest
// stays text. Kept apart from the parsers, which the reader child runs.
#include <fmt/format.h>

#include <mutex>

#include "office/document_text.hpp"
#include "office/table_engine.hpp"

namespace tq::office {

Result<DocumentText> document_text_from(std::string_view name,
                                        const std::optional<std::filesystem::path>& store_root,
                                        const DocumentContentsReader& read) {
    const std::string ext = document_extension(name);
    const bool tables = store_root && (ext == "xlsx" || ext == "xlsb" || ext == "xls" ||
                                       ext == "ods" || ext == "csv" || ext == "tsv");
    // Tables are held from their read until the store has them.
    std::unique_lock<std::mutex> answer_turn;
    if (tables) answer_turn = take_table_answer_turn(*store_root);
    DocumentContents contents = TRY(read(tables));
    if (!contents.tables) return std::move(contents.text);
    auto loaded = store_table_sheets(*store_root, name, std::move(contents.tables->sheets), {},
                                     contents.tables->found);
    if (!loaded) {
        // The store failed: the file is read again for its text.
        contents = TRY(read(false));
        return std::move(contents.text);
    }
    DocumentText doc;
    doc.name = std::string(name);
    doc.format = document_extension(name);
    doc.note = fmt::format("SQL 表格分析库已入库 {} 行（{}）", loaded->total_rows,
                           loaded->truncated ? "超出上限部分未入库" : "零截断");
    cut_document_text(doc, std::move(loaded->summary));
    return doc;
}

Result<DocumentText> document_bytes_to_text(
    std::string_view name, std::string_view bytes,
    const std::optional<std::filesystem::path>& store_root) {
    return document_text_from(name, store_root, [&](bool want_tables) {
        return read_document_contents(name, bytes, want_tables);
    });
}

Result<DocumentText> document_to_text(std::string_view name, std::string_view base64,
                                      const std::optional<std::filesystem::path>& store_root) {
    const std::string bytes = TRY(decode_document_base64(base64));
    return document_bytes_to_text(name, bytes, store_root);
}

}  // namespace tq::office
