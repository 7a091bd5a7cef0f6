// The gateway as the desktop starts it, over the real chat turn and the real
// approvals, with the model stand-in on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "companion/gateway.hpp"
#include "core/app_state.hpp"
#include "companion/stores.hpp"
#include "gateway_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"

namespace tq::companion::test {
namespace {

using tq::test::ModelScript;
using tq::test::Shape;

// Drives the gateway through the desktop's own commands on one side and raw HTTP connections on
// the other, so each test sees both ends of the same state. Nothing is started in SetUp: a test
// issues companion_start itself, and pair() and call() work only after that.
class DesktopGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tq::test::use_model_standin(h.state(), models));
        h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    }
    void TearDown() override {
        (void)h.call("companion_stop");
        // Connection tasks can outlast the stop command, so they are waited for here, while the
        // harness that owns the hub is still alive. Stopping comes first because it ends open
        // event streams, which would otherwise hold this wait.
        wait_for_connections(*h.state().companion);
    }
    HttpReply call(std::string_view method, std::string_view path, const std::string& token,
                   const json::Json& body = nullptr) {
        // Every request gets a connection of its own, and read_all relies on the gateway closing
        // it after the reply. A null body is sent as Content-Length 0.
        RawClient c(port);
        const std::string text = body.is_null() ? std::string() : json::write_compact(body);
        c.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                           method, path, port, token, text.size(), text));
        return parse_reply(c.read_all());
    }
    std::string pair() {
        // The code comes from the desktop command and is redeemed over HTTP without a bearer
        // token; the reply carries the token that later calls use.
        const json::Json status = h.ok("companion_create_pair_code");
        RawClient c(port);
        const std::string body = json::write_compact(json::Json{{"code", status["activePairCode"]}});
        c.send(fmt::format("POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        return parse_reply(c.read_all()).json()["token"];
    }

    tq::test::CommandHarness h;
    tq::test::ModelStandin models;
    uint16_t port = tq::test::unused_loopback_port();
};

TEST_F(DesktopGatewayTest, CommandsDriveTheGatewayAndItsStatus) {
    json::Json status = h.ok("companion_status");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["port"], 9926);
    EXPECT_EQ(status["lanUrls"].back(), "http://127.0.0.1:9926/m/");
    EXPECT_EQ(status["pairUri"], nullptr);
    std::vector<std::string> keys;
    for (auto& [k, v] : status.items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names, so adding or moving a
    // status field breaks this check.
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "lanUrls", "relayUrl", "relayOnline", "pairUri",
                                              "devices", "activePairCode", "pairExpiresAt", "pairNotice",
                                              "sseSeq"}));

    // A port below 1024 falls back to the saved one.
    h.state().settings.lock()->companion_port = port;
    status = h.ok("companion_start", {{"port", 80}});
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], port);
    // The rejected 80 must not overwrite the saved port either.
    EXPECT_EQ(h.state().settings.lock()->companion_port, port);
    const std::string token = pair();
    ASSERT_EQ(token.size(), 64u);
    status = h.ok("companion_status");
    ASSERT_EQ(status["devices"].size(), 1u);
    EXPECT_FALSE(status["devices"][0].contains("tokenHash"));

    RawClient page(port);
    // The page loads without a token, and the query string does not disturb the route.
    page.send("GET /m/?from=qr HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(parse_reply(page.read_all()).head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);

    status = h.ok("companion_revoke_device", {{"deviceId", status["devices"][0]["id"]}});
    EXPECT_TRUE(status["devices"].empty());
    EXPECT_EQ(call("GET", "/api/hello", token).status, 401);

    status = h.ok("companion_stop");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["port"], port);  // kept after a stop
    RawClient refused(port);
    EXPECT_TRUE(refused.closed_silently());
}

TEST_F(DesktopGatewayTest, APhoneChatStreamsAndAPausedCallIsDecidedFromThePhone) {
    h.ok("companion_start", {{"port", port}});
    const std::string token = pair();
    RawClient stream(port);
    stream.send(fmt::format("GET /api/events?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", token));
    // Waiting for the first keep-alive makes sure the stream is open before the chat starts, so
    // the events below arrive live and none is missed.
    stream.read_until(": ping\n\n");

    models.script(Shape::chat, {ModelScript{.text = "你好，手机", .delta_bytes = 3}});
    auto reply = call("POST", "/api/chat", token, {{"text", "hi"}, {"msgId", "a1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::Json session = reply.json()["session"];
    const std::string session_id = session["id"];
    EXPECT_EQ(session["turns"].back()["text"], "你好，手机");
    // read_until returns everything received so far, not just the match, so the earlier delta
    // events can still be searched for after chat:done.
    const std::string& seen = stream.read_until("event: chat:done");
    EXPECT_NE(seen.find("event: chat:delta\ndata: {\"delta\":"), std::string::npos);
    EXPECT_NE(seen.find(session_id), std::string::npos);

    // A tool call that needs approval pauses as a ticket the phone can see and decide.
    ModelScript paused;
    paused.text = "";
    // The model calls the tool with an underscore, while the ticket below shows the dotted name
    // sandbox.exec.
    paused.tool_calls = {{"call_1", "sandbox_exec", R"({"command":"ls"})"}};
    models.script(Shape::chat, {paused});
    // The send returns 200 while the call is still undecided; the turn does not hold the request
    // open until the phone answers.
    ASSERT_EQ(call("POST", "/api/chat", token, {{"text", "列目录"}, {"sessionId", session_id}}).status, 200);
    auto tickets = call("GET", "/api/confirms", token).json()["tickets"];
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0]["toolName"], "sandbox.exec");
    EXPECT_EQ(tickets[0]["resolvedAt"], nullptr);
    const std::string ticket_id = tickets[0]["id"];
    stream.read_until("\"status\":\"pending\"");

    auto decided = call("POST", "/api/confirms/" + ticket_id, token, {{"allow", false}});
    ASSERT_EQ(decided.status, 200) << decided.body;
    EXPECT_EQ(decided.json()["approved"], false);
    const std::string expected = fmt::format("event: approval:updated\ndata: {{\"approved\":false,\"ticketId\":\"{}\"}}", ticket_id);
    EXPECT_NE(stream.read_until(expected).find(expected), std::string::npos);
    // A decided ticket leaves the list, even when the decision was a refusal.
    EXPECT_TRUE(call("GET", "/api/confirms", token).json()["tickets"].empty());
}

TEST_F(DesktopGatewayTest, StopReachesOnlyTheNamedRunOrEveryChatRun) {
    h.ok("companion_start", {{"port", port}});
    const std::string token = pair();
    util::CancelHandle chat_run, group_run;
    {
        // The lock is confined to this block because the stop requests below need the same map;
        // holding it across a call would block the handler.
        auto runs = h.state().active_runs.lock();
        (*runs)["s1"] = core::ActiveRun{"run_1", chat_run};
        (*runs)["grp:g1"] = core::ActiveRun{"run_2", group_run};
    }
    auto stop = [&](const json::Json& body) { return call("POST", "/api/chat/stop", token, body).json()["stopped"]; };
    // An unknown id stops nothing; it does not fall back to stopping every chat.
    EXPECT_EQ(stop({{"sessionId", "not-running"}}), false);
    EXPECT_FALSE(chat_run.is_cancelled());
    EXPECT_EQ(stop({{"sessionId", " s1 "}}), true);
    EXPECT_TRUE(chat_run.is_cancelled());
    // A blank id counts as none and reaches every chat run. "s1" is cancelled but still in the
    // map, so the answer is true again, while the run under the "grp:" key is left alone.
    EXPECT_EQ(stop({{"sessionId", "  "}}), true);
    EXPECT_FALSE(group_run.is_cancelled());
    // With "s1" gone only the group run remains, so a stop without an id finds nothing to cancel
    // and reports false.
    h.state().active_runs.lock()->erase("s1");
    EXPECT_EQ(stop(json::Json::object()), false);
}

}  // namespace
}  // namespace tq::companion::test
