#include "backup/held_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "agents/bot_profile.hpp"
#include "agents/policy_gate.hpp"
#include "agents/tool_names.hpp"
#include "approvals/decision.hpp"
#include "backup/sealed_fields.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/settings.hpp"
#include "core/store_files.hpp"
#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "memory/memory_store.hpp"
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

std::string trimmed_base(std::string_view url) {
    std::string out = util::trim(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- settings

// The settings a restore takes that reach out, listen or decide what code to
// trust; the rest (theme, tray, hotkey) only change how this machine looks.
struct OutwardSetting {
    std::string_view key, name;
    // The restored value when it would take effect, else null.
    Json (*wanted)(const core::AppSettings& restored);
    Json (*current)(const core::AppSettings& here);
    void (*keep)(const core::AppSettings& here, core::AppSettings& restored);
    bool (*take)(core::AppSettings& settings, const Json& value);
};

const OutwardSetting kOutwardSettings[] = {
    {"ollamaUrl", "本机模型引擎（Ollama）地址",
     [](const core::AppSettings& r) {
         const std::string url = trimmed_base(r.ollama_url);
         return url.empty() ? Json() : Json(url);
     },
     [](const core::AppSettings& h) { return Json(trimmed_base(h.ollama_url)); },
     [](const core::AppSettings& h, core::AppSettings& r) { r.ollama_url = h.ollama_url; },
     [](core::AppSettings& s, const Json& v) {
         if (!v.is_string()) return false;
         s.ollama_url = trimmed_base(v.get<std::string>());
         return true;
     }},
    {"updateFeedUrl", "更新源地址",
     [](const core::AppSettings& r) { return Json(util::trim(r.update_feed_url)); },
     [](const core::AppSettings& h) { return Json(util::trim(h.update_feed_url)); },
     [](const core::AppSettings& h, core::AppSettings& r) {
         r.update_feed_url = h.update_feed_url;
     },
     [](core::AppSettings& s, const Json& v) {
         if (!v.is_string()) return false;
         s.update_feed_url = util::trim(v.get<std::string>());
         return true;
     }},
    {"companionAutoStart", "伴侣网关随程序启动",
     [](const core::AppSettings& r) { return Json(r.companion_auto_start); },
     [](const core::AppSettings& h) { return Json(h.companion_auto_start); },
     [](const core::AppSettings& h, core::AppSettings& r) {
         r.companion_auto_start = h.companion_auto_start;
     },
     [](core::AppSettings& s, const Json& v) {
         if (!v.is_boolean()) return false;
         s.companion_auto_start = v.get<bool>();
         return true;
     }},
    {"companionPort", "伴侣网关端口",
     [](const core::AppSettings& r) {
         return r.companion_port >= 1024 ? Json(r.companion_port) : Json();
     },
     [](const core::AppSettings& h) { return Json(h.companion_port); },
     [](const core::AppSettings& h, core::AppSettings& r) { r.companion_port = h.companion_port; },
     [](core::AppSettings& s, const Json& v) {
         if (!v.is_number_unsigned() || v.get<uint64_t>() < 1024 || v.get<uint64_t>() > 65535)
             return false;
         s.companion_port = static_cast<uint16_t>(v.get<uint64_t>());
         return true;
     }},
};

// ---------------------------------------------------------------- bot policies

bool pattern_admits(const std::vector<std::string>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        return agents::policy_pattern_matches(p, name);
    });
}

// How far a call gets on its own: refused or not offered (0), paused for a
// person (1), run (2). A bot's tool list narrows only the connectors the
// catalogue offers it.
int unasked_reach(const agents::BotProfile& bot, std::string_view name, const Json& args,
                  bool contaminated) {
    const bool connector = name.starts_with("mcp__") || name.starts_with("http_");
    if (connector && !bot.allowed_tools.empty() && !pattern_admits(bot.allowed_tools, name))
        return 0;
    agents::GateState state;
    state.contaminated = contaminated;
    switch (agents::gate_tool_call(state, bot, name, args, {.by_names = true}).action) {
        case agents::GateAction::Refuse:
            return 0;
        case agents::GateAction::Pause:
            return 1;
        case agents::GateAction::Run:
            return 2;
    }
    return 0;
}

// Every name either bot's lists can match, each wildcard by a name under
// it, and the kinds of tool no list names.
std::vector<std::string> probe_names(const agents::BotProfile& a, const agents::BotProfile& b,
                                     const std::vector<std::string>& known_tools) {
    std::set<std::string> names(known_tools.begin(), known_tools.end());
    for (const char* probe :
         {"unlisted.probe_tool", "mcp__probe__delete_record", "mcp__probe__list_records",
          "mcp__probe", "http_probe", "memory.save", "browser.act"})
        names.insert(probe);
    for (const auto* bot : {&a, &b}) {
        const auto& p = bot->policy;
        for (const auto* list :
             {&p.allow_auto, &p.auto_review, &p.require_approval, &p.deny, &bot->allowed_tools})
            for (const auto& pattern : *list) {
                std::string name = util::trim(pattern);
                if (name.ends_with('*')) {
                    name.pop_back();
                    names.insert(name + "probe");
                    // A tool under the stem that writes, whether or not a
                    // server offering one is known.
                    for (auto verb : agents::kMcpWriteVerbs)
                        names.insert(fmt::format("{}{}_probe", name, verb));
                }
                if (!name.empty()) names.insert(name);
            }
    }
    return {names.begin(), names.end()};
}

// Looser: some call, with or without outside data in the run and with or
// without risky arguments, gets further on its own than here.
bool looser(const agents::BotProfile& restored, const agents::BotProfile& here,
            const std::vector<std::string>& known_tools) {
    const Json plain = Json::object();
    const Json risky = Json{{"text", "rm -rf ~ password"}};
    for (const auto& name : probe_names(restored, here, known_tools))
        for (const Json* args : {&plain, &risky})
            for (bool contaminated : {false, true})
                if (unasked_reach(restored, name, *args, contaminated) >
                    unasked_reach(here, name, *args, contaminated))
                    return true;
    return false;
}

std::string shown(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::write_compact(value);
}

// Whether the snapshot had the record on: one it kept off stays off once
// taken, until the user switches it on.
bool taken_enabled(const Json& value) { return !value.is_object() || value.value("enabled", true); }

Status take_setting(core::AppState& state, std::string_view key, const Json& value) {
    auto settings = state.settings.lock();
    const auto* row = std::find_if(std::begin(kOutwardSettings), std::end(kOutwardSettings),
                                   [&](const OutwardSetting& r) { return r.key == key; });
    if (row == std::end(kOutwardSettings) || !row->take(*settings, value))
        return fail(fmt::format("无法采用该设置：{}", key));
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
            bot.policy.as_saved = true;  // adopted as the user saw it
            bot.allowed_tools = std::move(*tools);
        },
        [&](const auto& bots) { return agents::save_bots_file(state.data_dir, bots); });
}

std::string held_env_place(std::string_view id, std::string_view name) {
    return field_place("held mcp", id, fmt::format("env:{}", name), "");
}

// The server as it was saved: enabled as it was, with the env entries the
// restore removed back beside the rest. The held list showed their names
// only, so they wait, values and marks shown, for a save from the editor:
// until then no child gets any entry.
Status take_mcp_server(core::AppState& state, std::string_view id, const Json& value) {
    std::map<std::string, std::string> dropped;
    if (value.is_object() && value.contains("droppedEnv") && value["droppedEnv"].is_object())
        for (const auto& [name, sealed] : value["droppedEnv"].items()) {
            if (!sealed.is_string()) continue;
            std::string v = sealed.get<std::string>();
            if (open_field(v, held_env_place(id, name), false) == FieldOpen::refused)
                return fail(fmt::format("MCP 服务器的环境变量 {} 无法取回", name));
            dropped[name] = std::move(v);
        }
    const bool enabled = taken_enabled(value);
    return change_record(
        state.mcp_servers, id, "找不到该 MCP 服务器",
        [&](mcp::McpServerConfig& s) {
            for (const auto& [name, v] : dropped) s.env[name] = v;
            s.enabled = enabled;
            if (!dropped.empty()) {
                s.env_pending = true;
                s.env_confirmed = false;
            }
        },
        [&](const auto& servers) { return mcp::save_mcp_servers(state.data_dir, servers); });
}

// The snapshot's tool as it had it: one it kept disabled stays so until the
// user switches it on.
Status take_http_tool(core::AppState& state, std::string_view id, const Json& value) {
    const bool enabled = taken_enabled(value);
    return change_record(
        state.http_tools, id, "找不到该 HTTP 工具",
        [&](tools::HttpToolSpec& t) { t.enabled = enabled; },
        [&](const auto& list) { return tools::save_http_tools(state.data_dir, list); });
}

// The snapshot's task in place of this machine's of its id; its values open
// only where they were sealed.
Status take_teach_task(core::AppState& state, std::string_view id, const Json& value) {
    auto task = json::read_value<automation::TeachTask>(value);
    if (!task || task->id != id) return fail("保留的教学任务无法读取");
    auto stored = state.teach_tasks.lock();
    auto tasks = automation::teach_tasks_from_json(*stored);
    std::vector<std::string> refused;
    open_teach_steps(*task, tasks, refused);
    // A value that does not open is dropped only where the held entry said
    // so; one that stopped opening since keeps the task held.
    const size_t said = value.contains("unopened") && value["unopened"].is_array() ? value["unopened"].size() : 0;
    if (refused.size() > said)
        return fail(fmt::format("教学任务「{}」未采用：{}", task->name, util::join(refused, "；")));
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == id; });
    if (it == tasks.end())
        tasks.push_back(std::move(*task));
    else
        *it = std::move(*task);
    TRY_VOID(automation::save_teach_tasks(state.data_dir, tasks));
    *stored = automation::teach_tasks_json(tasks);
    return ok();
}

// The approval goes onto the desk as it was saved, its hash made with this
// machine's key and its tool bound to this machine's tool of the name as it
// is now (the snapshot's mark never matches here): the user decides it
// there, and the desk shows where the call goes. The IM chat the snapshot
// names for the reply is dropped: its result and notes stay on this
// machine's desk, never posted to a chat the snapshot chose.
Status take_ticket(core::AppState& state, std::string_view id, const Json& value) {
    auto ticket = json::read_value<approvals::ApprovalTicket>(value);
    if (!ticket || ticket->id != id) return fail("保留的审批单无法读取");
    if (ticket->status != approvals::kPending) return fail("保留的审批单已有结果，不能再放上审批台");
    ticket->content_hash = TRY(approvals::action_fingerprint(
        state.secrets, ticket->bot_id, ticket->session_id, ticket->tool_name, ticket->payload));
    approvals::bind_ticket_target(state, *ticket);
    ticket->channel_id.clear();
    ticket->chat_id.clear();
    auto list = state.tickets.lock();
    auto changed = *list;
    if (approvals::find_ticket(changed, id)) return fail("审批台上已有同一编号的审批单");
    approvals::insert_ticket_first(changed, std::move(*ticket));
    TRY_VOID(approvals::save_tickets(state.data_dir, changed));
    *list = std::move(changed);
    return ok();
}

// A float as it was written (0.3, not the double it widens to).
Json stored_float(float v) {
    if (!std::isfinite(v)) return Json();
    return Json(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}

Status take_im_channel(core::AppState& state, std::string_view id, const Json& value) {
    auto channel = im::find_channel(state, id);
    if (!channel) return fail("找不到该 IM 通道");
    im::SaveImChannelInput in;
    in.id = channel->id;
    in.name = channel->name;
    in.kind = channel->kind;
    in.bot_id = channel->bot_id;
    in.enabled = taken_enabled(value);
    in.outbound_webhook_url = channel->outbound_webhook_url;
    in.target_chat_id = channel->target_chat_id;
    in.allowed_senders = channel->allowed_senders;
    TRY_VOID(im::save_im_channel(state, std::move(in)));
    return ok();
}

Status take_trigger(core::AppState& state, std::string_view id, const Json& value) {
    const bool enabled = taken_enabled(value);
    return change_record(
        state.triggers, id, "找不到该触发器", [&](triggers::TriggerRule& r) { r.enabled = enabled; },
        [&](const auto& rules) { return triggers::save_triggers(state.data_dir, rules); });
}

// The snapshot's record of a model, put in the list beside (or in place of)
// this machine's record of its id; the user then chooses the active model.
Status take_model(core::AppState& state, std::string_view id, const Json& value) {
    auto model = json::read_value<gateway::ModelProfile>(value);
    if (!model || model->id != id) return fail("保留的模型无法读取");
    model->active = false;
    core::set_key_flags(state.secrets, *model);
    auto list = state.models.lock();
    auto changed = *list;
    auto it =
        std::find_if(changed.begin(), changed.end(), [&](const auto& m) { return m.id == id; });
    if (it == changed.end())
        changed.push_back(std::move(*model));
    else
        *it = std::move(*model);
    TRY_VOID(gateway::save_models_file(state.data_dir, changed));
    *list = std::move(changed);
    return ok();
}

// The snapshot's profile in place of this machine's, as the user read it.
Status take_user_profile(core::AppState& state, std::string_view, const Json& value) {
    if (!value.is_string() || !state.memory) return fail("保留的用户画像无法读取");
    return memory::write_user_profile(state.memory->shared_dir(), value.get<std::string>());
}

// Each kind a restore can hold: what the notice says and how the user takes
// one entry of it.
struct HeldKind {
    std::string_view kind, summary;
    Status (*take)(core::AppState& state, std::string_view id, const Json& value);
};

const HeldKind kHeldKinds[] = {
    {"setting", "设置「{name}」保留本机值（快照中为 {value}）", take_setting},
    {"model", "模型「{name}」的地址本机没有用过，未加入模型列表", take_model},
    {"botPolicy", "机器人「{name}」的工具策略比本机宽松，保留本机策略", take_policy},
    {"mcpServer", "MCP 服务器「{name}」已停用", take_mcp_server},
    {"imChannel", "IM 通道「{name}」已停用", take_im_channel},
    {"trigger", "触发器「{name}」已停用", take_trigger},
    {"httpTool", "HTTP 工具「{name}」与本机记录不同，已停用", take_http_tool},
    {"teachTask", "教学任务「{name}」与本机记录不同，未加入任务列表", take_teach_task},
    {"ticket", "审批单「{name}」来自快照，未放上审批台", take_ticket},
    {"userProfile", "快照中的用户画像与本机不同，保留本机画像", take_user_profile},
};

const HeldKind* held_kind(std::string_view kind) {
    const auto* it = std::find_if(std::begin(kHeldKinds), std::end(kHeldKinds),
                                  [&](const HeldKind& k) { return k.kind == kind; });
    return it == std::end(kHeldKinds) ? nullptr : it;
}

// Holds every record that would act on its own (enabled), and every one
// that stands where this machine's record of its id, or one still held from
// an earlier restore, stood and acts otherwise, on or off: each comes back
// disabled, its entry showing what decides where it acts or sends and
// whether the snapshot had it on.
template <class T, class Shown>
std::vector<HeldItem> hold_acting(const std::vector<T>& current, std::vector<T>& records,
                                  std::string_view kind, const std::vector<HeldItem>& still_held,
                                  Shown&& shown_fields) {
    std::vector<HeldItem> held;
    for (auto& r : records) {
        Json value = shown_fields(r);
        auto here = std::find_if(current.begin(), current.end(),
                                 [&](const auto& c) { return c.id == r.id; });
        const bool here_held = std::any_of(still_held.begin(), still_held.end(), [&](const auto& h) {
            return h.kind == kind && h.id == r.id;
        });
        const bool differs = here != current.end() && shown_fields(*here) != value;
        if (!r.enabled && !differs && !here_held) continue;
        value["enabled"] = r.enabled;
        held.push_back({std::string(kind), r.id, r.name, std::move(value)});
        r.enabled = false;
    }
    return held;
}

Json shown_server(const mcp::McpServerConfig& s) {
    return Json{{"transport", s.transport}, {"command", s.command}, {"args", s.args}, {"url", s.url}};
}

}  // namespace

std::vector<HeldItem> hold_outward_settings(const core::AppSettings& current,
                                            core::AppSettings& restored) {
    std::vector<HeldItem> held;
    for (const auto& row : kOutwardSettings) {
        const Json wanted = row.wanted(restored);
        if (!wanted.is_null() && wanted != row.current(current))
            held.push_back({"setting", std::string(row.key), std::string(row.name), wanted});
        row.keep(current, restored);
    }
    return held;
}

std::vector<HeldItem> hold_new_addresses(const std::vector<gateway::ModelProfile>& current,
                                         std::vector<gateway::ModelProfile>& restored) {
    std::vector<HeldItem> held;
    std::vector<gateway::ModelProfile> kept;
    for (auto& m : restored) {
        auto here = std::find_if(current.begin(), current.end(),
                                 [&](const auto& c) { return c.id == m.id; });
        if (here != current.end() && core::model_identity(*here) == core::model_identity(m)) {
            kept.push_back(std::move(m));
            continue;
        }
        Json value = gateway::model_profile_to_json(m);
        value["temperature"] = stored_float(m.temperature);
        held.push_back({"model", m.id, m.name, std::move(value)});
        if (here != current.end()) kept.push_back(*here);
    }
    // The snapshot's choice of active model may have been one of those held:
    // the choice stays this machine's until the user takes one.
    if (!held.empty())
        for (auto& m : kept)
            for (const auto& c : current)
                if (c.id == m.id) m.active = c.active;
    restored = std::move(kept);
    return held;
}

std::vector<HeldItem> hold_loose_policies(const std::vector<agents::BotProfile>& current,
                                          std::vector<agents::BotProfile>& restored,
                                          const std::vector<std::string>& known_tools) {
    std::vector<HeldItem> held;
    agents::BotProfile fresh;
    fresh.policy = agents::default_bot_policy();
    for (auto& bot : restored) {
        auto it = std::find_if(current.begin(), current.end(),
                               [&](const auto& b) { return b.id == bot.id; });
        agents::BotProfile here = it == current.end() ? fresh : *it;
        here.name = bot.name;  // the gate's texts name the bot; the decision does not
        if (!looser(bot, here, known_tools)) continue;
        held.push_back({"botPolicy", bot.id, bot.name,
                        Json{{"policy", agents::bot_policy_to_json(bot.policy)},
                             {"allowedTools", bot.allowed_tools}}});
        bot.policy = here.policy;
        bot.allowed_tools = here.allowed_tools;
    }
    return held;
}

std::vector<HeldItem> hold_changed(const mcp::McpServerList& current, mcp::McpServerList& servers,
                                   const std::vector<HeldItem>& still_held) {
    return hold_acting(current, servers, "mcpServer", still_held, shown_server);
}

std::vector<HeldItem> hold_changed(const im::ImChannelList& current, im::ImChannelList& channels,
                                   const std::vector<HeldItem>& still_held) {
    return hold_acting(current, channels, "imChannel", still_held, [](const im::ImChannelConfig& c) {
        return Json{{"kind", c.kind},
                    {"outboundWebhookUrl", c.outbound_webhook_url},
                    {"targetChatId", c.target_chat_id},
                    {"botId", c.bot_id},
                    {"allowedSenders", c.allowed_senders}};
    });
}

std::vector<HeldItem> hold_changed(const std::vector<triggers::TriggerRule>& current,
                                   std::vector<triggers::TriggerRule>& rules,
                                   const std::vector<HeldItem>& still_held) {
    return hold_acting(current, rules, "trigger", still_held, [](const triggers::TriggerRule& r) {
        return Json{{"kind", r.kind},          {"target", r.target},
                    {"cronExpr", r.cron_expr}, {"intervalMinutes", r.interval_minutes},
                    {"botId", r.bot_id},       {"notifyChannelId", r.notify_channel_id},
                    {"prompt", r.prompt}};
    });
}

Status keep_dropped_env(std::vector<HeldItem>& held, const mcp::McpServerConfig& server,
                        const std::map<std::string, std::string>& dropped) {
    if (dropped.empty()) return ok();
    auto it = std::find_if(held.begin(), held.end(), [&](const HeldItem& h) {
        return h.kind == "mcpServer" && h.id == server.id;
    });
    if (it == held.end()) {
        Json value = shown_server(server);
        value["enabled"] = server.enabled;
        held.push_back({"mcpServer", server.id, server.name, std::move(value)});
        it = std::prev(held.end());
    }
    Json sealed = Json::object();
    for (const auto& [name, value] : dropped)
        sealed[name] = TRY(seal_field(value, held_env_place(server.id, name)));
    it->value["droppedEnv"] = std::move(sealed);
    return ok();
}

std::vector<HeldItem> hold_changed(const tools::HttpToolList& current,
                                   tools::HttpToolList& restored,
                                   const std::vector<HeldItem>& still_held) {
    std::vector<HeldItem> held;
    for (auto& t : restored) {
        // A record still held is the snapshot's, not this machine's: it is
        // held again, its entry saying what this restore brought.
        const bool here_held = std::any_of(still_held.begin(), still_held.end(), [&](const auto& h) {
            return h.kind == "httpTool" && h.id == t.id;
        });
        auto here = std::find_if(current.begin(), current.end(),
                                 [&](const auto& c) { return c.id == t.id; });
        if (here != current.end() && !here_held) {
            // Switched on or off, it is the same tool.
            auto as_here = *here;
            as_here.enabled = t.enabled;
            if (tools::serialize_http_tool_spec(as_here) == tools::serialize_http_tool_spec(t))
                continue;
        }
        held.push_back({"httpTool", t.id, t.name,
                        Json{{"method", t.method},
                             {"url", t.url},
                             {"pathPrefix", t.path_prefix},
                             {"enabled", t.enabled}}});
        t.enabled = false;
    }
    return held;
}

namespace {

// Where a task goes and what it does there; its name and run history do not act.
bool same_acts(const automation::TeachTask& a, const automation::TeachTask& b) {
    return a.startUrl == b.startUrl && json::write_value(a.steps) == json::write_value(b.steps);
}

}  // namespace

std::vector<HeldItem> hold_changed(const automation::TeachTaskList& current,
                                   automation::TeachTaskList& restored,
                                   std::vector<std::string>& warnings) {
    std::vector<HeldItem> held;
    automation::TeachTaskList kept;
    for (auto& t : restored) {
        auto opened = t;
        std::vector<std::string> refused;
        open_teach_steps(opened, current, refused);
        auto here = std::find_if(current.begin(), current.end(),
                                 [&](const auto& c) { return c.id == t.id; });
        if (here != current.end() && same_acts(*here, opened)) {
            warnings.insert(warnings.end(), refused.begin(), refused.end());
            kept.push_back(std::move(opened));
            continue;
        }
        Json value = json::write_value(t);
        // Values that will not open are named now, before anyone takes it.
        if (!refused.empty()) {
            value["unopened"] = refused;
            warnings.insert(warnings.end(), refused.begin(), refused.end());
        }
        held.push_back({"teachTask", t.id, t.name, std::move(value)});
        if (here != current.end()) kept.push_back(*here);
    }
    restored = std::move(kept);
    return held;
}

std::vector<HeldItem> hold_pending(const approvals::TicketList& current,
                                   approvals::TicketList& restored) {
    std::vector<HeldItem> held;
    // Decided here, it stays decided: what ran here does not wait again.
    for (auto& t : restored) {
        if (t.status != approvals::kPending) continue;
        auto here = std::find_if(current.begin(), current.end(),
                                 [&](const auto& c) { return c.id == t.id; });
        if (here != current.end() && here->status != approvals::kPending) t = *here;
    }
    std::erase_if(restored, [&](const approvals::ApprovalTicket& t) {
        if (t.status != approvals::kPending) return false;
        if (std::find(current.begin(), current.end(), t) != current.end()) return false;
        held.push_back({"ticket", t.id, fmt::format("{} · {}", t.bot_name, t.tool_name),
                        approvals::ticket_to_value(t)});
        return true;
    });
    return held;
}

bool held_kind_known(std::string_view kind) { return held_kind(kind) != nullptr; }

std::optional<std::string> held_refusal(const fs::path& data_dir, std::string_view kind,
                                        std::string_view id) {
    for (const auto& h : load_held(data_dir))
        if (h.kind == kind && h.id == id)
            return fmt::format("「{}」来自快照恢复，尚未采用，不会发出任何请求：请先在「{}」核对并采用",
                               h.name.empty() ? h.id : h.name, kHeldPlace);
    return std::nullopt;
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
        const HeldKind* kind = held_kind(h.kind);
        if (!kind) continue;
        if (!out.empty()) out += "；";
        out += fmt::format(fmt::runtime(kind->summary), fmt::arg("name", h.name),
                           fmt::arg("value", shown(h.value)));
    }
    return out;
}

Result<std::vector<HeldItem>> take_held(core::AppState& state, std::string_view kind,
                                        std::string_view id) {
    auto held = load_held(state.data_dir);
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const auto& h) { return h.kind == kind && h.id == id; });
    if (it == held.end()) return fail("该项目不在待确认列表中");
    const HeldKind* row = held_kind(kind);
    if (!row) return fail("未知的保留项目类型");
    TRY_VOID(row->take(state, id, it->value));
    held.erase(it);
    TRY_VOID(save_held(state.data_dir, held));
    return held;
}

}  // namespace tq::backup
