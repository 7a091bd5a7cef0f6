#pragma once
// Small workbooks written from literal XML, and small PDFs, for the reader tests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/zip_fixture.hpp"

namespace tq::test {

struct XlsxSheetXml {
    std::string name;
    std::string sheet_data;  // the inside of <sheetData>
};

// An XLSX package: workbook, its relationships, the sheets in order and,
// when not empty, the inside of <sst>. `extra` entries are added last.
std::string make_xlsx(const std::vector<XlsxSheetXml>& sheets, const std::string& shared_strings = "",
                      std::vector<ZipFixtureEntry> extra = {});

// An ODS package around the inside of <office:spreadsheet>.
std::string make_ods(const std::string& spreadsheet_xml);

// A worksheet part around the inside of <sheetData>.
std::string worksheet_xml(const std::string& sheet_data);

// A PDF of the given objects, header and end marker around them.
std::string pdf_with(std::string_view body);

// A scanned page: a PDF whose one object is the given 900×240 JPEG.
std::string scanned_pdf(std::string_view jpeg_bytes);

}  // namespace tq::test
