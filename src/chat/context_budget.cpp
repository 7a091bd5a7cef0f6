/*
 * Keeps a session within the chosen model's window by comparing an estimated size with a threshold
 * and folding older turns into one summary built from their own text. The automatic path goes from
 * window to estimate to fold, while the command folds at any size and then saves. Both rely on the
 * same fold, which edits the session it is given and leaves persistence to the caller.
 */
#include "chat/context_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::chat {

namespace {

constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";

bool has_any(const std::string& s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

ContextWindow window(uint64_t tokens) {
    // Integer division gives the label, so 32768 becomes "32K" and 200000 becomes "200K".
    return {tokens, tokens >= 1000000 ? std::string("1M") : fmt::format("{}K", tokens / 1000)};
}

}  // namespace

// The rules run top to bottom and the first match wins, so their order matters: a model named
// "claude" behind an Ollama address gets 200000, not a local size.
ContextWindow context_window_of(const gateway::ModelProfile& profile) {
    const std::string model = util::to_lower_unicode(profile.model);
    const std::string base = util::to_lower_unicode(profile.base_url);
    if (has_any(model, {"gemini-2", "gemini-1.5", "gemini-3", "gemini-4"})) return window(1000000);
    if (base.find(kGeminiApiHost) != std::string::npos) return window(1000000);
    if (has_any(model, {"claude", "kimi-k2", "kimi-k3"}) || profile.kind == "anthropic")
        return window(200000);
    if (has_any(model, {"o3", "o4", "grok-3", "grok-4"})) return window(200000);
    if (has_any(model, {"deepseek-coder", "ernie-lite-8k"})) return window(64000);
    if (profile.kind == "ollama" || base.find(":11434") != std::string::npos) {
        if (has_any(model, {"32b", "70b", "72b", "qwen2.5", "qwen3"})) return window(32768);
        return window(16384);
    }
    return window(128000);
}

// Takes the larger of two guesses. With 10000 characters the text guess is 6000 + 1200 = 7200; if
// the newest recorded usage says 9000, the answer is 9000.
uint64_t estimate_session_tokens(const ChatSession& session) {
    uint64_t chars = 0;
    for (const auto& t : session.turns.items()) chars += util::char_count(t.text) + util::char_count(t.thinking);
    auto by_text = static_cast<uint64_t>(std::llround(0.6 * static_cast<double>(chars))) + 1200;
    uint64_t by_usage = 0;
    // Walks back from the newest turn and stops at the first one carrying usage, so older figures
    // are ignored.
    for (auto it = session.turns.items().rbegin(); it != session.turns.items().rend(); ++it)
        if (it->usage) {
            by_usage = it->usage->total_tokens;
            break;
        }
    return std::max(by_text, by_usage);
}

// Multiplying before dividing keeps the percentage exact enough in integers: 128000 gives 99840.
uint64_t compression_threshold(uint64_t window_tokens) { return window_tokens * 78 / 100; }

Result<std::pair<size_t, size_t>> compress_context(ChatSession& session) {
    const size_t n = session.turns.items().size();
    // This guard also keeps the unsigned subtraction below from wrapping. Ten turns fold six and
    // end as five.
    if (n < kMinTurnsToCompress) return fail(std::string(kTooFewTurnsText));
    const size_t folded = n - kKeptTurns;
    std::vector<std::string> lines;
    // Lines come from the oldest folded turns first and stop at the cap, while the heading still
    // counts every folded turn.
    for (size_t i = 0; i < folded && lines.size() < kSummaryLines; ++i) {
        const ChatTurn& t = session.turns.items()[i];
        lines.push_back(fmt::format("- [{}] {}", t.role == "user" ? "用户" : "助手",
                                    util::take_chars(util::replace_all(t.text, "\n", " "),
                                                     kSummaryLineChars)));
    }
    ChatTurn summary;
    summary.id = util::make_id("t_cmp_", 8);
    summary.role = "assistant";
    summary.text = fmt::format("### 上下文压缩摘要（已折叠更早 {} 轮对话）\n{}", folded,
                               util::join(lines, "\n"));
    summary.model = std::string(kCompressorModel);
    summary.at = util::now_rfc3339();

    std::vector<ChatTurn> turns;
    turns.reserve(kKeptTurns + 1);
    turns.push_back(std::move(summary));
    for (size_t i = folded; i < n; ++i) turns.push_back(session.turns.items()[i]);
    session.turns = std::move(turns);
    session.updated_at = util::now_rfc3339();
    return std::pair<size_t, size_t>{n, session.turns.items().size()};
}

std::optional<std::string> apply_context_budget(ChatSession& session,
                                                const gateway::ModelProfile& profile) {
    if (session.turns.count() < kMinTurnsToCompress) return std::nullopt;
    ContextWindow w = context_window_of(profile);
    // An estimate equal to the threshold already compresses.
    if (estimate_session_tokens(session) < compression_threshold(w.tokens)) return std::nullopt;
    auto counts = compress_context(session);
    if (!counts) return std::nullopt;
    return fmt::format("已按当前模型 {}（{} 窗口）自动压缩上下文：{} → {} 轮（触及 78% 阈值）", profile.model,
                       w.label, counts->first, counts->second);
}

Result<core::Json> cmd_compact_session_context(core::AppState& state, const core::Args& args) {
    auto session_id = TRY(args.text("sessionId"));
    // The lock is held until return because the iterator points into the guarded list.
    auto list = state.sessions.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const ChatSession& s) { return s.id == session_id; });
    if (it == list->end()) return fail(std::string(kCompactSessionMissingText));
    // Turns must be loaded before folding, which counts and copies them.
    TRY_VOID(load_turns(state.data_dir, *it));
    (void)TRY(compress_context(*it));
    TRY_VOID(persist_session(state.data_dir, *it, *list));
    return json::write_value(*it);
}

}  // namespace tq::chat
