/*
 * Checks how a route candidate and a list of chat-style messages become the URL, headers and JSON
 * body of three wire shapes: Chat Completions, Messages and Responses. The input messages have one
 * common form, and each builder translates or drops what its own shape cannot carry. Reasoning
 * settings can be applied to a finished body and stripped again, so those two steps are tested as
 * a pair. Bodies are mostly compared as compact text, which pins the order of the keys as well as
 * their values.
 */
#include "gateway/request_shapes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace {

using namespace tq::gateway;

// A fixture that is not valid JSON has no value to take, so the mistake shows here and not as an
// odd mismatch later.
Json parse(std::string_view text) { return tq::json::parse(text).value(); }

std::vector<Json> list(std::string_view text) {
    std::vector<Json> out;
    const Json all = parse(text);
    for (const Json& m : all) out.push_back(m);
    return out;
}

// The default temperature is the 0.3 seen in the expected Messages body; tests that need another
// value pass it.
RouteCandidate candidate(std::string kind, std::string base, std::string model, float t = 0.3f) {
    RouteCandidate c;
    c.id = "m1";
    c.name = "M1";
    c.kind = std::move(kind);
    c.base_url = std::move(base);
    c.model = std::move(model);
    c.temperature = t;
    return c;
}

// A base that already ends in the wanted path is kept, and one ending in /v1 gets only the last
// part of it. Otherwise Messages and Responses add their own /v1, so a base ending in /v2 becomes
// /v2/v1/messages, while Chat Completions adds no version. Two bases are special: Google's host
// with /v1beta takes /openai before the chat path, though another host with /v1beta does not, and
// a base ending in /openai takes /responses directly.
TEST(RequestShapes, EndpointUrls) {
    struct Case {
        std::string base, chat, messages, responses;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions",
         "https://api.example.com/v1/messages", "https://api.example.com/v1/responses"},
        {"https://api.example.com/v1/chat/completions",
         "https://api.example.com/v1/chat/completions",
         "https://api.example.com/v1/chat/completions/v1/messages",
         "https://api.example.com/v1/chat/completions/v1/responses"},
        {"https://generativelanguage.googleapis.com/v1beta",
         "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
         "https://generativelanguage.googleapis.com/v1beta/v1/messages",
         "https://generativelanguage.googleapis.com/v1beta/v1/responses"},
        {"https://other.example/v1beta", "https://other.example/v1beta/chat/completions",
         "https://other.example/v1beta/v1/messages", "https://other.example/v1beta/v1/responses"},
        {"https://api.anthropic.example/v2", "https://api.anthropic.example/v2/chat/completions",
         "https://api.anthropic.example/v2/v1/messages",
         "https://api.anthropic.example/v2/v1/responses"},
        {"https://x.example/v1/messages", "https://x.example/v1/messages/chat/completions",
         "https://x.example/v1/messages", "https://x.example/v1/messages/v1/responses"},
        {"https://r.example/openai//", "https://r.example/openai/chat/completions",
         "https://r.example/openai/v1/messages", "https://r.example/openai/responses"},
        {"https://r.example/v1/responses", "https://r.example/v1/responses/chat/completions",
         "https://r.example/v1/responses/v1/messages", "https://r.example/v1/responses"},
        {"", "/chat/completions", "/v1/messages", "/v1/responses"},
        {"  https://t.example/v1  ", "https://t.example/v1/chat/completions",
         "https://t.example/v1/messages", "  https://t.example/v1  /v1/responses"},
    };
    // Each base goes through all three builders, since an ending that one of them recognises is
    // plain path to the others.
    for (const auto& c : cases) {
        EXPECT_EQ(chat_completions_url(c.base), c.chat) << c.base;
        EXPECT_EQ(anthropic_messages_url(c.base), c.messages) << c.base;
        EXPECT_EQ(responses_url(c.base), c.responses) << c.base;
    }
}

TEST(RequestShapes, TemperatureAndModelName) {
    const std::string plain = "https://api.example.com/v1";
    const std::string glm = "https://open.bigmodel.cn/api/paas/v4";
    // The value is held between 0 and 2 and rounded to two decimals, so 2.5 becomes 2.0 and 0.333
    // becomes 0.33. The rounding also matters for 0.3f, which widened to double is about
    // 0.30000001 and would be sent with those digits.
    EXPECT_EQ(temperature_value(plain, 2.5f), Json(2.0));
    EXPECT_EQ(temperature_value(plain, -0.5f), Json(0.0));
    EXPECT_EQ(temperature_value(plain, 0.333f), Json(0.33));
    EXPECT_EQ(temperature_value(plain, 0.3f), Json(0.3));
    // This host has a narrower range that leaves out both ends: 0.0 is raised to 0.05 and 1.2
    // lowered to 0.95.
    EXPECT_EQ(temperature_value(glm, 0.0f), Json(0.05));
    EXPECT_EQ(temperature_value(glm, 1.2f), Json(0.95));
    // JSON has no form for NaN or infinity, so both give null instead of being clamped.
    EXPECT_TRUE(temperature_value(plain, std::nanf("")).is_null());
    EXPECT_TRUE(temperature_value(plain, std::numeric_limits<float>::infinity()).is_null());

    const std::string gemini = "https://generativelanguage.googleapis.com/v1beta";
    // The models/ prefix goes only for the Google base; the blanks around the name go for both.
    EXPECT_EQ(strip_models_prefix(gemini, " models/gemini-2.0-flash "), "gemini-2.0-flash");
    EXPECT_EQ(strip_models_prefix(plain, " models/x "), "models/x");
}

TEST(RequestShapes, HeadersAndContentType) {
    tq::util::HttpRequest r;
    // The two site headers come from the OpenRouter address alone, and post_json adds the content
    // type after them, which fixes the order checked below.
    provider_headers(r, "https://openrouter.ai/api/v1/chat/completions", std::nullopt, false);
    post_json(r, Json{{"a", 1}});
    ASSERT_EQ(r.headers.size(), 3u);  // no key header without a key
    EXPECT_EQ(r.headers[0].first, "HTTP-Referer");
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Title", "Tavro"}));
    EXPECT_EQ(r.headers[2].second, "application/json");
    EXPECT_EQ(r.body, R"({"a":1})");

    tq::util::HttpRequest m;
    // The lower-case name matters: post_json has to find an existing content type whatever its
    // case, or the request would carry two.
    m.headers.emplace_back("content-type", "application/json; charset=utf-8");
    // With the last argument true the trimmed key travels as x-api-key, followed by a version
    // header, in place of the Bearer form.
    provider_headers(m, "https://api.example.com/v1/messages", std::string(" sk-1 "), true);
    post_json(m, Json::object());
    ASSERT_EQ(m.headers.size(), 3u);  // the given Content-Type is kept
    EXPECT_EQ(m.headers[1], (std::pair<std::string, std::string>{"x-api-key", "sk-1"}));
    EXPECT_EQ(m.headers[2].second, "2023-06-01");

    tq::util::HttpRequest o;
    provider_headers(o, "https://api.example.com/v1", std::string("sk-2"), false);
    // A key of blanks counts as no key, so this second call adds nothing and the first
    // Authorization header stays alone.
    provider_headers(o, "https://api.example.com/v1", std::string("   "), false);
    ASSERT_EQ(o.headers.size(), 1u);
    EXPECT_EQ(o.headers[0].second, "Bearer sk-2");
}

TEST(RequestShapes, ChatCompletionsBody) {
    auto msgs = list(R"([{"role":"user","content":"hi"}])");
    Json tools = parse(R"([{"type":"function","function":{"name":"f"}}])");
    auto c =
        candidate("openai", "https://generativelanguage.googleapis.com/v1beta", "models/g", 0.7f);
    // Without streaming the tools go in with tool_choice set to auto. The Google base also turns
    // models/g into g.
    EXPECT_EQ(
        tq::json::write_compact(build_chat_completions_body(c, msgs, &tools, false)),
        R"({"model":"g","temperature":0.7,"stream":false,"messages":[{"role":"user","content":"hi"}],)"
        R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto"})");
    // The same tools are left out once the body is streamed, and the usage report is asked for
    // instead.
    EXPECT_EQ(
        tq::json::write_compact(build_chat_completions_body(c, msgs, &tools, true)),
        R"({"model":"g","temperature":0.7,"stream":true,"messages":[{"role":"user","content":"hi"}],)"
        R"("stream_options":{"include_usage":true}})");
    // stream_options is withheld in two separate cases, by the candidate's kind and by its host,
    // so the kind is set back before the host is tried.
    c.kind = "ollama";
    EXPECT_FALSE(build_chat_completions_body(c, msgs, nullptr, true).contains("stream_options"));
    c.kind = "openai";
    c.base_url = "https://open.bigmodel.cn/api/paas/v4";
    EXPECT_FALSE(build_chat_completions_body(c, msgs, nullptr, true).contains("stream_options"));
    // An empty list is treated like no list, so neither an empty tools array nor a tool_choice
    // without tools is sent.
    Json empty = Json::array();
    EXPECT_FALSE(build_chat_completions_body(c, msgs, &empty, false).contains("tools"));
    // A Messages provider's thinking blocks never reach another shape.
    auto kept = list(R"([{"role":"assistant","content":"a","thinking_blocks":[{"type":"thinking"}]}])");
    EXPECT_EQ(tq::json::write_compact(build_chat_completions_body(c, kept, nullptr, false)["messages"]),
              R"([{"role":"assistant","content":"a"}])");
}

TEST(RequestShapes, MessagesBody) {
    // Each entry exercises one rule. Blank system texts are skipped and the rest joined by an
    // empty line; entries that are not objects are dropped; a missing role becomes user. An image
    // needs base64 data in its URL, so the https one is dropped, and the one naming no media type
    // is sent as image/png. Call arguments arrive as text and must leave as an object, so the
    // broken {oops becomes {}, and the call with an empty name is dropped.
    auto msgs = list(R"([
        {"role":"system","content":"Be brief."},
        {"role":"system","content":"   "},
        {"role":"system","content":"Answer in English."},
        "not an object",
        {"role":"user","content":[{"type":"text","text":"look"},
            {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},
            {"type":"image_url","image_url":{"url":"https://x.example/a.png"}},
            {"type":"image_url","image_url":{"url":"blob;base64,WFla"}}]},
        {"role":"assistant","content":"","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
            {"id":"c2","type":"function","function":{"name":"bad","arguments":"{oops"}},
            {"type":"function","function":{"name":"","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c1","content":"one"},
        {"role":"tool","tool_call_id":"c2","content":"two"},
        {"role":"assistant","content":""},
        {"role":"assistant","content":"so","thinking_blocks":[
            {"type":"thinking","thinking":"t","signature":"s1"},{"type":"text","text":"x"},
            {"type":"redacted_thinking","data":"d1"}]},
        {"content":"no role"}
    ])");
    // The three tools cover a full definition, one with only a name, which gets an empty
    // description and an empty object schema, and one without a function, which is dropped.
    Json tools = parse(R"([{"type":"function","function":{"name":"read","description":"Reads",
        "parameters":{"type":"object","properties":{"p":{"type":"integer"}}}}},
        {"type":"function","function":{"name":"bare"}}, {"type":"function"}])");
    Json body = build_anthropic_body(candidate("anthropic", "", "claude-x"), msgs, &tools, true);
    // Tool results come back as user turns, one for each result. The empty assistant turn holds a
    // single blank because the Messages API refuses empty text. Thinking blocks precede the text,
    // as that API requires, with their signature and data unchanged; the text block mixed in with
    // them is dropped. Unlike the chat body, this one keeps its tools while streaming.
    EXPECT_EQ(
        tq::json::write_compact(body),
        R"({"model":"claude-x","max_tokens":4096,"temperature":0.3,"stream":true,"messages":[)"
        R"({"role":"user","content":[{"type":"text","text":"look"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"WFla"}}]},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"p":1}},)"
        R"({"type":"tool_use","id":"c2","name":"bad","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"one"}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"two"}]},)"
        R"({"role":"assistant","content":[{"type":"text","text":" "}]},)"
        R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s1"},)"
        R"({"type":"redacted_thinking","data":"d1"},{"type":"text","text":"so"}]},)"
        R"({"role":"user","content":"no role"}],)"
        R"("system":"Be brief.\n\nAnswer in English.",)"
        R"("tools":[{"name":"read","description":"Reads","input_schema":{"type":"object","properties":{"p":{"type":"integer"}}}},)"
        R"({"name":"bare","description":"","input_schema":{"type":"object","properties":{}}}]})");

    // The Messages API needs at least one message, so an empty list gets a short user turn.
    Json fallback = build_anthropic_body(candidate("anthropic", "", "c"), {}, nullptr, false);
    EXPECT_EQ(tq::json::write_compact(fallback["messages"]),
              R"([{"role":"user","content":"请回答"}])");
    EXPECT_FALSE(fallback.contains("system"));
    EXPECT_FALSE(fallback.contains("tools"));
}

TEST(RequestShapes, ResponsesBodyPairsToolResultsWithTheirCalls) {
    // call_a is announced by the assistant before its result, while call_gone has no call in the
    // list. The Responses API rejects an output without its call, so the orphan's text is kept as
    // a user message. The user turn holding only audio leaves no usable part and disappears.
    auto msgs = list(R"([
        {"role":"system","content":""},
        {"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},
        {"role":"user","content":[{"type":"input_audio"}]},
        {"role":"assistant","content":"checking","tool_calls":[
            {"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]},
        {"role":"tool","tool_call_id":"call_a","content":"file text"},
        {"role":"tool","tool_call_id":"call_gone","content":"orphan"}
    ])");
    Json body = build_responses_body(candidate("responses", "", "gpt-x"), msgs, nullptr, false,
                                     std::string(" Extra "));
    // The assistant's text and its call become two separate items, in that order. The effort is
    // trimmed and extra is sent as high; with reasoning set, the temperature is left out. An empty
    // system message still yields an instructions key.
    EXPECT_EQ(
        tq::json::write_compact(body),
        R"({"model":"gpt-x","input":[)"
        R"({"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},)"
        R"({"role":"assistant","content":"checking"},)"
        R"({"type":"function_call","call_id":"call_a","name":"read","arguments":"{\"p\":1}"},)"
        R"({"type":"function_call_output","call_id":"call_a","output":"file text"},)"
        R"({"role":"user","content":"orphan"}],)"
        R"("stream":false,"instructions":"","reasoning":{"effort":"high"}})");

    // The effort auto asks for nothing, so the temperature stays. With no system message there is
    // no instructions key either, and an empty input list is sent as it is.
    Json plain = build_responses_body(candidate("responses", "", "gpt-x", 0.5f), {}, nullptr, true,
                                      std::string("auto"));
    EXPECT_EQ(tq::json::write_compact(plain),
              R"({"model":"gpt-x","input":[],"stream":true,"temperature":0.5})");
}

TEST(RequestShapes, ReasoningParameters) {
    struct Case {
        bool messages;
        bool ollama;
        std::optional<std::string> effort;
        bool applied;
        std::string body;
    };
    const std::string base = R"({"model":"m","max_tokens":4096,"temperature":0.3})";
    // For Messages the token limit grows by the thinking budget, so the answer keeps its 4096:
    // 8192 + 4096 = 12288 for high and 16384 + 4096 = 20480 for extra, and the temperature is
    // removed. The other shape only gains reasoning_effort, where extra is lowered to high. With
    // auto, no effort, an unknown word or Ollama the body must stay untouched and the result be
    // false. Rows 0 and 2 are used again below by index, so keep their places.
    const std::vector<Case> cases = {
        {true, false, " HIGH ", true,
         R"({"model":"m","max_tokens":12288,"thinking":{"type":"enabled","budget_tokens":8192}})"},
        {true, false, "extra", true,
         R"({"model":"m","max_tokens":20480,"thinking":{"type":"enabled","budget_tokens":16384}})"},
        {false, false, "Extra", true,
         R"({"model":"m","max_tokens":4096,"temperature":0.3,"reasoning_effort":"high"})"},
        {false, false, "low", true,
         R"({"model":"m","max_tokens":4096,"temperature":0.3,"reasoning_effort":"low"})"},
        {false, false, "auto", false, base},
        {false, false, std::nullopt, false, base},
        {true, false, "maximum", false, base},
        {false, true, "high", false, base},
    };
    for (const auto& c : cases) {
        Json body = parse(base);
        EXPECT_EQ(apply_reasoning_params(body, c.messages, c.ollama, c.effort), c.applied);
        EXPECT_EQ(tq::json::write_compact(body), c.body);
    }
    // Applying had removed the temperature, so stripping has to put one back from its argument,
    // and the limit returns from 12288 to 4096.
    Json m = parse(cases[0].body);
    strip_reasoning_params(m, true, 0.7f);
    EXPECT_EQ(tq::json::write_compact(m), R"({"model":"m","max_tokens":4096,"temperature":0.7})");
    // Here the temperature was still in the body: only reasoning_effort goes, and 0.3 stays
    // despite the 0.7 passed in.
    Json o = parse(cases[2].body);
    strip_reasoning_params(o, false, 0.7f);
    EXPECT_EQ(tq::json::write_compact(o), base);
}

}  // namespace
