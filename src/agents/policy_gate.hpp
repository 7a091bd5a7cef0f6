#pragma once
// The gate every tool call of an agent run passes before it runs: loop guard,
// the bot's policy lists, the guard against acting on outside data, and the
// keyword risk review. It answers run, refuse or pause.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/bot_profile.hpp"
#include "util/json.hpp"

namespace tq::agents {

// The run's memory the gate reads and updates.
struct GateState {
    std::string last_signature;
    uint8_t repeat_count = 0;
    std::string no_effect_signature;
    bool contaminated = false;
    std::string last_browser_host;
    // The run read the page the user's typed pass holds (their LAN data):
    // nothing it does reaches outward unasked.
    bool read_user_page = false;
};

enum class GateAction { Run, Refuse, Pause };

struct GateDecision {
    GateAction action = GateAction::Run;
    std::string status;  // LOOP_GUARD or DENIED when refused
    std::string message; // refusal message or pause reason
};

// Words in an MCP tool's name that mark it as one that changes something.
inline constexpr std::array<std::string_view, 22> kMcpWriteVerbs = {
    "write",  "create", "update", "delete",  "remove", "set",     "push",   "send",
    "post",   "put",    "patch",  "exec",    "run",    "install", "upload", "merge",
    "commit", "deploy", "apply",  "publish", "pay",    "transfer"};

// The called tool as it is now, for the allowAuto and autoReview entries
// that name it alone: such an entry holds only while the tool's mark matches
// the one the entry was added with.
struct ToolNow {
    std::optional<std::string> binding = {};  // none: no such tool, or no mark could be made
    // Two policies compared by their names alone, no call made: every mark holds.
    bool by_names = false;
};

// The summary "[#{markId} {tag}] {label} {href}" of the element a browser act
// targets on the last observed page, or none. Installed by the browser side.
using BrowserElementLookup = std::function<std::optional<std::string>(uint32_t mark_id)>;
void set_browser_element_lookup(BrowserElementLookup lookup);

inline constexpr std::string_view kLoopGuardText =
    "检测到连续重复调用相同无效操作，已自动熔断。请改用其他元素编号、先滚动页面（action=scroll），或直接向用户说明当前状态。";

// "{name}|{compact arguments, keys sorted}"
std::string call_signature(std::string_view canonical, const json::Json& args);

// Without `now`, an entry naming one connector tool holds for no call of it.
GateDecision gate_tool_call(GateState& state, const BotProfile& bot, std::string_view canonical,
                            const json::Json& args, const ToolNow& now = {});

// Auto-review keyword check on the arguments; the pause reason or none.
std::optional<std::string> review_tool_risk(std::string_view canonical, const json::Json& args);

}  // namespace tq::agents
