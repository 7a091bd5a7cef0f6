#pragma once
// Reasoning, tool calls and goal blocks that models write into their answer
// text: the patterns that find them, the cleaning of a whole answer, the
// splitter that separates <think> sections from a streamed answer, and the
// forwarding of stream deltas through the placeholder restorers.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/privacy.hpp"

namespace tq::util {
class Regex;
}

namespace tq::gateway {

using Json = nlohmann::ordered_json;

// Compiled once and shared.
const util::Regex& goal_block_regex();         // (?s)<vornak-goal>.*?</vornak-goal>\s*
const util::Regex& think_block_regex();        // group 1: the reasoning
const util::Regex& tool_call_strip_regex();    // a whole <tool_call> block
const util::Regex& tool_call_capture_regex();  // group 1: the JSON object text

// A tool call read out of a <tool_call> block. The call record of the model
// reply (with its `native` flag) belongs to the caller, which builds it from
// these fields.
struct InlineToolCall {
    std::string id;  // "tc_inline_{n}", n counting every block from 1
    std::string name;
    Json arguments;  // the block's "arguments", else "payload", else {}
};

std::vector<InlineToolCall> capture_inline_tool_calls(std::string_view text);
// Removes every <tool_call> block and trims.
std::string strip_tool_call_blocks(std::string_view text);
// Removes every <think> block from `text` (trimmed afterwards) and appends the
// non-empty trimmed insides, joined by a blank line, to `reasoning`.
void fold_think_blocks(std::string& text, std::string& reasoning);
// Removes every goal block together with the white space after it.
std::string remove_goal_blocks(std::string_view text);

struct CleanedAnswer {
    std::string text;
    std::string reasoning;
    std::vector<InlineToolCall> tool_calls;  // only when the reply had no native calls
};

// Cleans the text of a non-streamed answer: inline tool calls (only when the
// reply had no native ones), placeholder restoring with `mask`, removal of
// tool-call blocks and think blocks. The caller restores its native calls'
// arguments with restore_masked_value, and removes goal blocks as part of its
// notice splitting.
CleanedAnswer clean_whole_answer(std::string_view text, std::string_view reasoning,
                                 bool has_native_tool_calls, const PiiMaskMap* mask);

// Splits a streamed answer into visible text and <think> reasoning while the
// tags arrive in arbitrary pieces.
struct ThinkSplitter {
    std::string pending;  // a possible tag start, or an unfinished character
    bool in_think = false;
};

struct StreamPair {
    std::string text;
    std::string reasoning;
};

StreamPair think_split(ThinkSplitter& splitter, std::string_view chunk);
// At the end of the stream: what is still pending, as reasoning inside a
// think section, else as text. Leaves the splitter empty.
StreamPair think_split_finish(ThinkSplitter& splitter);

using StreamDeltaCallback = std::function<void(std::string_view text, std::string_view reasoning)>;

// Restores each delta through its restorer (when given), appends the results
// to the accumulators and calls `on_delta` once, unless both came out empty.
void forward_stream_delta(PiiStreamRestorer* text_restorer, PiiStreamRestorer* reasoning_restorer,
                          std::string_view text_delta, std::string_view reasoning_delta,
                          std::string& text_acc, std::string& reasoning_acc,
                          const StreamDeltaCallback& on_delta);

// End of stream: empties both restorers and forwards what they held, in one
// callback when anything is left.
void flush_stream_restorers(PiiStreamRestorer* text_restorer, PiiStreamRestorer* reasoning_restorer,
                            std::string& text_acc, std::string& reasoning_acc,
                            const StreamDeltaCallback& on_delta);

// Folds a usage report of a stream event into the kept one. A template over
// the usage record, which lives with the token accounting: it needs the
// members prompt_tokens, completion_tokens, cached_tokens, reasoning_tokens
// and total_tokens.
template <class Usage>
void merge_stream_usage(std::optional<Usage>& kept, const std::optional<Usage>& fresh) {
    if (!fresh) return;
    if (!kept) {
        kept = fresh;
        return;
    }
    if (fresh->prompt_tokens != 0) kept->prompt_tokens = fresh->prompt_tokens;
    if (fresh->completion_tokens != 0) kept->completion_tokens = fresh->completion_tokens;
    if (fresh->cached_tokens != 0) kept->cached_tokens = fresh->cached_tokens;
    if (fresh->reasoning_tokens != 0) kept->reasoning_tokens = fresh->reasoning_tokens;
    // A partial report (the Messages shape's message_delta carries only the
    // output count, its "total" then being that count) never shrinks the
    // total below the kept input plus output.
    const auto sum = kept->prompt_tokens + kept->completion_tokens;
    kept->total_tokens = fresh->total_tokens > sum ? fresh->total_tokens : sum;
}

}  // namespace tq::gateway
