#pragma once
// The events a chat turn sends to the page, and their copies in the phone's
// event journal. The journal belongs to the companion subsystem: it fills the
// one hook below; until it does, copies are dropped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "gateway/privacy.hpp"
#include "util/json.hpp"

namespace tq::chat {

inline constexpr std::string_view kChatDeltaEvent = "chat:delta";
inline constexpr std::string_view kChatNoticeEvent = "chat:notice";
inline constexpr std::string_view kChatDoneEvent = "chat:done";
inline constexpr std::string_view kBotStepEvent = "bot:step";
inline constexpr std::string_view kApprovalUpdatedEvent = "approval:updated";

// Appends one event to the phone's journal (which numbers it).
using CompanionJournalHook = std::function<void(std::string_view event, const json::Json& payload)>;
// Null removes the hook.
void set_companion_journal_hook(CompanionJournalHook hook);
void append_companion_event(std::string_view event, const json::Json& payload);

// Where the plain path's pieces go: the turn's ids and its `seq` counter,
// which starts at 0 for each turn.
struct DeltaTarget {
    std::string session_id;
    std::string run_id;
    uint64_t seq = 0;
};

// chat:delta with seq; copied to the journal only when `delta` is not empty.
void emit_chat_delta(DeltaTarget& target, std::string_view delta, std::string_view thinking_delta);
// chat:delta of the agent path: no seq, always copied.
void emit_agent_delta(std::string_view session_id, std::string_view run_id, std::string_view delta,
                      std::string_view thinking_delta);
void emit_bot_step(std::string_view session_id, std::string_view bot_id, const ToolTraceItem& step);
void emit_chat_notice(std::string_view session_id, std::string_view notice);
// chat:done of a saved turn; always copied.
void emit_chat_done(std::string_view session_id, std::string_view run_id);
// approval:updated of a paused run; always copied.
void emit_approval_updated(std::string_view ticket_id, std::string_view status);

// One streamed piece of a plain-path answer: restored through the restorers
// (when the request was masked), collected, and pushed unless nothing is
// left of it.
void on_stream_delta(gateway::PiiStreamRestorer* answer_restorer,
                     gateway::PiiStreamRestorer* reasoning_restorer, std::string_view answer_piece,
                     std::string_view reasoning_piece, std::string& answer, std::string& reasoning,
                     DeltaTarget& target);

}  // namespace tq::chat
