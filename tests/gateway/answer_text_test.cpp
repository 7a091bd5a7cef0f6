/*
 * Checks how model output is turned into answer text, reasoning and tool calls, both while it
 * streams and once it is whole. In the stream, a splitter parts think blocks from text and
 * restorers put masked values back; both hold back an unfinished piece in pending, so a flush must
 * follow the last chunk. The whole-answer tests pass a complete string through clean_whole_answer,
 * which lifts out think and tool-call blocks and restores masked values. The last tests fold
 * partial token reports into one.
 */
#include "gateway/answer_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/regex.hpp"

namespace {

using namespace tq::gateway;

// Checks lead bytes and the continuation bytes after them, enough to notice a character cut in
// two; overlong forms pass.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A lead byte gives the length, for example 0xE5 gives 3; a stray continuation byte, 0x80
        // to 0xBF, gives 0 and is refused.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Feeds `chunks` through a splitter and the end-of-stream flush.
StreamPair split_all(const std::vector<std::string>& chunks) {
    ThinkSplitter s;
    StreamPair total;
    for (const auto& c : chunks) {
        StreamPair p = think_split(s, c);
        // The longest unfinished tag is "</think", 7 bytes, so pending must stay below 8.
        EXPECT_LT(s.pending.size(), 8u);
        EXPECT_TRUE(valid_utf8(p.text) && valid_utf8(p.reasoning)) << "a character was cut";
        total.text += p.text;
        total.reasoning += p.reasoning;
    }
    StreamPair rest = think_split_finish(s);
    total.text += rest.text;
    total.reasoning += rest.reasoning;
    return total;
}

TEST(ThinkSplitter, SameResultAtEverySplitPoint) {
    struct Case {
        std::string input, text, reasoning;
    };
    // Tags match in either case, an unclosed block counts as reasoning, a closing tag without an
    // opening one stays text, and several blocks join without a separator.
    const std::vector<Case> cases = {
        {"<think>plan</think>Answer", "Answer", "plan"},
        {"Hello <think>idea", "Hello ", "idea"},
        {"<THINK>x</Think>y", "y", "x"},
        {"a < b <thin k>", "a < b <thin k>", ""},
        {"前言<think>思考过程</think>答案：是", "前言答案：是", "思考过程"},
        {"<think>a</think>b<think>c</think>d", "bd", "ac"},
        {"x</think>y", "x</think>y", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            StreamPair p = split_all({c.input.substr(0, cut), c.input.substr(cut)});
            EXPECT_EQ(p.text, c.text) << "cut at " << cut;
            EXPECT_EQ(p.reasoning, c.reasoning) << "cut at " << cut;
        }
        // One byte per chunk splits tags and multi-byte characters at all their inner positions in
        // a single run.
        std::vector<std::string> bytes;
        for (char ch : c.input) bytes.emplace_back(1, ch);
        StreamPair p = split_all(bytes);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.reasoning, c.reasoning);
    }
}

TEST(ThinkSplitter, HoldsBackOnlyAPossibleTagStart) {
    ThinkSplitter s;
    StreamPair p = think_split(s, "Hello <th");
    EXPECT_EQ(p.text, "Hello ");
    EXPECT_EQ(s.pending, "<th");
    p = think_split(s, "ink>idea");
    EXPECT_EQ(p.text, "");
    EXPECT_EQ(p.reasoning, "idea");

    ThinkSplitter t;
    EXPECT_EQ(think_split(t, "a <").text, "a ");
    EXPECT_EQ(t.pending, "<");
    // The blank rules out a tag, so the held "<" comes out ahead of it.
    EXPECT_EQ(think_split(t, " b").text, "< b");
    EXPECT_EQ(think_split(t, "a < b").text, "a < b");
    EXPECT_TRUE(t.pending.empty());
}

TEST(AnswerText, InlineToolCallsAreNumberedOverAllBlocks) {
    std::string text =
        "先查一下<tool_call>{\"tool\":\"x\"}</tool_call>然后"
        "<TOOL_CALL>\n{\"name\":\"web_search\",\"arguments\":{\"q\":\"[PHONE_1]\"}}\n</tool_call>"
        "<tool_call>{\"name\":\"read\",\"payload\":[1,2,],}</tool_call>"
        "<tool_call>{\"name\":\"noargs\"}</tool_call> 好的 ";
    // Masking the number once registers it in the map, which lets [PHONE_1] be turned back.
    PiiMaskMap mask;
    mask_pii(mask, "13812345678");
    CleanedAnswer a = clean_whole_answer(text, "", false, &mask);
    ASSERT_EQ(a.tool_calls.size(), 3u);
    // The first block has no name and yields no call, yet it takes number 1, so the ids start at
    // 2.
    EXPECT_EQ(a.tool_calls[0].id, "tc_inline_2");
    EXPECT_EQ(a.tool_calls[0].name, "web_search");
    EXPECT_EQ(a.tool_calls[0].arguments.dump(), R"({"q":"13812345678"})");
    EXPECT_EQ(a.tool_calls[1].id, "tc_inline_3");
    EXPECT_EQ(a.tool_calls[1].arguments.dump(), "[1,2]");
    EXPECT_EQ(a.tool_calls[2].id, "tc_inline_4");
    EXPECT_EQ(a.tool_calls[2].arguments, Json::object());
    EXPECT_EQ(a.text, "先查一下然后 好的");

    // With the flag true no inline call is returned, but the blocks are still cut from the text.
    CleanedAnswer native = clean_whole_answer(text, "", true, nullptr);
    EXPECT_TRUE(native.tool_calls.empty());
    EXPECT_EQ(native.text, "先查一下然后 好的");
}

TEST(AnswerText, ThinkBlocksMoveToReasoning) {
    struct Case {
        std::string text, reasoning, out_text, out_reasoning;
    };
    // Here an unclosed block stays in the text, unlike in the splitter. Blocks are joined by a
    // newline and trimmed as a whole, so the empty line between a and b survives while the newline
    // after b goes.
    const std::vector<Case> cases = {
        {"<think> </think>Done", "", "Done", ""},
        {"<think> plan </think>\n\nDone", "", "Done", "plan"},
        {"<Think>a</think>x<think>\nb\n</think>y", "earlier", "xy", "earlier\na\n\nb"},
        {"  no blocks  ", "r", "no blocks", "r"},
        {"<think>unclosed", "", "<think>unclosed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CleanedAnswer a = clean_whole_answer(c.text, c.reasoning, false, nullptr);
        EXPECT_EQ(a.text, c.out_text);
        EXPECT_EQ(a.reasoning, c.out_reasoning);
    }
    PiiMaskMap mask;
    mask_pii(mask, "ab@corp.cn");
    CleanedAnswer r =
        clean_whole_answer("<think>给[EMAIL_1]</think>发给[EMAIL_1]", "[EMAIL_1]", false, &mask);
    EXPECT_EQ(r.text, "发给ab@corp.cn");
    EXPECT_EQ(r.reasoning, "ab@corp.cn\n给ab@corp.cn");
}

TEST(AnswerText, GoalBlocksAreRemovedWithFollowingBlanks) {
    EXPECT_EQ(
        remove_goal_blocks("A<vornak-goal>x\ny</vornak-goal>\n\n  B<vornak-goal></vornak-goal>C"),
        "ABC");
    EXPECT_EQ(remove_goal_blocks("<VORNAK-GOAL>x</VORNAK-GOAL>"), "<VORNAK-GOAL>x</VORNAK-GOAL>");
    // The strip pattern takes a body that the capture pattern refuses, so a block that cannot
    // become a call still leaves the text.
    EXPECT_TRUE(tool_call_strip_regex().test("<tool_call>not json</tool_call>"));
    EXPECT_FALSE(tool_call_capture_regex().test("<tool_call>not json</tool_call>"));
}

TEST(StreamDelta, RestoresAccumulatesAndSkipsEmptyPairs) {
    PiiMaskMap mask;
    mask_pii(mask, "13812345678");
    PiiStreamRestorer text_r{.pending = {}, .map = mask};
    PiiStreamRestorer reason_r{.pending = {}, .map = mask};
    std::string text, reasoning;
    std::vector<std::pair<std::string, std::string>> calls;
    auto cb = [&](std::string_view t, std::string_view r) { calls.emplace_back(t, r); };

    // Both pieces may be the start of a placeholder, so both are held and the callback, which gets
    // no empty pairs, is not run.
    forward_stream_delta(&text_r, &reason_r, "[PH", "[PHO", text, reasoning, cb);
    EXPECT_TRUE(calls.empty());
    forward_stream_delta(&text_r, &reason_r, "ONE_1] 好", "", text, reasoning, cb);
    forward_stream_delta(&text_r, &reason_r, "", "", text, reasoning, cb);
    forward_stream_delta(&text_r, &reason_r, "结尾 [PHONE_", "", text, reasoning, cb);
    // What is still held comes out as it stands, text and reasoning in one call; the second flush
    // finds nothing left.
    flush_stream_restorers(&text_r, &reason_r, text, reasoning, cb);
    flush_stream_restorers(&text_r, &reason_r, text, reasoning, cb);

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(calls, (std::vector<P>{{"13812345678 好", ""}, {"结尾 ", ""}, {"[PHONE_", "[PHO"}}));
    EXPECT_EQ(text, "13812345678 好结尾 [PHONE_");
    EXPECT_EQ(reasoning, "[PHO");

    std::string t2, r2;
    calls.clear();
    forward_stream_delta(nullptr, nullptr, "[PH", "r", t2, r2, cb);
    EXPECT_EQ(calls, (std::vector<P>{{"[PH", "r"}}));
}

// merge_stream_usage takes this local type, so it must be generic over the report type and rely on
// the field names.
struct Usage {
    long prompt_tokens = 0, completion_tokens = 0, cached_tokens = 0, reasoning_tokens = 0,
         total_tokens = 0;
    bool operator==(const Usage&) const = default;
};

TEST(StreamUsage, FoldsReports) {
    std::optional<Usage> kept;
    merge_stream_usage(kept, std::optional<Usage>{});
    EXPECT_FALSE(kept);
    merge_stream_usage(kept, std::optional<Usage>(Usage{100, 0, 20, 0, 100}));
    EXPECT_EQ(*kept, (Usage{100, 0, 20, 0, 100}));
    // Zero fields leave the kept values alone, and the total rises to 100 + 30 = 130. In the next
    // report the stated 999 wins over 100 + 40.
    merge_stream_usage(kept, std::optional<Usage>(Usage{0, 30, 0, 5, 0}));
    EXPECT_EQ(*kept, (Usage{100, 30, 20, 5, 130}));
    merge_stream_usage(kept, std::optional<Usage>(Usage{0, 40, 0, 0, 999}));
    EXPECT_EQ(*kept, (Usage{100, 40, 20, 5, 999}));
}

TEST(StreamUsage, OutputOnlyReportKeepsTheInputInTheTotal) {
    // message_start reports the input, message_delta the output alone.
    std::optional<Usage> kept;
    merge_stream_usage(kept, std::optional<Usage>(Usage{25, 1, 0, 0, 26}));
    merge_stream_usage(kept, std::optional<Usage>(Usage{0, 40, 0, 0, 40}));
    // 25 + 40 = 65 wins over the reported total of 40, which lacks the input.
    EXPECT_EQ(*kept, (Usage{25, 40, 0, 0, 65}));
}

}  // namespace
