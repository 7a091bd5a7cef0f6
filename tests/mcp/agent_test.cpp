// An agent turn calling MCP tools: the offered name reaches its server, the
// answer is wrapped for the model and the outcome lands in the ledger.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/secret_store.hpp"
#include "gateway/model_profile.hpp"
#include "knowledge/rsi_ledger.hpp"
#include "mcp/agent_route.hpp"
#include "mcp/stdio_pool.hpp"
#include "mcp_fixtures.hpp"
#include "support/command_harness.hpp"
#include "support/model_standin_state.hpp"

using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

// Runs one working and one unstartable server through whole chat turns, with a scripted model in
// place of a real one. What is checked is the text sent back to the model and the health record
// each server leaves.
TEST(McpAgent, AModelCallsMcpToolsThroughTheRun) {
    test::CommandHarness h;
    test::ModelStandin models;
    ASSERT_TRUE(test::use_model_standin(h.state(), models));

    h.ok("mcp_save_server", {{"input",
                              {{"id", "everything"},
                               {"name", "Everything"},
                               {"transport", "stdio"},
                               {"command", test::everything_bin()},
                               {"args", {"stdio"}}}}});
    h.ok("mcp_sync_tools", {{"id", "everything"}});
    h.ok("mcp_save_server", {{"input", {{"id", "broken"}, {"name", "Broken"}, {"transport", "stdio"},
                                        {"command", "/nonexistent/server"}}}});
    // This command cannot start, so no sync could supply its tools; one is written in directly so
    // that the model's call has a target. back() is the server saved just above.
    h.state().mcp_servers.lock()->back().tools = {{"read", "", Json::object()}};

    // One run per call: after outside data came in, a second unlisted MCP call would wait for approval.
    auto run = [&](std::string session, std::string tool, std::string args) {
        ModelScript call;
        call.text = "";
        call.tool_calls = {{"c1", tool, args}};
        // Each turn takes two replies: the first asks for the tool, and the second closes the turn
        // once the result has been sent back.
        models.script(Shape::chat, {call, ModelScript{.text = "好了"}});
        auto reply = h.ok("send_chat", {{"sessionId", session}, {"text", "试试 MCP"}, {"botId", "engineer"}});
        const auto& turn = reply["turns"][1];
        EXPECT_EQ(turn["text"], "好了") << turn.dump();
        EXPECT_EQ(turn["toolTrace"].size(), 1u) << turn.dump();
        std::string fed;
        // The last request is the one that carries the tool's result, so its "tool" messages are
        // exactly what the model got to read.
        const Json sent = Json::parse(models.requests().back().body);
        for (const auto& m : sent["messages"])
            if (m["role"] == "tool") fed += m["content"].get<std::string>();
        return std::pair{turn["toolTrace"][0]["ok"] == true, fed};
    };
    auto [echo_ok, echo_fed] = run("s1", "mcp__everything__echo", R"({"message":"hi"})");
    EXPECT_TRUE(echo_ok);
    EXPECT_NE(echo_fed.find("Echo: hi"), std::string::npos) << echo_fed;
    EXPECT_NE(echo_fed.find("Everything"), std::string::npos) << echo_fed;
    auto [broken_ok, broken_fed] = run("s2", "mcp__broken__read", "{}");
    // A failed launch does not break the turn: run has already checked that the final text
    // arrived, and the model receives the error as the tool's result.
    EXPECT_FALSE(broken_ok);
    EXPECT_NE(broken_fed.find("启动 MCP stdio 进程失败 (/nonexistent/server)"), std::string::npos) << broken_fed;

    auto ledger = knowledge::load_rsi_ledger(h.data_dir());
    // Asserted first because [] on a map would create the missing entry and hide that nothing was
    // recorded.
    ASSERT_TRUE(ledger.connector_health.contains("broken"));
    EXPECT_EQ(ledger.connector_health["broken"].failure_streak, 1u);
    ASSERT_TRUE(ledger.connector_health.contains("everything"));
    EXPECT_EQ(ledger.connector_health["everything"].failure_streak, 0u);
    mcp::stop_all_mcp_processes();
}

TEST(McpAgent, OfferedNamesFindTheirOwnServer) {
    // The name is copied from s.id because the parameter has already been moved from.
    auto server = [](std::string id, bool enabled, std::string tool) {
        mcp::McpServerConfig s;
        s.id = std::move(id);
        s.name = s.id;
        s.enabled = enabled;
        s.tools = {{std::move(tool), "", Json::object()}};
        return s;
    };
    // "a__b" holds the separator; the table still routes its tool to it.
    mcp::McpServerList list = {server("a", true, "b__c"), server("a__b", true, "c"), server("off", false, "t"),
                               server("mcp_9f3c", true, "read-file"), server("x__y", true, "z")};
    // Maps each offered name to the server's index in the list and the tool's real name. Servers
    // "a" and "a__b" both produce mcp__a__b__c, so one of them has to give way.
    auto table = mcp::mcp_offered_names(list);
    EXPECT_EQ(table.at("mcp__a__b__c").first, 0u);  // first in list order keeps the shared name
    EXPECT_FALSE(table.contains("mcp__off__t"));
    EXPECT_EQ(table.at("mcp__x__y__z").first, 4u);  // a split at the first "__" would name server "x"
    // The offered name has "_" where the tool has "-", so the table must hand back the original
    // spelling for the call.
    EXPECT_EQ(table.at("mcp__mcp_9f3c__read_file").second, "read-file");

    // Without the table, the name is split at the first "__" after the prefix. The rejected names
    // lack a tool, a server or the full prefix.
    EXPECT_EQ(mcp::parse_mcp_tool_name("mcp__a__b__c"), (std::pair<std::string, std::string>{"a", "b__c"}));
    for (auto bad : {"mcp__srv", "mcp____tool", "mcp__srv__", "mcp_", "web.search"})
        EXPECT_FALSE(mcp::parse_mcp_tool_name(bad)) << bad;
    EXPECT_EQ(mcp::resolve_mcp_tool_name(list[3], "read_file"), "read-file");
    // An unknown tool name is returned unchanged.
    EXPECT_EQ(mcp::resolve_mcp_tool_name(list[3], "other"), "other");
    EXPECT_EQ(mcp::find_enabled_mcp_server(list, "off"), nullptr);

    mcp::McpAgentRoute route;
    route.servers = &list;
    // An MCP name gets a result even when its server is disabled, here an error object. A name
    // outside MCP gives an empty optional, which tells the caller that the tool is not handled
    // here.
    auto off = mcp::run_mcp_agent_tool("mcp__off__t", Json::object(), route);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (Json{{"error", "找不到已启用的 MCP 服务器: off"}, {"ok", false}}));
    EXPECT_FALSE(mcp::run_mcp_agent_tool("memory.recall", Json::object(), route));
}
