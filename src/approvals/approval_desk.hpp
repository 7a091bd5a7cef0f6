#pragma once
// The approval desk: the waiting tickets with risk, action, age and expiry,
// the summary figures, sweeping past-due tickets, batch and per-bot
// decisions, expiry notices and the policy presets applied to a bot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bot_profile.hpp"
#include "approvals/ticket.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::approvals {

inline constexpr std::string_view kSweepPreview = "超过有效期未处理，已由审批台自动关闭";
inline constexpr std::string_view kNoticePreview = "超过有效期未处理，已由审批台关闭，未执行";
inline constexpr std::string_view kNothingToDecideText = "该岗位当前没有可处理的待批工单";

// Whole seconds since `rfc3339`; 0 when it does not parse or lies ahead.
uint64_t seconds_since(std::string_view rfc3339);

json::Json desk_ticket_json(const ApprovalTicket& ticket);
void sort_desk_tickets(std::vector<json::Json>& tickets);
json::Json build_desk_snapshot(const TicketList& tickets, const std::vector<agents::BotProfile>& bots);

json::Json approval_desk_snapshot(core::AppState& state);
Result<json::Json> approval_desk_sweep(core::AppState& state);
// `mark_entry`: see apply_approval_decision.
json::Json decide_tickets(core::AppState& state, const std::vector<std::string>& ids, bool approve,
                          std::string_view note, bool mark_entry = false);
json::Json approval_desk_decide_bot(core::AppState& state, std::string_view bot_id, bool approve,
                                    std::string_view note);
Result<json::Json> approval_desk_expired_notice(core::AppState& state, std::string_view ticket_id);
Result<json::Json> approval_desk_policy(core::AppState& state, std::string_view bot_id,
                                        std::string_view preset);

// Sends the text to the ticket's IM chat and records it there; never fails.
// Answers why it was not posted, when the channel's sender refused it.
std::optional<std::string> push_ticket_note_to_channel(core::AppState& state,
                                                       const ApprovalTicket& ticket,
                                                       const std::string& text);

}  // namespace tq::approvals
