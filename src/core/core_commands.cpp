/*
 * Implements the commands for the start-up snapshot, sessions, model profiles, settings, the
 * condition tester and the log reader, and registers them by name. Each command reads its
 * arguments, locks the part of AppState it needs, changes and saves it, and answers with JSON.
 * Where a change can be undone, the state from before is captured under the lock and the undo
 * receipt is pushed after the lock is released and the save has succeeded. The bootstrap differs
 * in writing its answer directly as text.
 */
#include "core/core_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>

#include "approvals/action_text.hpp"
#include "backup/held_records.hpp"
#include "backup/restore_journal.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/condition.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "core/undo.hpp"
#include "gateway/model_profile.hpp"
#include "memory/memory_store.hpp"
#include "platform/autostart.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/version.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

// A lower port in a settings update is ignored without an error: asking for 80 leaves the present
// port in place.
constexpr uint16_t kLowestUserPort = 1024;

Json profile_list_reply(const std::vector<gateway::ModelProfile>& profiles) {
    Json out = Json::array();
    for (const auto& p : profiles) out.push_back(gateway::serialize_model_profile(p));
    return out;
}

// The pointer leads into the vector, so it is valid only while the caller holds the sessions lock
// and does not add or remove sessions.
chat::ChatSession* find_session(std::vector<chat::ChatSession>& sessions, std::string_view id) {
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const chat::ChatSession& s) { return s.id == id; });
    return it == sessions.end() ? nullptr : &*it;
}

bool has_profile(const std::vector<gateway::ModelProfile>& profiles, std::string_view id) {
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const gateway::ModelProfile& p) { return p.id == id; });
}

// A default-model switch hands routing back to the user's explicit choice.
void turn_off_smart_routing(AppState& state) {
    // Takes the settings lock itself, so the caller must not be holding it.
    auto settings = state.settings.lock();
    // With both flags already off there is nothing to change, and the settings file is not
    // rewritten.
    if (!settings->smart_routing_enabled && !settings->smart_routing_opt_in) return;
    settings->smart_routing_enabled = false;
    settings->smart_routing_opt_in = false;
    (void)save_settings(state.data_dir, *settings);
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

void clear_embed_model_cache_hook(AppState& state) {
    if (state.memory) memory::clear_embed_model_cache(*state.memory);
}

// ---- get_bootstrap ------------------------------------------------------------

Result<ReplyText> cmd_get_bootstrap(AppState& state, const Args&) {
    AppSettings settings;
    std::vector<gateway::ModelProfile> models;
    std::vector<agents::BotProfile> bots;
    agents::GroupList groups;
    Json tickets;
    std::string user_profile;
    {
        // Five locks are held together so the copies show one moment, and they are released before
        // the slower writing below. Code that takes several of these locks at once must keep this
        // order, or two threads could block each other.
        auto s = state.settings.lock();
        auto m = state.models.lock();
        auto b = state.bots.lock();
        auto g = state.groups.lock();
        auto t = state.tickets.lock();
        settings = *s;
        models = *m;
        bots = *b;
        groups = *g;
        tickets = approvals::serialize_ticket_list(*t);
        // The chat's inline approval card shows where a call goes: masked as on the desk.
        for (auto& v : tickets)
            if (auto it = v.find("target"); it != v.end() && it->is_string())
                *it = approvals::desk_target(it->get<std::string>());
        // Without a memory store the profile stays empty, and the key still goes out as an empty
        // string.
        if (state.memory) user_profile = memory::read_user_profile(state.memory->shared_dir());
    }

    // Written straight to text: with thousands of sessions, copies and a JSON
    // value of every head would keep the page waiting for its first answer.
    std::string text;
    // Appends to `text` as it goes, so the order of the calls below is the order of the keys in
    // the answer.
    json::TextOut out(nullptr, &text);
    out.replace_invalid_utf8();
    out.begin_object(false);
    out.key("version");
    out.string(app_version());
    out.key("runtime");
    out.string(kRuntimeText);
    out.key("dataDir");
    out.string(state.data_dir.string());
    out.key("settings");
    json::emit(out, settings);
    out.key("models");
    out.value(profile_list_reply(models));
    {
        // Held until both session arrays are written, so the sessions and their summaries describe
        // the same list. This also keeps other threads from seeing a session while its turns are
        // set aside.
        auto all = state.sessions.lock();
        // A session whose turns cannot be read goes out without them; opening
        // it tells why.
        if (!all->empty()) (void)chat::load_turns(state.data_dir, all->front());
        // Only the first session goes out with its turns.
        out.key("sessions");
        // The argument says whether the array is empty, and the matching end_array gets the same
        // value. The lock keeps it from changing in between.
        out.begin_array(all->empty());
        for (size_t i = 0; i < all->size(); ++i) {
            chat::ChatSession& s = (*all)[i];
            out.element();
            if (i == 0) {
                json::emit(out, s);
                continue;
            }
            // The turns step aside (moved-from, they are empty) and come back.
            chat::SessionTurns turns = std::move(s.turns);
            json::emit(out, s);
            s.turns = std::move(turns);
        }
        out.end_array(all->empty());
        out.key("sessionSummaries");
        out.begin_array(all->empty());
        // The summaries cover every session, including the first one that already went out in
        // full.
        for (const auto& s : *all) {
            out.element();
            json::emit(out, chat::session_list_entry(s));
        }
        out.end_array(all->empty());
    }
    out.key("bots");
    json::emit(out, bots);
    out.key("groups");
    out.value(agents::groups_to_json(groups));
    out.key("tickets");
    out.value(tickets);
    out.key("userProfile");
    out.string(user_profile);
    // Held by a restore until the user takes each one: said at every start.
    if (auto held = backup::load_held(state.data_dir); !held.empty()) {
        // The key is present only when something is held, so its absence means there is nothing to
        // take.
        out.key("restoreHeld");
        out.value(json::write_value(held));
    }
    // Said once: a later bootstrap (a page reload) does not repeat them.
    if (auto notices = backup::take_startup_notices(state.data_dir); !notices.empty()) {
        out.key("startupNotices");
        out.value(Json(notices));
    }
    out.end_object(false);
    return ReplyText{std::move(text)};
}

// ---- sessions -----------------------------------------------------------------

Result<Json> cmd_create_session(AppState& state, const Args& args) {
    // Both arguments are optional. A missing or blank title becomes kNewSessionTitle, while any
    // other title is kept as given, surrounding spaces included.
    auto title = TRY(args.opt_text("title"));
    auto bot_id = TRY(args.opt_text("botId"));

    chat::ChatSession session;
    session.id = util::make_id("ses_", 10, util::IdForm::Simple);
    session.title = title && !util::trim(*title).empty() ? *title : std::string(kNewSessionTitle);
    session.bot_id = bot_id.value_or("");
    session.created_at = util::now_rfc3339();
    // Copied rather than read from the clock again, so a new session has two identical times.
    session.updated_at = session.created_at;

    // One lock covers the insertion and the save, so the list passed to persist_session already
    // has the new session first and no other change in between.
    auto list = state.sessions.lock();
    chat::insert_session_first(*list, session);
    TRY_VOID(chat::persist_session(state.data_dir, session, *list));
    return json::write_value(session);
}

Result<Json> cmd_get_session_detail(AppState& state, const Args& args) {
    auto id = TRY(args.text("sessionId"));
    auto list = state.sessions.lock();
    chat::ChatSession* session = find_session(*list, id);
    if (!session) return fail(std::string(kSessionMissingText));
    // Turns may not be in memory yet, so they are loaded before the session is written out. Unlike
    // the bootstrap, this command reports a load failure to the caller.
    TRY_VOID(chat::load_turns(state.data_dir, *session));
    return json::write_value(*session);
}

Result<Json> cmd_delete_turn(AppState& state, const Args& args) {
    auto session_id = TRY(args.text("sessionId"));
    auto turn_id = TRY(args.text("turnId"));

    // Carries the turn and its old position out of the locked block, for the undo receipt.
    std::optional<std::pair<size_t, chat::ChatTurn>> removed;
    Json reply;
    {
        auto list = state.sessions.lock();
        chat::ChatSession* session = find_session(*list, session_id);
        if (!session) return fail(std::string(kSessionMissingText));
        // The turns must be loaded before the search, or a turn that exists only on disk would not
        // be found.
        TRY_VOID(chat::load_turns(state.data_dir, *session));
        auto& turns = session->turns.items();
        auto it = std::find_if(turns.begin(), turns.end(),
                               [&](const chat::ChatTurn& t) { return t.id == turn_id; });
        if (it != turns.end()) {
            // The position is taken and the turn moved out before erase invalidates the iterator.
            // Deleting the third turn records position 2.
            removed.emplace(static_cast<size_t>(it - turns.begin()), std::move(*it));
            turns.erase(it);
        }
        // An unknown turn id is not an error: the session still gets a new time, is saved and
        // returned, but no receipt is pushed.
        session->updated_at = util::now_rfc3339();
        TRY_VOID(chat::persist_session(state.data_dir, *session, *list));
        reply = json::write_value(*session);
    }
    // Runs after the sessions lock is released. A failed save has already returned above, so it
    // leaves no receipt.
    if (removed) push_delete_turn_receipt(state, session_id, removed->first, removed->second);
    return reply;
}

Result<Json> cmd_stop_chat(AppState& state, const Args& args) {
    auto session_id = TRY(args.opt_text("sessionId"));
    auto runs = state.active_runs.lock();
    if (session_id && !session_id->empty()) {
        // A named session stops only its own run; another run is not the caller's to stop.
        auto it = runs->find(*session_id);
        if (it == runs->end()) return Json(false);
        // Only requests the stop. The run stays in the map, and nothing here waits for it to end,
        // so true means that a run was found and told to stop.
        it->second.cancel.cancel();
        return Json(true);
    }
    // Without a session id, or with an empty one, every active run is cancelled. The answer is
    // false when there were none.
    for (auto& [key, run] : *runs) run.cancel.cancel();
    return Json(!runs->empty());
}

// ---- model profiles -------------------------------------------------------------

Result<Json> cmd_set_active_model(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    std::vector<std::pair<std::string, bool>> before;
    Json reply;
    {
        auto list = state.models.lock();
        // Checked before any flag changes, because the loop below would otherwise leave every
        // profile inactive for an unknown id.
        if (!has_profile(*list, id)) return fail(std::string(kModelMissingText));
        before.reserve(list->size());
        // The flags of all profiles are kept, since the switch can change two of them: the old
        // choice and the new one.
        for (const auto& p : *list) before.emplace_back(p.id, p.active);
        for (auto& p : *list) p.active = p.id == id;
        TRY_VOID(gateway::save_models_file(state.data_dir, *list));
        reply = profile_list_reply(*list);
    }
    // Both calls come after the models lock is released. The second takes the settings lock, which
    // get_bootstrap acquires before the models lock, so nesting them here would reverse that
    // order.
    push_active_model_receipt(state, before);
    turn_off_smart_routing(state);
    return reply;
}

Result<Json> cmd_delete_model_profile(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    auto list = state.models.lock();
    // Tested before the id, so with a single profile even an unknown id gets this answer.
    if (list->size() < 2) return fail(std::string(kKeepOneModelText));
    if (!has_profile(*list, id)) return fail(std::string(kDeleteModelMissingText));

    // The deletion is worked out on a copy, so a failed save leaves the live list as it was.
    std::vector<gateway::ModelProfile> kept;
    std::copy_if(list->begin(), list->end(), std::back_inserter(kept),
                 [&](const gateway::ModelProfile& p) { return p.id != id; });
    // If the active profile was the one deleted, the first remaining profile takes over. With
    // profiles A, B (active) and C, deleting B activates A.
    if (!kept.empty() && std::none_of(kept.begin(), kept.end(),
                                      [](const gateway::ModelProfile& p) { return p.active; }))
        kept.front().active = true;
    // The file first: a profile that stays on disk must keep its key.
    TRY_VOID(gateway::save_models_file(state.data_dir, kept));
    *list = std::move(kept);
    // The profile is already gone from the file and the live list, so a key that cannot be removed
    // is logged and the command still succeeds.
    if (auto removed = delete_secret(state.secrets, gateway::model_key_secret_name(id)); !removed)
        write_log_line(state.data_dir, "WARN",
                       fmt::format("Failed to remove the key of deleted model profile {}: {}", id,
                                   removed.error()));
    return profile_list_reply(*list);
}

Result<Json> cmd_clear_model_key(AppState& state, const Args& args) {
    auto id = TRY(args.text("id"));
    // The key goes first here, and a failure ends the command before the profiles are touched. The
    // flags are set afterwards, from the secrets as they then stand.
    TRY_VOID(delete_secret(state.secrets, gateway::model_key_secret_name(id)));
    auto list = state.models.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const gateway::ModelProfile& p) { return p.id == id; });
    // An id without a profile is accepted: its key is still deleted, and the list is saved and
    // returned without a change to any profile.
    if (it != list->end()) set_key_flags(state.secrets, *it);
    TRY_VOID(gateway::save_models_file(state.data_dir, *list));
    return profile_list_reply(*list);
}

// ---- settings -------------------------------------------------------------------

// All or nothing: the new settings are worked out on a copy; the hotkey and
// the login entry (the steps that can fail outside) are undone when a later
// step fails, and only a saved copy goes live.
Result<AppSettings> update_settings(AppState& state, const SettingsUpdate& u) {
    // `before` serves the rollback and the undo receipt, and `after` the answer. Both are needed
    // once the lock is released.
    AppSettings before, after;
    {
        // Held from the copy to the final assignment, so two updates cannot start from the same
        // settings and overwrite each other's changes.
        auto s = state.settings.lock();
        before = *s;
        AppSettings next = *s;
        bool root_changed = false, ollama_changed = false;
        if (u.workspace_root) {
            // A blank root is ignored and the present one stays. The server URL below follows the
            // same rule.
            std::string root = util::trim(*u.workspace_root);
            if (!root.empty()) {
                next.workspace_root = std::move(root);
                root_changed = true;
            }
        }
        // Anything other than exactly "light" becomes "dark", so an unknown theme is never stored.
        if (u.theme) next.theme = *u.theme == "light" ? "light" : "dark";
        if (u.ollama_url) {
            std::string url = util::trim(*u.ollama_url);
            if (!url.empty()) {
                next.ollama_url = strip_trailing_slashes(std::move(url));
                // Set for any URL that is not blank, even one equal to the present value.
                ollama_changed = true;
            }
        }
        if (u.close_to_tray) next.close_to_tray = *u.close_to_tray;
        if (u.companion_auto_start) next.companion_auto_start = *u.companion_auto_start;
        if (u.companion_port && *u.companion_port >= kLowestUserPort) next.companion_port = *u.companion_port;
        // Unlike the root and the server URL, a blank value is stored here, which lets the user
        // clear the feed.
        if (u.update_feed_url) next.update_feed_url = util::trim(*u.update_feed_url);
        if (u.smart_routing_enabled) {
            next.smart_routing_enabled = *u.smart_routing_enabled;
            // The two flags move together here, just as turn_off_smart_routing clears both.
            next.smart_routing_opt_in = *u.smart_routing_enabled;
        }
        if (u.im_webhook_port && *u.im_webhook_port >= kLowestUserPort)
            next.im_webhook_port = *u.im_webhook_port;

        // Becomes true only after the login entry was really changed, so the rollback does not
        // touch an entry this update left alone.
        bool login_changed = false;
        // A failed registration leaves no hotkey: the old one goes back.
        auto undo_outside = [&] {
            if (u.global_hotkey) (void)register_global_hotkey(before.global_hotkey);
            if (login_changed) (void)platform::set_launch_at_login(before.launch_at_login);
        };
        if (u.global_hotkey) {
            auto hotkey = register_global_hotkey(util::trim(*u.global_hotkey));
            if (!hotkey) {
                undo_outside();
                return fail(hotkey.error());
            }
            // Stores the text that the registration returned, not the text the user typed.
            next.global_hotkey = std::move(*hotkey);
        }
        if (u.launch_at_login) {
            // Comes after the hotkey, so a failure here also has to put the old hotkey back.
            if (auto st = platform::set_launch_at_login(*u.launch_at_login); !st) {
                undo_outside();
                return fail(st.error());
            }
            login_changed = true;
            next.launch_at_login = *u.launch_at_login;
        }
        // The file is written before the live settings change. If saving fails, the outside steps
        // are rolled back and the live settings still match `before`.
        if (auto st = save_settings(state.data_dir, next); !st) {
            undo_outside();
            return fail(st.error());
        }
        *s = next;
        after = next;
        if (root_changed) {
            // The error code keeps create_directories from throwing. By now the settings are saved
            // and live, so a folder that cannot be made does not fail the update.
            std::error_code ec;
            fs::create_directories(next.workspace_root, ec);
        }
        if (ollama_changed) clear_embed_model_cache_hook(state);
    }
    // Pushed only for an update that went through, with the complete old settings. The settings
    // lock is already released here.
    push_settings_receipt(state, before);
    return after;
}

Result<Json> cmd_update_settings(AppState& state, const Args& args) {
    // Every argument is read before anything is applied.
    SettingsUpdate u;
    // An argument that was not given leaves its field empty, and update_settings leaves that
    // setting unchanged.
    u.workspace_root = TRY(args.opt_text("workspaceRoot"));
    u.theme = TRY(args.opt_text("theme"));
    u.ollama_url = TRY(args.opt_text("ollamaUrl"));
    u.close_to_tray = TRY(args.opt_bool("closeToTray"));
    u.companion_auto_start = TRY(args.opt_bool("companionAutoStart"));
    u.companion_port = TRY(args.opt_port("companionPort"));
    u.global_hotkey = TRY(args.opt_text("globalHotkey"));
    u.launch_at_login = TRY(args.opt_bool("launchAtLogin"));
    u.update_feed_url = TRY(args.opt_text("updateFeedUrl"));
    u.smart_routing_enabled = TRY(args.opt_bool("smartRoutingEnabled"));
    u.im_webhook_port = TRY(args.opt_port("imWebhookPort"));
    return json::write_value(TRY(update_settings(state, u)));
}

// ---- condition tester and log reader ---------------------------------------------

Result<Json> cmd_eval_condition(AppState&, const Args& args) {
    auto expr = TRY(args.text("expr"));
    auto ctx = TRY(args.value("ctx"));
    // A refused expression becomes the error of the command, so the caller can tell it from a
    // condition that is simply false.
    return Json(TRY(eval_safe_condition(expr, ctx)));
}

Result<Json> cmd_read_recent_logs(AppState& state, const Args& args) {
    auto max_lines = TRY(args.opt_u64("maxLines"));
    std::optional<int64_t> wanted;
    // The count arrives unsigned but is passed on signed. Without the cap, 18446744073709551615
    // would turn into -1. A missing argument stays empty, which leaves the choice to
    // read_recent_log_lines.
    if (max_lines)
        wanted = static_cast<int64_t>(
            std::min<uint64_t>(*max_lines, std::numeric_limits<int64_t>::max()));
    Json out = Json::array();
    for (auto& line : read_recent_log_lines(state.data_dir, wanted)) out.push_back(std::move(line));
    return out;
}

// add_text is for the handler that returns finished text, and add for those that return a JSON
// value. The names are what callers use, so changing one breaks them.
void register_core_commands(CommandTable& table) {
    table.add_text("get_bootstrap", cmd_get_bootstrap);
    table.add("create_session", cmd_create_session);
    table.add("get_session_detail", cmd_get_session_detail);
    table.add("delete_turn", cmd_delete_turn);
    table.add("stop_chat", cmd_stop_chat);
    table.add("set_active_model", cmd_set_active_model);
    table.add("delete_model_profile", cmd_delete_model_profile);
    table.add("clear_model_key", cmd_clear_model_key);
    table.add("update_settings", cmd_update_settings);
    table.add("eval_condition", cmd_eval_condition);
    table.add("read_recent_logs", cmd_read_recent_logs);
}

}  // namespace tq::core
