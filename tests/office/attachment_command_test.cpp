// parse_document_attachment and pageindex_inspect through the real command
// table, on a real data folder and workspace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/command_harness.hpp"
#include "support/model_standin_state.hpp"
#include "support/office_convert.hpp"
#include "office/office_fixtures.hpp"
#include "support/zip_fixture.hpp"
#include "util/encoding.hpp"

using namespace tq;
using json::Json;

namespace {

namespace fs = std::filesystem;

// Runs each test with its own harness and a workspace in the folder "ws" under the harness root.
// Attachments go in as base64 through the command, and the tests then look at both the answer and
// the files left in uploads/.
class AttachmentCommandTest : public ::testing::Test {
  protected:
    // The lock is held by a temporary and let go at the end of the statement, before any command
    // needs the settings.
    void SetUp() override { h.state().settings.lock()->workspace_root = ws().string(); }
    fs::path ws() const { return h.root() / "ws"; }
    // The bytes travel as a data URL, so the command has to take off everything up to the comma
    // before decoding.
    core::CommandAnswer attach(std::string_view name, std::string_view bytes) {
        return h.call("parse_document_attachment",
                      {{"fileName", name}, {"base64Data", "data:application/octet-stream;base64," + util::base64_encode(bytes)}});
    }
    // Directory order is unspecified, so the names are sorted to make two listings comparable. A
    // missing folder counts as empty, since uploads/ need not exist before the first copy.
    std::vector<std::string> uploads() const {
        std::vector<std::string> names;
        if (fs::exists(ws() / "uploads"))
            for (const auto& e : fs::directory_iterator(ws() / "uploads")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::CommandHarness h;
};

// One sheet with a header row and one data row. The region makes the workbooks differ, and the
// single data row is why the load note later reports 1 行.
std::string sales_xlsx(std::string_view region) {
    return test::make_xlsx({{"明细", fmt::format(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c><c r="B1" t="inlineStr"><is><t>金额</t></is></c></row>)"
                                                 R"(<row r="2"><c r="A2" t="inlineStr"><is><t>{}</t></is></c><c r="B2"><v>7</v></c></row>)",
                                                 region)}});
}

TEST_F(AttachmentCommandTest, AnswersTheRecordAndKeepsACleanedCopy) {
    // The brackets are dropped from the stored file name only; the answer's "name" keeps what was
    // sent. "chars" counts characters, so the text gives 3 although it takes nine bytes in UTF-8.
    auto ok = attach("季度报表(终版).txt", "第一行");
    ASSERT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ok.value.dump(), Json({{"name", "季度报表(终版).txt"}, {"format", "text"}, {"text", "第一行"},
                                     {"chars", 3}, {"truncated", false}, {"note", "纯文本读取"},
                                     {"path", "uploads/季度报表终版.txt"}})
                                   .dump());
    EXPECT_EQ(test::read_file(ws() / "uploads" / "季度报表终版.txt"), "第一行");

    // With its extension the name has 94 characters. The cut at 80 falls inside the letters, so
    // the stored name is 80 times "a" with no ".pdf".
    const std::string letters(90, 'a');
    struct Case {
        std::string name, format;
        std::optional<std::string> stored;
    };
    // The stored name may lose its extension; the reading goes by the name sent.
    const std::vector<Case> cases = {{letters + ".pdf", "pdf", std::string(80, 'a')},
                                     {"../../a.pdf", "pdf", std::nullopt},
                                     {"()<>|*?", "text", std::nullopt}};
    for (const Case& c : cases) {
        const auto before = uploads();
        // The same bytes serve all three cases: they pass as a PDF under the first two names and
        // are read as plain text under the last, which has no extension.
        auto r = attach(c.name, "%PDF-1.4\nBT (" + std::string(50, 'w') + ") Tj ET stream\nBT (" + std::string(50, 'w') +
                                    ") Tj ET\nendstream");
        ASSERT_TRUE(r.ok) << c.name << r.value;
        EXPECT_EQ(r.value["format"], c.format) << c.name;
        if (c.stored) {
            EXPECT_TRUE(fs::exists(ws() / "uploads" / *c.stored)) << c.name;
            EXPECT_EQ(r.value["path"], "uploads/" + *c.stored) << c.name;
        } else {
            // A name that climbs out of the folder, or has nothing but special signs, gets no copy
            // and no "path". The reading itself still succeeds, so a bad name costs only the
            // stored file.
            EXPECT_EQ(uploads(), before) << c.name;
            EXPECT_FALSE(r.value.contains("path")) << c.name;
        }
    }
}

TEST_F(AttachmentCommandTest, ARefusedFileLeavesNoCopyAndTheCopyNeverFollowsALink) {
    // Refused by its content or by its kind: nothing lands in uploads/.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"坏.pdf", "not a pdf"}, {"报告.odt", "PK\x03\x04mimetype"}, {"旧稿.doc", "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"}, {"资料.zip", "PK\x05\x06" + std::string(18, '\0')}}) {
        auto bad = attach(name, bytes);
        ASSERT_FALSE(bad.ok) << name;
        if (name == "坏.pdf") {
            EXPECT_EQ(bad.value, "文件头非 %PDF-，不是标准 PDF 文件");
        }
    }
    EXPECT_EQ(uploads(), std::vector<std::string>{});

    test::write_file(h.root() / "outside.txt", "keep me");
    test::write_file(ws() / "inside.txt", "keep me too");
    fs::create_directories(ws() / "uploads");
    // One link leads out of the workspace and one stays inside it. Both must be replaced, so a
    // target within the workspace is no excuse for writing through the link.
    fs::create_symlink(h.root() / "outside.txt", ws() / "uploads" / "out.txt");
    fs::create_symlink(ws() / "inside.txt", ws() / "uploads" / "in.txt");
    ASSERT_TRUE(attach("out.txt", "new").ok);
    ASSERT_TRUE(attach("in.txt", "new").ok);
    for (const char* name : {"out.txt", "in.txt"}) {
        // is_symlink looks at the entry itself while reading follows links, so both checks are
        // needed: the entry is now a plain file, and it holds the new bytes. The targets are
        // checked afterwards.
        EXPECT_FALSE(fs::is_symlink(ws() / "uploads" / name)) << name;
        EXPECT_EQ(test::read_file(ws() / "uploads" / name), "new");
    }
    EXPECT_EQ(test::read_file(h.root() / "outside.txt"), "keep me");
    EXPECT_EQ(test::read_file(ws() / "inside.txt"), "keep me too");

    // Missing arguments are refused before anything happens.
    EXPECT_FALSE(h.call("parse_document_attachment", {{"fileName", "a.txt"}}).ok);
}

TEST_F(AttachmentCommandTest, WorkbooksLoadTogetherAndAnswerSql) {
    // Attachments run as tasks, so two may load at the same time.
    auto first = std::async(std::launch::async, [&] { return attach("华东.xlsx", sales_xlsx("华东")); });
    auto second = std::async(std::launch::async, [&] { return attach("华北.xlsx", sales_xlsx("华北")); });
    for (auto* f : {&first, &second}) {
        auto r = f->get();
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["note"], "SQL 表格分析库已入库 1 行（零截断）");
    }

    test::ModelStandin models;
    ASSERT_TRUE(test::use_model_standin(h.state(), models));
    test::ModelScript call;
    // The scripted model first answers with no text and one tool call, then closes with a sentence
    // once it has the result.
    call.text = "";
    // Each workbook has one sheet and so becomes one table. The count is 2 only if both loads
    // survived running side by side.
    call.tool_calls = {{"call_1", "table_query_sql",
                        Json{{"sql", "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table'"}}.dump()}};
    models.script(test::Shape::chat, {call, test::ModelScript{.text = "两张表"}});
    auto session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "有几张表"}});
    // Turn 0 is the user's message; turn 1 is the model's answer, which carries the trace of the
    // tools it used.
    const auto& trace = session["turns"][1]["toolTrace"];
    ASSERT_EQ(trace.size(), 1u) << session.dump();
    EXPECT_EQ(trace[0]["status"], "EXECUTED");
    // The second request is the one sent after the tool ran, so its "tool" messages show what was
    // fed back to the model. at() throws if the chat stopped after one request.
    auto body = Json::parse(models.requests().at(1).body);
    std::string fed;
    for (const auto& m : body["messages"])
        if (m["role"] == "tool") fed += m["content"].get<std::string>();
    // The result reaches the model as a text table, so the count is looked for as a whole cell; a
    // bare "2" could match elsewhere.
    EXPECT_NE(fed.find("| 2 |"), std::string::npos) << fed;
}

TEST_F(AttachmentCommandTest, PageIndexReadsWorkspaceDocuments) {
    const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    test::write_file(ws() / "plan.docx",
                     test::make_zip({{"word/document.xml",
                                      fmt::format("<w:document {}><w:body><w:p><w:r><w:t># 预算</w:t></w:r></w:p>"
                                                  "<w:p><w:r><w:t>三万元</w:t></w:r></w:p></w:body></w:document>",
                                                  ns)}}));
    // The paragraph "# 预算" is taken as a heading and loses its mark in the node title. The focus
    // query matches that heading, and the excerpt must bring the text beneath it.
    auto docx = h.ok("pageindex_inspect", {{"relPath", "plan.docx"}, {"focusQuery", "预算"}});
    EXPECT_EQ(docx["nodes"][0]["title"], "预算") << docx.dump();
    EXPECT_NE(docx["matchedExcerpt"].get<std::string>().find("三万元"), std::string::npos) << docx.dump();

    test::write_file(ws() / "scan.pdf", "%PDF-1.4\nstream\nBT (# Heading) Tj ET BT (" + std::string(45, 'b') +
                                            ") Tj ET\nendstream\n");
    // No focusQuery is given here, so it is optional. Text drawn in a PDF follows the same heading
    // rule as the Word paragraphs.
    auto pdf = h.ok("pageindex_inspect", {{"relPath", "scan.pdf"}});
    EXPECT_EQ(pdf["nodes"][0]["title"], "Heading") << pdf.dump();
    // Nothing is loaded into the analysis store on this road.
    test::write_file(ws() / "t.xlsx", sales_xlsx("西南"));
    // The same kind of workbook would create the table database if attached. Inspecting it must
    // only read, so the file's absence is the check.
    h.ok("pageindex_inspect", {{"relPath", "t.xlsx"}});
    EXPECT_FALSE(fs::exists(h.data_dir() / "table-cache" / "active_tables.db"));
}

}  // namespace
