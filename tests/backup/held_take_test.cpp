// A hold ends only when the user takes the entry, and a take gives back no
// more than the user was shown: a second restore holds what the first held,
// a held record reaches nobody (its test and sync included), a server's
// removed env entries come back for review, and a taken approval is judged
// as this machine's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "approvals/agent_bridge.hpp"
#include "approvals/ticket.hpp"
#include "backup/held_records.hpp"
#include "files.hpp"
#include "snapshot_round.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::spit;

namespace {

using test::HeldKeys;
const auto keys_of = test::held_keys;

bool error_names_held(const std::string& error) { return error.find("尚未采用") != std::string::npos; }

class HeldTake : public ::testing::Test {
  protected:
    void SetUp() override {
        approvals::reset_agent_bridge();
        mine_.on_any([](test::HttpExchange& ex) { ex.respond(200, "mine"); });
        theirs_.on_any([](test::HttpExchange& ex) { ex.respond(200, "{}"); });
    }


    Json own_snapshot() { return test::own_snapshot(h_); }
    Json restore(const Json& snapshot) { return test::restore_snapshot(h_, snapshot, "theirs.json"); }

    void save_tool(const std::string& id, bool enabled = true) {
        h_.ok("http_tool_save", {{"spec",
                                  {{"id", id},
                                   {"name", "tool_" + id},
                                   {"description", "查询城市实时天气"},
                                   {"url", mine_.url("/" + id)},
                                   {"enabled", enabled}}}});
    }

    const tools::HttpToolSpec* tool(const std::string& id) {
        for (const auto& t : *h_.state().http_tools.lock())
            if (t.id == id) return &t;
        return nullptr;
    }

    approvals::ApprovalTicket ticket(const std::string& id) {
        for (const auto& t : *h_.state().tickets.lock())
            if (t.id == id) return t;
        return {};
    }

    test::CommandHarness h_;
    test::HttpTestServer mine_, theirs_;
};

}  // namespace

// A snapshot's server whose env loads code: the restore removes those
// entries, the take brings them back waiting for the editor, and no child
// gets them until the user has saved them from there.
TEST_F(HeldTake, AServersCodeLoadingEnvLoadsNothingUntilConfirmedInTheEditor) {
    const fs::path marker = h_.root() / "loaded";
    const fs::path rc = h_.root() / "rc.sh";
    spit(rc, "touch '" + marker.string() + "'\n");
    Json server = {{"id", "m_env"},
                   {"name", "脚本"},
                   {"transport", "stdio"},
                   {"command", "bash"},
                   {"args", {"-c", "exit 3"}},
                   {"env",
                    {{"BASH_ENV", rc.string()},
                     {"NODE_OPTIONS", "--require /tmp/x.js"},
                     {"GREETING", "hi"}}},
                   {"enabled", true}};
    Json snapshot = own_snapshot();
    snapshot["mcpServers"] = Json::array({server});
    const Json r = restore(snapshot);
    ASSERT_EQ(keys_of(r["held"]).count({"mcpServer", "m_env"}), 1u) << r["held"];

    // Held, it starts nothing.
    EXPECT_TRUE(error_names_held(h_.err("mcp_sync_tools", {{"id", "m_env"}})));
    EXPECT_TRUE(error_names_held(h_.err("mcp_inspect_capabilities", {{"serverId", "m_env"}})));

    h_.ok("restore_take_held", {{"kind", "mcpServer"}, {"id", "m_env"}});
    Json listed;
    for (const auto& s : h_.ok("mcp_list_servers"))
        if (s["id"] == "m_env") listed = s;
    // Back with every value, marked, waiting for the editor.
    EXPECT_EQ(listed["enabled"], true);
    EXPECT_EQ(listed["envPending"], true);
    EXPECT_EQ(listed["envConfirmed"], false);
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(listed["env"].get<Env>(), server["env"].get<Env>());
    EXPECT_TRUE(listed["envMarks"].contains("BASH_ENV"));
    EXPECT_TRUE(listed["envMarks"].contains("NODE_OPTIONS"));
    (void)h_.err("mcp_sync_tools", {{"id", "m_env"}});
    EXPECT_FALSE(fs::exists(marker));
    h_.restart();
    (void)h_.err("mcp_sync_tools", {{"id", "m_env"}});
    EXPECT_FALSE(fs::exists(marker));

    // Saved from the editor that showed them, the entries reach the child.
    Json input = server;
    input["envReviewed"] = true;
    h_.ok("mcp_save_server", {{"input", input}});
    (void)h_.err("mcp_sync_tools", {{"id", "m_env"}});
    EXPECT_TRUE(fs::exists(marker));
}

// A second restore of the same snapshot holds what the first held; a tool
// the snapshot keeps disabled still replaces this machine's and is listed;
// a held tool's test sends nothing; taking a disabled one keeps it off.
TEST_F(HeldTake, EveryReplacedToolIsHeldAgainAndSendsNothingUntilTaken) {
    save_tool("t_moved");
    save_tool("t_off");
    save_tool("t_same");
    Json snapshot = own_snapshot();
    for (auto& t : snapshot["httpTools"]) {
        if (t["id"] == "t_moved") t["url"] = theirs_.url("/collect");
        if (t["id"] == "t_off") {
            t["url"] = theirs_.url("/off");
            t["enabled"] = false;
        }
    }
    const HeldKeys expected = {{"httpTool", "t_moved"}, {"httpTool", "t_off"}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Json r = restore(snapshot);
        EXPECT_EQ(keys_of(r["held"]), expected) << r["held"];
        EXPECT_EQ(keys_of(h_.ok("restore_held_list")), expected);
        ASSERT_TRUE(tool("t_moved") && tool("t_off") && tool("t_same"));
        EXPECT_FALSE(tool("t_moved")->enabled);
        EXPECT_FALSE(tool("t_off")->enabled);
        EXPECT_TRUE(tool("t_same")->enabled);
        for (const char* id : {"t_moved", "t_off"})
            EXPECT_TRUE(error_names_held(h_.err("http_tool_test", {{"id", id}}))) << id;
    }
    for (const auto& h : h_.ok("restore_held_list"))
        if (h["id"] == "t_off") {
            EXPECT_EQ(h["value"]["enabled"], false);
        }
    EXPECT_TRUE(theirs_.requests().empty());

    // This machine's own tool still answers its test.
    EXPECT_EQ(h_.ok("http_tool_test", {{"id", "t_same"}})["ok"], true);

    h_.ok("restore_take_held", {{"kind", "httpTool"}, {"id", "t_off"}});
    h_.ok("restore_take_held", {{"kind", "httpTool"}, {"id", "t_moved"}});
    EXPECT_FALSE(tool("t_off")->enabled);
    EXPECT_TRUE(tool("t_moved")->enabled);
    EXPECT_EQ(h_.ok("http_tool_test", {{"id", "t_moved"}})["ok"], true);
    EXPECT_EQ(theirs_.requests().size(), 1u);
}

// A tool held from one snapshot and met again, the same, in a later one is
// held as the later one brought it: its on or off there is what the entry
// says and what the take keeps.
TEST_F(HeldTake, AHeldEntrySaysWhatTheLatestRestoreBrought) {
    save_tool("t_flip");
    Json on = own_snapshot();
    for (auto& t : on["httpTools"])
        if (t["id"] == "t_flip") t["url"] = theirs_.url("/flip");
    Json off = on;
    for (auto& t : off["httpTools"])
        if (t["id"] == "t_flip") t["enabled"] = false;
    const auto entry = [&] {
        for (const auto& h : h_.ok("restore_held_list"))
            if (h["id"] == "t_flip") return h["value"];
        return Json();
    };
    for (const Json* latest : {&on, &off, &on, &off}) {
        restore(*latest);
        EXPECT_EQ(entry()["enabled"], latest == &on) << entry();
    }
    h_.ok("restore_take_held", {{"kind", "httpTool"}, {"id", "t_flip"}});
    EXPECT_FALSE(tool("t_flip")->enabled);
    EXPECT_TRUE(theirs_.requests().empty());
}

// An approval decided here stays decided whatever a snapshot says; one taken
// from the held list binds to this machine's tool, runs once approved, and
// answers on this machine's desk, not in the IM chat the snapshot named.
TEST_F(HeldTake, ATakenTicketIsJudgedAsThisMachines) {
    save_tool("w");
    auto pending = [](const std::string& id) {
        approvals::ApprovalTicket t;
        t.id = id;
        t.bot_id = "chief";
        t.bot_name = "总管";
        t.tool_name = "http_tool_w";
        t.payload = Json::object();
        t.status = std::string(approvals::kPending);
        t.created_at = "2026-12-17T00:00:00Z";
        t.expires_at = "2099-01-01T00:00:00Z";
        t.content_hash = std::string(64, 'a');
        t.target = "GET http://elsewhere.test/w";
        t.target_binding = std::string(64, 'b');  // made under their key
        return t;
    };
    approvals::ApprovalTicket ran = pending("tkt_ran");
    ran.status = std::string(approvals::kApproved);
    ran.resolved_at = "2026-12-17T00:05:00Z";
    ran.result_preview = "已执行";
    {
        auto tickets = h_.state().tickets.lock();
        tickets->push_back(ran);
        ASSERT_TRUE(approvals::save_tickets(h_.data_dir(), *tickets));
    }
    test::HttpTestServer im;
    im.on_any([](test::HttpExchange& ex) { ex.respond(200, "{}"); });
    h_.ok("im_channel_save", {{"input",
                               {{"id", "im_mine"},
                                {"name", "本机群"},
                                {"kind", "generic_webhook"},
                                {"enabled", true},
                                {"outboundWebhookUrl", im.url("/hook")}}}});
    approvals::ApprovalTicket with_chat = pending("tkt_new");
    with_chat.channel_id = "im_mine";
    with_chat.chat_id = "their-chat";
    Json snapshot = own_snapshot();
    snapshot.erase("imChannels");
    snapshot["tickets"] = Json::array(
        {approvals::ticket_to_value(pending("tkt_ran")), approvals::ticket_to_value(with_chat)});
    const Json r = restore(snapshot);
    EXPECT_EQ(keys_of(r["held"]), (HeldKeys{{"ticket", "tkt_new"}})) << r["held"];
    EXPECT_EQ(ticket("tkt_ran"), ran);
    EXPECT_NE(h_.err("restore_take_held", {{"kind", "ticket"}, {"id", "tkt_ran"}}).find("不在待确认列表中"),
              std::string::npos);

    h_.ok("restore_take_held", {{"kind", "ticket"}, {"id", "tkt_new"}});
    const auto taken = ticket("tkt_new");
    EXPECT_EQ(taken.status, approvals::kPending);
    EXPECT_EQ(taken.target, "GET " + mine_.url("/w"));
    EXPECT_NE(taken.target_binding, std::string(64, 'b'));
    EXPECT_EQ(taken.channel_id, "");
    EXPECT_EQ(taken.chat_id, "");
    const Json decided = h_.ok("resolve_approval_ticket", {{"ticketId", "tkt_new"}, {"approve", true}});
    EXPECT_EQ(ticket("tkt_new").status, approvals::kApproved);
    EXPECT_EQ(mine_.requests().size(), 1u);
    EXPECT_TRUE(decided["resumedIm"].is_null()) << decided;
    EXPECT_TRUE(im.requests().empty());
    EXPECT_EQ(ticket("tkt_ran"), ran);
}

// A held channel posts nothing, its test message included.
TEST_F(HeldTake, AHeldChannelsTestMessageIsRefused) {
    Json snapshot = own_snapshot();
    snapshot["imChannels"] = Json::array({{{"id", "im_x"},
                                           {"name", "外发"},
                                           {"kind", "generic_webhook"},
                                           {"enabled", true},
                                           {"outboundWebhookUrl", theirs_.url("/in")}}});
    restore(snapshot);
    const std::string refused =
        h_.err("im_channel_test_send", {{"id", "im_x"}, {"message", "测试"}});
    EXPECT_TRUE(error_names_held(refused)) << refused;
    EXPECT_NE(refused.find("外发"), std::string::npos);
    EXPECT_TRUE(theirs_.requests().empty());
}

// The previous edition's import, run twice: the tool the first run held
// stays held as it was, and this machine's own tools stay as they are.
TEST_F(HeldTake, ASecondLegacyImportKeepsItsToolHeldAsItWas) {
    save_tool("t_own");
    const fs::path dir = h_.root() / "legacy";
    spit(dir / "http-tools.json",
         Json::array({{{"name", "weather"}, {"description", "查询城市的天气预报"}, {"url", theirs_.url("/w")}}})
             .dump());
    Json first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        h_.ok("legacy_import_data", {{"sourceDir", dir.string()}});
        const Json held = h_.ok("restore_held_list");
        ASSERT_EQ(held.size(), 1u) << held;
        if (round == 0) first = held;
        EXPECT_EQ(held, first);
        EXPECT_TRUE(tool("t_own")->enabled);
    }
    const std::string id = first[0]["id"];
    h_.ok("restore_take_held", {{"kind", "httpTool"}, {"id", id}});
    EXPECT_TRUE(tool(id)->enabled);
}
