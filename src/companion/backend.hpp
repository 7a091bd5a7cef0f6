#pragma once
// Everything a paired phone can see or do on the chat side, as one
// interface, so the gateway never reaches the application state itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/ticket.hpp"
#include "chat/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::companion {

inline constexpr std::string_view kPhoneSessionTitle = "手机新对话";

class CompanionBackend {
  public:
    virtual ~CompanionBackend() = default;

    virtual std::vector<chat::ChatSession> companion_list_sessions() = 0;
    // By id, byte for byte.
    virtual std::optional<chat::ChatSession> companion_get_session(std::string_view id) = 0;
    virtual Result<chat::ChatSession> companion_create_session(std::string_view title) = 0;
    virtual Result<chat::ChatSession> create_session_record(std::string_view title, std::string_view bot_id) = 0;
    // [{id, name, role}] in stored order; role is the bot's domain.
    virtual json::Json companion_list_bots() = 0;
    virtual approvals::TicketList companion_list_confirms() = 0;
    // Runs one chat turn to its end (the caller's task waits); the session
    // after the turn, or the turn's error text.
    virtual Result<json::Json> companion_send_chat(std::string session_id, std::string text) = 0;
    virtual bool companion_stop_chat(std::string_view session_id) = 0;
    // Decides the ticket; the decision's object or its error text.
    virtual Result<json::Json> companion_resolve_confirm(std::string ticket_id, bool approve) = 0;
};

// The desktop's backend over the application state. The state must outlive
// the gateway's connections (the gateway is stopped before it goes).
std::shared_ptr<CompanionBackend> make_desktop_backend(core::AppState& state);

}  // namespace tq::companion
