// Answers a taken-over reader could send, spoken in the reader's own
// encoding by a stand-in program: each is refused with an error naming the
// file or loaded within its bounds, nothing lands outside the store, and an
// ordinary read right after still answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>

#include "automation/local_ocr.hpp"
#include "office/document_review.hpp"
#include "office/office_fixtures.hpp"
#include "office/office_table.hpp"
#include "office/office_tools.hpp"
#include "office/reader_child.hpp"
#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/heap_peak.hpp"
#include "util/encoding.hpp"

using namespace tq;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reader's answer, field by field.
struct Answer {
    std::string out;
    explicit Answer(char tag) { out.push_back(tag); }
    Answer& n(uint64_t v) {
        office::append_varint(out, v);
        return *this;
    }
    Answer& t(std::string_view s) {
        n(s.size());
        out.append(s);
        return *this;
    }
    // A contents answer's text half: format, text, chars, cut, note, blank.
    Answer& text_half(uint64_t chars = 0) { return t("xlsx").t("").n(chars).n(0).t("").n(0); }
};

// A contents answer of one sheet with `rows`, each row's cells as given.
std::string one_sheet(std::string_view label, const std::vector<std::vector<std::string>>& rows) {
    Answer a('C');
    a.n(1).n(0).n(1).n(1).t(label).n(0).n(rows.size());
    for (const auto& row : rows) {
        a.n(row.size());
        for (const auto& cell : row) a.t(cell);
    }
    return a.text_half().out;
}

class ReaderAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        office::ReaderLimits limits;
        limits.wall = 10s;
        limits.output_bytes = 16 << 20;
        office::set_reader_limits(limits);
    }
    void TearDown() override {
        office::set_reader_program_path({});
        office::set_reader_limits({});
    }
    // The stand-in refuses the pre-started mode, so each read starts it.
    void stand_in(std::string_view body) {
        const fs::path fake = h.root() / "fake-reader";
        test::write_script(fake, fmt::format("[ \"$1\" = --server ] && exit 1\ncat >/dev/null\n{}", body));
        office::set_reader_program_path(fake);
    }
    void answer_with(const std::string& answer) {
        const fs::path file = h.root() / "answer.bin";
        test::write_file(file, answer);
        stand_in(fmt::format("cat '{}'", file.string()));
    }
    core::CommandAnswer attach(std::string_view name, std::string_view bytes) {
        return h.call("parse_document_attachment",
                      {{"fileName", name}, {"base64Data", util::base64_encode(bytes)}});
    }

    test::CommandHarness h;
};

TEST_F(ReaderAnswersTest, AHostileAnswerIsANamedErrorAndTheNextReadAnswers) {
    const std::string broken = "文件读取结果无法解析，已停止读取：表.xlsx";
    const std::string header_and_row = one_sheet("s", {{"区域"}, {"华东"}});
    std::vector<std::string> many_empty(4'000'000);
    struct Case {
        std::string what;
        std::string answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an empty sheet", one_sheet("s", {}), broken},
        {"a sheet of one row", one_sheet("s", {{"区域", "金额"}}), broken},
        {"no sheet", Answer('C').n(1).n(0).n(0).n(0).text_half().out, broken},
        {"4 million empty cells in one row", one_sheet("s", {{"h"}, many_empty}), broken},
        {"66 million empty rows claimed",
         Answer('C').n(1).n(0).n(1).n(1).t("s").n(0).n(66'000'000).n(1).t("h").n(1).t("v").text_half().out,
         broken},
        {"more sheets than bytes", Answer('C').n(1).n(0).n(1).n(1'000'000).t("s").out, broken},
        {"an overflowing length", Answer('C').n(0).out + std::string(10, '\xFF') + '\x7F', broken},
        {"chars of 2^64-1", Answer('C').n(0).t("xlsx").t("正文").n(std::numeric_limits<uint64_t>::max()).n(0).t("").n(0).out,
         broken},
        {"a format the name does not allow", Answer('C').n(0).t("html").t("x").n(1).n(0).t("").n(0).out, broken},
        {"text that is not UTF-8", Answer('C').n(0).t("xlsx").t("\xFF\xFE").n(2).n(0).t("").n(0).out, broken},
        {"a truncated frame", header_and_row.substr(0, header_and_row.size() - 4), broken},
        {"bytes after the end", header_and_row + "x", broken},
        {"an empty error", Answer('E').t("").out, broken},
        {"an unknown tag", "Zabc", broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer_with(c.answer);
        const auto answer = attach("表.xlsx", "PK");
        ASSERT_FALSE(answer.ok) << answer.value.dump().substr(0, 300);
        EXPECT_EQ(answer.value, c.error);
    }
    // An answer that never ends is stopped at the wall limit.
    office::ReaderLimits limits = office::reader_limits();
    limits.wall = 2s;
    office::set_reader_limits(limits);
    stand_in("exec cat /dev/zero");
    const auto endless = attach("表.xlsx", "PK");
    ASSERT_FALSE(endless.ok);
    EXPECT_EQ(endless.value, "文件读取超时（2 秒），已停止读取：表.xlsx");

    office::set_reader_program_path({});
    const auto ordinary = attach("普通.xlsx", test::make_xlsx({{"明细",
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c></row>)"
        R"(<row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c></row>)"}}));
    ASSERT_TRUE(ordinary.ok) << ordinary.value;
    EXPECT_EQ(ordinary.value["note"], "SQL 表格分析库已入库 1 行（零截断）");
}

// The review's answer is held to the same rules on the agent's road.
TEST_F(ReaderAnswersTest, AHostileReviewAnswerIsANamedError) {
    const fs::path ws = h.root() / "ws";
    test::write_file(ws / "表.docx", "PK");
    // preview, chars, title, headings, metadata, then the tables.
    auto review = [](uint64_t chars, size_t headers, uint64_t rows) {
        Answer a('R');
        a.t("正文").n(chars).t("标题").n(0).n(0).n(1).t("表").n(headers);
        for (size_t i = 0; i < headers; ++i) a.t(fmt::format("列{}", i));
        a.n(rows);
        if (rows == 1) a.n(1).t("值");
        return a.out;
    };
    const std::string broken = "文件读取结果无法解析，已停止读取：表.docx";
    struct Case {
        std::string what, answer;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a well-formed review", review(2, 2, 1), true},
        {"chars of 2^64-1", review(std::numeric_limits<uint64_t>::max(), 2, 1), false},
        {"more headers than a review keeps", review(2, 65, 1), false},
        {"more rows than bytes", review(2, 2, 5'000'000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer_with(c.answer);
        const auto got = office::execute_office_tool("office.read_document", {{"path", "表.docx"}}, ws);
        EXPECT_EQ(got["ok"], c.ok) << got.dump().substr(0, 300);
        if (!c.ok) {
            EXPECT_EQ(got["error"], broken);
        }
    }
}

// Names in an answer are only data: the tables are named here and every
// statement quotes them, so a name written as SQL reaches nothing.
TEST_F(ReaderAnswersTest, NamesFromTheReaderNeverRunAsSql) {
    const fs::path planted = h.root() / "planted.db";
    const std::string sql = fmt::format(R"(x" (a); ATTACH DATABASE '{}' AS p; CREATE TABLE p.t(a); --)",
                                        planted.string());
    Answer a('C');
    a.n(1).n(0).n(2).n(2);
    for (const std::string& label : {sql, std::string("x\"\"")}) {
        a.t(label).n(0).n(2);
        a.n(2).t(sql).t("\"; DROP TABLE x; --");
        a.n(2).t("1").t("2");
    }
    answer_with(a.text_half().out);
    const auto answer = attach("账.xlsx", "PK");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_FALSE(fs::exists(planted));
    const std::string text = answer.value["text"];
    EXPECT_NE(text.find("### SQL 分析表 `账_x_a_ATTACH_DATABASE"), std::string::npos) << text;
    EXPECT_NE(text.find("### SQL 分析表 `账_x`（"), std::string::npos) << text;
    EXPECT_EQ(text.find("DROP TABLE"), std::string::npos) << text;
}

// Empty cells cost their bytes, not a string each: a sheet of 4 million of
// them, in rows as wide as the store keeps, loads within the bounds.
TEST_F(ReaderAnswersTest, FourMillionEmptyCellsLoadAsRowsOfNulls) {
    std::vector<std::vector<std::string>> rows(62'500, std::vector<std::string>(64));
    rows[0][0] = "区域";
    const std::string sent = one_sheet("s", rows);
    answer_with(sent);
    office::reset_reader_answer_peak();
    const auto answer = attach("空.xlsx", "PK");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["note"], "SQL 表格分析库已入库 62499 行（零截断）");
    // The answer itself and a row index: no string per cell.
    EXPECT_LE(office::reader_answer_peak_bytes(), sent.size() + 62'500 * sizeof(uint32_t) + 65'536);
}

// What the host builds from a review answer is charged too: the cells and
// cell text a reader keeps at most, their copy in the tool's JSON (a control
// character written as six bytes) and the findings quoting them.
TEST_F(ReaderAnswersTest, AReviewAnswerIsChargedWhatIsBuiltFromIt) {
    const fs::path ws = h.root() / "ws";
    test::write_file(ws / "表.docx", "PK");
    office::ReaderLimits limits = office::reader_limits();
    limits.output_bytes = office::ReaderLimits().output_bytes;
    office::set_reader_limits(limits);
    auto review = [](const std::vector<std::string>& headers, size_t rows,
                     const std::vector<std::string>& row) {
        Answer a('R');
        a.t("正文").n(2).t("标题").n(0).n(0).n(1).t("表").n(headers.size());
        for (const auto& cell : headers) a.t(cell);
        a.n(rows);
        for (size_t r = 0; r < rows; ++r) {
            a.n(row.size());
            for (const auto& cell : row) a.t(cell);
        }
        return a.out;
    };
    std::vector<std::string> columns;
    for (int i = 0; i < 64; ++i) columns.push_back(fmt::format("列{}", i));
    const std::string control(8 << 20, '\x01');
    const std::string long_header(16 << 10, 'h');
    struct Case {
        std::string what, answer;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"7,900 rows of 64 empty cells", review(columns, 7'900, std::vector<std::string>(64)),
         false},
        {"three 8 MiB cells of U+0001", review({"a", "b", "c"}, 1, {control, control, control}),
         false},
        {"one 8 MiB cell of U+0001", review({"a"}, 1, {control}), false},
        {"the most cells a reader keeps", review(columns, 3'124, std::vector<std::string>(64)),
         true},
        {"8 MiB of ordinary text with its header",
         review({"a"}, 1, {std::string((8 << 20) - 1, 'x')}), true},
        {"a long header quoted by 12,000 blank cells",
         review({long_header, "b"}, 12'000, {"", "x"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer_with(c.answer);
        office::reset_reader_answer_peak();
        const auto got =
            office::execute_office_tool("office.read_document", {{"path", "表.docx"}}, ws);
        ASSERT_EQ(got["ok"], c.ok) << got.dump().substr(0, 300);
        if (!c.ok) {
            EXPECT_EQ(got["error"], "文件读取结果无法解析，已停止读取：表.docx");
            continue;
        }
        // The charge covers the tool's written answer but for the findings,
        // which have a budget of their own.
        const std::string written = got.dump();
        EXPECT_LE(written.size(), office::reader_answer_peak_bytes() + office::kKeptFindingsBudget);
    }
}

// A picture's text is cut at a bound no picture reaches: an answer past it
// (64 MiB of U+0001, within the answer cap) is refused before it is held,
// and one at the bound costs the host a bounded share, charged for what
// the chip's OCR and the agent's tool build of it, one or four at once.
TEST_F(ReaderAnswersTest, APicturesTextCostsTheHostABoundedShare) {
    const fs::path ws = h.root() / "ws";
    test::write_file(ws / "shot.png", "png");
    office::ReaderLimits limits = office::reader_limits();
    limits.output_bytes = office::ReaderLimits().output_bytes;
    office::set_reader_limits(limits);
    auto image_answer = [](size_t bytes) {
        return Answer('O').t("eng").t(std::string(bytes, '\x01')).out;
    };
    // The chip's answer as the page gets it, or the tool's as the agent does.
    auto read = [&](int i) {
        if (i % 2 == 0) {
            const auto a = h.call("ocr_image_attachment", {{"fileName", "截图.png"},
                                                           {"base64Data", util::base64_encode("png")}});
            return a.ok ? a.value.dump() : "error: " + a.value.get<std::string>();
        }
        const auto r = automation::run_ocr_read_image(ws, {{"path", "shot.png"}});
        return r["ok"] == true ? r.dump() : "error: " + r["error"].get<std::string>();
    };
    struct Case {
        std::string what, answer;
        std::string starts;  // of each answer
    };
    const size_t frame = Answer('O').t("eng").n(64 << 20).out.size();
    const std::vector<Case> cases = {
        {"64 MiB of U+0001", image_answer((64 << 20) - frame),
         "error: 文件读取结果超出上限"},
        {"the most text a picture keeps, all U+0001", image_answer(automation::kOcrMaxTextBytes),
         "{"},
    };
    for (const auto& c : cases) {
        answer_with(c.answer);
        for (const int at_once : {1, 4}) {
            SCOPED_TRACE(fmt::format("{}, {} at once", c.what, at_once));
            office::reset_reader_answer_peak();
            test::HeapPeak heap;
            std::vector<std::future<std::string>> reads;
            for (int i = 0; i < at_once; ++i) reads.push_back(std::async(std::launch::async, read, i));
            size_t written = 0;
            for (auto& r : reads) {
                const std::string got = r.get();
                EXPECT_TRUE(got.starts_with(c.starts)) << got.substr(0, 200);
                written = std::max(written, got.size());
            }
            // The charge covers what was built and written of a kept answer.
            if (c.starts == "{") {
                EXPECT_LE(written, office::reader_answer_peak_bytes());
            }
            if (test::HeapPeak::counting()) {
                EXPECT_LT(heap.peak(), at_once * (48 << 20)) << heap.peak();
            }
        }
    }
}

// The store loads one file at a time: the tables of eight files attached at
// once are read one after another as it takes them, not held all together.
TEST_F(ReaderAnswersTest, TableAnswersAreHeldNoMoreThanTheStoreTakes) {
    std::vector<std::vector<std::string>> rows(8'000, std::vector<std::string>(64));
    rows[0][0] = "区域";
    const std::string sent = one_sheet("s", rows);
    answer_with(sent);
    office::reset_reader_answer_peak();
    std::vector<std::future<core::CommandAnswer>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async,
                                     [&, i] { return attach(fmt::format("空{}.xlsx", i), "PK"); }));
    for (auto& f : answers) {
        const auto a = f.get();
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["note"], "SQL 表格分析库已入库 7999 行（零截断）");
    }
    EXPECT_GE(office::reader_answers_held_peak_bytes(), sent.size());
    EXPECT_LT(office::reader_answers_held_peak_bytes(), 2 * sent.size());
}

// Tables come only to a read that asked for them: the page index, which
// has no store, refuses them as a broken answer.
TEST_F(ReaderAnswersTest, TablesAnsweringAReadForTextAreRefused) {
    const fs::path ws = h.root() / "ws";
    h.state().settings.lock()->workspace_root = ws.string();
    test::write_file(ws / "表.xlsx", "PK");
    answer_with(one_sheet("s", {{"区域"}, {"华东"}}));
    const auto answer = h.call("pageindex_inspect", {{"relPath", "表.xlsx"}});
    ASSERT_FALSE(answer.ok) << answer.value.dump().substr(0, 300);
    EXPECT_EQ(answer.value, "文件读取结果无法解析，已停止读取：表.xlsx");
}

}  // namespace
