/*
 * Carries out the page's edits on stored sessions and binds them to command names. An edit locks
 * the shared list, finds the session, brings its turns into memory, changes it and saves it before
 * answering a copy. Loading comes before saving because the store refuses a session whose turns
 * are not loaded. Deletion changes the disk first and drops the entry in memory last. Undo
 * receipts for deleted sessions and cut turns are pushed after the lock is released.
 */
#include "chat/session_commands.hpp"
#include "core/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "agents/outside_marks.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "util/ids.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::chat {

namespace fs = std::filesystem;
using core::AppState;
using core::Args;
using core::Json;

namespace {

constexpr size_t kSessionIdChars = 10;
constexpr std::string_view kSessionIdPrefix = "ses_";
constexpr std::string_view kParkedSuffix = ".deleting";

constexpr std::string_view kSessionMissing = "会话不存在";
constexpr std::string_view kEmptyTitle = "会话标题不能为空";
constexpr std::string_view kTargetTurnMissing = "目标消息不存在";
constexpr std::string_view kTurnMissing = "消息不存在";
constexpr std::string_view kManageTargetMissing = "找不到目标会话";

// session_manage_action checks against this list first and treats whatever apply_flag_action does
// not handle as a split. A new flag action therefore has to be added in both places, or it would
// fork the session.
constexpr std::array<std::string_view, 5> kManageActions = {"pin", "read", "unread", "archive",
                                                            "split"};

// The pointer leads into the vector itself, so it holds only under the caller's lock and until the
// list grows or loses an entry. No match gives nullptr.
ChatSession* find_session(std::vector<ChatSession>& sessions, std::string_view id) {
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const ChatSession& s) { return s.id == id; });
    return it == sessions.end() ? nullptr : &*it;
}

// Needs a loaded session, since it goes through items(). That call also drops the kept
// fingerprints, even when the turn is only looked up. No match gives the end iterator, which
// callers must test before use.
std::vector<ChatTurn>::iterator find_turn(ChatSession& session, std::string_view turn_id) {
    return std::find_if(session.turns.items().begin(), session.turns.items().end(),
                        [&](const ChatTurn& t) { return t.id == turn_id; });
}

std::vector<std::string> ids_of(const std::vector<ChatSession>& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& s : sessions) ids.push_back(s.id);
    return ids;
}

// Takes the session's row, index entry and file away in that order. The row
// goes in a transaction that commits last, and the file is only parked under
// a name the loader skips until then, so any failure puts everything back:
// a row left alone would bring the session back at the next start, and a
// file left alone would be written back into the database.
Status remove_session_from_disk(const fs::path& data_dir, std::string_view id,
                                const std::vector<std::string>& ids_before,
                                const std::vector<std::string>& ids_after) {
    // A damaged database is rebuilt on open; one that still cannot be opened
    // leaves the deletion to the files, which the list then loads from.
    auto db = open_session_db(data_dir);
    // Stays empty when the database will not open. The commit step further down then counts as
    // successful, and the files alone decide the outcome.
    std::optional<util::Transaction> tx;
    if (db) {
        // An immediate transaction takes SQLite's write lock here, so a database held by another
        // writer fails the deletion before the index or the file is touched.
        auto begun = db->begin(/*immediate=*/true);
        if (!begun) return fail(fmt::format("删除会话失败：{}", begun.error()));
        tx.emplace(std::move(*begun));
        if (auto st = db->run("DELETE FROM sessions WHERE id = ?1", id); !st)
            return fail(fmt::format("删除会话失败：{}", st.error()));
    } else {
        core::write_log_line(data_dir, "WARN", fmt::format("会话库不可用，仅删除会话文件：{}", db.error()));
    }

    const fs::path index = data_dir / kSessionsDirName / kSessionIndexName;
    TRY_VOID(write_session_index(index, ids_after));
    auto restore_index = [&] { (void)write_session_index(index, ids_before); };

    const fs::path file = session_file_path(data_dir, id);
    fs::path parked = file;
    parked += kParkedSuffix;
    std::error_code ec;
    // With an error code passed in, a missing file gives false instead of an exception, so a
    // session without a file can still lose its row and index entry.
    const bool had_file = fs::is_regular_file(file, ec);
    if (had_file) {
        fs::rename(file, parked, ec);
        if (ec) {
            restore_index();
            return fail(fmt::format("删除会话文件失败: {}", ec.message()));
        }
    }

    // Until this commit, each step can still be taken back. If it fails, the parked file returns
    // to its name and the index is rewritten with the old ids, matching the row that was kept.
    if (auto st = tx ? tx->commit() : ok(); !st) {
        if (had_file) fs::rename(parked, file, ec);
        restore_index();
        return fail(fmt::format("删除会话失败：{}", st.error()));
    }
    // Past the commit the session is gone; a parked file that stays is
    // ignored by the loader.
    if (had_file) fs::remove(parked, ec);
    remove_session_log(file);
    // An id that is not its own file stem may also have a file under the
    // stem older builds used; the store knows how to find it.
    if (session_file_stem(id) != id) (void)delete_session_files(data_dir, id, ids_after);
    return ok();
}

// Strips every trailing suffix before adding one, so forking a fork does not pile them up: "A · 分支
// · 分支" is cut to "A" and becomes "A · 分支".
std::string fork_title(std::string_view title) {
    while (title.ends_with(kForkSuffix)) title.remove_suffix(kForkSuffix.size());
    return fmt::format("{}{}", title, kForkSuffix);
}

// Copies the turns with their ids, so the same turn id can occur in two sessions and is only
// looked up within one. The source must be loaded, or the fork would hold just a count and a
// preview.
ChatSession make_fork(const ChatSession& source) {
    ChatSession fork = source;
    fork.id = util::make_id(kSessionIdPrefix, kSessionIdChars, util::IdForm::Simple);
    fork.title = fork_title(source.title);
    fork.pinned = fork.unread = fork.archived = false;
    fork.created_at = fork.updated_at = util::now_rfc3339();
    return fork;
}

// The flag actions; false for "split" and anything else.
bool apply_flag_action(ChatSession& s, std::string_view action) {
    // "pin", "unread" and "archive" toggle, while "read" only clears. Pinning and archiving
    // exclude each other: archiving a pinned session sets archived and clears pinned, and a second
    // "archive" clears archived but does not bring the pin back. None of these touches updated_at.
    if (action == "pin") {
        s.pinned = !s.pinned;
        if (s.pinned) s.archived = false;
    } else if (action == "read") {
        s.unread = false;
    } else if (action == "unread") {
        s.unread = !s.unread;
    } else if (action == "archive") {
        s.archived = !s.archived;
        if (s.archived) s.pinned = false;
    } else {
        return false;
    }
    return true;
}

// The sessions whole, as these answers always carried them; turns not in
// memory are read for the answer and not kept.
Result<Json> sessions_json(AppState& state, std::vector<ChatSession> sessions) {
    // Works on the copy a command has answered, after that command has released the lock, so
    // reading the other sessions' turns does not hold up the shared list.
    return json::write_value(TRY(with_all_turns(state.data_dir, std::move(sessions), MissingTurns::none)));
}

}  // namespace

Result<std::vector<ChatSession>> rename_session(AppState& state, std::string_view session_id,
                                                std::string_view title) {
    const std::string_view trimmed = util::trim_view(title);
    if (trimmed.empty()) return fail(std::string(kEmptyTitle));

    auto sessions = state.sessions.lock();
    ChatSession* s = find_session(*sessions, session_id);
    if (!s) return fail(std::string(kSessionMissing));
    // Only the title changes, but the session is saved whole, so its turns have to be in memory
    // first.
    TRY_VOID(load_turns(state.data_dir, *s));
    // Trimming comes before the cut, so outer blanks do not use up the limit: five leading blanks
    // and 58 characters keep all 58.
    s->title = util::take_chars(trimmed, kMaxTitleChars);
    s->updated_at = util::now_rfc3339();
    TRY_VOID(persist_session(state.data_dir, *s, *sessions));
    return *sessions;
}

Result<std::vector<ChatSession>> delete_session(AppState& state, std::string_view session_id) {
    std::optional<ChatSession> removed;
    std::vector<ChatSession> remaining;
    {
        auto sessions = state.sessions.lock();
        std::vector<std::string> ids_after;
        // Collects the ids that stay, in list order, for the new index. If nothing matches, this
        // equals the old list; the disk step still runs, no receipt is pushed and the call
        // succeeds.
        for (ChatSession& s : *sessions) {
            if (s.id != session_id) {
                ids_after.push_back(s.id);
            } else if (!removed) {
                // The undo brings the session back whole: its turns are read
                // before its row and file go.
                TRY_VOID(load_turns(state.data_dir, s));
                // Copied rather than moved, because the disk step below may fail and the session
                // then has to stay whole in the list.
                removed = s;
            }
        }
        TRY_VOID(remove_session_from_disk(state.data_dir, session_id, ids_of(*sessions), ids_after));
        // Reached only once the disk step has succeeded; a failure returns above and leaves the
        // list as it was.
        std::erase_if(*sessions, [&](const ChatSession& s) { return s.id == session_id; });
        remaining = *sessions;
    }
    if (removed) {
        core::push_delete_session_receipt(state, *removed);
    }
    return remaining;
}

Result<ChatSession> truncate_session_from_turn(AppState& state, std::string_view session_id,
                                               std::string_view turn_id,
                                               std::optional<bool> include_turn) {
    std::vector<ChatTurn> removed;
    size_t cut = 0;
    ChatSession answer;
    {
        auto sessions = state.sessions.lock();
        ChatSession* s = find_session(*sessions, session_id);
        if (!s) return fail(std::string(kSessionMissing));
        TRY_VOID(load_turns(state.data_dir, *s));
        auto turn = find_turn(*s, turn_id);
        if (turn == s->turns.items().end()) return fail(std::string(kTargetTurnMissing));
        const size_t index = static_cast<size_t>(turn - s->turns.items().begin());
        // With six turns and the target at index 2, including it gives cut 2 and removes four
        // turns; excluding it gives cut 3 and removes three.
        cut = include_turn.value_or(true) ? index : index + 1;
        // Excluding the last turn makes cut equal to the size. Nothing is removed and no receipt
        // is pushed, but the session is still stamped and saved.
        if (cut < s->turns.items().size()) {
            auto from = s->turns.items().begin() + static_cast<std::ptrdiff_t>(cut);
            // Moving the turns out leaves emptied ones in the list, so the erase has to follow
            // directly. The iterator stays valid in between because the vector itself has not
            // changed.
            removed.assign(std::make_move_iterator(from), std::make_move_iterator(s->turns.items().end()));
            s->turns.items().erase(from, s->turns.items().end());
        }
        s->updated_at = util::now_rfc3339();
        TRY_VOID(persist_session(state.data_dir, *s, *sessions));
        answer = *s;
    }
    if (!removed.empty()) {
        // Passes the cut position along with the removed turns, since the shortened session no
        // longer holds either.
        core::push_truncate_receipt(state, answer.id, cut, removed);
    }
    return answer;
}

Result<ChatSession> select_choice_card(AppState& state, std::string_view session_id,
                                       std::string_view turn_id,
                                       std::optional<std::string_view> card_id,
                                       std::string_view option_id) {
    auto sessions = state.sessions.lock();
    ChatSession* s = find_session(*sessions, session_id);
    if (!s) return fail(std::string(kSessionMissing));
    TRY_VOID(load_turns(state.data_dir, *s));
    auto turn = find_turn(*s, turn_id);
    if (turn == s->turns.items().end()) return fail(std::string(kTurnMissing));

    // A blank card id counts as absent and picks the first card. On a turn without cards, begin()
    // equals end(), so the check below keeps it from being dereferenced.
    const std::string_view wanted = util::trim_view(card_id.value_or(""));
    auto& cards = turn->choice_cards;
    auto card = wanted.empty() ? cards.begin()
                               : std::find_if(cards.begin(), cards.end(),
                                              [&](const ChoiceCardData& c) { return c.id == wanted; });
    if (card != cards.end()) card->selected_id = std::string(option_id);
    s->updated_at = util::now_rfc3339();
    TRY_VOID(persist_session(state.data_dir, *s, *sessions));
    return *s;
}

Result<std::vector<SessionListEntry>> session_manage_action(AppState& state,
                                                            std::string_view session_id,
                                                            std::string_view action) {
    auto sessions = state.sessions.lock();
    // The trimmed, lowercased form is what gets compared, so " Pin " works as "pin"; the error
    // text quotes the action as it was sent.
    const std::string key = util::to_lower_ascii(util::trim_view(action));
    if (std::find(kManageActions.begin(), kManageActions.end(), key) == kManageActions.end())
        return fail(fmt::format("不支持的会话操作：{}", action));
    ChatSession* s = find_session(*sessions, session_id);
    if (!s) return fail(std::string(kManageTargetMissing));
    // Both paths need the turns: saving a flag writes the whole session, and a split copies them
    // into the fork.
    TRY_VOID(load_turns(state.data_dir, *s));

    if (apply_flag_action(*s, key)) {
        TRY_VOID(persist_session(state.data_dir, *s, *sessions));
    } else {
        ChatSession fork = make_fork(*s);
        // A copy of turns from elsewhere is outside data as they are; marked
        // before it is saved, so no run ever sees it unmarked.
        if (agents::session_marked(state.data_dir, s->id))
            TRY_VOID(agents::mark_session(state.data_dir, fork.id));
        // Inserting at the front shifts or reallocates the list, so s no longer points at the
        // source afterwards. The mark check above therefore reads s->id first, and the save below
        // takes the fork from front().
        insert_session_first(*sessions, std::move(fork));
        TRY_VOID(persist_session(state.data_dir, sessions->front(), *sessions));
    }
    return build_session_list(*sessions);
}

std::vector<SessionSearchHit> search_state_sessions(AppState& state, std::string_view query,
                                                    std::optional<uint64_t> limit) {
    // Turns not in memory are read and searched one session at a time.
    std::vector<ChatSession> sessions = *state.sessions.lock();
    // The lock lasted only for the copy above, so reading turns from disk here does not block
    // other commands. The walk refers to that local copy and must not be kept beyond this call.
    return search_sessions(
        [&](const SessionVisitor& visit) { for_each_whole_session(state.data_dir, sessions, visit); }, query,
        effective_search_limit(limit));
}

// Each handler reads its arguments in order, and the first one that fails is answered before any
// session is touched.
void register_session_commands(core::CommandTable& table) {
    table.add("rename_session", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string id = TRY(args.text("sessionId"));
        const std::string title = TRY(args.text("title"));
        return sessions_json(state, TRY(rename_session(state, id, title)));
    });
    table.add("delete_session", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string id = TRY(args.text("sessionId"));
        return sessions_json(state, TRY(delete_session(state, id)));
    });
    table.add("truncate_session_from_turn", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string id = TRY(args.text("sessionId"));
        const std::string turn = TRY(args.text("turnId"));
        // An absent flag stays nullopt, which the cut treats as true.
        const std::optional<bool> include = TRY(args.opt_bool("includeTurn"));
        return json::write_value(TRY(truncate_session_from_turn(state, id, turn, include)));
    });
    table.add("select_choice_card", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string id = TRY(args.text("sessionId"));
        const std::string turn = TRY(args.text("turnId"));
        const std::optional<std::string> card = TRY(args.opt_text("cardId"));
        const std::string option = TRY(args.text("optionId"));
        // The view points into card, which outlives the call. Without a card id it stays nullopt,
        // and the first card is used.
        std::optional<std::string_view> card_view;
        if (card) card_view = *card;
        return json::write_value(TRY(select_choice_card(state, id, turn, card_view, option)));
    });
    table.add("session_manage_action", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string id = TRY(args.text("sessionId"));
        const std::string action = TRY(args.text("action"));
        // Answers sidebar entries, whereas rename and delete answer whole sessions with their
        // turns.
        return json::write_value(TRY(session_manage_action(state, id, action)));
    });
    table.add("search_sessions", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string query = TRY(args.text("query"));
        const std::optional<uint64_t> limit = TRY(args.opt_u64("limit"));
        return json::write_value(search_state_sessions(state, query, limit));
    });
}

}  // namespace tq::chat
