/*
 * Keeps a bounded list of undo receipts and reverses the action that a receipt describes. The push
 * functions store a JSON payload of the old state in `state.undo` and return the receipt without
 * that payload for display. Undoing takes one receipt off the list, picks a restore function by
 * its kind, and merges that function's reply into the answer. Settings, active models, deleted
 * sessions and removed turns are handled here; other kinds go through a process-wide table of
 * registered restorers. The undo lock is released before a restore starts, so it is not held while
 * the settings, models or sessions are locked.
 */
#include "core/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "gateway/model_profile.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::core {

namespace {

using json::Json;

constexpr std::string_view kRestoredSessionIdPrefix = "ses_";
constexpr size_t kRestoredSessionIdChars = 10;
constexpr std::string_view kRestoredTitleSuffix = "（已恢复）";

// Guards `g_restorers`, which is shared by the whole process rather than held per AppState. The
// `std::less<>` comparator lets `restore` look up a string_view without building a string.
std::mutex g_restorers_mu;
std::map<std::string, UndoRestorer, std::less<>> g_restorers;

Json session_list_value(const std::vector<chat::ChatSession>& sessions) {
    return json::write_value(chat::build_session_list(sessions));
}

// Fails with the key's name when the member is absent; a member of the wrong shape fails in
// `read_value` instead.
template <class T>
Result<T> payload_member(const Json& payload, std::string_view key) {
    auto it = payload.find(key);
    if (it == payload.end()) return fail(fmt::format("撤销回执缺少 {}", key));
    return json::read_value<T>(*it);
}

// The pointer refers into the vector, so it holds only while the caller keeps the sessions lock
// and does not insert or erase sessions.
chat::ChatSession* find_session(std::vector<chat::ChatSession>& sessions, std::string_view id) {
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const chat::ChatSession& s) { return s.id == id; });
    return it == sessions.end() ? nullptr : &*it;
}

// Replaces the settings as a whole, so changes made to other fields since the receipt are rolled
// back too. The payload is parsed before the lock is taken, so an unreadable one leaves the
// settings untouched.
Result<Json> restore_settings(AppState& state, const Json& payload) {
    AppSettings saved = TRY(settings_from_value(payload));
    AppSettings now;
    {
        auto settings = state.settings.lock();
        *settings = saved;
        TRY_VOID(save_settings(state.data_dir, *settings));
        now = *settings;
    }
    return Json{{"settings", json::write_value(now)}};
}

Result<Json> restore_active_model(AppState& state, const Json& payload) {
    // Duplicate ids take their flags in order of appearance.
    std::map<std::string, std::vector<bool>, std::less<>> saved;
    // Entries without a readable id and flag are skipped. A list is created only together with its
    // first flag, so no list in `saved` is empty, which `size() - 1` below relies on.
    for (const auto& entry : payload) {
        auto id = payload_member<std::string>(entry, "id");
        auto active = payload_member<bool>(entry, "active");
        if (id && active) saved[*id].push_back(*active);
    }
    std::map<std::string, size_t, std::less<>> seen;
    Json models;
    {
        auto list = state.models.lock();
        for (auto& profile : *list) {
            auto it = saved.find(profile.id);
            // A model the receipt does not mention, such as one added since, keeps its present
            // flag.
            if (it == saved.end()) continue;
            size_t& n = seen[profile.id];
            // The nth profile with an id takes the nth saved flag, and extra ones repeat the last.
            // With flags true, false saved for one id and three such profiles now, they become
            // true, false, false.
            profile.active = it->second[std::min(n, it->second.size() - 1)];
            ++n;
        }
        TRY_VOID(gateway::save_models_file(state.data_dir, *list));
        models = gateway::model_profile_to_json(*list);
    }
    return Json{{"models", std::move(models)}};
}

Result<Json> restore_deleted_session(AppState& state, const Json& payload) {
    auto session = TRY(payload_member<chat::ChatSession>(payload, "session"));
    Json sessions;
    {
        auto list = state.sessions.lock();
        // The id may have been taken again since the delete (a send to the
        // same id starts a new session): that live session stays as it is and
        // the saved one comes back beside it under an id of its own.
        if (find_session(*list, session.id)) {
            // The current id is known to be taken, so a new one is drawn at least once, and again
            // until no session in the list has it. The lock stays held through the insert, so the
            // chosen id cannot be taken in between.
            do {
                session.id = util::make_id(kRestoredSessionIdPrefix, kRestoredSessionIdChars, util::IdForm::Simple);
            } while (find_session(*list, session.id));
            session.title += kRestoredTitleSuffix;
        }
        chat::insert_session_first(*list, session);
        TRY_VOID(chat::persist_session(state.data_dir, session, *list));
        sessions = session_list_value(*list);
    }
    // Returns the id actually used, which differs from the saved one after a clash.
    return Json{{"sessionId", session.id}, {"sessions", std::move(sessions)}};
}

// Puts `turns` back at `index` (at the end when the session is shorter now).
Result<Json> restore_turns(AppState& state, const std::string& session_id, size_t index,
                           std::vector<chat::ChatTurn> turns, std::string_view gone_text) {
    Json reply;
    {
        auto list = state.sessions.lock();
        chat::ChatSession* session = find_session(*list, session_id);
        if (!session) return fail(std::string(gone_text));
        // The turns have to be loaded before their count is read, since the insert position
        // depends on it.
        TRY_VOID(chat::load_turns(state.data_dir, *session));
        // Clamping keeps the iterator within range: index 5 in a session that now has 3 turns
        // gives 3, which is the end.
        const size_t at = std::min(index, session->turns.items().size());
        session->turns.items().insert(session->turns.items().begin() + static_cast<std::ptrdiff_t>(at),
                              std::make_move_iterator(turns.begin()),
                              std::make_move_iterator(turns.end()));
        session->updated_at = util::now_rfc3339();
        TRY_VOID(chat::persist_session(state.data_dir, *session, *list));
        reply = json::write_value(*session);
    }
    return Json{{"sessionId", session_id}, {"session", std::move(reply)}};
}

Result<Json> restore_deleted_turn(AppState& state, const Json& payload) {
    auto id = TRY(payload_member<std::string>(payload, "sessionId"));
    auto index = TRY(payload_member<uint64_t>(payload, "index"));
    auto turn = TRY(payload_member<chat::ChatTurn>(payload, "turn"));
    return restore_turns(state, id, index, {std::move(turn)}, kTurnSessionGoneText);
}

Result<Json> restore_truncated_turns(AppState& state, const Json& payload) {
    auto id = TRY(payload_member<std::string>(payload, "sessionId"));
    auto index = TRY(payload_member<uint64_t>(payload, "index"));
    auto turns = TRY(payload_member<std::vector<chat::ChatTurn>>(payload, "turns"));
    return restore_turns(state, id, index, std::move(turns), kBranchSessionGoneText);
}

// Built-in kinds are tested first, so a restorer registered under one of those names is not
// reached.
Result<Json> restore(AppState& state, const UndoReceipt& receipt) {
    const std::string_view kind = receipt.kind;
    if (kind == undo_kind::kSettings) return restore_settings(state, receipt.payload);
    if (kind == undo_kind::kActiveModel) return restore_active_model(state, receipt.payload);
    if (kind == undo_kind::kDeleteSession) return restore_deleted_session(state, receipt.payload);
    if (kind == undo_kind::kDeleteTurn) return restore_deleted_turn(state, receipt.payload);
    if (kind == undo_kind::kTruncateSession) return restore_truncated_turns(state, receipt.payload);
    // The restorer is copied under the lock and called after it is released, so it may itself call
    // `set_undo_restorer` without deadlocking.
    UndoRestorer restorer;
    {
        std::lock_guard lock(g_restorers_mu);
        auto it = g_restorers.find(kind);
        if (it != g_restorers.end()) restorer = it->second;
    }
    if (!restorer) return fail(fmt::format("无法撤销此类操作：{}", kind));
    return restorer(state, receipt.payload);
}

}  // namespace

std::string delete_session_undo_label(std::string_view title) {
    return fmt::format("删除会话「{}」", title);
}

// Leaves out the payload, which can hold a whole session.
json::Json undo_receipt_json(const UndoReceipt& receipt) {
    return Json{{"id", receipt.id},
                {"kind", receipt.kind},
                {"label", receipt.label},
                {"createdAt", receipt.created_at}};
}

json::Json push_undo_receipt(AppState& state, std::string_view kind, std::string label,
                             json::Json payload) {
    UndoReceipt receipt{util::make_id("undo_", 8, util::IdForm::Simple), std::string(kind),
                        std::move(label), util::now_rfc3339(), std::move(payload)};
    // Built before the receipt is moved into the list, because the move empties its strings.
    Json shown = undo_receipt_json(receipt);
    auto list = state.undo.lock();
    // The newest receipt sits at the back; beyond `kKept` the oldest are dropped from the front
    // and can no longer be undone.
    list->push_back(std::move(receipt));
    while (list->size() > UndoReceipt::kKept) list->pop_front();
    return shown;
}

// `before` must be the settings as they stood before the change, since undo writes them back as
// they are.
json::Json push_settings_receipt(AppState& state, const AppSettings& before) {
    return push_undo_receipt(state, undo_kind::kSettings, std::string(kSettingsUndoLabel),
                             settings_to_value(before));
}

json::Json push_active_model_receipt(AppState& state,
                                     const std::vector<std::pair<std::string, bool>>& before) {
    // Starts as an array so that an empty `before` gives an empty list, not null. The order of the
    // pairs is kept because duplicate ids are matched by position.
    Json payload = Json::array();
    for (const auto& [id, active] : before) payload.push_back(Json{{"id", id}, {"active", active}});
    return push_undo_receipt(state, undo_kind::kActiveModel, std::string(kActiveModelUndoLabel),
                             std::move(payload));
}

json::Json push_delete_session_receipt(AppState& state, const chat::ChatSession& removed) {
    return push_undo_receipt(state, undo_kind::kDeleteSession,
                             delete_session_undo_label(removed.title),
                             Json{{"session", json::write_value(removed)}});
}

json::Json push_delete_turn_receipt(AppState& state, std::string_view session_id, size_t index,
                                    const chat::ChatTurn& turn) {
    return push_undo_receipt(
        state, undo_kind::kDeleteTurn, std::string(kDeleteTurnUndoLabel),
        Json{{"sessionId", session_id}, {"index", index}, {"turn", json::write_value(turn)}});
}

// `removed` goes back as one block at `index`, so it must be a contiguous run in its original
// order, with `index` the position of its first turn.
json::Json push_truncate_receipt(AppState& state, std::string_view session_id, size_t index,
                                 const std::vector<chat::ChatTurn>& removed) {
    return push_undo_receipt(
        state, undo_kind::kTruncateSession, std::string(kTruncateUndoLabel),
        Json{{"sessionId", session_id}, {"index", index}, {"turns", json::write_value(removed)}});
}

// A later registration for the same kind replaces the earlier one. Register before receipts of
// that kind can be undone: without a restorer the undo fails, yet the receipt is used up.
void set_undo_restorer(std::string_view kind, UndoRestorer restorer) {
    std::lock_guard lock(g_restorers_mu);
    g_restorers.insert_or_assign(std::string(kind), std::move(restorer));
}

Result<json::Json> apply_undo_receipt(AppState& state,
                                      const std::optional<std::string>& receipt_id) {
    // An absent id and a blank one both end up empty here, and both mean the newest receipt.
    const std::string wanted = receipt_id ? util::trim(*receipt_id) : std::string();
    UndoReceipt receipt;
    {
        auto list = state.undo.lock();
        if (!wanted.empty()) {
            auto it = std::find_if(list->rbegin(), list->rend(),
                                   [&](const UndoReceipt& r) { return r.id == wanted; });
            if (it == list->rend()) return fail(std::string(kUndoNotFoundText));
            receipt = std::move(*it);
            // A reverse iterator's `base()` points one element past the one it names, so it is
            // advanced first. In a, b, c with `it` at b, `it.base()` is c, while
            // `std::next(it).base()` is b.
            list->erase(std::next(it).base());
        } else {
            if (list->empty()) return fail(std::string(kNoUndoText));
            receipt = std::move(list->back());
            list->pop_back();
        }
    }
    // The receipt is spent from here on, whatever the restore does.
    Json members = TRY(restore(state, receipt));
    Json answer{{"ok", true}, {"undone", undo_receipt_json(receipt)}};
    // Members of the restore's reply are set last, so one named "ok" or "undone" would replace the
    // value above.
    for (auto& [key, value] : members.items()) answer[key] = std::move(value);
    return answer;
}

Result<Json> cmd_undo_last_action(AppState& state, const Args& args) {
    auto receipt_id = TRY(args.opt_text("receiptId"));
    return apply_undo_receipt(state, receipt_id);
}

void register_undo_commands(CommandTable& table) {
    table.add("undo_last_action", cmd_undo_last_action);
}

}  // namespace tq::core
