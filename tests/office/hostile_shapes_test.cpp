// Workbooks of a few KB whose shape asks for far more than their size: every
// read gives a bounded answer, a named refusal or a result marked as cut.
#include <gtest/gtest.h>

#include "office/spreadsheet.hpp"
#include "support/hostile_files.hpp"

namespace tq::office {
namespace {

struct Shape {
    std::string file;
    SpreadsheetFormat format;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"tall-sheets.ods", SpreadsheetFormat::Ods},
        {"tall-sheets.xlsx", SpreadsheetFormat::Xlsx},
        {"dimension-claims.xls", SpreadsheetFormat::Xls},
        {"long-comment.xlsx", SpreadsheetFormat::Xlsx},
        {"long-attribute.ods", SpreadsheetFormat::Ods},
        {"same-name-sheets.ods", SpreadsheetFormat::Ods},
        {"wide-cells.ods", SpreadsheetFormat::Ods},
    };
    return all;
}

TEST(HostileShapes, AreSmallFilesOfTheirFormat) {
    for (const auto& shape : shapes()) {
        auto bytes = test::hostile_file(shape.file);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_LT(bytes->size(), 32u * 1024) << shape.file;
        EXPECT_EQ(detect_spreadsheet_format(*bytes), shape.format) << shape.file;
    }
}

}  // namespace
}  // namespace tq::office
