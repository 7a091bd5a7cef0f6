#include "backup/held_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/bot_profile.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "core/store_files.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "triggers/store.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"

namespace tq::backup {

const json::Record<HeldItem>& json_record(const HeldItem*) {
    static const json::Record<HeldItem> r("HeldItem",
                                          {
                                              json::defaulted("kind", &HeldItem::kind),
                                              json::defaulted("id", &HeldItem::id),
                                              json::defaulted("name", &HeldItem::name),
                                              json::defaulted("value", &HeldItem::value),
                                          });
    return r;
}

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kOllamaUrl = "ollamaUrl";
constexpr std::string_view kUpdateFeedUrl = "updateFeedUrl";
constexpr std::string_view kCompanionAutoStart = "companionAutoStart";
constexpr std::string_view kCompanionPort = "companionPort";

std::string trimmed_base(std::string_view url) {
    std::string out = util::trim(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Looser: a tool runs with less asking than here, or the bot may use a tool
// it may not use here. Patterns are compared as written, so a new pattern
// counts as looser even when it names nothing new.
bool looser(const agents::BotProfile& restored, const agents::BotProfile& here) {
    const auto& a = restored.policy;
    const auto& b = here.policy;
    const auto any_missing = [](const std::vector<std::string>& need, auto&& kept) {
        return std::any_of(need.begin(), need.end(),
                           [&](const std::string& p) { return !kept(p); });
    };
    if (any_missing(a.allow_auto, [&](const std::string& p) { return has(b.allow_auto, p); }))
        return true;
    if (any_missing(b.deny, [&](const std::string& p) { return has(a.deny, p); })) return true;
    if (any_missing(b.require_approval, [&](const std::string& p) {
            return has(a.require_approval, p) || has(a.deny, p);
        }))
        return true;
    if (any_missing(b.auto_review, [&](const std::string& p) {
            return has(a.auto_review, p) || has(a.require_approval, p) || has(a.deny, p);
        }))
        return true;
    if (here.allowed_tools.empty()) return false;
    return restored.allowed_tools.empty() ||
           any_missing(restored.allowed_tools,
                       [&](const std::string& t) { return has(here.allowed_tools, t); });
}

std::string shown(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::write_compact(value);
}

Status take_setting(core::AppState& state, std::string_view key, const Json& value) {
    auto settings = state.settings.lock();
    if (key == kOllamaUrl && value.is_string()) {
        settings->ollama_url = trimmed_base(value.get<std::string>());
    } else if (key == kUpdateFeedUrl && value.is_string()) {
        settings->update_feed_url = util::trim(value.get<std::string>());
    } else if (key == kCompanionAutoStart && value.is_boolean()) {
        settings->companion_auto_start = value.get<bool>();
    } else if (key == kCompanionPort && value.is_number_unsigned() &&
               value.get<uint64_t>() >= 1024 && value.get<uint64_t>() <= 65535) {
        settings->companion_port = static_cast<uint16_t>(value.get<uint64_t>());
    } else {
        return fail(fmt::format("无法采用该设置：{}", key));
    }
    return core::save_settings(state.data_dir, *settings);
}

// One record of a list store changed: the copy is written first, so a
// failed write leaves the list as it was.
template <class List, class Change, class Save>
Status change_record(Guarded<List>& store, std::string_view id, std::string_view missing,
                     Change&& change, Save&& save) {
    auto list = store.lock();
    auto changed = *list;
    auto it =
        std::find_if(changed.begin(), changed.end(), [&](const auto& r) { return r.id == id; });
    if (it == changed.end()) return fail(std::string(missing));
    change(*it);
    TRY_VOID(save(changed));
    *list = std::move(changed);
    return ok();
}

Status take_policy(core::AppState& state, std::string_view id, const Json& value) {
    auto policy = value.is_object() && value.contains("policy")
                      ? json::read_value<agents::BotPolicy>(value["policy"])
                      : Result<agents::BotPolicy>(fail("no policy"));
    auto tools = value.is_object() && value.contains("allowedTools")
                     ? json::read_value<std::vector<std::string>>(value["allowedTools"])
                     : Result<std::vector<std::string>>(std::vector<std::string>());
    if (!policy || !tools) return fail("保留的机器人策略无法读取");
    return change_record(
        state.bots, id, "找不到该机器人",
        [&](agents::BotProfile& bot) {
            bot.policy = std::move(*policy);
            bot.allowed_tools = std::move(*tools);
        },
        [&](const auto& bots) { return agents::save_bots_file(state.data_dir, bots); });
}

Status enable_mcp_server(core::AppState& state, std::string_view id) {
    return change_record(
        state.mcp_servers, id, "找不到该 MCP 服务器",
        [](mcp::McpServerConfig& s) { s.enabled = true; },
        [&](const auto& servers) { return mcp::save_mcp_servers(state.data_dir, servers); });
}

Status enable_im_channel(core::AppState& state, std::string_view id) {
    auto channel = im::find_channel(state, id);
    if (!channel) return fail("找不到该 IM 通道");
    im::SaveImChannelInput in;
    in.id = channel->id;
    in.name = channel->name;
    in.kind = channel->kind;
    in.bot_id = channel->bot_id;
    in.enabled = true;
    in.outbound_webhook_url = channel->outbound_webhook_url;
    in.target_chat_id = channel->target_chat_id;
    in.allowed_senders = channel->allowed_senders;
    TRY_VOID(im::save_im_channel(state, std::move(in)));
    return ok();
}

Status enable_trigger(core::AppState& state, std::string_view id) {
    return change_record(
        state.triggers, id, "找不到该触发器", [](triggers::TriggerRule& r) { r.enabled = true; },
        [&](const auto& rules) { return triggers::save_triggers(state.data_dir, rules); });
}

}  // namespace

std::vector<HeldItem> hold_outward_settings(const core::AppSettings& current,
                                            const core::AppSettings& restored) {
    std::vector<HeldItem> held;
    if (const std::string url = trimmed_base(restored.ollama_url);
        !url.empty() && url != trimmed_base(current.ollama_url))
        held.push_back({"setting", std::string(kOllamaUrl), "本机模型引擎（Ollama）地址", url});
    if (util::trim(restored.update_feed_url) != util::trim(current.update_feed_url))
        held.push_back({"setting", std::string(kUpdateFeedUrl), "更新源地址",
                        util::trim(restored.update_feed_url)});
    if (restored.companion_auto_start != current.companion_auto_start)
        held.push_back({"setting", std::string(kCompanionAutoStart), "伴侣网关随程序启动",
                        restored.companion_auto_start});
    if (restored.companion_port >= 1024 && restored.companion_port != current.companion_port)
        held.push_back(
            {"setting", std::string(kCompanionPort), "伴侣网关端口", restored.companion_port});
    return held;
}

std::vector<HeldItem> hold_loose_policies(const std::vector<agents::BotProfile>& current,
                                          std::vector<agents::BotProfile>& restored) {
    std::vector<HeldItem> held;
    agents::BotProfile fresh;
    fresh.policy = agents::default_bot_policy();
    for (auto& bot : restored) {
        auto it = std::find_if(current.begin(), current.end(),
                               [&](const auto& b) { return b.id == bot.id; });
        const agents::BotProfile& here = it == current.end() ? fresh : *it;
        if (!looser(bot, here)) continue;
        held.push_back({"botPolicy", bot.id, bot.name,
                        Json{{"policy", agents::bot_policy_to_json(bot.policy)},
                             {"allowedTools", bot.allowed_tools}}});
        bot.policy = here.policy;
        bot.allowed_tools = here.allowed_tools;
    }
    return held;
}

std::vector<HeldItem> load_held(const fs::path& data_dir) {
    return core::load_json_with_backup<std::vector<HeldItem>>(data_dir / kHeldFile);
}

Status save_held(const fs::path& data_dir, const std::vector<HeldItem>& held) {
    return core::write_json_atomic(data_dir / kHeldFile, held);
}

std::string held_summary(const std::vector<HeldItem>& held) {
    std::string out;
    for (const auto& h : held) {
        if (!out.empty()) out += "；";
        if (h.kind == "setting")
            out += fmt::format("设置「{}」保留本机值（快照中为 {}）", h.name, shown(h.value));
        else if (h.kind == "botPolicy")
            out += fmt::format("机器人「{}」的工具策略比本机宽松，保留本机策略", h.name);
        else if (h.kind == "mcpServer")
            out += fmt::format("MCP 服务器「{}」已停用", h.name);
        else if (h.kind == "imChannel")
            out += fmt::format("IM 通道「{}」已停用", h.name);
        else
            out += fmt::format("触发器「{}」已停用", h.name);
    }
    return out;
}

Result<std::vector<HeldItem>> take_held(core::AppState& state, std::string_view kind,
                                        std::string_view id) {
    auto held = load_held(state.data_dir);
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const auto& h) { return h.kind == kind && h.id == id; });
    if (it == held.end()) return fail("该项目不在待确认列表中");
    if (kind == "setting")
        TRY_VOID(take_setting(state, id, it->value));
    else if (kind == "botPolicy")
        TRY_VOID(take_policy(state, id, it->value));
    else if (kind == "mcpServer")
        TRY_VOID(enable_mcp_server(state, id));
    else if (kind == "imChannel")
        TRY_VOID(enable_im_channel(state, id));
    else if (kind == "trigger")
        TRY_VOID(enable_trigger(state, id));
    else
        return fail("未知的保留项目类型");
    held.erase(it);
    TRY_VOID(save_held(state.data_dir, held));
    return held;
}

}  // namespace tq::backup
