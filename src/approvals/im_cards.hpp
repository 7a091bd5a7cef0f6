#pragma once
// Approval cards for IM chats: the card built from a ticket and the registry
// that turns an answered option back into a ticket decision.
//
// Each option's callback data carries a fresh 128-bit random nonce, bound to
// the ticket, the channel and the chat the card went to; a nonce is taken at
// most once, so an answer cannot be replayed or forged from another chat.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/ticket.hpp"
#include "chat/records.hpp"
#include "util/result.hpp"

namespace tq::approvals {

inline constexpr std::string_view kApprovalCardsFile = "im_approval_cards.json";
inline constexpr size_t kApprovalCardEntries = 64;  // two per card

// `approvers` is the channel's allowed-sender list. A channel without one
// cannot decide in the chat (anyone there could), so its card says where the
// ticket is decided instead.
chat::ChoiceCardData build_approval_card(const ApprovalTicket& ticket, const std::vector<std::string>& approvers);

struct ApprovalCardCallbacks {
    std::string approve;  // callback data of the "approve" option
    std::string reject;
};

// Adds the card's two entries (dropping the oldest beyond the cap) and saves
// the registry when its file is known. Saving failures are silent.
ApprovalCardCallbacks register_approval_card(const chat::ChoiceCardData& card,
                                             std::string_view ticket_id,
                                             std::string_view channel_id,
                                             std::string_view chat_id);

struct ApprovalAnswer {
    std::string ticket_id;
    bool approve = false;
};

inline constexpr std::string_view kCardUnknownText = "审批卡已失效或不存在";
inline constexpr std::string_view kCardWrongChatText = "审批卡不属于该会话";
inline constexpr std::string_view kApproverNotAllowedText = "你不在该通道的审批人名单中";
inline constexpr std::string_view kNoApproversText =
    "该通道未设置发送者白名单，不能在 IM 中审批；请在 Tavro 桌面端「多专岗群聊 & 审批台」的待人工审批队列中批准或驳回";

// The list names someone (a blank entry names nobody).
bool has_approvers(const std::vector<std::string>& allowed);
// One of the sender's platform identifiers is on the list, compared trimmed
// and with ASCII letters without case. An empty list names nobody; a sender
// without identifiers is on no list.
bool approver_listed(const std::vector<std::string>& allowed,
                     const std::vector<std::string>& sender_ids);

// The callback data registered for one option of an approval card, so the
// card's buttons and numbered answers carry the single-use nonce.
std::optional<std::string> approval_callback_for(std::string_view card_id, std::string_view option_id);

// Looks the callback data up (newest first). The answer must come from the
// card's own channel, from the card's chat when the card names one, and from
// a sender on the channel's allowed list; a channel without that list
// answers kNoApproversText and keeps the card.
// A match consumes both options of its card.
Result<ApprovalAnswer> take_approval_callback(std::string_view callback_data,
                                              std::string_view channel_id, std::string_view chat_id,
                                              const std::vector<std::string>& sender_ids,
                                              const std::vector<std::string>& allowed_senders);

// Start-up: reads the registry file and keeps its path for later saves.
void load_approval_card_registry(const std::filesystem::path& data_dir);
// Tests: forget every entry and the file path.
void reset_approval_card_registry();
size_t approval_card_entry_count();

}  // namespace tq::approvals
