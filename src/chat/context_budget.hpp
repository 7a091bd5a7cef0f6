#pragma once
// Keeping a session inside the chosen model's context window: the window by
// model name, the session's estimated size, and the local folding of older
// turns into one summary turn (no model call).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "chat/records.hpp"
#include "core/dispatcher.hpp"
#include "gateway/model_profile.hpp"
#include "util/result.hpp"

namespace tq::chat {

inline constexpr std::string_view kTooFewTurnsText = "当前会话轮次较少（≤6 轮），无需压缩上下文";
inline constexpr std::string_view kCompactSessionMissingText = "找不到目标会话";
inline constexpr std::string_view kCompressorModel = "上下文压缩器";
inline constexpr size_t kMinTurnsToCompress = 7;
inline constexpr size_t kKeptTurns = 4;
inline constexpr size_t kSummaryLines = 24;
inline constexpr size_t kSummaryLineChars = 90;

struct ContextWindow {
    uint64_t tokens = 0;
    std::string label;  // "1M", "200K", ...
};

ContextWindow context_window_of(const gateway::ModelProfile& profile);
uint64_t estimate_session_tokens(const ChatSession& session);
uint64_t compression_threshold(uint64_t window_tokens);

// Folds all but the last four turns into one summary turn; answers the turn
// counts before and after. Writes nothing.
Result<std::pair<size_t, size_t>> compress_context(ChatSession& session);

// The turn's check before its user turn: the notice text when it compressed.
std::optional<std::string> apply_context_budget(ChatSession& session,
                                                const gateway::ModelProfile& profile);

Result<core::Json> cmd_compact_session_context(core::AppState& state, const core::Args& args);

}  // namespace tq::chat
