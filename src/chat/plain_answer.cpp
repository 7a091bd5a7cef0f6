/*
 * Answers one user turn with a single streamed model call. run_plain_answer gathers memory hits
 * and the profile, joins them with the prompt into the user content, has plain_messages put the
 * system prompt and history in front, and streams the reply to the chat as deltas. If the call
 * fails, the hits recalled at the start become the text of an offline answer. Text from outside
 * sources marks the session before the model is called.
 */
#include "chat/plain_answer.hpp"

#include <fmt/format.h>

#include "agents/outside_marks.hpp"
#include "agents/tool_results.hpp"
#include "chat/chat_events.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "gateway/prompt_split.hpp"
#include "gateway/stream_completion.hpp"
#include "memory/memory_store.hpp"
#include "util/text.hpp"

namespace tq::chat {

namespace {

// The turns that go out as history: user and assistant turns, without failed answers.
bool history_turn(const ChatTurn& t) {
    // run_plain_answer gives its fallback turns the model local-offline, which is how they are
    // recognised and kept out of later prompts.
    return (t.role == "user" || t.role == "assistant") && t.model != "error" && t.model != "offline" &&
           t.model != "local-offline";
}

}  // namespace

// For the turns user A, assistant with model local-offline, user B, the result is A alone: B is
// left out as the newest and the offline answer is skipped. An empty session gives an empty list;
// the check for it keeps size() - 1 from wrapping around.
std::vector<json::Json> history_messages(const ChatSession& session) {
    const auto& turns = session.turns.items();
    // The newest turn is the user turn just saved; it goes out as the user content.
    const size_t earlier = turns.empty() ? 0 : turns.size() - 1;
    std::vector<json::Json> out;
    out.reserve(earlier);
    for (size_t i = 0; i < earlier; ++i) {
        if (!history_turn(turns[i])) continue;
        // Built member by member: the brace form copies each value twice.
        json::Json message(json::Json::value_t::object);
        auto& members = message.get_ref<json::Json::object_t&>();
        members.reserve(2);
        members.emplace("role", json::Json(turns[i].role));
        members.emplace("content", json::Json(turns[i].text));
        out.push_back(std::move(message));
    }
    return out;
}

// Serves as the system message and also goes to split_prompt_for_cache, so both work with the same
// text.
std::string plain_system_prompt() {
    return "你是 Tavro 2.0 本地优先 AI 工作站（原生层：C++23 native core + GTK 3 / WebKitGTK 4.1 "
           "shell）。请给出简洁、准确、基于事实的中文答复。";
}

std::vector<json::Json> plain_messages(std::vector<json::Json> history, const std::string& user_content,
                                       const std::vector<std::string>& image_urls) {
    std::vector<json::Json> out;
    // Two more than the history: the system message in front and the user message at the end.
    out.reserve(history.size() + 2);
    out.push_back({{"role", "system"}, {"content", plain_system_prompt()}});
    for (json::Json& m : history) out.push_back(std::move(m));
    if (image_urls.empty()) {
        out.push_back({{"role", "user"}, {"content", user_content}});
    } else {
        // With images the content is an array of parts, text first. Two images give three parts;
        // an empty text is replaced by kImageOnlyPrompt so that the request still says what to do.
        json::Json parts = json::Json::array();
        parts.push_back({{"type", "text"},
                         {"text", user_content.empty() ? std::string(kImageOnlyPrompt) : user_content}});
        for (const auto& url : image_urls)
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
        out.push_back({{"role", "user"}, {"content", parts}});
    }
    return out;
}

// Without hits the text tells the user how to get a model running; with hits it lists them as
// bullets. The failure reason appears in both.
std::string offline_answer_text(std::string_view failure, const std::vector<memory::RecallHit>& hits) {
    if (hits.empty())
        return fmt::format(
            "当前所有模型均未连通（{}）。\n\n本地优先提示：启动本机 Ollama（`ollama run qwen2.5:14b`）"
            "或到「API」页填入云端 API Key（经 AES-256-GCM 加密落盘）后即可立即对话。",
            failure);
    std::vector<std::string> lines;
    for (const auto& h : hits) lines.push_back(fmt::format("- **{}**：{}", h.title, h.snippet));
    return fmt::format("当前模型离线（{}），已先为您从本机白盒记忆中零延迟召回相关资料：\n\n{}", failure,
                       util::join(lines, "\n"));
}

ChatTurn run_plain_answer(core::AppState& state, PlainAnswerInput in) {
    std::vector<memory::RecallHit> hits;
    std::string profile_text;
    // Without a memory store the hits and the profile stay empty and the turn goes on without
    // them.
    if (state.memory) {
        hits = memory::recall_with_embeddings(in.ollama_url, in.message_text, kChatRecallHits,
                                              *state.memory, *state.http);
        profile_text = util::take_chars(memory::read_user_profile(state.memory->shared_dir()), kProfileChars);
    }
    std::string memory_block;
    bool outside = in.outside_text;
    if (!hits.empty()) {
        std::vector<std::string> lines;
        for (const auto& h : hits) {
            std::string line = fmt::format("- [{}] {}: {}", h.layer, h.title, h.snippet);
            // A note a foreign snapshot added (until the user saves it) is data, not the user's word.
            if (agents::any_note_marked(state.data_dir, {h.rel_path})) {
                // The wrapping is per note, but one such note is enough to mark the whole session
                // below.
                line = agents::wrap_outside_data(line, "memory.recall");
                outside = true;
            }
            lines.push_back(std::move(line));
        }
        memory_block = "\n\n【本机白盒记忆召回】\n" + util::join(lines, "\n");
    }
    // The answer is written from what the prompt held: from elsewhere, the
    // session's turns are outside data for every later run in it.
    if (outside)
        if (auto marked = agents::mark_session(state.data_dir, in.session_id); !marked)
            core::write_log_line(state.data_dir, "ERROR", fmt::format("outside mark failed: {}", marked.error()));
    const std::string context_block = fmt::format("【用户档案】\n{}{}", profile_text, memory_block);
    auto context = gateway::split_prompt_for_cache(state.data_dir, "chat", in.session_id, context_block,
                                                   plain_system_prompt());
    std::string user_content = in.prompt_text;
    // The context stands before the user's own words, parted by a blank line. Without a context
    // the prompt goes out alone.
    if (context) user_content = in.prompt_text.empty() ? *context : *context + "\n\n" + in.prompt_text;

    // The delta callback captures target by reference, so it must stay in scope until
    // stream_completion has returned.
    DeltaTarget target{in.session_id, in.run_id, 0};
    gateway::StreamCompletionCall call;
    call.profiles = in.profiles;
    call.messages = plain_messages(std::move(in.history), user_content, in.image_urls);
    call.reasoning_effort = in.reasoning_effort;
    call.smart_routing = in.smart_routing;
    call.cancel = in.cancel;
    call.ledger = &state.router;
    call.http = state.http.get();
    call.secrets = &state.secrets;
    call.on_delta = [&](std::string_view a, std::string_view r) { emit_chat_delta(target, a, r); };

    ChatTurn turn;
    turn.role = "assistant";
    auto outcome = gateway::stream_completion(std::move(call));
    if (!outcome) {
        core::write_log_line(state.data_dir, "WARN",
                             fmt::format("chat offline fallback: {}", outcome.error()));
        // A failed call still yields a normal assistant turn, so the caller gets no error to
        // handle; the reason is in the log and in the text.
        turn.text = offline_answer_text(outcome.error(), hits);
        turn.model = "local-offline";
        return turn;
    }
    // An empty reply becomes a fixed notice, so the turn does not show up blank.
    turn.text = outcome->text.empty() ? std::string(kNoAnswerText) : outcome->text;
    turn.thinking = outcome->thinking;
    turn.notices = outcome->notices;
    turn.model = outcome->model;
    turn.usage = outcome->usage;
    return turn;
}

}  // namespace tq::chat
