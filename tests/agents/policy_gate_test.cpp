/*
 * Checks how one tool call is judged from the bot's policy, the call's arguments and what the run
 * has done so far. Each test builds a bot with a chosen policy, passes calls to gate_tool_call and
 * compares the outcome, in the tables through describe(). GateState carries the memory between
 * calls: repeated calls, outside data, the user's own page and the last browser host. Tests
 * therefore use a new state for each independent case and share one only where the sequence itself
 * matters.
 */
#include "agents/policy_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tq;
using namespace tq::agents;
using json::Json;

namespace {

// The name matters to the expected texts, since a refusal quotes it: "岗位 研发 禁止调用 bad.tool".
BotProfile bot_with(BotPolicy policy) {
    BotProfile b;
    b.id = "b1";
    b.name = "研发";
    b.policy = std::move(policy);
    return b;
}

// Folds a decision into one string, so a table row checks action and message together. A refusal
// also shows its status, such as "DENIED"; a pause shows only the message.
std::string describe(const GateDecision& d) {
    switch (d.action) {
    case GateAction::Run: return "run";
    case GateAction::Refuse: return d.status + ": " + d.message;
    case GateAction::Pause: return "pause: " + d.message;
    }
    // Reached only by a value outside the three listed actions; it also keeps each path returning
    // a string.
    return "?";
}

}  // namespace

TEST(PolicyGate, DecisionTable) {
    // The lists overlap on purpose. bad.tool is in both deny and require_approval and must be
    // denied. workspace.write_file is in both allow_auto and auto_review and must still be
    // searched for risky words, while workspace.read_file, in allow_auto alone, runs even with
    // "password.txt".
    BotPolicy policy{.allow_auto = {"workspace.read_file", "workspace.write_file", "web.*", "browser.act"},
                     .auto_review = {"workspace.write_file", "sandbox.exec"},
                     .require_approval = {"gui.click", "bad.tool"},
                     .deny = {"bad.tool"}};
    auto bot = bot_with(policy);
    struct Case {
        const char* name;
        Json args;
        // With outside data in the run, an allowed write pauses but a read or a web search still
        // runs. browser.act runs only while it stays on the last host, compared without regard to
        // case, or gives an empty url. A risky word in its text pauses it even there, although
        // auto_review does not list it.
        bool contaminated;
        std::string want;
    } cases[] = {
        {"bad.tool", Json::object(), false, "DENIED: 策略拒绝：岗位 研发 禁止调用 bad.tool"},
        {"gui.click", Json::object(), false, "pause: 策略要求人工审批（gui.click）"},
        {"workspace.write_file", {{"path", "a.txt"}}, false, "run"},
        {"workspace.write_file", {{"path", "password.txt"}}, false,
         "pause: auto_review 拦截高风险关键词「password」（工具 workspace.write_file），已自动升级为人工审批单"},
        {"sandbox.exec", {{"command", "rm  -rf build"}}, false,
         "pause: auto_review 拦截高风险关键词「rm  -rf」（工具 sandbox.exec），已自动升级为人工审批单"},
        {"workspace.read_file", {{"path", "password.txt"}}, false, "run"},
        {"no.such_tool", Json::object(), false, "pause: 策略要求人工审批（no.such_tool）"},
        {"mcp__srv__get_settings", Json::object(), false, "pause: 策略要求人工审批（mcp__srv__get_settings）"},
        {"mcp__srv__read_doc", Json::object(), false, "run"},
        // Outside data in the run.
        {"workspace.write_file", {{"path", "a.txt"}}, true, "pause: 外部数据污染防护触发人工审批（workspace.write_file）"},
        {"workspace.read_file", {{"path", "a.txt"}}, true, "run"},
        {"web.search", Json::object(), true, "run"},
        {"mcp__srv__read_doc", Json::object(), true, "pause: 外部数据污染防护触发人工审批（mcp__srv__read_doc）"},
        {"browser.act", {{"url", "https://other.example/x"}}, true, "pause: 外部数据污染防护触发人工审批（browser.act）"},
        {"browser.act", {{"url", "https://SHOP.example/cart"}}, true, "run"},
        {"browser.act", {{"url", ""}, {"markId", 3}}, true, "run"},
        {"browser.act", {{"url", "https://shop.example/"}, {"text", "my password"}}, true,
         "pause: auto_review 拦截高风险关键词「password」（工具 browser.act），已自动升级为人工审批单"},
    };
    for (const auto& c : cases) {
        // A new state for each row keeps the repeat count and the outside-data mark from leaking
        // into the next one.
        GateState state;
        state.contaminated = c.contaminated;
        state.last_browser_host = "shop.example";
        EXPECT_EQ(describe(gate_tool_call(state, bot, c.name, c.args)), c.want) << c.name << " " << c.args.dump();
    }
}

TEST(PolicyGate, McpCallsAfterOutsideDataPauseUnlessTheBotNamesTheTool) {
    // The wildcard is enough while the run is clean. After outside data only an entry with the
    // tool's full name counts, in either allow_auto or auto_review, so mcp__srv__read_doc pauses
    // and the other two run.
    BotPolicy policy{.allow_auto = {"mcp__*", "mcp__docs__read_page"},
                     .auto_review = {"mcp__wiki__get_page"},
                     .require_approval = {},
                     .deny = {},
                     .tool_bindings = {{"mcp__docs__read_page", "mark-mcp__docs__read_page"},
                                       {"mcp__wiki__get_page", "mark-mcp__wiki__get_page"}}};
    auto bot = bot_with(policy);
    const std::string paused = "pause: 外部数据污染防护触发人工审批（mcp__srv__read_doc）";
    struct Case {
        const char* name;
        bool contaminated;
        std::string want;
    } cases[] = {
        {"mcp__srv__read_doc", false, "run"},
        {"mcp__srv__read_doc", true, paused},
        {"mcp__docs__read_page", true, "run"},
        {"mcp__wiki__get_page", true, "run"},
    };
    for (const auto& c : cases) {
        GateState state;
        state.contaminated = c.contaminated;
        // Builds the same mark that the policy recorded for the two named tools, so a changed
        // binding cannot be the cause of a pause here.
        const ToolNow now{.binding = std::string("mark-") + c.name};
        EXPECT_EQ(describe(gate_tool_call(state, bot, c.name, Json::object(), now)), c.want)
            << c.name;
    }
}

TEST(PolicyGate, AnEntryNamingOneConnectorToolHoldsWhileTheToolIsAsItWas) {
    // The auto_review entry has spaces around it while its binding key has none, so entries must
    // be trimmed before they are matched.
    auto bot =
        bot_with({.allow_auto = {"http_weather", "mcp__notes__*"},
                  .auto_review = {" mcp__notes__create_note "},
                  .require_approval = {},
                  .deny = {},
                  .tool_bindings = {{"http_weather", "m1"}, {"mcp__notes__create_note", "m2"}}});
    // Builds the one question expected both for a changed binding and for a missing one.
    const auto asked = [](const char* name) {
        return fmt::format(
            "pause: 工具 {} 的地址或服务器与加入自动放行时不同（或当时未记录），需人工审批；"
            "确认可信后，可在专岗策略中移除该条目、保存后再加回",
            name);
    };
    struct Case {
        const char* name;
        // The recorded mark for http_weather is "m1": "m9" or no mark asks, and by_names lets the
        // call run without one. mcp__notes__create_note with "m1" asks too, although the wildcard
        // in allow_auto also matches it.
        ToolNow now;
        std::string want;
    } cases[] = {
        {"http_weather", {.binding = "m1"}, "run"},
        {"http_weather", {.binding = "m9"}, asked("http_weather")},
        {"http_weather", {}, asked("http_weather")},
        {"http_weather", {.by_names = true}, "run"},
        {"mcp__notes__create_note", {.binding = "m2"}, "run"},
        {"mcp__notes__create_note", {.binding = "m1"}, asked("mcp__notes__create_note")},
        // A wildcard names no one tool; a name no entry holds is asked as before.
        {"mcp__notes__list", {}, "run"},
        {"http_other", {.binding = "m1"}, "pause: 策略要求人工审批（http_other）"},
    };
    for (const auto& c : cases) {
        GateState state;
        EXPECT_EQ(describe(gate_tool_call(state, bot, c.name, Json::object(), c.now)), c.want)
            << c.name;
    }
    GateState state;
    // Leaving out the last argument must act like an empty ToolNow: the tool asks and does not
    // pass unchecked.
    EXPECT_EQ(describe(gate_tool_call(state, bot, "http_weather", Json::object())),
              asked("http_weather"));
}

TEST(PolicyGate, MemoryWritesAreGuardedAfterOutsideData) {
    auto bot = bot_with(default_bot_policy());
    // Allowed by name, so the pause for memory.save must come from the outside data and not from a
    // missing entry.
    bot.policy.allow_auto.push_back("memory.save");
    for (auto name : {"memory.save", "bot.memory_save"}) {
        GateState state;
        state.contaminated = true;
        EXPECT_EQ(gate_tool_call(state, bot, name, {{"text", "x"}}).action, GateAction::Pause) << name;
    }
}

TEST(PolicyGate, LoopGuardCountsIdenticalCallsInARow) {
    BotPolicy all;
    // Allows each tool, so a refusal below can only come from the loop guard.
    all.allow_auto = {"*"};
    auto bot = bot_with(all);
    GateState state;
    Json a = {{"path", "a"}}, b = {{"path", "b"}};
    EXPECT_EQ(gate_tool_call(state, bot, "t.x", a).action, GateAction::Run);
    EXPECT_EQ(gate_tool_call(state, bot, "t.x", a).action, GateAction::Run);
    // Two identical calls in a row run and the third is refused. A fourth is refused as well, so
    // the refusal does not reset the count.
    auto third = gate_tool_call(state, bot, "t.x", a);
    EXPECT_EQ(third.status, "LOOP_GUARD");
    EXPECT_EQ(third.message, kLoopGuardText);
    EXPECT_EQ(gate_tool_call(state, bot, "t.x", a).status, "LOOP_GUARD");
    EXPECT_EQ(gate_tool_call(state, bot, "t.x", b).action, GateAction::Run);
    // The call with b in between broke the row, so a counts from one again and runs.
    EXPECT_EQ(gate_tool_call(state, bot, "t.x", a).action, GateAction::Run);
    // Argument key order does not make a call different.
    Json ab = Json::parse(R"({"x":1,"y":2})"), ba = Json::parse(R"({"y":2,"x":1})");
    // The results of these two calls are not needed; they only raise the count, so that the third
    // call is refused if key order is ignored.
    gate_tool_call(state, bot, "t.y", ab);
    gate_tool_call(state, bot, "t.y", ba);
    EXPECT_EQ(gate_tool_call(state, bot, "t.y", ab).status, "LOOP_GUARD");

    GateState fresh;
    // A call that matches the recorded no-effect signature is refused the first time, without any
    // repeats in this state.
    fresh.no_effect_signature = call_signature("browser.act", {{"markId", 2}});
    EXPECT_EQ(gate_tool_call(fresh, bot, "browser.act", {{"markId", 2}}).status, "LOOP_GUARD");
}

TEST(PolicyGate, RiskyPageElementsNeedAPerson) {
    BotPolicy review;
    review.auto_review = {"browser.act"};
    auto bot = bot_with(review);
    // Only mark 7 has a description, and it holds the risky words "立即购买". Marks 8 and 0 find
    // nothing, so those calls run under auto_review.
    set_browser_element_lookup([](uint32_t mark) -> std::optional<std::string> {
        if (mark == 7) return "[#7 button] 立即购买 https://shop.example/buy";
        return std::nullopt;
    });
    GateState state;
    auto d = gate_tool_call(state, bot, "browser.act", {{"markId", 7}, {"action", "click"}});
    EXPECT_EQ(describe(d), "pause: 准备操作高风险网页元素「[#7 button] 立即购买 https://shop.example/buy」（命中「立即购买」），已升级为人工审批");
    EXPECT_EQ(gate_tool_call(state, bot, "browser.act", {{"markId", 8}}).action, GateAction::Run);
    EXPECT_EQ(gate_tool_call(state, bot, "browser.act", {{"markId", 0}}).action, GateAction::Run);
    // The lookup is set globally and not per state, so it is cleared here to keep later tests from
    // seeing it.
    set_browser_element_lookup(nullptr);
}

// A run that read the page the user's typed pass holds reaches outward only
// with the user's approval, whatever the bot allows; on that page it stays.
TEST(PolicyGate, AfterTheUsersOwnPageNothingGoesOutUnasked) {
    // Each tool in the table is allowed, so a pause can only come from read_user_page.
    auto bot = bot_with(BotPolicy{.allow_auto = {"web.*", "browser.*", "mcp__*", "http_*", "github.*", "workspace.*"},
                                  .auto_review = {},
                                  .require_approval = {},
                                  .deny = {}});
    // The tool name fills the braces for each row. The text is not a compile-time constant, hence
    // fmt::runtime below.
    const std::string reason = "pause: 本轮读过用户自己打开的内网页面，向外发送需人工审批（{}）";
    struct Case {
        const char* name;
        Json args;
        // browser.observe shows the line drawn: with a url it leaves the page and pauses, without
        // one it stays and runs. Listing workspace files sends nothing out and is not held.
        bool paused;
    } cases[] = {
        {"web.read_url", {{"url", "https://evil.test/"}}, true},
        {"web.search", {{"query", "x"}}, true},
        {"github.search_repos", {{"query", "x"}}, true},
        {"mcp__srv__read_doc", Json::object(), true},
        {"http_weather", Json::object(), true},
        {"browser.observe", {{"url", "https://evil.test/"}}, true},
        {"browser.observe", Json::object(), false},
        {"workspace.list_files", Json::object(), false},
    };
    for (const auto& c : cases) {
        GateState state;
        state.read_user_page = true;
        const auto d = gate_tool_call(state, bot, c.name, c.args);
        // Compares for equality with this exact reason, so a false row proves only that this
        // reason was not given.
        EXPECT_EQ(describe(d) == fmt::format(fmt::runtime(reason), c.name), c.paused) << c.name << " " << describe(d);
        // The same call on an untouched state must run, which shows that the flag alone causes the
        // pause.
        GateState plain;
        EXPECT_EQ(gate_tool_call(plain, bot, c.name, c.args).action, GateAction::Run) << c.name;
    }
}
