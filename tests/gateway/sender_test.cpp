/*
 * Sends requests to a scripted local model and checks when send_with_retry tries again, what it
 * returns, and how its time limits and cancellation end a call. An outcome is a response, a
 * failure or a cancellation, and it counts the attempts made; a response may still carry an error
 * status or a broken body. Without a sink the body is collected in the outcome, and with one it is
 * passed on in chunks, here to a StreamDecoder. The later tests cover what follows a failed call:
 * cooldowns, the record of switches, and the lines that describe the failure.
 */
#include "gateway/sender.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gateway/request_shapes.hpp"
#include "gateway/stream_decode.hpp"
#include "gateway/usage.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using namespace std::chrono_literals;
using tq::test::ModelScript;
using tq::test::ModelStandin;
using tq::test::Shape;

// Two waits go with three attempts, one before each repeat. All limits are short so that tests
// which run into them end soon.
SendLimits quick_limits() {
    SendLimits l;
    l.backoff = {10ms, 20ms};
    l.headers = 400ms;
    l.idle = 400ms;
    l.total = 2s;
    return l;
}

ModelRequest chat_request(const ModelStandin& s, bool stream, std::string key = "sk-test") {
    ModelRequest r;
    r.url = chat_completions_url(s.base_url());
    r.api_key = key;
    r.body = Json{{"model", "m"},
                  {"stream", stream},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
    return r;
}

// The header counts only as a whole number of seconds, with blanks and a plus sign allowed, and is
// capped at 3000 ms, so "10" gives 3000. A date, a fraction, a negative or overflowing number or a
// stray control byte falls back to the table: 300 ms after attempt 0, 900 ms after attempt 1.
TEST(Sender, RetryWaitFollowsRetryAfterThenTheBackoffTable) {
    struct Case {
        int attempt;
        std::optional<std::string> header;
        long ms;
    };
    const std::vector<Case> cases = {
        {0, "2", 2000},
        {0, "10", 3000},
        {0, "0", 0},
        {1, " +1 ", 1000},
        {0, "Wed, 21 Oct 2015 07:28:00 GMT", 300},
        {1, "Wed, 21 Oct 2015 07:28:00 GMT", 900},
        {0, "1.5", 300},
        {1, std::nullopt, 900},
        {0, "-1", 300},
        {0, "99999999999999999999999", 300},
        {0, "1\x01", 300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_wait(c.attempt, c.header).count(), c.ms) << c.header.value_or("(none)");
}

TEST(Sender, RetriesOverloadAnswersAndReturnsTheThird) {
    ModelStandin s;
    s.set_key("sk-test");
    tq::util::HttpClient client;
    SendOptions opt{quick_limits(), {}};

    // A Retry-After of 0 means an immediate repeat, and the second scripted answer ends the call.
    s.script(Shape::chat, {{.status = 429, .retry_after = "0"}, {.text = "hello"}});
    SendOutcome out = send_with_retry(client, chat_request(s, false), std::nullopt, opt);
    ASSERT_EQ(out.kind, SendKind::response);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.attempts, 2);
    EXPECT_NE(out.body.find("hello"), std::string::npos);

    // When the attempts run out, the last answer is returned as a response with its status and
    // body, not as a failure, so the caller can still read what the model said.
    s.script(Shape::chat, {{.status = 503}, {.status = 502}, {.status = 503}});
    out = send_with_retry(client, chat_request(s, false), std::nullopt, opt);
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(out.attempts, 3);
    EXPECT_NE(out.body.find("overloaded"), std::string::npos);

    // 500 and 401 are answers, not retried.
    s.script(Shape::chat, {{.status = 500}});
    out = send_with_retry(client, chat_request(s, false), std::nullopt, opt);
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.attempts, 1);
    // The key differs from the one set at the start, so the model answers 401, and that must come
    // back after a single attempt.
    out = send_with_retry(client, chat_request(s, false, "sk-wrong"), std::nullopt, opt);
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.attempts, 1);
}

TEST(Sender, RetriesTimeoutsAndFailedConnections) {
    ModelStandin s;
    tq::util::HttpClient client;
    SendOptions opt{quick_limits(), {}};
    // This is shorter than the 400 ms header limit, so the overall limit ends the stalled calls.
    // Three stalled attempts then take about 3 × 300 + 10 + 20 = 930 ms.
    opt.limits.total = 300ms;

    s.script(Shape::chat,
             {{.stall_before_headers = true}, {.stall_before_headers = true}, {.text = "late"}});
    SendOutcome out = send_with_retry(client, chat_request(s, false), std::nullopt, opt);
    ASSERT_EQ(out.kind, SendKind::response);
    EXPECT_EQ(out.attempts, 3);

    s.script(Shape::chat, {{.stall_before_headers = true},
                           {.stall_before_headers = true},
                           {.stall_before_headers = true}});
    // With no answer at all the outcome is a failure, which carries the kind of the last error
    // instead of a status.
    out = send_with_retry(client, chat_request(s, false), std::nullopt, opt);
    ASSERT_EQ(out.kind, SendKind::failure);
    EXPECT_EQ(out.attempts, 3);
    EXPECT_EQ(out.error_kind, tq::util::HttpErrorKind::Timeout);

    // Streamed: the head has its own limit.
    BodySink sink = [](std::string_view) { return true; };
    // The total is back at 2 s, so the 400 ms header limit is what ends the first attempt and
    // leads to the second.
    SendOptions streamed{quick_limits(), sink};
    s.script(Shape::chat, {{.stall_before_headers = true}, {.text = "ok"}});
    out = send_with_retry(client, chat_request(s, true), std::nullopt, streamed);
    EXPECT_TRUE(out.is_2xx());
    EXPECT_EQ(out.attempts, 2);

    // The address is taken while the model runs and put into the request after it has stopped, so
    // each of the three attempts fails without an answer.
    std::string url = s.url("/v1/chat/completions");
    s.stop();
    ModelRequest gone = chat_request(s, false);
    gone.url = url;
    out = send_with_retry(client, gone, std::nullopt, opt);
    ASSERT_EQ(out.kind, SendKind::failure);
    EXPECT_EQ(out.attempts, 3);
    EXPECT_FALSE(out.error.empty());
}

TEST(Sender, IdleStreamIsABrokenBodyAndALongHealthyStreamCompletes) {
    ModelStandin s;
    tq::util::HttpClient client;
    // The sink below holds the decoder and the text by reference, so both must outlive the call.
    StreamDecoder decoder(WireShape::chat_completions);
    std::string text;
    // Only the idle limit is under test: the others get room, so a loaded
    // machine's slow connect or scheduling cannot end the call another way.
    SendLimits roomy = quick_limits();
    roomy.headers = 10s;
    roomy.total = 60s;
    SendOptions opt{roomy, [&](std::string_view chunk) {
                        return decoder.feed(chunk, [&](StreamEvent& e) { text += e.text; });
                    }};
    // Four bytes to a delta gives "part" and "ial " before the stall after the second, hence the
    // expected "partial ".
    s.script(Shape::chat, {{.text = "partial answer",
                            .delta_bytes = 4,
                            .fault = tq::test::StreamFault::stall,
                            .fault_after = 2}});
    SendOutcome out = send_with_retry(client, chat_request(s, true), std::nullopt, opt);
    // The good status had already arrived, so the call remains a response and the break is
    // reported beside it in body_error. A repeat would feed the sink the same beginning twice.
    ASSERT_TRUE(out.is_2xx());
    ASSERT_TRUE(out.body_error);
    EXPECT_EQ(out.body_error->kind, tq::util::HttpErrorKind::IdleTimeout);
    EXPECT_EQ(text, "partial ");
    EXPECT_EQ(out.attempts, 1);  // a broken body is the caller's to judge

    // Far longer than the idle limit overall, but never silent for long.
    StreamDecoder d2(WireShape::chat_completions);
    std::string all;
    SendLimits steady = roomy;
    steady.idle = 1500ms;  // thirty times the pause between deltas
    SendOptions opt2{steady, [&](std::string_view chunk) {
                         return d2.feed(chunk, [&](StreamEvent& e) { all += e.text; });
                     }};
    // Forty deltas of one byte with 50 ms pauses take about 2 s, more than the 1.5 s idle limit.
    // The call completes only if arriving data restarts the idle clock.
    s.script(Shape::chat, {{.text = std::string(40, 'x'), .delta_bytes = 1, .pause = 50ms}});
    out = send_with_retry(client, chat_request(s, true), std::nullopt, opt2);
    ASSERT_TRUE(out.is_2xx());
    EXPECT_FALSE(out.body_error);
    // The decoder must have seen the proper end of the stream; matching text alone would not show
    // that.
    EXPECT_TRUE(d2.ended());
    EXPECT_EQ(all, std::string(40, 'x'));
}

TEST(Sender, CancelStopsWaitsAndSendsNothingOnceSet) {
    ModelStandin s;
    tq::util::HttpClient client;
    SendOptions opt{quick_limits(), {}};
    // A wait far longer than the test's own pace can stretch to: the cancel
    // ends it, or the test fails on the time spent.
    opt.limits.backoff = {60s, 60s};

    tq::util::CancelHandle cancel;
    s.script(Shape::chat, {{.status = 503}});
    // Cancelled once the first attempt has reached the model, so it is the
    // wait that is cut, however long that attempt took to start.
    std::thread stopper([&] {
        // Without this deadline a request that did not arrive would leave the thread looping and
        // the join below waiting for good.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (s.requests().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    SendOutcome out = send_with_retry(client, chat_request(s, false), cancel, opt);
    // The thread uses the cancel handle and the model by reference, so it is joined before any
    // check can leave the test.
    stopper.join();
    EXPECT_EQ(out.kind, SendKind::cancelled);
    // An uncut backoff would last 60 s, so staying under 30 s shows that the cancel ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    const size_t sent = s.requests().size();
    EXPECT_EQ(sent, 1u);

    // The handle is still set, so this call must end before sending; the unchanged request count
    // proves it.
    out = send_with_retry(client, chat_request(s, false), cancel, opt);
    EXPECT_EQ(out.kind, SendKind::cancelled);
    EXPECT_EQ(s.requests().size(), sent);
}

TEST(Sender, CooldownsAndSwitches) {
    RouterLedger ledger;
    // An empty model id is ignored, since an entry under it would belong to no model.
    mark_model_cooldown(ledger, "", "HTTP 503");
    EXPECT_TRUE(ledger.cooldowns.empty());
    mark_model_cooldown(ledger, "m1", "HTTP 503");
    auto first_until = ledger.cooldowns["m1"].until;
    // Marking the same model again updates its one entry: the reason is replaced and cut to 120
    // characters, and the end time does not move back.
    mark_model_cooldown(ledger, "m1", std::string(200, 'r'));
    EXPECT_EQ(ledger.cooldowns.size(), 1u);
    EXPECT_EQ(ledger.cooldowns["m1"].reason, std::string(120, 'r'));
    EXPECT_GE(ledger.cooldowns["m1"].until, first_until);
    // The 590 s bound checks a long cooldown while leaving room for time spent between the mark
    // and this line.
    EXPECT_GT(ledger.cooldowns["m1"].until, std::chrono::steady_clock::now() + 590s);
    EXPECT_TRUE(ledger.cooldowns["m1"].at.ends_with("+00:00"));

    // The list holds 100 switches and drops the oldest, so after 101 records from0 is gone and
    // from1 stands first.
    for (int i = 0; i < 101; ++i)
        record_failover(ledger, "from" + std::to_string(i), "to", "cheap");
    ASSERT_EQ(ledger.switches.size(), 100u);
    EXPECT_EQ(ledger.switches.front().fromId, "from1");
    EXPECT_EQ(ledger.switches.back().reason, "failover");
    EXPECT_EQ(ledger.switches.back().tier, "cheap");

    EXPECT_TRUE(is_cooldown_status(429));
    EXPECT_TRUE(is_cooldown_status(503));
    // 502 is retried like 503 within a call, but it does not put the model on cooldown.
    EXPECT_FALSE(is_cooldown_status(502));
}

TEST(Sender, FailureLinesRedactBeforeCutting) {
    EXPECT_EQ(status_failure_line("Model A", 500, std::string(500, 'e')),
              "[Model A] HTTP 500: " + std::string(120, 'e'));
    // A byte that is not valid UTF-8 becomes U+FFFD, written here as its three bytes, so the line
    // stays valid text.
    EXPECT_EQ(status_failure_line("B", 400, "bad \xFF"), "[B] HTTP 400: bad \xEF\xBF\xBD");

    // A key that sits across the 120-character cut is redacted before the cut.
    const std::string key = "sk-" + std::string(24, 'A');
    // The 110 x's and the space take 111 of the 120 characters. Cutting first would leave nine
    // characters of the key, sk-AAAAAA, which the next check would find.
    std::string line = status_failure_line("C", 401, std::string(110, 'x') + " " + key);
    EXPECT_EQ(line.find("sk-AAAA"), std::string::npos) << "a key prefix survived the cut";
    EXPECT_EQ(transport_failure_line("D", "proxy " + key + " refused").find(key),
              std::string::npos);
    EXPECT_EQ(failover_reason({}), "");
    // At most three reasons are quoted, each cut to 100 characters: the 150 b's shrink to 100 and
    // the fourth entry is left out. No reasons give no text at all.
    EXPECT_EQ(failover_reason({"[a] x", std::string(150, 'b'), "[c] z", "[d] w"}),
              "（原因：[a] x | " + std::string(100, 'b') + " | [c] z）");
}

// What a refusal said, and whether it was about the tools: every form a
// provider's error body comes in.
TEST(Sender, ARefusalIsReadForTheProvidersWordsAndItsCause) {
    const std::string key = "sk-" + std::string(24, 'K');
    // An empty expected message means that one must be present but its wording is not compared;
    // nullopt means that none may be found.
    struct Case {
        std::string body;
        std::optional<std::string> message;
        bool tools;
    };
    // The message is taken only from a non-empty error.message. The tools verdict also looks at
    // param and at a body that is not JSON, so the two results can differ. The word tool alone is
    // not enough: a complaint about the order of tool messages, or a code of tool_use_failed,
    // gives false.
    const Case cases[] = {
        {R"({"error":{"message":"  max_tokens is too large  ","type":"invalid_request_error","param":"max_tokens"}})",
         "max_tokens is too large", false},
        {R"({"error":{"message":"Invalid schema","param":"tools[2].function.parameters"}})",
         "Invalid schema", true},
        {R"({"error":{"message":"bad request","param":"tool_choice"}})", "bad request", true},
        {R"({"type":"error","error":{"type":"invalid_request_error","message":"tools: Input should be a valid list"}})",
         "tools: Input should be a valid list", true},
        {R"({"error":{"message":"This model does not support function calling"}})",
         "This model does not support function calling", true},
        {R"({"error":{"message":"unsupported","code":"tool_use_failed"}})", "unsupported", false},
        {R"({"error":{"message":"该模型不支持工具调用"}})", "该模型不支持工具调用", true},
        {R"({"error":{"message":"messages with role 'tool' must follow tool_calls"}})",
         "messages with role 'tool' must follow tool_calls", false},
        // A key the provider echoes is redacted (its exact mask is the redactor's).
        {R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})", "", false},
        {R"({"error":"plain text error"})", std::nullopt, false},
        {R"({"error":{"message":""}})", std::nullopt, false},
        {"tools are not supported by this endpoint", std::nullopt, true},
        {"<html>Bad Request</html>", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto message = provider_error_message(c.body);
        EXPECT_EQ(message.has_value(), c.message.has_value());
        if (message && c.message) {
            // This runs for every message found, so a key that slipped through unredacted would
            // fail the test whichever row it came from.
            EXPECT_EQ(message->find("KKKK"), std::string::npos);
            if (!c.message->empty()) {
                EXPECT_EQ(*message, *c.message);
            }
        }
        EXPECT_EQ(refusal_names_tools(c.body), c.tools);
    }
    // The failure line quotes the message, cut between words.
    EXPECT_EQ(status_failure_line(
                  "M", 400, R"({"error":{"message":")" + std::string(118, 'a') + R"( bcd efg"}})"),
              "[M] HTTP 400: " + std::string(118, 'a') + "…");
}

}  // namespace
