#pragma once
// The page's commands on whole sessions: retitle, delete, cut the history at a
// message, record a choice-card pick, the sidebar actions (pin, read, unread,
// archive, split) and the session search. Each works on AppState.sessions
// under its lock, saves the one edited session and answers the edited session
// or the list, so the page can replace its copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "chat/session_search.hpp"
#include "core/dispatcher.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr size_t kMaxTitleChars = 60;
inline constexpr std::string_view kForkSuffix = " · 分支";

// Every session in list order, with all turns.
Result<std::vector<ChatSession>> rename_session(core::AppState& state, std::string_view session_id,
                                                std::string_view title);

// Removes the session's database row, then its index entry, then its file;
// memory follows only when all three succeeded. Any failure undoes the steps
// already taken and is answered, so the session is either fully kept or
// fully gone. An id that matches nothing succeeds. Answers the remaining
// sessions.
Result<std::vector<ChatSession>> delete_session(core::AppState& state, std::string_view session_id);

// Cuts the turns at the given turn (include_turn true or absent) or just
// after it.
Result<ChatSession> truncate_session_from_turn(core::AppState& state, std::string_view session_id,
                                               std::string_view turn_id,
                                               std::optional<bool> include_turn);

// Records `option_id` on the card `card_id` of the turn, or on its first card
// when no card id is given.
Result<ChatSession> select_choice_card(core::AppState& state, std::string_view session_id,
                                       std::string_view turn_id,
                                       std::optional<std::string_view> card_id,
                                       std::string_view option_id);

// "pin", "read", "unread", "archive" or "split" (trimmed, any ASCII case).
Result<std::vector<SessionListEntry>> session_manage_action(core::AppState& state,
                                                            std::string_view session_id,
                                                            std::string_view action);

// search_sessions over AppState.sessions with its lock held.
std::vector<SessionSearchHit> search_state_sessions(core::AppState& state, std::string_view query,
                                                    std::optional<uint64_t> limit);

// rename_session, delete_session, truncate_session_from_turn,
// select_choice_card, session_manage_action and search_sessions.
void register_session_commands(core::CommandTable& table);

}  // namespace tq::chat
