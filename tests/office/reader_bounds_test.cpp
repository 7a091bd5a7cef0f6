// Small files that ask for wide tables: what the host holds of a read stays
// a small bounded answer, whether the agent reads one, summarises several
// or the page attaches eight at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "office/office_fixtures.hpp"
#include "office/office_tools.hpp"
#include "office/reader_child.hpp"
#include "support/command_harness.hpp"
#include "util/encoding.hpp"

using namespace tq;

namespace {

namespace fs = std::filesystem;

// A cell in column A and one in XFD on each of `rows` rows: a few KB zipped.
std::string far_apart_xlsx(int rows) {
    std::string data;
    for (int r = 1; r <= rows; ++r)
        data += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>项{0}</t></is></c>)"
                            R"(<c r="XFD{0}" t="inlineStr"><is><t>尾</t></is></c></row>)",
                            r);
    return test::make_xlsx({{"明细", data}});
}

// Rows of a cell, sixteen thousand repeated blank cells and a cell.
std::string wide_ods() {
    return test::make_ods(
        R"(<table:table table:name="Sheet1"><table:table-row table:number-rows-repeated="500">)"
        R"(<table:table-cell office:value-type="string"><text:p>甲</text:p></table:table-cell>)"
        R"(<table:table-cell table:number-columns-repeated="16000"/>)"
        R"(<table:table-cell office:value-type="string"><text:p>乙</text:p></table:table-cell>)"
        R"(</table:table-row></table:table>)");
}

// No answer of these shapes comes near a megabyte once cut to what is kept.
constexpr size_t kSmallAnswer = 1 << 20;

class ReaderBoundsTest : public ::testing::Test {
  protected:
    void SetUp() override { office::reset_reader_answer_peak(); }
    fs::path ws() const { return h.root() / "ws"; }
    test::CommandHarness h;
};

TEST_F(ReaderBoundsTest, TheAgentReadsAndSummarisesAWideSheetWithinItsBounds) {
    const std::string xlsx = far_apart_xlsx(600);
    test::write_file(ws() / "wide.xlsx", xlsx);
    const auto read = office::execute_office_tool("office.read_document", {{"path", "wide.xlsx"}}, ws());
    ASSERT_TRUE(read["ok"]) << read.dump().substr(0, 400);
    const auto& tables = read["result"]["tables"];
    ASSERT_FALSE(tables.empty());
    EXPECT_LE(tables[0]["headers"].size(), office::kReviewMaxColumns);
    // Ten thousand kept findings of blank cells make most of it.
    EXPECT_LT(read.dump().size(), 4 * kSmallAnswer);

    for (int i = 0; i < 8; ++i) test::write_file(ws() / "copies" / fmt::format("wide{}.xlsx", i), xlsx);
    const auto summary =
        office::execute_office_tool("office.summarize_docs", {{"paths", {"copies"}}}, ws());
    ASSERT_TRUE(summary["ok"]) << summary.dump().substr(0, 400);
    EXPECT_EQ(summary["result"]["fileCount"], 8);
    EXPECT_LT(summary.dump().size(), 8 * kSmallAnswer);
    EXPECT_LT(office::reader_answer_peak_bytes(), kSmallAnswer);
}

TEST_F(ReaderBoundsTest, EightWideSheetsAttachedAtOnceLoadWithinTheirBounds) {
    const std::string ods = wide_ods();
    std::vector<std::future<core::CommandAnswer>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return h.call("parse_document_attachment", {{"fileName", fmt::format("宽{}.ods", i)},
                                                        {"base64Data", util::base64_encode(ods)}});
        }));
    size_t loaded = 0;
    for (auto& f : answers) {
        const auto a = f.get();
        // A read past the attachments' turns is answered busy; the rest load.
        if (!a.ok) {
            EXPECT_NE(a.value.get<std::string>().find("正在读取的文件过多"), std::string::npos) << a.value;
            continue;
        }
        ++loaded;
        EXPECT_NE(a.value["note"].get<std::string>().find("已入库 499 行"), std::string::npos) << a.value;
    }
    EXPECT_GE(loaded, 2u);
    EXPECT_GT(office::reader_answer_peak_bytes(), 0u);
    EXPECT_LT(office::reader_answer_peak_bytes(), kSmallAnswer);
}

}  // namespace
