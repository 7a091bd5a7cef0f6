#pragma once
// The bot side of a fired rule: the run's snapshot of the lists, waking the
// rule's bot with the news, and where an approval ticket from that bot run
// goes (the rule's IM channel or the bot's duty session).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_run.hpp"
#include "approvals/ticket.hpp"
#include "im/channels.hpp"
#include "triggers/rule.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::triggers {

// What a run reads instead of the live lists, copied at its start.
struct TriggerRunSnapshot {
    std::filesystem::path workspace_root;  // as stored in the settings
    agents::BotRunContext context;
    std::vector<agents::BotProfile> bots;
};
TriggerRunSnapshot take_run_snapshot(core::AppState& state);

struct TriggerBotWake {
    std::string conclusion;  // empty: the summary describes the observation instead
    std::optional<json::Json> returned_ticket;        // as the bot run returned it
    std::optional<approvals::ApprovalTicket> ticket;  // the form that is stored
    bool outside = false;  // the run read outside data: what it concluded is not the user's word
};

// Runs the rule's bot when the rule names an existing bot and a prompt. A
// watched page's excerpt goes in as inert outside data and the run starts
// as one that has read outside data.
TriggerBotWake wake_trigger_bot(const TriggerRunSnapshot& snapshot, core::AppState& state,
                                const TriggerRule& rule, const std::string& excerpt);

// "ses_trig_{}" with the bot, "chief" for a blank one.
std::string duty_session_id(std::string_view bot_id);

// Gives the ticket its way back (the channel's chat, or the duty session with
// an assistant turn announcing it), stores it first in the ticket list and
// announces it to the page and the companion journal.
void route_trigger_ticket(core::AppState& state, const TriggerRule& rule,
                          approvals::ApprovalTicket& ticket,
                          const std::optional<im::ImChannelConfig>& channel);

// The approval card of the ticket to the rule's channel; failures are logged.
void send_trigger_approval_card(core::AppState& state, const im::ImChannelConfig& channel,
                                const approvals::ApprovalTicket& ticket);

}  // namespace tq::triggers
