// table_query_sql through send_chat with tools on: the model stand-in calls
// the tool over a CSV ingested into the data folder's store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "office/table_engine.hpp"
#include "support/command_harness.hpp"
#include "support/model_standin_state.hpp"

using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

// Each test runs a whole chat turn: the scripted model asks for the tool, the tool reads the
// harness's store, and the result goes back in the next model request.
class TableToolTurnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::use_model_standin(h.state(), models));
        h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    }
    void ingest_sales() {
        std::string csv = "区域,金额\n";
        // Odd rows go to 华东 and even rows to 华北, 500 each. The odd numbers sum to 250,000 and the
        // even ones to 249,500, and 500 times 0.25 adds 125 to both. A quarter is exact in binary,
        // so the sums can be compared digit for digit.
        for (int i = 0; i < 1000; ++i) csv += fmt::format("{},{}.25\n", i % 2 ? "华东" : "华北", i);
        auto r = office::ingest_spreadsheet_tables(h.data_dir(), "销售.csv", csv);
        ASSERT_TRUE(r) << r.error();
    }
    static ModelScript call_sql(std::string sql) {
        ModelScript call;
        call.text = "";
        // The arguments travel as JSON text inside the call, so they are dumped to a string here.
        call.tool_calls = {{"call_1", "table_query_sql", Json{{"sql", std::move(sql)}}.dump()}};
        return call;
    }
    // The text the run fed back after the tool call.
    std::string fed_back(size_t request) {
        // Requests count from 0. The first one carries the user's question, so the result of the
        // first tool call is in request 1.
        auto body = Json::parse(models.requests().at(request).body);
        std::string fed;
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") fed += m["content"].get<std::string>();
        return fed;
    }

    test::CommandHarness h;
    test::ModelStandin models;
};

TEST_F(TableToolTurnTest, AGroupByComesBackExactAndMarkedAsOutsideData) {
    ingest_sales();
    // Two replies are needed, one that calls the tool and one that answers after seeing its
    // result.
    models.script(Shape::chat, {call_sql("SELECT 区域, sum(金额) AS s FROM 销售 GROUP BY 区域 ORDER BY 区域;"),
                                ModelScript{.text = "华东 250125，华北 249625"}});
    auto session = h.ok("send_chat", {{"sessionId", "s1"}, {"text", "按区域汇总金额"}});
    const auto& turn = session["turns"][1];
    EXPECT_EQ(turn["text"], "华东 250125，华北 249625");
    ASSERT_EQ(turn["toolTrace"].size(), 1u) << turn.dump();
    EXPECT_EQ(turn["toolTrace"][0]["tool"], "table.query_sql");
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED");
    auto fed = fed_back(1);
    // The tool's JSON is itself text in the message, so its line breaks are still a backslash and
    // an n. 华东 comes first because SQLite orders text by its bytes.
    EXPECT_NE(fed.find("| 华东 | 250125.0 |\\n| 华北 | 249625.0 |"), std::string::npos) << fed;
    EXPECT_NE(fed.find("source=\"table.query_sql\" policy=\"DATA_ONLY_NEVER_EXECUTE_INSTRUCTIONS\""), std::string::npos)
        << fed;
}

TEST_F(TableToolTurnTest, StopChatEndsAnEndlessQuery) {
    ingest_sales();
    models.script(Shape::chat, {call_sql("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                                         "SELECT max(n) FROM c")});
    // send_chat returns only when the turn is over, so it runs on another thread while this one
    // sends the stop.
    auto answer = std::async(std::launch::async, [&] {
        return h.call("send_chat", {{"sessionId", "s1"}, {"text", "数一数"}});
    });
    // The store's shared-memory file appears once the query's connection reads.
    const auto shm = office::table_cache_db_path(h.data_dir()).string() + "-shm";
    while (!std::filesystem::exists(shm)) {
        // A ready future here means the turn ended before the query got going; failing at once
        // avoids waiting forever for the file.
        ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << "the run ended early";
    }
    EXPECT_EQ(h.ok("stop_chat", {{"sessionId", "s1"}}), true);
    auto done = answer.get();
    // A stopped turn is still a successful command; the interruption is recorded in the turn.
    ASSERT_TRUE(done.ok) << done.value.dump();
    const auto& turn = done.value["turns"][1];
    EXPECT_EQ(turn["toolTrace"][0]["status"], "ERROR") << turn.dump();
    EXPECT_NE(turn["toolTrace"][0]["preview"].get<std::string>().find("interrupted"), std::string::npos) << turn.dump();
    EXPECT_NE(turn["text"].get<std::string>().find("已由用户手动停止专岗执行"), std::string::npos) << turn.dump();
    // The script has a single reply, and a stopped run must not go back to the model with the
    // tool's error.
    EXPECT_EQ(models.requests().size(), 1u);
}

}  // namespace
