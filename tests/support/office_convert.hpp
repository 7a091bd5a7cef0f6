#pragma once
// Office fixtures written by LibreOffice at test time: the source file is
// converted with `soffice --headless --convert-to`, each run with its own
// user profile, and the result is cached in the build folder under the hash
// of the source and the conversion, so later runs skip LibreOffice.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::test {

struct OfficeConversion {
    std::string source_ext;  // "csv", "fods", "fodt" ...
    std::string convert_to;  // "xlsx", "xls:MS Excel 97", "epub" ...
    std::string infilter;    // "" or e.g. kCsvUtf8Filter
    std::string result_ext;  // extension of the file LibreOffice writes
};

// CSV read as UTF-8 with comma separators and quotes; without it LibreOffice
// reads a CSV as Windows-1252.
inline constexpr std::string_view kCsvUtf8Filter = "CSV:44,34,76,1";

Result<std::string> convert_with_libreoffice(std::string_view source, const OfficeConversion& how);

}  // namespace tq::test
