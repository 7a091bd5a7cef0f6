#pragma once
// Workbook bytes to plain text, one block per sheet and one line per row:
// through the spreadsheet reader first, else the XLSX package read by hand.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::office {

inline constexpr size_t kXlsxXmlRowsPerSheet = 400;

// Fails with "文档 ZIP 容器损坏或格式无效: {}", "读取压缩条目失败: {}",
// "文档解压体积超出 32MB 安全上限", "解压文档条目 {} 失败: {}" or
// "表格文件中未提取到有效单元格文本".
Result<std::string> read_xlsx_xml(std::string_view bytes);

}  // namespace tq::office
