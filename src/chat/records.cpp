/*
 * Maps the chat records to and from JSON and manages a session's turns, which may be present or
 * only summarised. Each json_record overload ties JSON keys to struct members, and the serialize
 * and read functions leave the work to the json helpers, which are driven by these tables.
 * SessionTurns holds either the turns themselves or a count and a preview; access to the turns
 * asserts that they are loaded. The session list is built from the parts that both states can
 * give.
 */
#include "chat/records.hpp"

#include <cassert>
#include <utility>

#include "chat/session_text.hpp"
#include "util/text.hpp"

namespace tq::chat {

using json::defaulted;
using json::Json;
using json::Record;
using json::required;

// The pointer argument is never read; its type alone selects the overload. The table is built on
// the first call and shared from then on. The strings are the keys in the JSON, so a member can be
// renamed freely, while a changed string changes the format.
const Record<ToolTraceItem>& json_record(const ToolTraceItem*) {
    static const Record<ToolTraceItem> r("ToolTraceItem",
                                         {
                                             required("tool", &ToolTraceItem::tool),
                                             required("ok", &ToolTraceItem::ok),
                                             required("status", &ToolTraceItem::status),
                                             required("preview", &ToolTraceItem::preview),
                                         });
    return r;
}

// None of the counts is marked required, so the record does not insist on a full set of them.
const Record<TokenUsage>& json_record(const TokenUsage*) {
    static const Record<TokenUsage> r(
        "TokenUsage", {
                          defaulted("promptTokens", &TokenUsage::prompt_tokens),
                          defaulted("completionTokens", &TokenUsage::completion_tokens),
                          defaulted("cachedTokens", &TokenUsage::cached_tokens),
                          defaulted("reasoningTokens", &TokenUsage::reasoning_tokens),
                          defaulted("totalTokens", &TokenUsage::total_tokens),
                      });
    return r;
}

const Record<DiagnosticNotice>& json_record(const DiagnosticNotice*) {
    static const Record<DiagnosticNotice> r("DiagnosticNotice",
                                            {
                                                required("kind", &DiagnosticNotice::kind),
                                                required("level", &DiagnosticNotice::level),
                                                required("text", &DiagnosticNotice::text),
                                            });
    return r;
}

const Record<ChoiceSource>& json_record(const ChoiceSource*) {
    static const Record<ChoiceSource> r("ChoiceSource", {
                                                            required("title", &ChoiceSource::title),
                                                            required("url", &ChoiceSource::url),
                                                        });
    return r;
}

// The id is required here, while the schema in present_choices_schema asks only for label. Code
// that makes an option from tool arguments must therefore be ready to fill in the id itself.
const Record<ChoiceOption>& json_record(const ChoiceOption*) {
    static const Record<ChoiceOption> r("ChoiceOption",
                                        {
                                            required("id", &ChoiceOption::id),
                                            required("label", &ChoiceOption::label),
                                            defaulted("details", &ChoiceOption::details),
                                            defaulted("sources", &ChoiceOption::sources),
                                        });
    return r;
}

const Record<ChoiceCardData>& json_record(const ChoiceCardData*) {
    static const Record<ChoiceCardData> r(
        "ChoiceCardData", {
                              required("id", &ChoiceCardData::id),
                              required("title", &ChoiceCardData::title),
                              required("control", &ChoiceCardData::control),
                              defaulted("promptContext", &ChoiceCardData::prompt_context),
                              defaulted("options", &ChoiceCardData::options),
                              defaulted("selectedId", &ChoiceCardData::selected_id),
                              defaulted("grounded", &ChoiceCardData::grounded),
                          });
    return r;
}

// Both id and at are required, yet run_plain_answer returns a turn without them, so they have to
// be set before the turn is stored.
const Record<ChatTurn>& json_record(const ChatTurn*) {
    static const Record<ChatTurn> r("ChatTurn",
                                    {
                                        required("id", &ChatTurn::id),
                                        required("role", &ChatTurn::role),
                                        required("text", &ChatTurn::text),
                                        defaulted("thinking", &ChatTurn::thinking),
                                        defaulted("attachments", &ChatTurn::attachments),
                                        defaulted("notices", &ChatTurn::notices),
                                        defaulted("toolTrace", &ChatTurn::tool_trace),
                                        defaulted("model", &ChatTurn::model),
                                        defaulted("usage", &ChatTurn::usage),
                                        defaulted("choiceCards", &ChatTurn::choice_cards),
                                        required("at", &ChatTurn::at),
                                    });
    return r;
}

// A session is written with its turns inside it. The flags, botId and turns are marked defaulted,
// unlike the id, the title and the two times.
const Record<ChatSession>& json_record(const ChatSession*) {
    static const Record<ChatSession> r("ChatSession",
                                       {
                                           required("id", &ChatSession::id),
                                           required("title", &ChatSession::title),
                                           defaulted("botId", &ChatSession::bot_id),
                                           required("createdAt", &ChatSession::created_at),
                                           required("updatedAt", &ChatSession::updated_at),
                                           defaulted("pinned", &ChatSession::pinned),
                                           defaulted("unread", &ChatSession::unread),
                                           defaulted("archived", &ChatSession::archived),
                                           defaulted("turns", &ChatSession::turns),
                                       });
    return r;
}

const Record<ChatAttachmentInput>& json_record(const ChatAttachmentInput*) {
    static const Record<ChatAttachmentInput> r(
        "ChatAttachmentInput", {
                                   required("name", &ChatAttachmentInput::name),
                                   required("kind", &ChatAttachmentInput::kind),
                                   required("content", &ChatAttachmentInput::content),
                                   defaulted("path", &ChatAttachmentInput::path),
                               });
    return r;
}

// Every key is required, including botId and the flags that ChatSession marks as defaulted:
// session_list_entry fills each of these members.
const Record<SessionListEntry>& json_record(const SessionListEntry*) {
    static const Record<SessionListEntry> r(
        "SessionListEntry", {
                                required("id", &SessionListEntry::id),
                                required("title", &SessionListEntry::title),
                                required("botId", &SessionListEntry::bot_id),
                                required("createdAt", &SessionListEntry::created_at),
                                required("updatedAt", &SessionListEntry::updated_at),
                                required("pinned", &SessionListEntry::pinned),
                                required("unread", &SessionListEntry::unread),
                                required("archived", &SessionListEntry::archived),
                                required("turnCount", &SessionListEntry::turn_count),
                                required("preview", &SessionListEntry::preview),
                            });
    return r;
}

std::string serialize_chat_session(const ChatSession& session) {
    return json::write_compact(session);
}

std::string serialize_chat_session_list(const std::vector<ChatSession>& sessions) {
    return json::write_compact(sessions);
}

std::string serialize_chat_session_pretty(const ChatSession& session) {
    return json::write_pretty(session);
}

// Goes through json::sorted, which the text writers above do not, so the key order here need not
// match theirs.
Json chat_session_to_value(const ChatSession& session) {
    return json::sorted(json::write_value(session));
}

// Text or a value that does not fit the record comes back as the error of the Result, so callers
// have to check it before using the session.
Result<ChatSession> read_chat_session(std::string_view text) {
    return json::read_text<ChatSession>(text);
}

Result<ChatSession> read_chat_session_value(const Json& value) {
    return json::read_value<ChatSession>(value);
}

// Stands in for turns that were left in storage. It keeps just enough for a list entry, the count
// and a preview cut to kPreviewChars; items(), append() and prefix_hash() must not be called on
// it.
SessionTurns SessionTurns::not_loaded(uint64_t count, std::string preview) {
    SessionTurns t;
    t.loaded_ = false;
    t.count_ = count;
    t.preview_ = util::take_chars(preview, kPreviewChars);
    return t;
}

std::string SessionTurns::preview() const {
    // Turns that are not loaded answer with the stored preview, so a list can be built without
    // bringing them in.
    if (!loaded_) return preview_;
    // The last turn whatever its role; whole characters, nothing trimmed.
    return items_.empty() ? std::string() : util::take_chars(items_.back().text, kPreviewChars);
}

// A caller that reaches for turns not brought in would read none and could
// save none over the stored ones: that is a fault in the caller.
std::vector<ChatTurn>& SessionTurns::items() {
    // The assert works only in builds without NDEBUG, so callers have to keep to the rule
    // themselves.
    assert(loaded_);
    // The caller may change any turn through the returned reference, so the cached hashes can no
    // longer be relied on. A reference kept from before a prefix_hash() call must not be used for
    // writing afterwards, since nothing would clear the cache again; call items() anew for each
    // round of changes.
    prefix_.clear();
    return items_;
}

void SessionTurns::append(ChatTurn turn) {
    assert(loaded_);
    // The hashes in prefix_ cover earlier turns only, which an append leaves unchanged, so the
    // cache stays valid and the next prefix_hash() has just the new turn to add.
    items_.push_back(std::move(turn));
}

// Gives the hash of the first n turns, where prefix_[k] holds the hash of the first k + 1. With
// two hashes cached and n = 4, it resumes from prefix_[1], adds items_[2] and items_[3], and
// returns prefix_[3]. If n is already covered, the loop does not run. The method is const but
// extends the cache, so calls on one object from several threads need a common lock.
TurnsHash SessionTurns::prefix_hash(size_t n) const {
    assert(loaded_ && n <= items_.size());
    TurnsFingerprint f = prefix_.empty() ? TurnsFingerprint() : TurnsFingerprint(prefix_.back());
    for (size_t i = prefix_.size(); i < n; ++i) {
        f.add(items_[i]);
        prefix_.push_back(f.hash());
    }
    // No turns means the hash of a fresh fingerprint; the separate case also keeps n - 1 from
    // wrapping around.
    return n == 0 ? TurnsFingerprint().hash() : prefix_[n - 1];
}

// Read-only access cannot change a turn, so this overload leaves the cached hashes alone. Prefer
// it where nothing is written.
const std::vector<ChatTurn>& SessionTurns::items() const {
    assert(loaded_);
    return items_;
}

SessionListEntry session_list_entry(const ChatSession& s) {
    SessionListEntry e;
    e.id = s.id;
    e.title = s.title;
    e.bot_id = s.bot_id;
    e.created_at = s.created_at;
    e.updated_at = s.updated_at;
    e.pinned = s.pinned;
    e.unread = s.unread;
    e.archived = s.archived;
    // The count and the preview are asked of SessionTurns and not taken from items(), which would
    // demand loaded turns.
    e.turn_count = s.turns.count();
    e.preview = s.turns.preview();
    return e;
}

// Keeps the order of the sessions; any sorting has to be done before or after.
std::vector<SessionListEntry> build_session_list(const std::vector<ChatSession>& sessions) {
    std::vector<SessionListEntry> out;
    out.reserve(sessions.size());
    for (const auto& s : sessions) out.push_back(session_list_entry(s));
    return out;
}

std::string write_session_list_entry(const std::vector<SessionListEntry>& entries) {
    return json::write_compact(entries);
}

std::string serialize_tool_trace(const std::vector<ToolTraceItem>& trace) {
    return json::write_compact(trace);
}

std::string serialize_tool_trace_pretty(const std::vector<ToolTraceItem>& trace) {
    return json::write_pretty(trace);
}

Json tool_trace_to_value(const std::vector<ToolTraceItem>& trace) {
    return json::sorted(json::write_value(trace));
}

Json write_tool_trace_item(const ToolTraceItem& item) {
    return json::sorted(json::write_value(item));
}

// The returned walk refers to the vector and does not copy it. The vector must outlive the walk,
// and a visitor must not add or remove sessions while it runs.
SessionWalk walk_of(const std::vector<ChatSession>& sessions) {
    return [&sessions](const SessionVisitor& visit) {
        for (const auto& s : sessions) visit(s);
    };
}

// Puts the session at index 0 and shifts the others back by one, so references, iterators and
// indexes taken earlier no longer hold.
void insert_session_first(std::vector<ChatSession>& sessions, ChatSession session) {
    sessions.insert(sessions.begin(), std::move(session));
}

// Filters by role only. Unlike history_messages, it keeps the newest turn and also answers whose
// model is error or offline, so the two are not interchangeable: for user A, a failed answer and
// user B, this gives three messages.
std::vector<Json> collect_history_messages(const std::vector<ChatTurn>& turns) {
    std::vector<Json> out;
    for (const auto& t : turns) {
        if (t.role != "user" && t.role != "assistant") continue;
        Json m = Json::object();
        m["role"] = t.role;
        m["content"] = t.text;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace tq::chat
