#pragma once
// One entry that turns a document (file name and Base64 bytes) into plain
// text for a model or the page: the format comes from the file name alone,
// sizes are capped before anything is inflated, and long text is cut with a
// visible note. Spreadsheets and CSV/TSV files may also be loaded in full
// into the analysis store, whose table summary then becomes the text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "office/table_engine.hpp"
#include "util/result.hpp"

namespace tq::office {

struct DocumentText {
    std::string name;  // as the caller passed it
    std::string format;
    std::string text;
    uint64_t chars = 0;  // characters of the whole text before any cut
    bool truncated = false;
    std::string note;  // the engine that produced the text
};

nlohmann::ordered_json document_text_json(const DocumentText& doc);

inline constexpr uint64_t kDocumentMaxBytes = 20'971'520;
inline constexpr size_t kDocumentKeptChars = 24'000;

inline constexpr std::string_view kDocxLabel = "纯 Qenta DOCX expat XML 解析";
inline constexpr std::string_view kPptxLabel = "纯 Qenta PPTX 幻灯片 expat XML 解析";
inline constexpr std::string_view kSpreadsheetLabel = "纯 Qenta 表格读取器 (XLSX/XLSB/XLS/ODS) 解析";

// The payload after a data-URL prefix, trimmed and decoded; fails with
// "文档 Base64 解码失败: {}" or "文档体积超出 20MB 本地解析上限".
Result<std::string> decode_document_base64(std::string_view base64);

// The lower-cased extension of the file name's last component ("" for
// ".pdf", "readme" and "..").
std::string document_extension(std::string_view name);

// What one reading of a document yields: the tables for the analysis store
// when they were asked for and the file holds some, else the text.
struct DocumentContents {
    std::optional<TableSheets> tables;
    DocumentText text;
    bool blank_workbook = false;  // the workbook held no cell text
};

// The parsing half, which touches no store (the reader child runs it).
Result<DocumentContents> read_document_contents(std::string_view name, std::string_view bytes, bool want_tables);

// Reads contents (asking for tables when there is a store), loads the tables
// into the store and answers their summary; a store that fails is passed
// over by reading the text instead.
using DocumentContentsReader = std::function<Result<DocumentContents>(bool want_tables)>;
Result<DocumentText> document_text_from(std::string_view name, const std::optional<std::filesystem::path>& store_root,
                                        const DocumentContentsReader& read);

// `store_root` names the folder of the analysis store; without one nothing
// is written anywhere.
Result<DocumentText> document_to_text(std::string_view name, std::string_view base64,
                                      const std::optional<std::filesystem::path>& store_root);
// The same for bytes already decoded (at most kDocumentMaxBytes).
Result<DocumentText> document_bytes_to_text(std::string_view name, std::string_view bytes,
                                            const std::optional<std::filesystem::path>& store_root);

// Lines of the document part, headers and footers, table cells on their own.
Result<std::string> read_docx_text(std::string_view bytes);
// "### 幻灯片 {}" blocks in slide-number order.
Result<std::string> read_pptx_text(std::string_view bytes);

// The text as kept: at most 24,000 characters, then the cut note.
void cut_document_text(DocumentText& doc, std::string text);

}  // namespace tq::office
