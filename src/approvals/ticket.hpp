#pragma once
// Approval tickets: one paused tool call waiting for a person's decision, the
// list kept newest first, its file tickets.json, its content hash and its
// validity.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::approvals {

inline constexpr std::string_view kTicketsFile = "tickets.json";
inline constexpr std::string_view kDirectToolsBotId = "__direct_tools__";
inline constexpr int64_t kTicketValiditySeconds = 1800;

// Status words, compared exactly.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kExecuting = "executing";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kExpired = "expired";
// A ticket whose tool run was cut short by the program ending.
inline constexpr std::string_view kFailed = "failed";

inline constexpr std::string_view kInterruptedPreview =
    "程序在执行该工具期间退出，执行结果未知；请核对后让专岗重新发起请求。";

struct ApprovalTicket {
    std::string id;
    std::string bot_id;
    std::string bot_name;
    std::string group_id;
    std::string session_id;
    std::string original_prompt;
    std::string tool_name;
    json::Json payload;
    std::string reason;
    std::string status;
    std::string created_at;
    std::optional<std::string> resolved_at;
    std::optional<std::string> result_preview;
    std::string content_hash;
    std::string channel_id;
    std::string chat_id;
    std::string expires_at;
    // For an HTTP or MCP tool: where the call goes, as the desk shows it, and
    // the tool's mark when the ticket was raised (see tool_binding.hpp).
    std::string target = {};
    std::string target_binding = {};
    bool operator==(const ApprovalTicket&) const = default;
};

const json::Record<ApprovalTicket>& json_record(const ApprovalTicket*);

using TicketList = std::vector<ApprovalTicket>;

// "tkt_" + 10 characters of a fresh UUID.
std::string new_ticket_id();
// Now plus the validity, RFC 3339 UTC.
std::string ticket_expiry_time();

// True when `expires_at` (trimmed) parses and now is at or after it.
bool deadline_passed(std::string_view expires_at);

// The text that is hashed: compact, keys sorted at every level.
std::string fingerprint_text(std::string_view bot_id, std::string_view session_id,
                             std::string_view tool_name, const json::Json& payload);
// HMAC-SHA256 of the fingerprint text under `key`, 64 lower-case hex digits.
std::string action_fingerprint(std::string_view key, std::string_view bot_id,
                               std::string_view session_id, std::string_view tool_name,
                               const json::Json& payload);
// The hash key kept in the secret store, made on first use.
Result<std::string> ticket_hash_key(core::SecretStore& secrets);
// The fingerprint under the stored key.
Result<std::string> action_fingerprint(core::SecretStore& secrets, std::string_view bot_id,
                                       std::string_view session_id, std::string_view tool_name,
                                       const json::Json& payload);
// Whether the ticket carries a hash and it matches its call.
bool ticket_hash_good(core::SecretStore& secrets, const ApprovalTicket& ticket);

// A new pending ticket with id, times and hash filled in.
struct NewTicket {
    std::string bot_id, bot_name, group_id, session_id, original_prompt, tool_name;
    json::Json payload;
    std::string reason, channel_id, chat_id;
};
Result<ApprovalTicket> make_ticket(core::SecretStore& secrets, NewTicket fields);

void insert_ticket_first(TicketList& tickets, ApprovalTicket ticket);
ApprovalTicket* find_ticket(TicketList& tickets, std::string_view id);

// Pretty array through the atomic write; "序列化失败: {}" or the write's text.
Status save_tickets(const std::filesystem::path& data_dir, const TicketList& tickets);
// Start-up load: missing gives an empty list, a damaged file is copied aside.
// Tickets left "executing" by an interrupted run are marked failed and the
// list is written back.
TicketList load_ticket_store(const std::filesystem::path& data_dir);
// Marks "executing" tickets failed; the number changed.
size_t fail_interrupted_tickets(TicketList& tickets);

// A whole list from a JSON array; one bad ticket fails all.
Result<TicketList> read_approval_ticket(const json::Json& value);
// Compact form for replies.
std::string write_approval_ticket(const ApprovalTicket& ticket);
json::Json ticket_to_value(const ApprovalTicket& ticket);
json::Json serialize_ticket_list(const TicketList& tickets);

}  // namespace tq::approvals
