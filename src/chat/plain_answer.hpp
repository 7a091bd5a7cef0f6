#pragma once
// The answer of a turn without the agent loop: memory recall and the user
// profile as context, one streamed model call, and an answer from local
// memory when every model fails.
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "gateway/model_profile.hpp"
#include "memory/recall.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::chat {

inline constexpr size_t kProfileChars = 1200;
inline constexpr uint32_t kChatRecallHits = 3;
inline constexpr std::string_view kImageOnlyPrompt = "请分析我提供的图片。";
inline constexpr std::string_view kNoAnswerText = "（模型未返回文本）";

// The fixed system prompt of the plain path.
std::string plain_system_prompt();

struct PlainAnswerInput {
    std::string message_text;
    std::string prompt_text;
    std::vector<std::string> image_urls;
    std::string session_id;
    std::string run_id;
    // The turns before the one just saved, without failed answers, as {role, content}.
    std::vector<json::Json> history;
    std::vector<gateway::ModelProfile> profiles;
    std::optional<std::string> reasoning_effort;
    util::CancelHandle cancel;
    std::string ollama_url;
    bool smart_routing = false;
    // The prompt text carries an attachment's text.
    bool outside_text = false;
};

// The earlier turns of a session whose newest turn is the user turn just
// saved, as {role, content}: what the request carries before it.
std::vector<json::Json> history_messages(const ChatSession& session);
// system prompt, the history, the user content (with image parts when there
// are images). The history is moved in.
std::vector<json::Json> plain_messages(std::vector<json::Json> history, const std::string& user_content,
                                       const std::vector<std::string>& image_urls);

// The assistant turn, without id and time (the turn sets them when saving).
ChatTurn run_plain_answer(core::AppState& state, PlainAnswerInput in);

// The answer saved when every model failed.
std::string offline_answer_text(std::string_view failure, const std::vector<memory::RecallHit>& hits);

}  // namespace tq::chat
