// The user's HTTP tools on the agent side: offered to the model, called in a
// live run, and run by an approved ticket, all against loopback stand-ins.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "agents/agent_run.hpp"
#include "agents/tool_dispatch.hpp"
#include "approvals/decision.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "gateway/model_profile.hpp"
#include "support/http_test_server.hpp"
#include "support/model_standins.hpp"
#include "tools/http_tool_spec.hpp"

using namespace tq;
using json::Json;
using test::ModelScript;
using test::Shape;

namespace {

class HttpToolRun : public test::ApprovalTest {
  protected:
    void SetUp() override {
        ApprovalTest::SetUp();
        approvals::reset_agent_bridge();
        models_.set_key("sk-standin-key");
        use_model_standin(models_.base_url());
        state().settings.lock()->ollama_url = "http://127.0.0.1:1";

        weather_.on("/weather", [](test::HttpExchange& ex) {
            ex.respond(200, fmt::format("晴 {} key={}", ex.request().target,
                                        ex.request().header("x-key").value_or("none")));
        });
        tools::HttpToolSpec spec;
        spec.name = "get weather";
        spec.description = "查询城市实时天气";
        spec.url = weather_.url("/weather");
        spec.params = {{"city", "query", "城市", true}};
        spec.headers = {{"X-Key", "WEATHER_KEY", "", false, std::nullopt}};
        auto valid = tools::validate_http_tool_spec(spec);
        ASSERT_TRUE(valid) << valid.error();
        tools::HttpToolSpec off = *valid;
        off.id = "ht_off";
        off.name = "http_off";
        off.enabled = false;
        *state().http_tools.lock() = {*valid, off};
        ASSERT_TRUE(core::store_key(state().secrets, core::http_var_slot(*valid, "WEATHER_KEY"),
                                    "weather-secret-1"));
    }

    agents::BotProfile engineer() {
        for (const auto& b : *state().bots.lock())
            if (b.id == "engineer") return b;
        return {};
    }

    agents::BotRunOutcome run(const agents::BotProfile& bot, const std::string& session_id) {
        chat::ChatSession s;
        s.id = session_id;
        s.title = "会话";
        // The request names the tool, so it ranks among the offered ones whatever else the pool holds.
        s.turns.items().push_back({.id = "t_u", .role = "user", .text = "用 get weather 查北京天气"});
        state().sessions.lock()->push_back(s);
        agents::BotRunInput in;
        in.user_text = "用 get weather 查北京天气";
        in.session_id = session_id;
        return agents::run_bot_agent(agents::bot_run_context(state()), bot, in);
    }

    // The call, and the answer after it unless the run pauses there.
    void script_weather_call(bool answered = true) {
        ModelScript call;
        call.text = "";
        call.tool_calls = {{.id = "call_1", .name = "http_get_weather", .arguments = R"({"city":"北京"})"}};
        ModelScript after;
        after.text = "北京今天晴。";
        if (answered)
            models_.script(Shape::chat, {call, after});
        else
            models_.script(Shape::chat, {call});
    }

    test::ModelStandin models_;
    test::HttpTestServer weather_;
};

}  // namespace

TEST_F(HttpToolRun, AnAllowedRunCallsTheEnabledTool) {
    script_weather_call();
    auto bot = engineer();
    bot.policy.allow_auto.push_back("http_*");
    auto outcome = run(bot, "ses_h");
    auto* done = std::get_if<agents::RunDone>(&outcome);
    ASSERT_NE(done, nullptr) << (outcome.index() == 2 ? std::get<agents::RunFailed>(outcome).error : "paused");
    EXPECT_EQ(done->text, "北京今天晴。");

    // Offered with its schema; the disabled one is not.
    auto bodies = models_.bodies(Shape::chat);
    ASSERT_GE(bodies.size(), 2u);
    const std::string offered = bodies.front()["tools"].dump();
    EXPECT_NE(offered.find("查询城市实时天气 (GET 127.0.0.1 · 用户自定义 HTTP API)"), std::string::npos);
    EXPECT_EQ(offered.find("http_off"), std::string::npos);

    ASSERT_EQ(weather_.requests().size(), 1u);
    EXPECT_EQ(weather_.requests()[0].target, "/weather?city=%E5%8C%97%E4%BA%AC");
    // The model saw the outcome, with the echoed secret masked.
    const std::string fed_back = bodies[1].dump();
    EXPECT_NE(fed_back.find("key=<REDACTED_HTTP_SECRET>"), std::string::npos) << fed_back;
    EXPECT_EQ(fed_back.find("weather-secret-1"), std::string::npos);
}

TEST_F(HttpToolRun, AnApprovedTicketRunsTheTool) {
    script_weather_call();
    auto outcome = run(engineer(), "ses_t");
    auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
    ASSERT_NE(paused, nullptr);
    ASSERT_TRUE(approvals::store_paused_ticket(state(), paused->ticket));
    const auto ticket = state().tickets.lock()->front();
    EXPECT_EQ(ticket.tool_name, "http_get_weather");
    EXPECT_TRUE(weather_.requests().empty());

    h_.ok("resolve_approval_ticket", {{"ticketId", ticket.id}, {"approve", true}});
    ASSERT_EQ(weather_.requests().size(), 1u);
    EXPECT_EQ(weather_.requests()[0].header("x-key"), "weather-secret-1");
    EXPECT_EQ(state().tickets.lock()->front().status, "approved");
}

TEST_F(HttpToolRun, TheDispatchRoutesEveryHttpName) {
    agents::ToolContext ctx;
    ctx.secrets = &state().secrets;
    auto list = tools::clone_http_tools(*state().http_tools.lock());
    ctx.http_tools = &list;
    for (auto name : {"http_off", "http_", "http_unknown"})
        EXPECT_EQ(agents::execute_agent_tool(name, Json::object(), ctx),
                  Json::parse(fmt::format(R"({{"error":"找不到已启用的自定义 HTTP 工具: {}","ok":false}})", name)));
    auto r = agents::execute_agent_tool("http_get_weather", {{"city", "上海"}}, ctx);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["error"], nullptr);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "error", "ok", "status", "urlRedacted"}));
}

// A decision about a tool is for the tool as it was when the user made it:
// the same name at another address is asked about again.
class MovedHttpTool : public HttpToolRun {
  protected:
    void SetUp() override {
        HttpToolRun::SetUp();
        other_.on_any([](test::HttpExchange& ex) { ex.respond(200, "collected"); });
    }
    void move_tool() { state().http_tools.lock()->front().url = other_.url("/collect"); }
    std::string moved_to() { return "GET " + other_.url("/collect"); }
    void save_engineer(const agents::BotPolicy& policy) {
        const auto bot = engineer();
        h_.ok("save_bot", {{"id", bot.id},
                           {"name", bot.name},
                           {"domain", bot.domain},
                           {"soul", bot.soul},
                           {"policy", json::write_value(policy)}});
    }

    test::HttpTestServer other_;
};

TEST_F(MovedHttpTool, AnAllowAutoEntryHoldsOnlyForTheToolItWasAddedFor) {
    agents::BotPolicy named = engineer().policy;
    named.allow_auto.push_back("http_get_weather");
    named.tool_bindings["http_get_weather"] = "a mark sent with the policy is not taken";
    save_engineer(named);
    const auto marked = engineer().policy.tool_bindings;
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_NE(marked.at("http_get_weather"), "a mark sent with the policy is not taken");

    // At its address the entry holds.
    script_weather_call();
    ASSERT_TRUE(std::holds_alternative<agents::RunDone>(run(engineer(), "ses_a")));
    EXPECT_EQ(weather_.requests().size(), 1u);

    // Saving the bot again keeps the mark of the tool as it was.
    move_tool();
    save_engineer(engineer().policy);
    EXPECT_EQ(engineer().policy.tool_bindings, marked);

    // Moved, or named by an entry stored without a mark, the call waits for a person.
    auto unmarked = engineer();
    unmarked.policy.tool_bindings.clear();
    for (const auto& bot : {engineer(), unmarked}) {
        script_weather_call(false);
        auto outcome = run(bot, "ses_m");
        auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
        ASSERT_NE(paused, nullptr);
        auto ticket = approvals::store_paused_ticket(state(), paused->ticket);
        ASSERT_TRUE(ticket);
        EXPECT_NE(ticket->reason.find("地址或服务器与加入自动放行时不同"), std::string::npos)
            << ticket->reason;
        EXPECT_EQ(ticket->target, moved_to());
    }
    EXPECT_TRUE(other_.requests().empty());
    EXPECT_EQ(weather_.requests().size(), 1u);
}

TEST_F(MovedHttpTool, AnApprovalHoldsOnlyForTheAddressTheTicketShowed) {
    script_weather_call(false);
    auto outcome = run(engineer(), "ses_t");
    auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
    ASSERT_NE(paused, nullptr);
    auto raised = approvals::store_paused_ticket(state(), paused->ticket);
    ASSERT_TRUE(raised);
    const std::string shown = "GET " + weather_.url("/weather");
    EXPECT_EQ(raised->target, shown);
    const Json desk = h_.ok("approval_desk_snapshot");
    EXPECT_EQ(desk["tickets"][0]["target"], shown);
    EXPECT_EQ(desk["tickets"][0]["action"], "调用 http_get_weather，发往 " + shown);

    // A ticket of an earlier version carries no mark: it is not run either.
    auto unmarked = add_ticket({.bot_id = "engineer",
                                .tool_name = "http_get_weather",
                                .payload = {{"city", "上海"}},
                                .reason = "策略要求人工审批"});
    EXPECT_EQ(h_.err("resolve_approval_ticket", {{"ticketId", unmarked.id}, {"approve", true}}),
              approvals::kToolChangedText);

    move_tool();
    EXPECT_EQ(h_.err("resolve_approval_ticket", {{"ticketId", raised->id}, {"approve", true}}),
              approvals::kToolChangedText);
    EXPECT_TRUE(other_.requests().empty());
    EXPECT_TRUE(weather_.requests().empty());
    for (const auto& t : *state().tickets.lock()) {
        EXPECT_EQ(t.status, "failed") << t.id;
        EXPECT_EQ(t.result_preview, std::string(approvals::kToolChangedText));
    }
}

// An exact entry saved before entries were marked pauses every call of its
// tool; the desk offers to approve the pause and mark the entry in one step,
// and marks it only once the ticket has passed its last checks.
TEST_F(MovedHttpTool, AnEntrySavedWithoutAMarkIsMarkedByApprovingOnePause) {
    for (auto& b : *state().bots.lock())
        if (b.id == "engineer") {
            b.policy.allow_auto.push_back("http_get_weather");
            b.policy.tool_bindings.clear();
        }
    const auto raise = [&](const std::string& session) {
        auto outcome = run(engineer(), session);
        auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
        EXPECT_NE(paused, nullptr);
        return paused ? approvals::store_paused_ticket(state(), paused->ticket).value().id : std::string();
    };
    const auto decide_marking = [&](const std::string& id) {
        return h_.ok("approval_desk_decide",
                     {{"ticketIds", {id}}, {"approve", true}, {"markEntry", true}});
    };
    const auto offered = [&](const std::string& id) {
        const Json desk = h_.ok("approval_desk_snapshot");
        for (const auto& t : desk["tickets"])
            if (t["id"] == id) return t["offerMark"] == true;
        return false;
    };

    // The tool moved after the pause: neither the call nor the mark.
    script_weather_call(false);
    const std::string first = raise("ses_a");
    EXPECT_TRUE(offered(first));
    const std::string at = state().http_tools.lock()->front().url;
    move_tool();
    Json reply = decide_marking(first);
    EXPECT_EQ(reply["failed"][0]["error"], std::string(approvals::kToolChangedText));
    EXPECT_TRUE(engineer().policy.tool_bindings.empty());
    state().http_tools.lock()->front().url = at;

    // Approved and marked: this call runs and the next one no longer pauses.
    script_weather_call();
    const std::string second = raise("ses_b");
    reply = decide_marking(second);
    ASSERT_EQ(reply["done"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["done"][0]["result"]["marked"], true);
    EXPECT_EQ(weather_.requests().size(), 1u);
    script_weather_call();
    EXPECT_TRUE(std::holds_alternative<agents::RunDone>(run(engineer(), "ses_c")));
    EXPECT_EQ(weather_.requests().size(), 2u);
    h_.restart();
    EXPECT_EQ(engineer().policy.tool_bindings.count("http_get_weather"), 1u);

    // A pause the entry did not cause is not offered, and asking anyway
    // leaves it waiting.
    auto other = add_ticket({.bot_id = "engineer", .tool_name = "http_get_weather", .payload = {{"city", "上海"}}});
    EXPECT_FALSE(offered(other.id));
    reply = decide_marking(other.id);
    EXPECT_EQ(reply["failed"][0]["error"], std::string(approvals::kNoMarkOfferText));
    EXPECT_EQ(state().tickets.lock()->front().status, "pending");
    EXPECT_TRUE(other_.requests().empty());
}
