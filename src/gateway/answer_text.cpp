/*
 * Separates what a model writes inline, such as reasoning sections, tool calls and goal blocks,
 * from the answer text around it. A whole answer goes through clean_whole_answer, which captures
 * calls, then restores placeholders, and only then cuts the blocks out. A streamed answer goes
 * through think_split, whose state between chunks lives in the caller's ThinkSplitter;
 * think_split_finish must follow the last chunk or the held-back tail is lost. The two delta
 * functions add to the caller's accumulators the same strings they hand to the callback, and
 * flush_stream_restorers belongs after the last delta.
 */
#include "gateway/answer_text.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "gateway/tool_call_repair.hpp"
#include "util/regex.hpp"

namespace tq::gateway {

namespace {

// Answers are outside text; the limit stops a pathological search (many
// unclosed tags), which then leaves the text as it is.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the whole of `s` begins `tag`, ignoring ASCII case: "<TH" fits "<think>", while
// "<think>x" fails for being longer. An empty `s` fits too.
bool iequal_prefix(std::string_view s, std::string_view tag) {
    if (s.size() > tag.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != ascii_lower(tag[i])) return false;
    return true;
}

size_t ifind(std::string_view hay, std::string_view tag) {
    if (hay.size() < tag.size()) return std::string_view::npos;
    for (size_t i = 0; i + tag.size() <= hay.size(); ++i)
        if (iequal_prefix(hay.substr(i, tag.size()), tag)) return i;
    return std::string_view::npos;
}


std::string remove_matches(const util::Regex& re, std::string_view text) {
    auto out = re.replace_all(text, "");
    return out ? std::move(*out) : std::string(text);
}

}  // namespace

const util::Regex& goal_block_regex() {
    static const util::Regex re = util::Regex::must(R"((?s)<vornak-goal>.*?</vornak-goal>\s*)",
                                                    "goal block pattern", kMatchLimit);
    return re;
}

const util::Regex& think_block_regex() {
    static const util::Regex re =
        util::Regex::must(R"((?si)<think>(.*?)</think>\s*)", "think block pattern", kMatchLimit);
    return re;
}

const util::Regex& tool_call_strip_regex() {
    static const util::Regex re = util::Regex::must(R"((?si)<tool_call>.*?</tool_call>)",
                                                    "tool call strip pattern", kMatchLimit);
    return re;
}

// The lazy group first stops at an inner brace, but the closing tag must follow, so it grows: for
// {"name":"a","arguments":{"x":1}} it ends at the outer brace.
const util::Regex& tool_call_capture_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?si)<tool_call>\s*(\{.*?\})\s*</tool_call>)", "tool call capture pattern", kMatchLimit);
    return re;
}

std::vector<InlineToolCall> capture_inline_tool_calls(std::string_view text) {
    std::vector<InlineToolCall> calls;
    auto matches = tool_call_capture_regex().find_all(text);
    if (!matches) return calls;
    size_t n = 0;
    for (const auto& m : *matches) {
        ++n;  // every block counts, usable or not
        Json obj = repair_tool_call_json(m.group(1));
        auto name = obj.find("name");
        if (name == obj.end() || !name->is_string()) continue;
        Json args = Json::object();
        if (auto a = obj.find("arguments"); a != obj.end()) {
            args = *a;
        } else if (auto p = obj.find("payload"); p != obj.end()) {
            args = *p;
        }
        calls.push_back(
            {fmt::format("tc_inline_{}", n), name->get<std::string>(), std::move(args)});
    }
    return calls;
}

std::string strip_tool_call_blocks(std::string_view text) {
    return util::trim(remove_matches(tool_call_strip_regex(), text));
}

void fold_think_blocks(std::string& text, std::string& reasoning) {
    auto matches = think_block_regex().find_all(text);
    if (!matches || matches->empty()) return;
    std::string collected;
    for (const auto& m : *matches) {
        std::string inner = util::trim(m.group(1));
        if (inner.empty()) continue;
        if (!collected.empty()) collected += "\n\n";
        collected += inner;
    }
    // Copies the pieces between matches: "a<think>x</think> b" has one match from 1 to 18, leaving
    // "a" and "b", joined as "ab" since the pattern also takes the space.
    std::string rest;
    size_t last = 0;
    for (const auto& m : *matches) {
        rest.append(text, last, m.start() - last);
        last = m.end();
    }
    rest.append(text, last, std::string::npos);
    text = util::trim(rest);
    if (collected.empty()) return;
    if (!reasoning.empty()) reasoning += '\n';
    reasoning += collected;
}

std::string remove_goal_blocks(std::string_view text) {
    return remove_matches(goal_block_regex(), text);
}

CleanedAnswer clean_whole_answer(std::string_view text, std::string_view reasoning,
                                 bool has_native_tool_calls, const PiiMaskMap* mask) {
    CleanedAnswer out;
    // Calls are read before restoring: a restored value with a quote in it could break the JSON
    // text, whereas restore_masked_value works on the parsed arguments.
    if (!has_native_tool_calls) out.tool_calls = capture_inline_tool_calls(text);
    if (mask) {
        out.text = restore_masked_text(*mask, text);
        out.reasoning = restore_masked_text(*mask, reasoning);
        for (auto& call : out.tool_calls) restore_masked_value(*mask, call.arguments);
    } else {
        out.text = std::string(text);
        out.reasoning = std::string(reasoning);
    }
    // Runs even when native calls exist, so inline blocks then vanish uncaptured. Going before the
    // think folding, it also keeps tool-call blocks out of the folded reasoning.
    out.text = strip_tool_call_blocks(out.text);
    fold_think_blocks(out.text, out.reasoning);
    return out;
}

StreamPair think_split(ThinkSplitter& splitter, std::string_view chunk) {
    StreamPair out;
    std::string& pending = splitter.pending;
    pending.append(chunk);
    auto emit = [&](std::string_view part) {
        (splitter.in_think ? out.reasoning : out.text).append(part);
    };
    // Each pass takes one tag and flips the side. Only the tag that would end the current side is
    // looked for, so a stray "</think>" in visible text stays text.
    for (;;) {
        std::string_view tag = splitter.in_think ? kThinkClose : kThinkOpen;
        size_t p = ifind(pending, tag);
        if (p != std::string_view::npos) {
            // The view points into `pending` and emit picks its target by in_think, so this must
            // precede both the erase and the flip.
            emit(std::string_view(pending).substr(0, p));
            pending.erase(0, p + tag.size());
            splitter.in_think = !splitter.in_think;
            continue;
        }
        // Hold back the longest end piece that could still become the tag.
        size_t k = std::min(tag.size() - 1, pending.size());
        // For "Hi <th" k falls from 6 to 3, where "<th" begins "<think>"; "Hi " goes out and "<th"
        // waits for the next chunk.
        while (k > 0 && !iequal_prefix(std::string_view(pending).substr(pending.size() - k), tag))
            --k;
        // A held tag start is ASCII, so a split character can sit at the end only when k is 0.
        size_t cut = pending.size() - k;
        // A character cut in two by the chunking waits for its other half.
        if (k == 0) cut -= util::incomplete_utf8_tail(pending);
        emit(std::string_view(pending).substr(0, cut));
        pending.erase(0, cut);
        return out;
    }
}

StreamPair think_split_finish(ThinkSplitter& splitter) {
    StreamPair out;
    (splitter.in_think ? out.reasoning : out.text) = std::move(splitter.pending);
    // A moved-from string has unspecified content, hence the clear. in_think keeps its value, so
    // another stream needs a fresh splitter.
    splitter.pending.clear();
    return out;
}

void forward_stream_delta(PiiStreamRestorer* text_restorer, PiiStreamRestorer* reasoning_restorer,
                          std::string_view text_delta, std::string_view reasoning_delta,
                          std::string& text_acc, std::string& reasoning_acc,
                          const StreamDeltaCallback& on_delta) {
    // An empty delta skips the restorer, so text that it holds waits for the next non-empty delta
    // or the flush.
    auto pass = [](PiiStreamRestorer* r, std::string_view delta) {
        return (!delta.empty() && r) ? restore_pii_stream(*r, delta) : std::string(delta);
    };
    std::string text = pass(text_restorer, text_delta);
    std::string reasoning = pass(reasoning_restorer, reasoning_delta);
    if (text.empty() && reasoning.empty()) return;
    text_acc += text;
    reasoning_acc += reasoning;
    if (on_delta) on_delta(text, reasoning);
}

void flush_stream_restorers(PiiStreamRestorer* text_restorer, PiiStreamRestorer* reasoning_restorer,
                            std::string& text_acc, std::string& reasoning_acc,
                            const StreamDeltaCallback& on_delta) {
    std::string text = text_restorer ? flush_pii_stream(*text_restorer) : std::string();
    std::string reasoning =
        reasoning_restorer ? flush_pii_stream(*reasoning_restorer) : std::string();
    if (text.empty() && reasoning.empty()) return;
    text_acc += text;
    reasoning_acc += reasoning;
    if (on_delta) on_delta(text, reasoning);
}

}  // namespace tq::gateway
