#pragma once
// The IM turn: one inbound message answered by the channel's bot, with the
// conversation's earlier turns as history, the answer and cards sent back,
// and the turn recorded in the conversation's file under im_sessions/.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::im {

inline constexpr std::string_view kNoBotText = "找不到可用专岗 Bot";

struct ImInboundMessage {
    std::string channel_id;
    std::string bot_id;
    std::string sender;
    std::string text;
    std::string chat_id;
    std::string event_id;
};

std::filesystem::path im_session_path(const std::filesystem::path& data_dir, std::string_view key);
std::vector<json::Json> read_im_session_file(const std::filesystem::path& path);
std::vector<json::Json> trim_im_session_turns(std::vector<json::Json> turns);
std::vector<json::Json> load_im_session_turns(const std::filesystem::path& data_dir, std::string_view key);
// Never fails towards the caller; holds the file's lock from its read to
// its rename, so a resumption appending beside a running turn loses nothing.
void append_im_session_turns(const std::filesystem::path& data_dir, std::string_view key,
                             std::string_view user_text, std::string_view assistant_text);

// The answer (or the paused run's notice), or kNoBotText.
Result<std::string> run_im_channel_turn(core::AppState& state, const ImInboundMessage& message);

}  // namespace tq::im
