/*
 * Adapts the application state to the interface the phone gateway calls. Session and bot lists are
 * read under their locks and handed back as copies, so callers hold no lock afterwards. Creating a
 * session, sending a chat turn and resolving a confirmation first enter the restore gate as
 * writers and return its error when that fails. Running turns, stopping them and deciding tickets
 * are passed on to the chat and approvals modules.
 */
#include "companion/backend.hpp"

#include "approvals/action_text.hpp"
#include "approvals/decision.hpp"
#include "chat/chat_turn.hpp"
#include "chat/run_registry.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/shell_hooks.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::companion {
namespace {

constexpr size_t kTitleChars = 48;

class DesktopBackend final : public CompanionBackend {
  public:
    explicit DesktopBackend(core::AppState& state) : state_(&state) {}

    // The phone is sent sessions whole; turns not in memory are read for it and not kept.
    std::vector<chat::ChatSession> companion_list_sessions() override {
        // The lock lasts for this statement only, so the missing turns are loaded afterwards
        // without holding up other users of the list.
        std::vector<chat::ChatSession> copies = *state_->sessions.lock();
        auto whole = chat::with_all_turns(state_->data_dir, std::move(copies), chat::MissingTurns::none);
        // The return type has no place for an error, so a failed load gives the phone an empty
        // list.
        return whole ? std::move(*whole) : std::vector<chat::ChatSession>{};
    }

    std::optional<chat::ChatSession> companion_get_session(std::string_view id) override {
        auto sessions = state_->sessions.lock();
        for (auto& s : *sessions)
            if (s.id == id) {
                (void)chat::load_turns(state_->data_dir, s);  // unreadable: sent without turns
                // The copy is made before the lock is released, so the caller's session is its
                // own.
                return s;
            }
        return std::nullopt;
    }

    Result<chat::ChatSession> companion_create_session(std::string_view title) override {
        return create_session_record(title, "");
    }

    Result<chat::ChatSession> create_session_record(std::string_view title, std::string_view bot_id) override {
        const std::string now = util::now_rfc3339();
        chat::ChatSession session;
        session.id = "ses_" + util::make_id("", 10, util::IdForm::Simple);
        session.title = util::take_chars(util::trim(title), kTitleChars);
        // Tested after trimming, so a title of blanks alone also takes the phone's default title.
        if (session.title.empty()) session.title = std::string(kPhoneSessionTitle);
        session.bot_id = util::trim(bot_id);
        session.created_at = now;
        session.updated_at = now;
        // Taken before the sessions lock and, since locals are destroyed in reverse order,
        // released after it: the gate spans both the insertion and the save.
        const auto turn = TRY(state_->restore_gate.writer());
        auto sessions = state_->sessions.lock();
        chat::insert_session_first(*sessions, session);
        // A failed save returns its error from here, so the page gets no event for it.
        TRY_VOID(chat::persist_session(state_->data_dir, session, *sessions));
        // The page only: a session made on the phone is no journal event.
        core::emit_event("chat:done", json::Json{{"sessionId", session.id}});
        return session;
    }

    json::Json companion_list_bots() override {
        json::Json out = json::Json::array();
        auto bots = state_->bots.lock();
        for (const auto& b : *bots) out.push_back(json::Json{{"id", b.id}, {"name", b.name}, {"role", b.domain}});
        return out;
    }

    approvals::TicketList companion_list_confirms() override {
        // The phone is past the desk: where a call goes is named, not launched.
        approvals::TicketList list = approvals::pending_confirmations(*state_);
        for (auto& t : list) t.target = approvals::outside_target(t.target);
        return list;
    }

    Result<json::Json> companion_send_chat(std::string session_id, std::string text) override {
        // The turn is held until the answer is saved: a restore waits for it.
        const auto turn = TRY(state_->restore_gate.writer());
        return chat::run_companion_chat(*state_, session_id, text);
    }

    bool companion_stop_chat(std::string_view session_id) override {
        // Unlike sending, a stop does not enter the restore gate, so it never waits there.
        return chat::stop_companion_runs(*state_, util::trim(session_id));
    }

    Result<json::Json> companion_resolve_confirm(std::string ticket_id, bool approve) override {
        const auto turn = TRY(state_->restore_gate.writer());
        return approvals::run_companion_confirm(*state_, ticket_id, approve);
    }

  private:
    // Not owned. Request threads hold the backend through a shared_ptr, so the state must outlive
    // them as well as the gateway.
    core::AppState* state_;
};

}  // namespace

std::shared_ptr<CompanionBackend> make_desktop_backend(core::AppState& state) {
    return std::make_shared<DesktopBackend>(state);
}

}  // namespace tq::companion
