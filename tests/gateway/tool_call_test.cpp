#include "gateway/tool_call.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/request_shapes.hpp"
#include "support/gateway_fixtures.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using namespace std::chrono_literals;
using tq::test::ComfyStandin;
using tq::test::ModelScript;
using tq::test::ModelStandin;
using tq::test::Shape;
using tq::test::StandinToolCall;

using tq::test::kKeys;
using tq::test::profile;

// Common starting point for the calls. The system message sits at index 0 and the user message at
// 1, so the first assistant message a test appends gets index 2, which the thinking test relies
// on.
ModelCall base_call(std::vector<ModelProfile> profiles) {
    ModelCall c;
    c.profiles = std::move(profiles);
    c.messages = {Json{{"role", "system"}, {"content", "be brief"}},
                  Json{{"role", "user"}, {"content", "look up the weather"}}};
    c.tools = Json::array({Json{{"type", "function"},
                                {"function",
                                 {{"name", "weather"},
                                  {"description", "weather of a city"},
                                  {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}}});
    // Millisecond waits keep the retries quick. With these two entries the overload test sees
    // three sends to one candidate.
    c.limits.backoff = {5ms, 10ms};
    c.limits.total = 3s;
    return c;
}

struct ShapeCase {
    Shape shape;
    std::string kind;
};

// Two tool rounds in each shape: ids the provider leaves out or repeats are
// made unique, and the stand-in (which refuses repeated ids and results
// without their call) accepts every round.
TEST(ToolCall, ToolRoundsInEveryShape) {
    for (const ShapeCase& sc : {ShapeCase{Shape::chat, "openai"}, ShapeCase{Shape::messages, "anthropic"},
                                ShapeCase{Shape::responses, "responses"}}) {
        SCOPED_TRACE(sc.kind);
        ModelStandin s;
        // The chat shape leaves ids out; the others repeat the same id each round.
        const std::string id = sc.shape == Shape::chat ? "" : "call_same";
        // The second answer's arguments end in a trailing comma, so round 1 also passes through
        // the argument repair. The third answer has no calls and ends the exchange.
        s.script(sc.shape, {{.text = "checking", .reasoning = "need data",
                             .tool_calls = {{id, "weather", R"({"city":"Oslo"})"}}},
                            {.text = "", .tool_calls = {{id, "weather", R"({"city":"Rome",})"}}},
                            {.text = "Sunny in both."}});
        ModelCall call = base_call({profile("a", sc.kind, s.base_url())});
        std::vector<std::string> seen_ids;
        for (int round = 0; round < 3; ++round) {
            auto reply = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
            ASSERT_TRUE(reply) << reply.error();
            // The label joins the profile's display name with the model id in brackets.
            EXPECT_EQ(reply->model, "M-a (model-a)");
            ASSERT_TRUE(reply->usage);
            EXPECT_EQ(reply->usage->total_tokens, 15u);
            if (round == 2) {
                EXPECT_EQ(reply->text, "Sunny in both.");
                EXPECT_TRUE(reply->tool_calls.empty());
                break;
            }
            ASSERT_EQ(reply->tool_calls.size(), 1u);
            const AgentToolCall& tc = reply->tool_calls[0];
            EXPECT_TRUE(tc.native);
            EXPECT_EQ(tc.name, "weather");
            // Text arguments are repaired; the Messages shape sends an object.
            if (round == 0 || sc.shape != Shape::messages) {
                EXPECT_EQ(tc.arguments, (Json{{"city", round == 0 ? "Oslo" : "Rome"}}));
            }
            // Ids are compared over all rounds because the whole conversation is sent again each
            // time, and a repeated id would make it unclear which call a result answers.
            EXPECT_EQ(std::count(seen_ids.begin(), seen_ids.end(), tc.id), 0) << tc.id;
            seen_ids.push_back(tc.id);
            if (round == 0) {
                EXPECT_EQ(reply->text, "checking");
                EXPECT_EQ(reply->thinking, "need data");
            }
            ASSERT_TRUE(reply->message);
            const Json& msg = *reply->message;
            EXPECT_EQ(msg["role"], "assistant");
            ASSERT_EQ(msg["tool_calls"].size(), 1u);
            EXPECT_EQ(msg["tool_calls"][0]["id"], tc.id);  // paired with the result below
            // The assistant message has to go in before the tool result, as a result without its
            // call ahead of it is refused.
            call.messages.push_back(msg);
            call.messages.push_back(
                Json{{"role", "tool"}, {"tool_call_id", tc.id}, {"content", "12°C"}});
        }
        const auto bodies = s.bodies(sc.shape);
        ASSERT_EQ(bodies.size(), 3u);
        if (sc.shape == Shape::responses) {
            // Each result travels with its function_call item.
            // Each result travels right after its function_call item.
            const auto& input = bodies[2]["input"];
            bool paired = false;
            // Writing the bound as i + 1 < size() keeps input[i + 1] in range and avoids the
            // unsigned wrap that size() - 1 would give on an empty array.
            for (size_t i = 0; i + 1 < input.size(); ++i)
                paired = paired || (input[i].value("type", "") == "function_call" &&
                                    input[i]["call_id"] == seen_ids[1] &&
                                    input[i + 1].value("type", "") == "function_call_output" &&
                                    input[i + 1]["call_id"] == seen_ids[1]);
            EXPECT_TRUE(paired) << input.dump();
        }
        if (sc.shape == Shape::chat) {
            EXPECT_EQ(bodies[0]["tool_choice"], "auto");
            EXPECT_EQ(bodies[0]["stream"], false);
        }
    }
}

// With thinking on, the Messages endpoint refuses a tool-use continuation
// whose assistant message lacks the thinking blocks of its answer; they go
// back unchanged, so the round needs no resend without thinking.
TEST(ToolCall, MessagesToolRoundKeepsTheThinkingBlocks) {
    ModelStandin s;
    s.script(Shape::messages, {{.text = "checking", .reasoning = "need data",
                                .redacted_thinking = "hidden",
                                .tool_calls = {{"toolu_1", "weather", R"({"city":"Oslo"})"}}},
                               {.text = "Sunny."}});
    ModelCall call = base_call({profile("a", "anthropic", s.base_url())});
    // Asking for reasoning effort is what switches thinking on in the request, as the "enabled"
    // check below confirms.
    call.reasoning_effort = "high";
    auto first = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->thinking, "need data");
    ASSERT_TRUE(first->message);
    // The message is appended whole, since it carries the thinking blocks along with the text and
    // the calls.
    call.messages.push_back(*first->message);
    call.messages.push_back(
        Json{{"role", "tool"}, {"tool_call_id", first->tool_calls.at(0).id}, {"content", "12°C"}});
    auto second = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->text, "Sunny.");

    const auto bodies = s.bodies(Shape::messages);
    // Two requests for two rounds show that neither round needed a resend.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["thinking"]["type"], "enabled");
    // The Messages shape keeps the system prompt outside the message list, so the user message is
    // index 0 and the assistant's answer index 1, one lower than in call.messages.
    const auto& sent = bodies[1]["messages"][1]["content"];
    ASSERT_GE(sent.size(), 4u) << sent.dump();
    // The order matters as much as the presence: thinking and redacted blocks come first, then the
    // text, then the tool use.
    EXPECT_EQ(sent[0]["type"], "thinking");
    EXPECT_EQ(sent[0]["thinking"], "need data");
    EXPECT_EQ(sent[1]["type"], "redacted_thinking");
    EXPECT_EQ(sent[2], (nlohmann::json{{"type", "text"}, {"text", "checking"}}));
    EXPECT_EQ(sent[3]["type"], "tool_use");

    // Without the blocks the stand-in refuses as the endpoint does, in its
    // error body, and the round costs a resend without thinking.
    call.messages[2].erase("thinking_blocks");
    ModelStandin strict;
    call.profiles = {profile("a", "anthropic", strict.base_url())};
    ASSERT_TRUE(chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call));
    const auto tried = strict.bodies(Shape::messages);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_TRUE(tried[0].contains("thinking"));
    EXPECT_FALSE(tried[1].contains("thinking"));
    // The call above recovers from the refusal and hides it. Sending its first body again by hand
    // makes the status and error text visible.
    tq::util::HttpRequest direct;
    direct.url = strict.url("/v1/messages");
    direct.reach = tq::util::Reach::UserConfigured;  // as the profile's own address
    direct.total_timeout = 10s;
    post_json(direct, tried[0]);
    provider_headers(direct, direct.url, std::string("sk-test"), true);
    auto refused = tq::util::HttpClient{}.send(direct);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const auto error = nlohmann::json::parse(refused->body);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    // The path in the message follows from the erased blocks: messages.1 is the assistant's
    // answer, and with no thinking ahead of it content.0 is the text "checking".
    EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with(
        "messages.1.content.0.type: Expected `thinking` or `redacted_thinking`, but found `text`."))
        << refused->body;
}

TEST(ToolCall, FailoverRecordsTheSwitchAndTheReason) {
    ModelStandin s;
    s.script(Shape::chat, {{.status = 500, .raw_body = std::string(300, 'e')}});
    s.script(Shape::messages, {{.text = "from backup"}});
    tq::Guarded<RouterLedger> ledger;
    ModelCall call = base_call({profile("a", "openai", s.base_url()),
                                profile("b", "anthropic", s.base_url())});
    call.ledger = &ledger;
    auto reply = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "from backup");
    ASSERT_FALSE(reply->notices.empty());
    const auto& n = reply->notices.back();
    EXPECT_EQ(n.kind, "bridge");
    EXPECT_EQ(n.level, "warn");
    // The quoted reason is cut to 100 characters. The prefix "[M-a] HTTP 500: " takes 16 of them,
    // which leaves 84 of the 300 body characters.
    EXPECT_EQ(n.text, "⚡ 已容灾切换至「M-b · model-b」（原因：[M-a] HTTP 500: " +
                          std::string(100 - 16, 'e') + "）");
    auto l = ledger.lock();
    ASSERT_EQ(l->switches.size(), 1u);
    // The ledger stores profile ids, while the notice shows display names.
    EXPECT_EQ(l->switches[0].fromId, "a");
    EXPECT_EQ(l->switches[0].toId, "b");
    EXPECT_TRUE(l->cooldowns.empty());  // a 500 does not cool down
    // Two candidates were tried but one call is recorded: the failed attempt adds no entry.
    ASSERT_EQ(l->calls.size(), 1u);
}

TEST(ToolCall, AChosenProfileWithoutKeyFallsThroughAnOfflineLocalEngine) {
    ModelStandin s;
    s.script(Shape::chat, {{.text = "from the keyed one"}});
    ModelProfile keyed = profile("keyed", "openai", s.base_url());
    // Both fallbacks are marked inactive, which leaves "cloud" as the chosen profile that the
    // notice names.
    keyed.active = false;
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
    // once without any server to script.
    ModelProfile local = profile("local", "ollama", "http://127.0.0.1:1");
    local.active = false;
    ModelCall call = base_call({profile("cloud", "openai", s.base_url()), local, keyed});
    // The reader yields no key for "local" either, yet that profile is still tried, as its
    // connection failure in the notice shows. Only "cloud" is skipped for lack of a key.
    const ModelKeyReader only_keyed = [](const ModelProfile& p) {
        return p.id == "keyed" ? std::optional<std::string>("sk-test") : std::nullopt;
    };
    auto reply = chat_completion_with_tools(tq::util::HttpClient{}, only_keyed, call);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "from the keyed one");
    // The skipped choice is named once the keyed one has answered; the switch
    // names that one, with the offline engine's reason in words.
    std::vector<std::string> said;
    for (const auto& n : reply->notices) said.push_back(n.kind + " " + n.text);
    // The order is fixed too: first the skipped choice, then the switch. The switch gives only the
    // failure of M-local as its reason, because M-cloud was never contacted.
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "router_key ⚠️ 所选模型「M-cloud」尚未配置 API 密钥，已跳过",
                  "bridge ⚡ 已容灾切换至「M-keyed · model-keyed」（原因：[M-local] "
                  "无法连接（服务未运行或地址不可达））"}));

    // When nothing answers, the failure still says the choice was skipped.
    call.profiles[2].base_url = "http://127.0.0.1:1/v1";
    auto failed = chat_completion_with_tools(tq::util::HttpClient{}, only_keyed, call);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().starts_with("⚠️ 所选模型「M-cloud」尚未配置 API "
                                   "密钥，已跳过\n全部候选模型均不可用：[M-local] "))
        << failed.error();
    // Failures are joined with " | " in the order tried, so M-keyed follows M-local.
    EXPECT_NE(failed.error().find(" | [M-keyed] "), std::string::npos);
}

TEST(ToolCall, OverloadCoolsDownAndEveryFailureIsListed) {
    ModelStandin s;
    // One entry for each send that the retries make. The three candidates then fail in three ways:
    // overloaded, refused for its key, and unreachable.
    s.script(Shape::chat, {{.status = 503}, {.status = 503}, {.status = 503}});
    s.script(Shape::messages, {{.status = 401}});
    tq::Guarded<RouterLedger> ledger;
    ModelCall call = base_call({profile("a", "openai", s.base_url()),
                                profile("b", "anthropic", s.base_url()),
                                profile("c", "openai", "http://127.0.0.1:1/v1")});
    call.ledger = &ledger;
    auto reply = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
    ASSERT_FALSE(reply);
    // The skipped-choice line is absent because kKeys serves these profiles, so the message begins
    // directly with the list.
    EXPECT_TRUE(reply.error().starts_with("全部候选模型均不可用：[M-a] HTTP 503: ")) << reply.error();
    EXPECT_NE(reply.error().find(" | [M-b] HTTP 401: "), std::string::npos);
    EXPECT_NE(reply.error().find(" | [M-c] "), std::string::npos);
    auto l = ledger.lock();
    // Asserted before at(), which would throw on a missing entry. Overload puts "a" on cooldown,
    // while the 401 from "b" below does not.
    ASSERT_EQ(l->cooldowns.count("a"), 1u);
    EXPECT_EQ(l->cooldowns.at("a").reason, "HTTP 503");
    EXPECT_EQ(l->cooldowns.count("b"), 0u);
    EXPECT_EQ(s.bodies(Shape::chat).size(), 3u);  // retried within the sender
}

TEST(ToolCall, ToolsAreDroppedOnlyForARefusal) {
    struct Case {
        int status;
        bool resent;
    };
    // Statuses 400, 404 and 422 can mean that the endpoint does not accept tools, so the request
    // is worth repeating without them. A 500 says nothing about tools and fails the call.
    for (const Case c : {Case{400, true}, Case{404, true}, Case{422, true}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        ModelStandin s;
        s.script(Shape::chat,
                 {{.status = c.status}, {.text = "<tool_call>{\"tool\":\"x\"}</tool_call><tool_call>{\"name\":\"weather\",\"arguments\":{\"city\":\"Oslo\"}}</tool_call>plain"}});
        ModelCall call = base_call({profile("a", "openai", s.base_url())});
        auto reply = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
        const auto bodies = s.bodies(Shape::chat);
        if (!c.resent) {
            ASSERT_FALSE(reply);
            // A single body shows that a 500 is neither retried nor resent, so the second scripted
            // answer stays unused.
            EXPECT_EQ(bodies.size(), 1u);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_FALSE(bodies[1].contains("tools"));
        // tool_choice has to go together with tools, since it has no meaning without them.
        EXPECT_FALSE(bodies[1].contains("tool_choice"));
        EXPECT_EQ(reply->text, "plain");
        // Inline calls still count, numbered over every block.
        ASSERT_EQ(reply->tool_calls.size(), 1u);
        // The first block gives its tool under "tool" instead of "name" and produces no call, but
        // it still uses up number 1. The valid second block therefore becomes tc_inline_2.
        EXPECT_EQ(reply->tool_calls[0].id, "tc_inline_2");
        // Marks a call read out of the answer text, in contrast to the structured calls of the
        // earlier tests.
        EXPECT_FALSE(reply->tool_calls[0].native);
        EXPECT_EQ(reply->tool_calls[0].arguments, (Json{{"city", "Oslo"}}));
        ASSERT_EQ(reply->notices.size(), 1u);
        EXPECT_EQ(reply->notices[0].kind, "warn");
        EXPECT_NE(reply->notices[0].text.find("已去掉工具"), std::string::npos);
    }
}

TEST(ToolCall, StoppedBeforeSendingAndComfyCandidate) {
    ModelStandin s;
    ModelCall call = base_call({profile("a", "openai", s.base_url())});
    call.cancel = tq::util::CancelHandle{};
    // Cancelled before the call starts, so the outcome does not depend on timing.
    call.cancel->cancel();
    auto stopped = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, call);
    ASSERT_TRUE(stopped);
    // A stop is a successful reply with a flag, not an error, so callers must check `stopped`
    // before using the text as an answer. No model answered, hence the bare name without a model
    // id.
    EXPECT_TRUE(stopped->stopped);
    EXPECT_EQ(stopped->text, "（已手动停止专岗执行）");
    EXPECT_EQ(stopped->model, "M-a");
    EXPECT_TRUE(s.requests().empty());

    ComfyStandin comfy;
    ModelProfile painter = profile("p", "comfyui", comfy.base_url());
    painter.model = "sd_xl_base_1.0.safetensors";
    ModelCall draw = base_call({profile("a", "openai", s.base_url()), painter});
    // The preferred id wins over the first profile in the list, and smart routing is switched on
    // to show that it does not override that choice.
    draw.preferred_id = "p";
    draw.smart_routing = true;
    draw.comfy.poll_interval = 10ms;
    auto drawn = chat_completion_with_tools(tq::util::HttpClient{}, kKeys, draw);
    ASSERT_TRUE(drawn) << drawn.error();
    // The picture is embedded in the reply as a Markdown image with a data URI, so it can be
    // displayed without another fetch.
    EXPECT_TRUE(drawn->text.starts_with("![ComfyUI 生成结果](data:image/png;base64,"));
    EXPECT_EQ(drawn->model, "M-p (sd_xl_base_1.0.safetensors)");
    ASSERT_EQ(drawn->notices.size(), 1u);  // the job's own, not the routing notice
    EXPECT_EQ(drawn->notices[0].kind, "bridge");
    // An image job leaves no assistant message to append for a further tool round.
    EXPECT_FALSE(drawn->message);
    EXPECT_TRUE(s.requests().empty());

    ModelStandin refuses;
    // The body is not JSON, so the request gets an answer but parsing fails. The error is the
    // parse message itself, not the list of failed candidates.
    refuses.script(Shape::chat, {{.raw_body = "<html>gateway</html>"}});
    auto garbled = chat_completion_with_tools(
        tq::util::HttpClient{}, kKeys, base_call({profile("a", "openai", refuses.base_url())}));
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().starts_with("模型响应 JSON 解析失败: ")) << garbled.error();

    EXPECT_EQ(chat_completion_with_tools(tq::util::HttpClient{}, kKeys, base_call({})).error(),
              "尚未配置可用模型");
}

TEST(ToolCall, SplitAnswerNotices) {
    struct Case {
        std::string in;
        std::string text;
        std::vector<std::string> notices;  // "kind/level/text"
    };
    // A marked line behind the separator becomes a notice: ⚡ gives bridge/info and ⚠ gives
    // warn/warn. An unmarked line there returns to the text, the separator itself is dropped, a
    // leading goal block is removed and outer white space is trimmed.
    const std::vector<Case> cases = {
        {"  just text  ", "just text", {}},
        {"<vornak-goal>g</vornak-goal>\nbody", "body", {}},
        {"body\n──\n⚡ switched\n\nplain line\n⚠ careful",
         "body\n\nplain line",
         {"bridge/info/⚡ switched", "warn/warn/⚠ careful"}},
        {"body \n──\n  ⚡ only", "body", {"bridge/info/⚡ only"}},
    };
    for (const auto& c : cases) {
        auto [text, notices] = split_answer_notices(c.in);
        EXPECT_EQ(text, c.text) << c.in;
        // Each notice is flattened into one string so that a failed comparison prints readable
        // values.
        std::vector<std::string> got;
        for (const auto& n : notices) got.push_back(n.kind + "/" + n.level + "/" + n.text);
        EXPECT_EQ(got, c.notices) << c.in;
    }
}

}  // namespace
