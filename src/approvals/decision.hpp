#pragma once
// Carrying out a person's decision on a ticket: the checks, the tool run, the
// ticket's final state and the resumption of the run that paused.
#include <string>
#include <string_view>

#include "agents/bot_profile.hpp"
#include "approvals/ticket.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::approvals {

inline constexpr std::string_view kNoTicketText = "审批单不存在";
inline constexpr std::string_view kNotPendingText = "该审批单已处理或正在执行";
inline constexpr std::string_view kExpiredText = "该审批单已超过 30 分钟有效期，请让专岗重新发起请求。";
inline constexpr std::string_view kHashMismatchText = "审批单内容哈希校验不一致，已拒绝执行";
inline constexpr std::string_view kNoExecutorText = "工具执行器尚未就绪，审批单保持待批";
inline constexpr std::string_view kToolChangedText =
    "该工具的地址或服务器自发起审批后已变更，本审批单不再执行，请让专岗重新发起请求。";
inline constexpr std::string_view kNoMarkOfferText =
    "该工具的策略条目无需标记：它已有标记，或已不在专岗的自动放行/自动复核中";
inline constexpr std::string_view kCutOverImText =
    "该操作内容过长、在卡片上已被截断，请到桌面审批台查看完整内容后再批准";

// {approved, ok, result, resumedGroup, resumedIm, resumedSession, ticketId}
// or one error text. Returns only after the resumed run has finished.
// `mark_entry` (approvals only, offered tickets only): the bot's entry for the
// tool is marked with the tool as the ticket saw it, once the ticket has
// passed its last checks; the reply then says {marked, markError}.
Result<json::Json> apply_approval_decision(core::AppState& state, std::string_view ticket_id,
                                           bool approve, bool mark_entry = false);

// An exact allowAuto or autoReview entry for the ticket's HTTP or MCP tool,
// saved before entries were marked, pauses every call of it: approving such a
// ticket may mark the entry in the same step.
bool entry_mark_offered(const agents::BotPolicy& policy, const ApprovalTicket& ticket);

// An answered IM approval card: the reply as compact JSON or the error text
// (also logged). Approving an execution or control call whose action text had
// to be cut is refused here; it can be approved on the desktop.
Result<std::string> run_im_approval_decision(core::AppState& state, std::string_view ticket_id,
                                             bool approve);

// The phone's decide-a-confirmation operation.
Result<json::Json> run_companion_confirm(core::AppState& state, std::string_view ticket_id,
                                         bool approve);
// The phone's pending confirmations: pending tickets in list order.
TicketList pending_confirmations(core::AppState& state);

// A ticket as the agent run hands it over: read as a record and given the
// keyed content hash (the run itself cannot reach the key).
Result<ApprovalTicket> ticket_from_run(core::AppState& state, const json::Json& ticket);
// Sets where the ticket's HTTP or MCP tool sends now, and the tool's mark;
// clears both for every other tool.
void bind_ticket_target(core::AppState& state, ApprovalTicket& ticket);
// Reads it as above, puts it first in the list and saves the list (a failed
// save keeps it in memory).
Result<ApprovalTicket> store_paused_ticket(core::AppState& state, const json::Json& ticket);

// Texts worked out during a decision.
std::string decision_preview(const json::Json& result);      // 400 characters
std::string decision_long_result(const json::Json& result);  // 2400 characters
bool result_reports_failure(const json::Json& result);        // {"ok": false, ...}

}  // namespace tq::approvals
