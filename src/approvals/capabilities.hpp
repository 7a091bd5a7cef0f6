#pragma once
// The capability catalogue: every built-in agent tool with its domain, label
// and risk, and the policy presets built from it.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bot_profile.hpp"
#include "util/json.hpp"

namespace tq::approvals {

enum class RiskLevel { read, write, exec, control };

std::string_view risk_id(RiskLevel risk);     // "read" ...
std::string_view risk_label(RiskLevel risk);  // "只读" ...

struct CapabilityEntry {
    std::string_view domain;
    std::string_view tool;
    std::string_view label;
    RiskLevel risk;
    bool core;
};

inline constexpr size_t kCapabilityToolCount = 46;
inline constexpr size_t kCoreToolCount = 21;

const std::array<CapabilityEntry, kCapabilityToolCount>& capability_catalog_rows();

// Unknown names (MCP, HTTP, anything else) are write.
RiskLevel capability_risk_of(std::string_view tool);
std::vector<std::string> capability_domains();
json::Json capability_domains_to_json(const std::vector<std::string>& domains);
// {toolCount, coreCount, domains}
json::Json capability_summary_json();
// The reply of the catalogue command.
json::Json capability_catalog_json();

// Connector tools, which the catalogue does not list.
inline constexpr std::string_view kMcpToolPattern = "mcp__*";
inline constexpr std::string_view kHttpToolPattern = "http_*";

// "readonly", "balanced", "full" or "custom".
std::string policy_preset_of(const agents::BotPolicy& policy);
// The four lists of a preset; false for an unknown preset word.
bool build_policy_preset(std::string_view preset, agents::BotPolicy& out);

}  // namespace tq::approvals
