#pragma once
// Markdown to DOCX: the block list rendered by the document builder, or by
// the hand-written package when TAVRO_DOCX_LEGACY is "1" or the builder
// cannot package the document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/docx_blocks.hpp"
#include "office/docx_builder.hpp"
#include "util/result.hpp"
#include "workspace/zip_writer.hpp"

namespace tq::office {

inline constexpr std::string_view kHandwrittenEngine = "handwritten";

// Reads TAVRO_DOCX_LEGACY on every call.
Result<workspace::OfficeExportResult> export_docx(const std::filesystem::path& root,
                                                  std::string_view rel, std::string_view title,
                                                  std::string_view markdown);
Result<workspace::OfficeExportResult> markdown_to_docx(const std::filesystem::path& root,
                                                       std::string_view rel, std::string_view title,
                                                       std::string_view markdown, bool legacy);

// Appends the runs of an inline text to a builder paragraph.
void push_inline_runs(docx::Paragraph& paragraph, std::string_view text, bool bold,
                      std::optional<std::string_view> color = std::nullopt);

// One paragraph with one run, as the hand-written package writes it.
std::string paragraph_xml(std::string_view text, std::optional<std::string_view> style, bool bold);
// The five entries of the hand-written package, in order.
std::vector<std::pair<std::string, std::string>> handwritten_docx_parts(
    const std::vector<DocxBlock>& blocks);

}  // namespace tq::office
