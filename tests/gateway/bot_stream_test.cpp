/*
 * Runs stream_bot_completion, and in the last test also chat_completion_with_tools, against local
 * servers whose scripted replies are used up one per request. A stream that breaks before its
 * first delta is sent again and then handed to the next candidate; once deltas have reached the
 * caller, no other candidate is tried and the partial text is the answer. The tests compare three
 * views of a run: the deltas seen by the callback, the returned reply with its notices, and the
 * request bodies the server received.
 */
#include "gateway/bot_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/gateway_fixtures.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using namespace std::chrono_literals;
using tq::test::ComfyStandin;
using tq::test::ModelScript;
using tq::test::ModelStandin;
using tq::test::Shape;
using tq::test::StreamFault;

using tq::test::kKeys;
using tq::test::profile;

// Builds a call with short waits so that retries cost milliseconds. The two resend_waits entries
// match the three requests per candidate that tests below count.
ModelCall stream_call(std::vector<ModelProfile> profiles) {
    ModelCall c;
    c.profiles = std::move(profiles);
    c.messages = {Json{{"role", "user"}, {"content", "tell me a story"}}};
    c.limits.backoff = {5ms, 10ms};
    c.limits.headers = 2s;
    c.limits.idle = 2s;
    c.resend_waits = {5ms, 10ms};
    return c;
}

// Collects what the callback receives; the callback keeps a pointer to this object, which must
// therefore outlive the call.
struct Deltas {
    std::string text, reasoning;
    int calls = 0;
    StreamDeltaCallback fn() {
        return [this](std::string_view t, std::string_view r) {
            EXPECT_FALSE(t.empty() && r.empty());
            text += t;
            reasoning += r;
            ++calls;
        };
    }
};

TEST(BotStream, StreamsEachShapeDeltaByDelta) {
    struct Case {
        Shape shape;
        std::string kind;
    };
    for (const Case& c : {Case{Shape::chat, "openai"}, Case{Shape::messages, "anthropic"},
                          Case{Shape::responses, "responses"}}) {
        SCOPED_TRACE(c.kind);
        ModelStandin s;
        // Small writes cut events, tags and multi-byte characters in two.
        s.script(c.shape, {{.text = "你好，world! 第二句。", .reasoning = "思考中",
                            .prompt_tokens = 25, .completion_tokens = 40,
                            .delta_bytes = 4, .write_bytes = 7}});
        tq::Guarded<RouterLedger> ledger;
        ModelCall call = stream_call({profile("a", c.kind, s.base_url())});
        call.ledger = &ledger;
        Deltas d;
        auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, d.fn());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->text, "你好，world! 第二句。");
        EXPECT_EQ(d.text, reply->text);
        EXPECT_EQ(reply->thinking, "思考中");
        EXPECT_EQ(d.reasoning, "思考中");
        // More than three calls shows that the answer did arrive in pieces, not as one block at
        // the end.
        EXPECT_GT(d.calls, 3);
        ASSERT_TRUE(reply->usage);
        EXPECT_EQ(reply->usage->prompt_tokens, 25u);
        EXPECT_EQ(reply->usage->completion_tokens, 40u);
        EXPECT_EQ(reply->usage->total_tokens, 65u);
        EXPECT_FALSE(reply->stopped);
        EXPECT_TRUE(reply->notices.empty());
        EXPECT_EQ(ledger.lock()->calls.size(), 1u);
        const auto bodies = s.bodies(c.shape);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["stream"], true);
        // The call offers no tools, and the key is left out altogether, not sent as an empty list.
        EXPECT_FALSE(bodies[0].contains("tools"));
    }
}

TEST(BotStream, ThinkTagsInChatContentBecomeReasoning) {
    ModelStandin s;
    // Writes of 3 bytes split both tags over several writes; the callback must still get no piece
    // of a tag.
    s.script(Shape::chat, {{.text = "<think>plan it</think>The answer.", .write_bytes = 3}});
    Deltas d;
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys,
                                       stream_call({profile("a", "openai", s.base_url())}), d.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "The answer.");
    EXPECT_EQ(reply->thinking, "plan it");
    EXPECT_EQ(d.text, "The answer.");
}

TEST(BotStream, BreaksBeforeTheFirstDeltaAreResentThenFailOver) {
    ModelStandin s;
    // fault_after = 0 ends the stream before a delta, while nothing has been shown and a resend
    // cannot repeat text.
    const ModelScript broken{.text = "never", .fault = StreamFault::close_early, .fault_after = 0};
    // Both profiles use one server and are told apart by shape: chat is used up by one send and
    // two resends, then messages breaks once and answers on its first resend, five requests in
    // total.
    s.script(Shape::chat, {broken, broken, broken});
    s.script(Shape::messages, {broken, {.text = "second try"}});
    ModelCall call = stream_call({profile("a", "openai", s.base_url()),
                                  profile("b", "anthropic", s.base_url())});
    Deltas d;
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, d.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "second try");
    EXPECT_EQ(d.text, "second try");
    EXPECT_EQ(s.bodies(Shape::chat).size(), 3u);
    EXPECT_EQ(s.bodies(Shape::messages).size(), 2u);
    // The resends leave no notice; the switch to the second candidate leaves one, which quotes the
    // reason.
    ASSERT_EQ(reply->notices.size(), 1u);
    EXPECT_EQ(reply->notices[0].text,
              "⚡ 容灾切换：首选模型失败（原因：[M-a] 流式连接在首包前中断），已自动切换至「M-b · model-b」");
}

TEST(BotStream, EmptyStreamsFinishEmptyAfterTwoResends) {
    ModelStandin s;
    // Three empty streams are one send and two resends. The last is then taken as an empty answer,
    // not as an error, and the callback is not run.
    s.script(Shape::chat, {{.text = ""}, {.text = ""}, {.text = ""}});
    Deltas d;
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys,
                                       stream_call({profile("a", "openai", s.base_url())}), d.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "");
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(s.bodies(Shape::chat).size(), 3u);
}

TEST(BotStream, ABreakAfterDeltasKeepsWhatArrived) {
    for (StreamFault fault : {StreamFault::close_early, StreamFault::error_event, StreamFault::stall}) {
        SCOPED_TRACE(static_cast<int>(fault));
        ModelStandin s;
        // Two deltas of two bytes arrive before the fault, which leaves "abcd" of the eight
        // letters.
        s.script(Shape::messages,
                 {{.text = "abcdefgh", .delta_bytes = 2, .fault = fault, .fault_after = 2}});
        ModelCall call = stream_call({profile("a", "anthropic", s.base_url()),
                                      profile("b", "openai", s.base_url())});
        // A stalled stream is ended by this limit, so it is lowered from 2 s to keep the test
        // short.
        call.limits.idle = 300ms;
        Deltas d;
        auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, d.fn());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->text, "abcd");
        EXPECT_EQ(d.text, "abcd");
        ASSERT_EQ(reply->notices.size(), 1u);
        EXPECT_EQ(reply->notices[0].kind, "stream_truncated");
        EXPECT_EQ(reply->notices[0].level, "warn");
        EXPECT_TRUE(s.bodies(Shape::chat).empty());  // no other candidate
    }
}

TEST(BotStream, RefusedStreamOptionsAreDroppedOnce) {
    ModelStandin s;
    // The first 400 leads to one more request, this time without stream_options.
    s.script(Shape::chat, {{.status = 400}, {.text = "fine"}});
    Deltas d;
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys,
                                       stream_call({profile("a", "openai", s.base_url())}), d.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "fine");
    const auto bodies = s.bodies(Shape::chat);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0].contains("stream_options"));
    EXPECT_FALSE(bodies[1].contains("stream_options"));

    // A second 400 is final: the error quotes the body, and the ledger shows no cooldown for the
    // candidate.
    ModelStandin twice;
    twice.script(Shape::chat, {{.status = 400}, {.status = 400, .raw_body = "still bad"}});
    tq::Guarded<RouterLedger> ledger;
    ModelCall call = stream_call({profile("a", "openai", twice.base_url())});
    call.ledger = &ledger;
    auto failed = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, d.fn());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "本轮只有一个候选模型，它不可用：[M-a] HTTP 400: still bad");
    EXPECT_TRUE(ledger.lock()->cooldowns.empty());
}

TEST(BotStream, StopDuringTheStreamKeepsThePartialAnswer) {
    ModelStandin s;
    // Four-byte deltas make the first one "one ", and the 150 ms pause lets the cancel take effect
    // before the second.
    s.script(Shape::chat, {{.text = "one two three four", .delta_bytes = 4, .pause = 150ms}});
    ModelCall call = stream_call({profile("a", "openai", s.base_url())});
    call.cancel = tq::util::CancelHandle{};
    Deltas d;
    auto on_delta = [&](std::string_view t, std::string_view r) {
        d.text += t;
        d.reasoning += r;
        if (++d.calls == 1) call.cancel->cancel();
    };
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, on_delta);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->stopped);
    EXPECT_EQ(reply->text, "one");  // trimmed when finished
    // The callback saw the blank before the final trim, so the two texts differ here.
    EXPECT_EQ(d.text, "one ");
    ASSERT_FALSE(reply->notices.empty());
    EXPECT_EQ(reply->notices.back().text, "⏹ 已手动停止生成");

    // The handle stays cancelled, so this run has no text to keep and returns a fixed sentence,
    // still naming the first model.
    auto again = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, on_delta);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "（已由用户手动停止生成）");
    EXPECT_EQ(again->model, "M-a");
}

TEST(BotStream, ComfyCandidateReportsThroughTheDeltaCallback) {
    ModelStandin s;
    s.script(Shape::chat, {{.status = 500}});
    ComfyStandin comfy;
    ModelProfile painter = profile("p", "comfyui", comfy.base_url());
    painter.model = "sd_xl_base_1.0.safetensors";
    // The painter is inactive yet still runs, named by preferred_id.
    painter.active = false;
    ModelCall call = stream_call({profile("a", "openai", s.base_url()), painter});
    call.preferred_id = "p";
    call.comfy.poll_interval = 10ms;
    Deltas d;
    auto reply = stream_bot_completion(tq::util::HttpClient{}, kKeys, call, d.fn());
    ASSERT_TRUE(reply) << reply.error();
    // The job's answer and its progress lines reach the caller through the same callback as model
    // deltas; it has no token counts.
    EXPECT_EQ(d.text, reply->text);
    EXPECT_NE(d.reasoning.find("正在探测本机 ComfyUI"), std::string::npos);
    ASSERT_EQ(reply->notices.size(), 1u);
    EXPECT_FALSE(reply->usage);
}

}  // namespace

namespace {

// Both model calls of a bot run keep an echoed key of no known shape out of
// the failure text, the answer and the notices.
TEST(BotStream, EchoedPlainKeysAreScrubbedFromEveryText) {
    const std::string key = "q7Zt2mWx9LbR4kVp8NcD3hJf6GsY1aUe0Ho";
    const ModelKeyReader reader = [key](const ModelProfile&) {
        return std::optional<std::string>(key);
    };
    ModelStandin s;
    s.set_key(key);
    const ModelScript refused{.status = 401,
                              .raw_body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"};
    const ModelScript echoed{.text = "the key is " + key};
    // Replies are used up in this order: the failed stream takes the first, the second stream the
    // next, the refused tool call the third, and the two candidates of the last call the remaining
    // two. A 401 is not resent; a resend would shift the order and break the checks after it.
    s.script(Shape::chat, {refused, echoed, refused, refused, echoed});
    ModelCall call = stream_call({profile("a", "openai", s.base_url())});

    Deltas d;
    auto failed = stream_bot_completion(tq::util::HttpClient{}, reader, call, d.fn());
    ASSERT_FALSE(failed);
    // The status must survive the scrubbing, the key must not.
    EXPECT_NE(failed.error().find("HTTP 401"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find(key), std::string::npos) << "key shown";
    auto streamed = stream_bot_completion(tq::util::HttpClient{}, reader, call, d.fn());
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->text, "the key is [REDACTED_KEY]");

    auto refused_call = chat_completion_with_tools(tq::util::HttpClient{}, reader, call);
    ASSERT_FALSE(refused_call);
    EXPECT_EQ(refused_call.error().find(key), std::string::npos) << "key shown";
    // A failover notice quotes the first candidate's refusal.
    ModelCall two = stream_call({profile("a", "openai", s.base_url()), profile("b", "openai", s.base_url())});
    auto answered = chat_completion_with_tools(tq::util::HttpClient{}, reader, two);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->text, "the key is [REDACTED_KEY]");
    ASSERT_FALSE(answered->notices.empty());
    for (const auto& n : answered->notices) EXPECT_EQ(n.text.find(key), std::string::npos) << n.text;
}

}  // namespace
