/*
 * Checks StreamDecoder by two routes that gather results in the same Collected record. decode_all
 * slices a fixed string into feeds, which suits exact line and byte cases, while stream_from sends
 * a real HTTP request to a scripted ModelStandin and decodes the body as it arrives. On both
 * routes feed() hands events to collect(), and finish() must follow the last feed because the rest
 * it returns belongs to the answer. The tests then compare the joined text with the script and
 * read the decoder's ended() and error() to tell a complete stream from a broken one.
 */
#include "gateway/stream_decode.hpp"

#include <gtest/gtest.h>

#include "gateway/sender.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using namespace std::chrono_literals;
using tq::test::ModelScript;
using tq::test::ModelStandin;
using tq::test::Shape;
using tq::test::StreamFault;

// Running total of one decoded stream. Text and reasoning are joined in arrival order, so a lost,
// doubled or reordered piece shows up in a plain string comparison.
struct Collected {
    std::string text, reasoning;
    std::optional<TokenUsage> usage;
    ToolCallAssembler tools;
    // Counts events whose has_delta() is true, not bytes or characters, so it shows how finely the
    // answer was delivered.
    int deltas = 0;
};

// Folds one event into the total. Usage is merged instead of overwritten because the Messages
// protocol reports input and output counts in separate events.
void collect(Collected& c, StreamEvent& e) {
    if (e.has_delta()) ++c.deltas;
    c.text += e.text;
    c.reasoning += e.reasoning;
    merge_stream_usage(c.usage, e.usage);
    for (const auto& t : e.tool_calls) c.tools.add(t);
}

// Feeds `bytes` in pieces of `step` bytes.
Collected decode_all(WireShape shape, std::string_view bytes, size_t step,
                     StreamDecoder* out = nullptr) {
    // Used only when the caller passes no decoder. With `out` set, that decoder's own shape
    // decides and `shape` has no effect; callers pass one to read ended() and error() afterwards.
    StreamDecoder local(shape);
    StreamDecoder& d = out ? *out : local;
    Collected c;
    // The step must be above zero or the loop would not advance. substr() shortens the last piece
    // by itself, and a false return from feed() ends the feeding early.
    for (size_t i = 0; i < bytes.size(); i += step)
        if (!d.feed(bytes.substr(i, step), [&](StreamEvent& e) { collect(c, e); })) break;
    // Runs after an early break too. The rest comes back as a value and not through the callback,
    // so it is added by hand and does not raise the delta count.
    StreamPair rest = d.finish();
    c.text += rest.text;
    c.reasoning += rest.reasoning;
    return c;
}

// Keeps the sender's outcome apart from the decoder's error and ended flags, since a dropped
// connection shows in the first and an error event inside an intact body in the second.
struct Streamed {
    Collected got;
    SendOutcome outcome;
    std::optional<std::string> error;
    bool ended = false;
};

Streamed stream_from(ModelStandin& s, Shape shape, const ModelScript& script) {
    s.script(shape, {script});
    WireShape wire = shape == Shape::chat       ? WireShape::chat_completions
                     : shape == Shape::messages ? WireShape::messages
                                                : WireShape::responses;
    RouteCandidate c;
    c.kind = shape == Shape::messages    ? "anthropic"
             : shape == Shape::responses ? "responses"
                                         : "openai";
    c.model = "m";
    std::vector<Json> msgs = {Json{{"role", "user"}, {"content", "hi"}}};
    ModelRequest req;
    req.messages_shape = shape == Shape::messages;
    req.api_key = "sk-test";
    if (shape == Shape::chat) {
        req.url = chat_completions_url(s.base_url());
        req.body = build_chat_completions_body(c, msgs, nullptr, true);
    } else if (shape == Shape::messages) {
        req.url = anthropic_messages_url(s.base_url());
        req.body = build_anthropic_body(c, msgs, nullptr, true);
    } else {
        req.url = responses_url(s.base_url());
        req.body = build_responses_body(c, msgs, nullptr, true, std::nullopt);
    }
    Streamed r;
    StreamDecoder d(wire);
    SendOptions opt;
    opt.limits.idle = 500ms;
    // Decodes while the body is still arriving and passes feed()'s verdict back to the sender. The
    // lambda holds r and d by reference, so both must outlive the send.
    opt.on_body = [&](std::string_view chunk) {
        return d.feed(chunk, [&](StreamEvent& e) { collect(r.got, e); });
    };
    tq::util::HttpClient client;
    r.outcome = send_with_retry(client, req, std::nullopt, opt);
    StreamPair rest = d.finish();
    r.got.text += rest.text;
    r.got.reasoning += rest.reasoning;
    // Read after finish(), so that both values describe the decoder's final state.
    r.error = d.error();
    r.ended = d.ended();
    return r;
}

TEST(StreamDecode, EveryShapeDecodesTheStandinStreamSplitAnywhere) {
    ModelStandin s;
    // One byte per write: splits fall inside tags, placeholders and
    // multi-byte characters.
    ModelScript script{.text = "你好 [PHONE_1] world ✓",
                       .reasoning = "想一想",
                       .prompt_tokens = 21,
                       .completion_tokens = 8,
                       .delta_bytes = 5,
                       .write_bytes = 1};
    for (Shape shape : {Shape::chat, Shape::messages, Shape::responses}) {
        Streamed r = stream_from(s, shape, script);
        SCOPED_TRACE(static_cast<int>(shape));
        ASSERT_TRUE(r.outcome.is_2xx());
        EXPECT_FALSE(r.outcome.body_error);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.got.text, script.text);
        EXPECT_EQ(r.got.reasoning, script.reasoning);
        ASSERT_TRUE(r.got.usage);
        EXPECT_EQ(r.got.usage->prompt_tokens, 21u);
        EXPECT_EQ(r.got.usage->completion_tokens, 8u);
        // The content checks would also pass for a decoder that held everything back until the
        // end. The text is 26 bytes long and is scripted in deltas of 5, so more than two delta
        // events must come through.
        EXPECT_GT(r.got.deltas, 2);
    }
}

// With deltas of 3 bytes the opening tag arrives as "<th", "ink" and ">pl", so the decoder has to
// remember a possible tag start across events and must not let its pieces leak into the text.
TEST(StreamDecode, ThinkSectionsInChatContentBecomeReasoning) {
    ModelStandin s;
    Streamed r = stream_from(
        s, Shape::chat,
        {.text = "<think>plan it</think>The answer", .delta_bytes = 3, .write_bytes = 2});
    EXPECT_EQ(r.got.text, "The answer");
    EXPECT_EQ(r.got.reasoning, "plan it");
}

// Two calls in one answer check that argument pieces are joined to the right call as well as in
// the right order. Text sent beside the calls must survive too.
TEST(StreamDecode, ToolCallPiecesAssembleInEveryShape) {
    ModelStandin s;
    ModelScript script{.text = "calling",
                       .tool_calls = {{"call_1", "read_file", R"({"path":"a.txt"})"},
                                      {"call_2", "list_dir", R"({"dir":"."})"}},
                       .delta_bytes = 4};
    for (Shape shape : {Shape::chat, Shape::messages, Shape::responses}) {
        SCOPED_TRACE(static_cast<int>(shape));
        Streamed r = stream_from(s, shape, script);
        const auto& calls = r.got.tools.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].id, "call_1");
        EXPECT_EQ(calls[0].name, "read_file");
        EXPECT_EQ(calls[0].arguments, R"({"path":"a.txt"})");
        EXPECT_EQ(calls[1].name, "list_dir");
        EXPECT_EQ(calls[1].arguments, R"({"dir":"."})");
        EXPECT_EQ(r.got.text, "calling");
    }
}

TEST(StreamDecode, BrokenStreamsInEveryShape) {
    ModelStandin s;
    for (Shape shape : {Shape::chat, Shape::messages, Shape::responses}) {
        SCOPED_TRACE(static_cast<int>(shape));
        // An error event after the first delta is a broken stream, not an end.
        Streamed r = stream_from(s, shape,
                                 {.text = "abcdef",
                                  .delta_bytes = 2,
                                  .fault = StreamFault::error_event,
                                  .fault_after = 1});
        // One delta of two bytes precedes the fault, giving "ab". What was decoded before the
        // error is kept.
        EXPECT_EQ(r.got.text, "ab");
        ASSERT_TRUE(r.error);
        EXPECT_FALSE(r.error->empty());
        EXPECT_FALSE(r.ended);

        // A connection dropped mid-stream is a body error.
        r = stream_from(s, shape,
                        {.text = "abcdef",
                         .delta_bytes = 2,
                         .fault = StreamFault::close_early,
                         .fault_after = 2});
        EXPECT_EQ(r.got.text, "abcd");
        // Here the transport notices the fault, so it appears in the send outcome, whereas the
        // error event above was reported by the decoder. The two deltas before the cut still
        // count.
        ASSERT_TRUE(r.outcome.body_error);
        EXPECT_FALSE(r.ended);
    }
}

TEST(StreamDecode, LineRules) {
    // [DONE] without a blank ends the stream; event: and comment lines and
    // non-JSON payloads are passed over; CRLF reads like LF.
    const std::string chat =
        ": keep-alive\r\n"
        "event: message\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\n"
        "data: not json\n\n"
        "data:{\"choices\":[{\"delta\":{\"content\":\"\",\"reasoning_content\":\"R\",\"reasoning\":"
        "\"X\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":7}}],\"message\":{\"content\":\"M\"}}\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n"
        "data:[DONE]\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
    StreamDecoder d(WireShape::chat_completions);
    Collected c = decode_all(WireShape::chat_completions, chat, 7, &d);
    // "A" comes from the first delta. The empty content adds nothing, the numeric 7 is no string
    // so message.content supplies "M", and the line behind [DONE] is not read.
    EXPECT_EQ(c.text, "AM");
    // reasoning_content wins over reasoning when one delta carries both, so "X" is not appended.
    EXPECT_EQ(c.reasoning, "R");
    ASSERT_TRUE(c.usage);
    // The payload has no total, so it is the sum of 3 and 2.
    EXPECT_EQ(c.usage->total_tokens, 5u);
    EXPECT_TRUE(d.ended());
    EXPECT_FALSE(d.error());

    // A last line without its line feed is not read.
    c = decode_all(WireShape::chat_completions,
                   "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", 100);
    // The step of 100 exceeds the input, so everything arrives in one feed and the missing line
    // feed alone explains the empty text.
    EXPECT_EQ(c.text, "");

    // Wrong JSON types, unknown event types and truncated UTF-8.
    const std::string messages =
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":5}}\n"
        "data: {\"type\":\"mystery\",\"delta\":{\"text\":\"no\"}}\n"
        "data: [1,2,3]\n"
        "data: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"ok\xE4\xBD\"}}\n"
        "data: {\"type\":\"message_stop\"}\n";
    c = decode_all(WireShape::messages, messages, 3);
    // The two bytes E4 BD begin a three-byte character that never completes. They become one
    // replacement character, not two, and the unusable lines before them do not stop the stream.
    EXPECT_EQ(c.text, "ok\xEF\xBF\xBD");

    // Any white space around a payload is trimmed, wide spaces included;
    // invalid UTF-8 outside a string still leaves the line unread.
    const std::string spaced =
        "data:\t{\"choices\":[{\"delta\":{\"content\":\"a\"}}]} \r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\xE3\x80\x80\n"
        "\xC2\xA0" "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\xFF\n";
    c = decode_all(WireShape::chat_completions, spaced, 5);
    // The accepted lines cover a tab after the colon, an ideographic space behind the payload and
    // a no-break space before "data:". The last line is lost because its FF byte stands outside
    // the JSON string.
    EXPECT_EQ(c.text, "abc");
}

TEST(StreamDecode, HugeLineFailsTheStreamInsteadOfGrowing) {
    StreamDecoder d(WireShape::responses, 1024);
    // Over 4096 bytes against a limit of 1024, with neither a closing quote nor a line feed, so
    // the decoder would have to buffer it all while waiting for the line to end.
    std::string line =
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + std::string(4096, 'x');
    int events = 0;
    bool more = d.feed(line, [&](StreamEvent&) { ++events; });
    EXPECT_FALSE(more);
    ASSERT_TRUE(d.error());
    EXPECT_EQ(events, 0);
    // The failure is lasting: the bytes that would have completed the line are refused as well.
    EXPECT_FALSE(d.feed("\"}\n", [&](StreamEvent&) { ++events; }));
}

TEST(StreamDecode, EmptyStreamDeliversNothing) {
    ModelStandin s;
    Streamed r =
        stream_from(s, Shape::chat, {.text = "", .include_usage = false, .omit_done = true});
    EXPECT_TRUE(r.outcome.is_2xx());
    EXPECT_EQ(r.got.deltas, 0);
    // A stream that closes without its end marker is not an error by itself, so a caller has to
    // look at ended() to notice it.
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(r.error);
}

}  // namespace
