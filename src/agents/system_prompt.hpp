#pragma once
// The bot's system prompt (fixed texts and the bot's own fields, stable from
// turn to turn) and the work-context block that travels with the user message
// (private folder, memory note, shared user profile).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bot_profile.hpp"
#include "agents/tool_catalog.hpp"

namespace tq::agents {

std::string capability_prompt();
// The section naming the enabled MCP servers; empty when there are none.
std::string mcp_prompt_section(const std::vector<McpServerConfig>& servers);
// `date`: "%Y-%m-%d" (UTC).
std::string bot_system_prompt(const BotProfile& bot, const std::vector<McpServerConfig>& servers,
                              std::string_view date);
// The private-folder section; empty for the direct-tools bot.
std::string private_section(const BotProfile& bot, const std::filesystem::path& data_dir);
// The block to put ahead of the user's message, or none.
std::optional<std::string> work_context_block(const BotProfile& bot,
                                              const std::filesystem::path& data_dir,
                                              std::string_view user_profile,
                                              std::string_view session_id,
                                              std::string_view system_prompt);

}  // namespace tq::agents
