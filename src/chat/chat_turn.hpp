#pragma once
// One chat turn: a user message from the page or the phone becomes a saved
// user turn and a saved answer, from a bot's agent loop or the plain path,
// stoppable at any point through the run registry.
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "core/dispatcher.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr std::string_view kEmptyMessageText = "消息不能为空";
inline constexpr std::string_view kAttachmentOnlyText = "（已发送附件）";
inline constexpr std::string_view kAttachmentTitle = "附件对话";
inline constexpr size_t kTitleChars = 28;

struct ChatTurnRequest {
    std::string session_id;
    std::string text;
    std::optional<std::string> bot_id;
    std::vector<ChatAttachmentInput> attachments;
    std::optional<std::string> skill_id;
    std::optional<std::string> reasoning_effort;
    std::optional<bool> enable_tools;  // only false turns tools off
};

// The session as saved with the answer, or the turn's error text.
Result<ChatSession> run_chat_turn(core::AppState& state, const ChatTurnRequest& request);

// The phone's send: an empty session id continues the newest session (or
// starts a "ses_" one); answers the saved session in its value form.
Result<json::Json> run_companion_chat(core::AppState& state, std::string_view session_id,
                                      std::string_view text);

Result<core::Json> cmd_send_chat(core::AppState& state, const core::Args& args);

}  // namespace tq::chat
