#pragma once
// The one short Chinese sentence that tells a person what a paused tool call
// wants to do.
#include <string>
#include <string_view>
#include <vector>

#include "approvals/ticket.hpp"

namespace tq::approvals {

inline constexpr size_t kActionCutChars = 120;
// Ends a value that was cut, so nobody approves a command they cannot see whole.
inline constexpr std::string_view kCutMark = "…（已截断）";

struct ActionText {
    std::string text;
    bool cut = false;  // some value was shortened
};

// Who reads the sentence. Where a connector call goes is written for the
// desk on this machine (an MCP server's launch may carry a key in its
// arguments), masked there; every text that leaves the desk (the resumed
// prompt, the chat's and group's status lines, IM notices, the phone, the
// log) names the tool and its server only.
enum class Reader { desk, outside };

ActionText describe_pending_action_full(const ApprovalTicket& ticket, Reader reader = Reader::outside);
std::string describe_pending_action(const ApprovalTicket& ticket, Reader reader = Reader::outside);

// A ticket's target as the desk shows it: values that look like keys,
// tokens or passwords (a secret-named flag's value, `-p`'s unless a port,
// `name=value` and a JSON `"name": "value"` with such a name, a header
// `Name: value` with such a name past its auth scheme, the password of
// `user:pass@`, a known key prefix) become "***".
std::string desk_target(std::string_view target);
// A launch line for the desk, each argument masked as above before they are
// joined with spaces, so an argument holding a space is judged whole.
std::string desk_arguments(const std::vector<std::string>& args);
// A ticket's target named for texts that leave the desk: the MCP server's
// name, or the HTTP tool's method and origin; empty when neither reads.
std::string outside_target(std::string_view target);

}  // namespace tq::approvals
