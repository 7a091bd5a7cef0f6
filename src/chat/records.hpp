#pragma once
// The records of a chat: sessions, their turns and what a turn carries, plus
// the sidebar's list view of a session. Each record is declared once with the
// JSON layer, so every form (compact, pretty, value) and both readers follow
// the same member order, defaults and error texts.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::chat {

inline constexpr size_t kPreviewChars = 80;

struct ToolTraceItem {
    std::string tool;
    bool ok = false;
    std::string status;
    std::string preview;
};

// Token usage as a provider reports it; the same record is stored with a turn.
struct TokenUsage {
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
    uint64_t cached_tokens = 0;
    uint64_t reasoning_tokens = 0;
    uint64_t total_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
};

struct DiagnosticNotice {
    std::string kind;
    std::string level;
    std::string text;
};

struct ChoiceSource {
    std::string title;
    std::string url;
};

struct ChoiceOption {
    std::string id;
    std::string label;
    std::vector<std::string> details;
    std::vector<ChoiceSource> sources;
};

struct ChoiceCardData {
    std::string id;
    std::string title;
    std::string control;  // "clarification" or "comparison"
    std::string prompt_context;
    std::vector<ChoiceOption> options;
    std::optional<std::string> selected_id;
    bool grounded = false;
};

struct ChatTurn {
    std::string id;
    std::string role;  // "user" or "assistant"
    std::string text;
    std::string thinking;
    std::vector<std::string> attachments;
    std::vector<DiagnosticNotice> notices;
    std::vector<ToolTraceItem> tool_trace;
    std::string model;
    std::optional<TokenUsage> usage;
    std::vector<ChoiceCardData> choice_cards;
    std::string at;
};

// The running fingerprint of a list of turns (session_text.hpp makes it).
struct TurnsHash {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const TurnsHash&) const = default;
};

// A session's turns. A session read at start holds only how many there are
// and the last one's preview until something needs them: the store's
// load_turns brings them in. Everything that reads or changes them goes
// through items(), which only a loaded session may call.
class SessionTurns {
  public:
    SessionTurns() = default;
    SessionTurns(std::vector<ChatTurn> items) : items_(std::move(items)) {}  // NOLINT: loaded
    SessionTurns(std::initializer_list<ChatTurn> items) : items_(items) {}
    // Only the count and the preview (the last turn's first kPreviewChars characters).
    static SessionTurns not_loaded(uint64_t count, std::string preview);

    bool loaded() const { return loaded_; }
    uint64_t count() const { return loaded_ ? items_.size() : count_; }
    std::string preview() const;

    // Any turn may change through it, so it forgets the kept fingerprints.
    std::vector<ChatTurn>& items();
    const std::vector<ChatTurn>& items() const;
    // Adds a turn at the end; the turns before it keep their fingerprints.
    void append(ChatTurn turn);
    // The fingerprint of the first n turns (n at most the count). Kept from
    // call to call, so a long session's saves need not walk every turn to
    // see that only turns were added. Callers hold the session's lock.
    TurnsHash prefix_hash(size_t n) const;

  private:
    std::vector<ChatTurn> items_;
    mutable std::vector<TurnsHash> prefix_;  // [i]: of turns 0..i
    bool loaded_ = true;
    uint64_t count_ = 0;
    std::string preview_;
};

struct ChatSession {
    std::string id;
    std::string title;
    std::string bot_id;
    std::string created_at;
    std::string updated_at;
    bool pinned = false;
    bool unread = false;
    bool archived = false;
    SessionTurns turns;
};

// One attachment of a message as the page sends it.
struct ChatAttachmentInput {
    std::string name;
    std::string kind;  // "image"; anything else is a text file
    std::string content;
    // The workspace copy of the document the text was read from, when the
    // reader kept one ("uploads/…").
    std::string path;
};

// The sidebar's view of one session; only ever written.
struct SessionListEntry {
    std::string id;
    std::string title;
    std::string bot_id;
    std::string created_at;
    std::string updated_at;
    bool pinned = false;
    bool unread = false;
    bool archived = false;
    uint64_t turn_count = 0;
    std::string preview;
};

const json::Record<ToolTraceItem>& json_record(const ToolTraceItem*);
const json::Record<TokenUsage>& json_record(const TokenUsage*);
const json::Record<DiagnosticNotice>& json_record(const DiagnosticNotice*);
const json::Record<ChoiceSource>& json_record(const ChoiceSource*);
const json::Record<ChoiceOption>& json_record(const ChoiceOption*);
const json::Record<ChoiceCardData>& json_record(const ChoiceCardData*);
const json::Record<ChatTurn>& json_record(const ChatTurn*);
const json::Record<ChatSession>& json_record(const ChatSession*);
const json::Record<ChatAttachmentInput>& json_record(const ChatAttachmentInput*);
const json::Record<SessionListEntry>& json_record(const SessionListEntry*);

// ---------------------------------------------------------------- sessions

// Compact text: the database body and command replies.
std::string serialize_chat_session(const ChatSession& session);
// Compact array in list order.
std::string serialize_chat_session_list(const std::vector<ChatSession>& sessions);
// Pretty text: the session file.
std::string serialize_chat_session_pretty(const ChatSession& session);
// Value form: every object's keys in ascending byte order.
json::Json chat_session_to_value(const ChatSession& session);

// Text reader: errors carry " at line L column C".
Result<ChatSession> read_chat_session(std::string_view text);
// Value reader: the same rules, without position.
Result<ChatSession> read_chat_session_value(const json::Json& value);

// ---------------------------------------------------------------- list view

SessionListEntry session_list_entry(const ChatSession& session);
std::vector<SessionListEntry> build_session_list(const std::vector<ChatSession>& sessions);
std::string write_session_list_entry(const std::vector<SessionListEntry>& entries);

// ---------------------------------------------------------------- tool trace

std::string serialize_tool_trace(const std::vector<ToolTraceItem>& trace);
std::string serialize_tool_trace_pretty(const std::vector<ToolTraceItem>& trace);
json::Json tool_trace_to_value(const std::vector<ToolTraceItem>& trace);
// One step as a value (tool, ok, status, preview): the step of a step event.
json::Json write_tool_trace_item(const ToolTraceItem& item);

// ---------------------------------------------------------------- list helpers

// Hands each session, whole, to the visitor: how a reader that sweeps every
// session is given them when their turns may not be in memory.
using SessionVisitor = std::function<void(const ChatSession&)>;
using SessionWalk = std::function<void(const SessionVisitor&)>;
// The walk over sessions already whole.
SessionWalk walk_of(const std::vector<ChatSession>& sessions);

// A new session goes to the front of the in-memory list.
void insert_session_first(std::vector<ChatSession>& sessions, ChatSession session);

// The turns whose role is exactly "user" or "assistant", as {role, content}.
std::vector<json::Json> collect_history_messages(const std::vector<ChatTurn>& turns);

}  // namespace tq::chat

// Written as the plain array of turns; a session whose turns are not loaded
// writes none (the store refuses to save such a session).
template <>
struct tq::json::Codec<tq::chat::SessionTurns> {
    static Status read(const Source& s, tq::chat::SessionTurns& out) {
        std::vector<tq::chat::ChatTurn> items;
        TRY_VOID(Codec<std::vector<tq::chat::ChatTurn>>::read(s, items));
        out = std::move(items);
        return ok();
    }
    static Json write(const tq::chat::SessionTurns& v) {
        static const std::vector<tq::chat::ChatTurn> none;
        return Codec<std::vector<tq::chat::ChatTurn>>::write(v.loaded() ? v.items() : none);
    }
    static void emit(TextOut& out, const tq::chat::SessionTurns& v) {
        static const std::vector<tq::chat::ChatTurn> none;
        Codec<std::vector<tq::chat::ChatTurn>>::emit(out, v.loaded() ? v.items() : none);
    }
};
