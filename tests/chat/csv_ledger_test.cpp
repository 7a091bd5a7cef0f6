/*
 * Checks csv_ledger_summary from CSV text to the finished Markdown report or the exact error
 * message. Positive amounts are spending and negative ones are income, so the signs in the input
 * rows are the reverse of the balance. Report tests compare whole text or fragments that span line
 * breaks, which pins the order of sections as well as the figures. The tests share no state;
 * ledger() just puts the standard header in front of the rows.
 */
#include "chat/csv_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tq::chat {
namespace {

constexpr const char* kHeader = "date,description,amount,category\n";

std::string ledger(const std::string& rows) { return kHeader + rows; }

TEST(CsvLedger, FullReportWithBomCrlfAndQuotes) {
    // Packs the tolerated oddities into one input: two byte order marks, padded and mixed-case
    // headers, an extra column, CRLF, a blank line, and quoted fields holding a comma, a newline
    // and doubled quotes. Spending is 25.50 + 12.00 = 37.50 and income 3000.00, leaving 2962.50.
    // The period takes the earliest and latest dates, while the detail rows stay in input order.
    const std::string text =
        "\xEF\xBB\xBF\xEF\xBB\xBF Date ,description, AMOUNT ,Category,extra\r\n"
        "2024-01-05,午饭,25.5,餐饮,x\r\n"
        "\r\n"
        "2024-01-03,\"工资, 一月\",-3000,收入,x\r\n"
        "2024-01-09,\"多行\n描述\",+12,,x\r\n"
        "2024-01-07,\"说\"\"好\"\"\",0,餐饮,x\r\n";
    auto r = csv_ledger_summary(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r,
              "### CSV 收支精确核算（整数分计算，无浮点误差）\n"
              "- 账期：2024-01-03 ~ 2024-01-09（共 4 笔）\n"
              "- 总收入：3000.00\n- 总支出：37.50\n- 结余：2962.50\n\n"
              "#### 支出分类统计\n- 餐饮: 25.50\n- 未分类: 12.00\n\n"
              "#### 前 4 笔明细\n"
              "- 2024-01-05 | 餐饮 | 午饭 | 25.50\n"
              "- 2024-01-03 | 收入 | 工资, 一月 | -3000.00\n"
              "- 2024-01-09 | 未分类 | 多行\n描述 | 12.00\n"
              "- 2024-01-07 | 餐饮 | 说\"好\" | 0.00");
}

TEST(CsvLedger, IncomeOnlyAndTiedCategories) {
    auto income = csv_ledger_summary(ledger("2024-02-01,a,-10.05,x\n"));
    ASSERT_TRUE(income);
    EXPECT_NE(income->find("- 总支出：0.00\n- 结余：10.05"), std::string::npos);
    EXPECT_NE(income->find("#### 支出分类统计\n- 无支出记录\n"), std::string::npos);

    // Larger totals come first, and the 5.00 tie is settled by name: b类 precedes a类 in the input
    // but follows it in the report.
    auto tied =
        csv_ledger_summary(ledger("2024-02-01,a,5,b类\n2024-02-01,a,5,a类\n2024-02-01,a,9,c类\n"));
    ASSERT_TRUE(tied);
    EXPECT_NE(tied->find("- c类: 9.00\n- a类: 5.00\n- b类: 5.00"), std::string::npos);
}

TEST(CsvLedger, DetailListStopsAtTwelve) {
    std::string rows;
    for (int i = 0; i < 20; ++i) rows += "2024-03-01,item,1,c\n";
    auto r = csv_ledger_summary(ledger(rows));
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("（共 20 笔）"), std::string::npos);
    EXPECT_NE(r->find("#### 前 12 笔明细\n"), std::string::npos);
    size_t lines = 0;
    // Searching from at + 1 moves past the previous match; without it the loop would find the same
    // row forever.
    for (size_t at = r->find("#### 前"); (at = r->find("\n- 2024", at + 1)) != std::string::npos;)
        ++lines;
    EXPECT_EQ(lines, 12u);
}

TEST(CsvLedger, RowLimits) {
    std::string rows;
    for (int i = 0; i < 5000; ++i) rows += "2024-03-01,item,1,c\n";
    EXPECT_TRUE(csv_ledger_summary(ledger(rows)));
    // The 5,001st row fails before any row is read, even a broken one.
    EXPECT_EQ(csv_ledger_summary(ledger("bad\n" + rows)).error(), "CSV 行数超出单次 5,000 行上限");
    // One byte above 500,000 is enough to be refused for size, before the missing header matters.
    EXPECT_EQ(csv_ledger_summary(std::string(500'001, ' ')).error(), "单次 CSV 分析上限为 500 KB");
}

TEST(CsvLedger, Failures) {
    const std::string bad_row =
        "第 3 行格式非法：日期需为 YYYY-MM-DD 且金额最多两位小数（正数=支出，负数=收入）";
    struct Case {
        std::string text;
        std::string error;
    };
    // The header is row 1, so the second kept data row is reported as row 3. The overflow cases
    // sit at the edge of signed 64-bit cents: 92233720368547758.08 is one cent above the maximum,
    // whereas 92233720368547757 fits alone and overflows when two are added, on the spending side
    // and the income side alike.
    const Case cases[] = {
        {ledger("2024-01-01,a\"b\",1,c\n"), "CSV 引号字段格式错误"},
        {ledger("2024-01-01,\"open,1,c\n"), "CSV 存在未闭合引号字段"},
        {"date,description,amount,category\n\n\r\n", "CSV 至少需要表头与 1 行交易记录"},
        {"date,desc,amount,category\n2024-01-01,a,1,c\n",
         "CSV 缺少必要列：description（需包含 date,description,amount,category）"},
        // Row numbers count kept rows: the blank line does not count.
        {ledger("2024-01-01,a,1,c\n\n2024-01-01,a,1\n"), "第 3 行列数与表头不一致"},
        {ledger("2024-01-01,a,1,c\n2024-01-01,a,12.345,c\n"), bad_row},
        {ledger("2024-01-01,a,1,c\n2024-01-01,a,12.,c\n"), bad_row},
        {ledger("2024-01-01,a,1,c\n2024-1-5,a,1,c\n"), bad_row},
        {ledger("2024-01-01,a,99999999999999999999,c\n"), "金额整数部分超限"},
        // Full-width digits pass the pattern but are no ASCII number.
        {ledger("2024-01-01,a,１２,c\n"), "金额整数部分超限"},
        {ledger("2024-01-01,a,92233720368547758.08,c\n"), "金额数值溢出"},
        {ledger("2024-01-01,a,92233720368547757,c\n2024-01-01,a,92233720368547757,c\n"),
         "金额数值溢出"},
        {ledger("2024-01-01,a,-92233720368547757,c\n2024-01-01,a,-92233720368547757,c\n"),
         "金额数值溢出"},
    };
    for (const auto& c : cases) {
        auto r = csv_ledger_summary(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(CsvLedger, OnlyTheShapeOfADateIsChecked) {
    // Month 13 and day 45 go through because the digits and dashes fit the pattern, and the date
    // is printed back unchanged.
    auto r = csv_ledger_summary(ledger("2024-13-45,a,1.5,c\n"));
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("- 2024-13-45 | c | a | 1.50"), std::string::npos);
}

}  // namespace
}  // namespace tq::chat
