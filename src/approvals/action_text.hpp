#pragma once
// The one short Chinese sentence that tells a person what a paused tool call
// wants to do.
#include <string>

#include "approvals/ticket.hpp"

namespace tq::approvals {

inline constexpr size_t kActionCutChars = 120;
// Ends a value that was cut, so nobody approves a command they cannot see whole.
inline constexpr std::string_view kCutMark = "…（已截断）";

struct ActionText {
    std::string text;
    bool cut = false;  // some value was shortened
};

ActionText describe_pending_action_full(const ApprovalTicket& ticket);
std::string describe_pending_action(const ApprovalTicket& ticket);

}  // namespace tq::approvals
