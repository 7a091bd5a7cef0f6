// Hostile documents on every road that reads one (the attachment command,
// the page index, the agent's office_read_document): each is parsed in the
// reader child, which stops at its limits with an error naming the file or
// gives a bounded answer, while this process goes on and an ordinary
// workbook attached beside it is read and loaded.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "office/document_text.hpp"
#include "office/office_fixtures.hpp"
#include "office/reader_child.hpp"
#include "support/command_harness.hpp"
#include "support/fake_program.hpp"
#include "support/hostile_files.hpp"
#include "support/model_standin_state.hpp"
#include "util/encoding.hpp"

using namespace tq;
using json::Json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sales_xlsx() {
    return test::make_xlsx(
        {{"明细",
          R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c><c r="B1" t="inlineStr"><is><t>金额</t></is></c></row>)"
          R"(<row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c><c r="B2"><v>7</v></c></row>)"}});
}

// A bounded answer: no longer than `limit`, or a short error that names
// the file when the child was stopped.
void expect_bounded(const core::CommandAnswer& answer, const std::string& name, size_t limit) {
    const std::string text = answer.ok ? answer.value.dump() : answer.value.get<std::string>();
    EXPECT_LE(text.size(), limit) << text.substr(0, 400);
    if (text.find("已停止读取") != std::string::npos) {
        EXPECT_NE(text.find(name), std::string::npos) << text;
    }
}

class HostileDocumentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.state().settings.lock()->workspace_root = ws().string();
        ASSERT_TRUE(test::use_model_standin(h.state(), models));
        // Short enough for a test; the product's are longer.
        office::ReaderLimits limits;
        limits.cpu = 5s;
        limits.wall = 20s;
        office::set_reader_limits(limits);
    }
    void TearDown() override { office::set_reader_limits({}); }
    fs::path ws() const { return h.root() / "ws"; }

    core::CommandAnswer attach(std::string_view name, std::string_view bytes) {
        return h.call("parse_document_attachment",
                      {{"fileName", name}, {"base64Data", util::base64_encode(bytes)}});
    }
    // The agent's office_read_document of `rel`: the tool message fed back.
    std::string agent_reads(const std::string& rel) {
        test::ModelScript call;
        call.text = "";
        call.tool_calls = {{"call_1", "office_read_document", Json{{"path", rel}}.dump()}};
        const size_t before = models.requests().size();
        models.script(test::Shape::chat, {call, test::ModelScript{.text = "读完了"}});
        h.ok("send_chat", {{"sessionId", "s-" + rel}, {"text", "读一下"}});
        auto body = Json::parse(models.requests().at(before + 1).body);
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") return m["content"].get<std::string>();
        return {};
    }

    test::CommandHarness h;
    test::ModelStandin models;
};

TEST_F(HostileDocumentsTest, EachShapeEndsInTheChildWhileAnOrdinaryWorkbookLoads) {
    for (const std::string name :
         {"tall-sheets.ods", "tall-sheets.xlsx", "dimension-claims.xls", "long-comment.xlsx",
          "long-attribute.ods", "same-name-sheets.ods", "wide-cells.ods"}) {
        SCOPED_TRACE(name);
        const auto bytes = test::hostile_file(name);
        ASSERT_TRUE(bytes) << bytes.error();
        test::write_file(ws() / name, *bytes);
        auto hostile = std::async(std::launch::async, [&] { return attach(name, *bytes); });
        auto ordinary = attach("普通.xlsx", sales_xlsx());
        ASSERT_TRUE(ordinary.ok) << ordinary.value;
        EXPECT_EQ(ordinary.value["note"], "SQL 表格分析库已入库 1 行（零截断）");

        // The wall limit ends every child; the bound only keeps a fault from hanging the test.
        ASSERT_EQ(hostile.wait_for(120s), std::future_status::ready);
        const auto answer = hostile.get();
        // The attachment keeps 24,000 characters of text.
        expect_bounded(answer, name, 4 * office::kDocumentKeptChars + 4096);
        // The page index reads the same file with no store and outlines the kept text.
        expect_bounded(h.call("pageindex_inspect", {{"relPath", name}}), name, 1'000'000);

        const std::string fed = agent_reads(name);
        EXPECT_LE(fed.size(), 200'000u);
        if (fed.find("已停止读取") != std::string::npos) {
            EXPECT_NE(fed.find(name), std::string::npos) << fed;
        }
    }
}

// Every way a child can end is one error that names the file; nothing of a
// broken answer is taken for a reading.
TEST_F(HostileDocumentsTest, AChildThatFailsIsANamedError) {
    struct Case {
        std::string body;
        std::string error;
    };
    office::ReaderLimits limits = office::reader_limits();
    limits.wall = 2s;
    limits.output_bytes = 1 << 20;
    office::set_reader_limits(limits);
    const std::vector<Case> cases = {
        {"exit 3", "文件读取超出内存上限（1 GB），已停止读取：a.docx"},
        {"kill -XCPU $$", "文件读取超出 CPU 时间上限（5 秒），已停止读取：a.docx"},
        {"exec sleep 30", "文件读取超时（2 秒），已停止读取：a.docx"},
        {"head -c 2000000 /dev/zero", "文件读取结果超出上限（1 MB），已停止读取：a.docx"},
        {"kill -SEGV $$", "文件读取进程异常退出（信号 11），已停止读取：a.docx"},
        // A kill that is not the CPU limit's own signal is not called one.
        {"kill -KILL $$", "文件读取进程被强制结束（信号 9），已停止读取：a.docx"},
        {"printf 'C\\377\\377\\377\\377'", "文件读取结果无法解析，已停止读取：a.docx"},
        {"printf 'E\\003abc'", "abc"},
    };
    const fs::path fake = h.root() / "fake-reader";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        test::write_script(fake, "cat >/dev/null\n" + c.body);
        office::set_reader_program_path(fake);
        const auto answer = attach("a.docx", "PK");
        office::set_reader_program_path({});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
}

// A worksheet refused for one over-long token refuses the workbook with
// that reason; no other reader of the file takes the part up instead.
TEST_F(HostileDocumentsTest, AWorkbookRefusedForALongTokenSaysSo) {
    const std::string xlsx = test::make_xlsx(
        {{"明细", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>区域</t></is></c></row><!--)" +
                      std::string(1'200'000, 'c') +
                      R"(--><row r="2"><c r="A2" t="inlineStr"><is><t>华东</t></is></c></row>)"}});
    test::write_file(ws() / "长.xlsx", xlsx);
    // The attachment and the page index name the same limit.
    for (const auto& answer :
         {attach("长.xlsx", xlsx), h.call("pageindex_inspect", {{"relPath", "长.xlsx"}})}) {
        ASSERT_FALSE(answer.ok) << answer.value.dump().substr(0, 300);
        const std::string error = answer.value;
        EXPECT_NE(error.find("XML 单个标记超过 1MB"), std::string::npos) << error;
        EXPECT_EQ(error.find("32MB"), std::string::npos) << error;
    }
}

// A read in flight when the pre-started reader dies is read again on a
// fresh one: its answer was lost, the file was not at fault.
TEST_F(HostileDocumentsTest, AReadInFlightWhenTheServerDiesIsReadAgain) {
    ASSERT_TRUE(attach("a.xlsx", sales_xlsx()).ok);
    const pid_t server = office::reader_server_pid();
    ASSERT_GT(server, 0);
    const pid_t before = office::last_reader_child_pid();
    // Large enough that the read is still going when the server is killed.
    std::string csv = "区域,金额\n";
    while (csv.size() < 12'000'000) csv += "华东,7\n";
    auto big = std::async(std::launch::async, [&] { return attach("大.csv", csv); });
    // However long the read takes to start here, it starts before it ends.
    while (office::last_reader_child_pid() == before &&
           big.wait_for(5ms) != std::future_status::ready) {
    }
    ASSERT_NE(office::last_reader_child_pid(), before);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    const auto answer = big.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump().substr(0, 300);
    EXPECT_NE(answer.value["note"].get<std::string>().find("SQL 表格分析库已入库"), std::string::npos);
    EXPECT_NE(office::reader_server_pid(), server);
}

// The reads a dying server forked end with it: a read held stopped, which
// would never end by itself, does not keep the retry waiting for it.
TEST_F(HostileDocumentsTest, TheReadsOfADeadServerEndWithIt) {
    ASSERT_TRUE(attach("a.xlsx", sales_xlsx()).ok);
    const pid_t server = office::reader_server_pid();
    ASSERT_GT(server, 0);
    const pid_t before = office::last_reader_child_pid();
    std::string csv = "区域,金额\n";
    while (csv.size() < 12'000'000) csv += "华东,7\n";
    auto big = std::async(std::launch::async, [&] { return attach("大.csv", csv); });
    // However long the read takes to start here, it starts before it ends.
    while (office::last_reader_child_pid() == before &&
           big.wait_for(5ms) != std::future_status::ready) {
    }
    const pid_t old = office::last_reader_child_pid();
    ASSERT_NE(old, before);
    // Held by its descriptor, so no later process of that pid is signalled.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, old, 0));
    ASSERT_GE(handle, 0);
    ::syscall(SYS_pidfd_send_signal, handle, SIGSTOP, nullptr, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    const auto answer = big.get();
    ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    ::close(handle);
    ASSERT_TRUE(answer.ok) << answer.value.dump().substr(0, 300);
    EXPECT_NE(answer.value["note"].get<std::string>().find("SQL 表格分析库已入库"),
              std::string::npos);
    EXPECT_NE(office::reader_server_pid(), server);
}

// Each file is read by a process of its own, forked by the pre-started
// reader; a reader that died is replaced at the next read.
TEST_F(HostileDocumentsTest, EachReadIsAFreshProcessAndADeadServerIsReplaced) {
    auto read = [&] {
        auto answer = attach("a.xlsx", sales_xlsx());
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return office::last_reader_child_pid();
    };
    const pid_t first = read();
    const pid_t server = office::reader_server_pid();
    ASSERT_GT(server, 0);
    const pid_t second = read();
    EXPECT_GT(first, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(office::reader_server_pid(), server);

    ASSERT_EQ(::kill(server, SIGKILL), 0);
    const pid_t third = read();
    EXPECT_NE(third, second);
    EXPECT_GT(office::reader_server_pid(), 0);
    EXPECT_NE(office::reader_server_pid(), server);
}

// The memory limit holds in the process forked for a file: a workbook that
// needs a few hundred megabytes stops at a small limit.
TEST_F(HostileDocumentsTest, TheForkedReaderKeepsTheMemoryLimit) {
    office::ReaderLimits limits = office::reader_limits();
    limits.memory_bytes = 64ULL << 20;
    // Only the memory limit may end this read: on a busy machine the
    // fixture's short CPU and wall limits came first.
    limits.cpu = 60s;
    limits.wall = office::ReaderLimits{}.wall;
    office::set_reader_limits(limits);
    const auto bytes = test::hostile_file("wide-cells.ods");
    ASSERT_TRUE(bytes) << bytes.error();
    const auto answer = attach("wide-cells.ods", *bytes);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "文件读取超出内存上限（64 MB），已停止读取：wide-cells.ods");
    EXPECT_GT(office::reader_server_pid(), 0);
}

}  // namespace
