#pragma once
// Mail, calendar, e-book and RTF files to plain text, from bytes in memory.
// They pull out the text a model reads; they do not render the documents.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

// Drops tags (each ">" becomes a space) and decodes five named entities,
// "&amp;" first. Other entities stay as written.
std::string html_to_text(std::string_view html);

// "### 电子邮件 (.eml)\n{headers}\n\n{body}"; never fails.
std::string read_eml_text(std::string_view bytes);
// "### 日程安排 (.ics · 共 {} 项)\n- ..."; no event: "ICS 文件中未找到日程事件 (VEVENT)".
Result<std::string> read_ics_events(std::string_view bytes);
// Chapters in name order, joined with an empty line.
Result<std::string> read_epub_text(std::string_view bytes);
// A plain scan of the control words; empty: "RTF 未提取到有效正文".
Result<std::string> read_rtf_text(std::string_view bytes);

inline constexpr size_t kEpubMaxEntries = 512;
inline constexpr size_t kEpubMaxChapters = 40;
inline constexpr size_t kEpubMaxChapterBytes = 524'288;
inline constexpr size_t kEpubEnoughChars = 24'000;

}  // namespace tq::office
