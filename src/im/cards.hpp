#pragma once
// Choice cards in IM chats: each platform's own form of a card, the recently
// sent cards that a button press or a number resolves against (kept in
// im_cards_state.json across restarts), and the Telegram acknowledgement.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/records.hpp"
#include "im/channels.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
struct AppState;
}  // namespace tq::core

namespace tq::im {

inline constexpr std::string_view kCardsStateFile = "im_cards_state.json";

std::string card_callback_data(std::string_view card_id, std::string_view option_id);
// What an option's button carries: the approval nonce for an approval card,
// else card_callback_data.
std::string option_callback(const chat::ChoiceCardData& card, const chat::ChoiceOption& option);

json::Json render_im_card(const ImChannelConfig& channel, const chat::ChoiceCardData& card);
// Refused, like every post to a channel, with channel_send_refusal's reason.
Result<std::string> send_im_choice_card(core::AppState& state, const ImChannelConfig& channel,
                                        const chat::ChoiceCardData& card);

std::optional<std::string> card_click_prompt(std::string_view callback_data);
std::optional<std::string> numeric_choice_prompt(std::string_view channel_id, std::string_view text);
// The callback data of option n of the channel's newest pending numbered card.
std::optional<std::string> parse_numeric_choice(std::string_view channel_id, std::string_view text);
void clear_numeric_cards(std::string_view channel_id);
inline constexpr std::string_view kCallbackAckText = "已收到选择，Tavro正在处理…";
// The answerCallbackQuery call for a Telegram button press, showing `text`
// to the user who pressed it.
std::optional<std::pair<std::string, json::Json>> ack_telegram_callback(const json::Json& body,
                                                                        std::string_view secret,
                                                                        std::string_view text = kCallbackAckText);

// Start-up: reads the state file (a damaged one is copied aside) and keeps
// its path for later saves.
void load_im_card_state(const std::filesystem::path& data_dir);
// Tests: forget both queues and the path.
void reset_im_card_state();

}  // namespace tq::im
