/*
 * Builds the payloads of chat events, sends them to the page through core::emit_event and copies
 * some of them to the companion journal through one process-wide hook. The hook sits in a slot
 * behind a mutex; senders take a reference under the lock and call it after unlocking. Plain-path
 * pieces are numbered through their DeltaTarget, while agent-path pieces carry no number.
 */
#include "chat/chat_events.hpp"

#include <memory>
#include <mutex>

#include "core/shell_hooks.hpp"
#include "gateway/answer_text.hpp"

namespace tq::chat {

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

// Shared ownership keeps a hook alive while a sender is still running it, even if it is replaced
// meanwhile. Access the slot with hook_mutex held.
std::shared_ptr<CompanionJournalHook>& hook_slot() {
    static std::shared_ptr<CompanionJournalHook> slot;
    return slot;
}

}  // namespace

void set_companion_journal_hook(CompanionJournalHook hook) {
    std::lock_guard lock(hook_mutex());
    // An empty function is stored as a null pointer, so senders need to test the pointer alone.
    hook_slot() = hook ? std::make_shared<CompanionJournalHook>(std::move(hook)) : nullptr;
}

void append_companion_event(std::string_view event, const json::Json& payload) {
    std::shared_ptr<CompanionJournalHook> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    // Called outside the lock, so a slow hook does not block other senders and a hook may itself
    // replace the slot.
    if (hook) (*hook)(event, payload);
}

void emit_chat_delta(DeltaTarget& target, std::string_view delta, std::string_view thinking_delta) {
    // Raised before use, so a turn's first piece carries seq 1.
    ++target.seq;
    json::Json payload = {{"sessionId", target.session_id},
                          {"runId", target.run_id},
                          {"seq", target.seq},
                          {"delta", delta},
                          {"thinkingDelta", thinking_delta}};
    core::emit_event(kChatDeltaEvent, payload);
    // A piece with thinking text alone still uses up a number, so seq values in the journal can
    // have gaps: with pieces 1 and 3 carrying answer text, 2 is missing there.
    if (!delta.empty()) append_companion_event(kChatDeltaEvent, payload);
}

void emit_agent_delta(std::string_view session_id, std::string_view run_id, std::string_view delta,
                      std::string_view thinking_delta) {
    json::Json payload = {{"sessionId", session_id},
                          {"runId", run_id},
                          {"delta", delta},
                          {"thinkingDelta", thinking_delta}};
    core::emit_event(kChatDeltaEvent, payload);
    append_companion_event(kChatDeltaEvent, payload);
}

// Steps go to the page and are not copied to the journal; the same holds for notices below.
void emit_bot_step(std::string_view session_id, std::string_view bot_id, const ToolTraceItem& step) {
    core::emit_event(kBotStepEvent, json::Json{{"sessionId", session_id},
                                               {"botId", bot_id},
                                               {"step", write_tool_trace_item(step)}});
}

void emit_chat_notice(std::string_view session_id, std::string_view notice) {
    core::emit_event(kChatNoticeEvent, json::Json{{"sessionId", session_id}, {"notice", notice}});
}

void emit_chat_done(std::string_view session_id, std::string_view run_id) {
    json::Json payload = {{"sessionId", session_id}, {"runId", run_id}};
    core::emit_event(kChatDoneEvent, payload);
    append_companion_event(kChatDoneEvent, payload);
}

void emit_approval_updated(std::string_view ticket_id, std::string_view status) {
    json::Json payload = {{"ticketId", ticket_id}, {"status", status}};
    core::emit_event(kApprovalUpdatedEvent, payload);
    append_companion_event(kApprovalUpdatedEvent, payload);
}

void on_stream_delta(gateway::PiiStreamRestorer* answer_restorer,
                     gateway::PiiStreamRestorer* reasoning_restorer, std::string_view answer_piece,
                     std::string_view reasoning_piece, std::string& answer, std::string& reasoning,
                     DeltaTarget& target) {
    // The callback advances target.seq, so a piece that is not forwarded takes no number.
    gateway::forward_stream_delta(answer_restorer, reasoning_restorer, answer_piece, reasoning_piece,
                                  answer, reasoning,
                                  [&](std::string_view a, std::string_view r) {
                                      emit_chat_delta(target, a, r);
                                  });
}

}  // namespace tq::chat
