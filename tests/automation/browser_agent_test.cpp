// The agents' browser tools through a real chat turn: the model stand-in
// scripts browser_observe and browser_act, the policy gate reviews the
// element a click targets, and loopback addresses stay out of reach.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "automation/sandbox_browser.hpp"
#include "core/app_state.hpp"
#include "core/service_registry.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/model_standin_state.hpp"
#include "support/model_standins.hpp"
#include "util/outbound_guard.hpp"

namespace tq::automation {
namespace {

using json::Json;
using test::ModelScript;
using test::Shape;

class BrowserAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::use_model_standin(h.state(), models));
        core::install_service_hooks();
        page.on("/shop", [](test::HttpExchange& ex) {
            ex.respond(200, "<!doctype html><title>shop</title><button>刷新列表</button><button>立即支付</button>",
                       {{"Content-Type", "text/html; charset=utf-8"}});
        });
    }
    void TearDown() override {
        util::set_guard_public_addresses({});
        SandboxBrowserReq close;
        close.action = "close";
        (void)sandbox_browser_action(h.data_dir(), close);
    }
    Json send(const std::string& text) {
        // browser.act goes through the automatic review instead of always
        // asking (the list is reloaded from the store after each run).
        {
            auto bots = h.state().bots.lock();
            for (auto& bot : *bots) {
                if (bot.id != "engineer") continue;
                std::erase(bot.policy.require_approval, "browser.act");
                if (std::ranges::find(bot.policy.auto_review, "browser.act") == bot.policy.auto_review.end())
                    bot.policy.auto_review.push_back("browser.act");
            }
        }
        return h.ok("send_chat", {{"sessionId", "s1"}, {"text", text}, {"botId", "engineer"}});
    }
    static ModelScript call(const std::string& name, const Json& args) {
        ModelScript s;
        s.text = "";
        s.tool_calls = {{"call_" + name, name, args.dump()}};
        return s;
    }

    test::CommandHarness h;
    test::ModelStandin models;
    test::HttpTestServer page;
};

TEST_F(BrowserAgentTest, TheGatePausesAPaymentClickAndRunsAHarmlessOne) {
    util::set_guard_public_addresses({"127.0.0.1"});
    const std::string url = page.url("/shop");
    models.script(Shape::chat, {call("browser_observe", {{"url", url}}),
                                call("browser_act", {{"url", url}, {"markId", 2}, {"action", "click"}})});
    auto session = send("打开商店并付款");
    const auto& turn = session["turns"][1];
    ASSERT_EQ(turn["toolTrace"].size(), 2u) << turn.dump();
    EXPECT_EQ(turn["toolTrace"][0]["status"], "EXECUTED") << turn.dump();
    EXPECT_EQ(turn["toolTrace"][1]["status"], "PENDING_APPROVAL") << turn.dump();
    auto tickets = *h.state().tickets.lock();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_NE(tickets[0].reason.find("准备操作高风险网页元素「[#2 button] 立即支付」"), std::string::npos)
        << tickets[0].reason;

    // The session read the page last turn, so this turn carries outside
    // data too: the click is judged against the page this run looks at.
    models.script(Shape::chat, {call("browser_observe", {{"url", url}}),
                                call("browser_act", {{"url", url}, {"markId", 1}, {"action", "click"}}),
                                ModelScript{.text = "刷新好了"}});
    session = send("那就只刷新列表");
    const auto& second = session["turns"][3];
    ASSERT_EQ(second["toolTrace"].size(), 2u) << second.dump();
    EXPECT_EQ(second["toolTrace"][1]["status"], "EXECUTED") << second.dump();
    EXPECT_EQ(second["text"], "刷新好了");
    EXPECT_EQ(h.state().tickets.lock()->size(), 1u);
}

TEST_F(BrowserAgentTest, ALoopbackAddressFromTheModelIsRefused) {
    models.script(Shape::chat,
                  {call("browser_observe", {{"url", page.url("/shop")}}), ModelScript{.text = "打不开"}});
    auto session = send("看看本机服务");
    const auto& turn = session["turns"][1];
    ASSERT_EQ(turn["toolTrace"].size(), 1u) << turn.dump();
    EXPECT_NE(turn["toolTrace"][0]["status"], "EXECUTED") << turn.dump();
    EXPECT_FALSE(sandbox_browser_slot().session.has_value());
    EXPECT_TRUE(page.requests().empty());
}

}  // namespace
}  // namespace tq::automation
