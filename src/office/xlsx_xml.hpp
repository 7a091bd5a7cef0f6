#pragma once
// Workbook bytes to plain text, one block per sheet and one line per row:
// through the spreadsheet reader first, else the XLSX package read by hand.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

inline constexpr size_t kXlsxXmlRowsPerSheet = 400;
// Cell text read for one call: the reply keeps a few thousand characters of
// it, so a workbook's worth of text (a hostile one held several times over
// while lines are made) is never needed here.
inline constexpr uint64_t kXlsxXmlMaxTextBytes = 8'388'608;
inline constexpr std::string_view kXlsxXmlCut =
    "表格单元格文本超出读取上限，未提取到有效单元格文本";
// Ends a text whose reading stopped at the cap: the cells after it are missing.
inline constexpr std::string_view kXlsxXmlCutNote =
    "\n\n...（表格单元格文本超出读取上限，其后单元格未读取）";

// Fails with "文档 ZIP 容器损坏或格式无效: {}", "读取压缩条目失败: {}",
// "文档解压体积超出 32MB 安全上限", "解压文档条目 {} 失败: {}",
// "表格文件中未提取到有效单元格文本", the cut text above, or the spreadsheet
// reader's refusal (its caps, "{part}: {reason}" for a refused part), after
// which the package is not read by hand.
Result<std::string> read_xlsx_xml(std::string_view bytes);
// The package read by hand alone, for bytes the spreadsheet reader has
// already read and found no cell text in.
Result<std::string> read_xlsx_package_text(std::string_view bytes);

}  // namespace tq::office
