#include "agents/bot_commands.hpp"

#include <fmt/format.h>

#include "agents/agent_run.hpp"
#include "agents/outside_marks.hpp"
#include "approvals/tool_binding.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/shell_hooks.hpp"
#include "core/store_files.hpp"
#include "core/undo.hpp"
#include "triggers/store.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::agents {

namespace {

constexpr std::string_view kNameEmpty = "专岗名称不能为空";
constexpr std::string_view kKeepOne = "至少需保留 1 个专岗智能体";
constexpr std::string_view kNotFound = "找不到要删除的专岗";

std::string new_bot_id() { return "bot_" + util::make_id("", 6, util::IdForm::Simple); }

// Keeps ASCII letters, digits, "_" and "-"; letters keep their case.
std::string sanitize_bot_id(const std::optional<std::string>& given) {
    if (!given) return new_bot_id();
    auto trimmed = util::trim(*given);
    std::string out;
    for (char c : trimmed) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (keep) out.push_back(c);
    }
    return out.empty() ? new_bot_id() : out;
}

Json bots_value(const std::vector<BotProfile>& bots) { return json::write_value(bots); }

// Undo "bot": payload {id, previous}.
Result<Json> restore_saved_bot(core::AppState& state, const Json& payload) {
    if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string())
        return fail(std::string("撤销回执已损坏"));
    std::string id = payload["id"].get<std::string>();
    std::optional<BotProfile> previous;
    if (payload.contains("previous") && !payload["previous"].is_null())
        previous = TRY(json::read_value<BotProfile>(payload["previous"]));
    auto bots = state.bots.lock();
    if (!previous) {
        std::erase_if(*bots, [&](const BotProfile& b) { return b.id == id; });
    } else {
        auto it = std::find_if(bots->begin(), bots->end(),
                               [&](const BotProfile& b) { return b.id == id; });
        if (it != bots->end())
            *it = *previous;
        else
            bots->push_back(*previous);
    }
    TRY_VOID(save_bots_file(state.data_dir, *bots));
    return Json::object({{"bots", bots_value(*bots)}});
}

// Undo "delete_bot": payload is the removed bot.
Result<Json> restore_deleted_bot(core::AppState& state, const Json& payload) {
    auto removed = TRY(json::read_value<BotProfile>(payload));
    auto bots = state.bots.lock();
    if (!find_bot_by_id(*bots, removed.id)) bots->push_back(removed);
    TRY_VOID(save_bots_file(state.data_dir, *bots));
    return Json::object({{"bots", bots_value(*bots)}});
}

// Only the count, the ids and the enabled flags decide, position by position.
bool same_triggers(const triggers::TriggerRuleList& a, const triggers::TriggerRuleList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].enabled != b[i].enabled) return false;
    return true;
}

}  // namespace

Result<std::vector<BotProfile>> save_bot_profile(core::AppState& state, const SaveBotInput& in) {
    if (util::trim(in.name).empty()) return fail(std::string(kNameEmpty));
    std::string id = sanitize_bot_id(in.id);
    BotProfile bot{
        .id = id,
        .name = util::trim(in.name),
        .domain = util::trim(in.domain),
        .soul = util::trim(in.soul),
        .policy = in.policy ? *in.policy : default_bot_policy(),
        .model_id = in.model_id ? util::trim(*in.model_id) : std::string(),
        .allowed_tools = {},
        .created_at = util::now_rfc3339(),
    };
    bot.policy.as_saved = true;  // what the user saved is what runs after a restart
    if (in.allowed_tools)
        for (const auto& t : *in.allowed_tools)
            if (auto v = util::trim(t); !v.empty()) bot.allowed_tools.push_back(std::move(v));

    // Entries naming one connector tool are marked with that tool as it is
    // now, when the user adds them; the marks are never taken from the input.
    std::optional<BotPolicy> stored;
    {
        auto bots = state.bots.lock();
        if (const BotProfile* found = find_bot_by_id(*bots, id)) stored = found->policy;
    }
    const mcp::McpServerList servers = *state.mcp_servers.lock();
    const tools::HttpToolList http_tools = tools::clone_http_tools(*state.http_tools.lock());
    approvals::bind_policy_entries(state.secrets, stored ? &*stored : nullptr, bot.policy, servers,
                                   http_tools);

    std::optional<BotProfile> previous;
    std::vector<BotProfile> reply;
    {
        auto bots = state.bots.lock();
        auto it = std::find_if(bots->begin(), bots->end(),
                               [&](const BotProfile& b) { return b.id == id; });
        if (it != bots->end()) {
            previous = *it;
            *it = bot;
        } else {
            bots->push_back(bot);
        }
        TRY_VOID(save_bots_file(state.data_dir, *bots));
        reply = *bots;
    }
    Json payload = Json::object();
    payload["id"] = id;
    payload["previous"] = previous ? json::write_value(*previous) : Json();
    core::push_undo_receipt(state, core::undo_kind::kBot, std::string(kSaveBotUndoLabel),
                            std::move(payload));
    return reply;
}

Result<std::vector<BotProfile>> delete_bot_profile(core::AppState& state, const std::string& id) {
    BotProfile removed;
    std::vector<BotProfile> reply;
    {
        auto bots = state.bots.lock();
        if (bots->size() < 2) return fail(std::string(kKeepOne));
        const BotProfile* found = find_bot_by_id(*bots, id);
        if (!found) return fail(std::string(kNotFound));
        removed = *found;
        std::erase_if(*bots, [&](const BotProfile& b) { return b.id == id; });
        TRY_VOID(save_bots_file(state.data_dir, *bots));
        reply = *bots;
    }
    core::push_undo_receipt(state, core::undo_kind::kDeleteBot,
                            fmt::format("删除专岗「{}」", removed.name),
                            json::write_value(removed));
    return reply;
}

void save_bots_and_triggers(core::AppState& state) {
    auto list = load_bots(state.data_dir / "bots.json");
    if (!list.empty()) {
        bool changed = false;
        {
            auto bots = state.bots.lock();
            // Every field counts: a policy or model changed by a tool is adopted too.
            if (*bots != list) {
                *bots = list;
                changed = true;
            }
        }
        if (changed) core::emit_event("bots:updated", bots_value(list));
    }
    auto rules = triggers::read_trigger_rules(state.data_dir / triggers::kTriggersFile);
    triggers::refresh_next_run_previews(rules);
    bool triggers_changed = false;
    {
        auto current = state.triggers.lock();
        if (!same_triggers(*current, rules)) {
            *current = rules;
            triggers_changed = true;
        }
    }
    if (triggers_changed) core::emit_event("triggers:updated", triggers::triggers_to_json(rules));
}

void register_bot_commands(core::CommandTable& table) {
    table.add("save_bot", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        SaveBotInput in;
        in.id = TRY(args.opt_text("id"));
        in.name = TRY(args.text("name"));
        in.domain = TRY(args.text("domain"));
        in.soul = TRY(args.text("soul"));
        if (auto policy = TRY(args.opt_record<BotPolicy>("policy"))) in.policy = std::move(*policy);
        in.model_id = TRY(args.opt_text("modelId"));
        in.allowed_tools = TRY(args.opt_text_list("allowedTools"));
        const std::optional<std::string> edited = in.id;
        auto saved = bots_value(TRY(save_bot_profile(state, in)));
        if (edited) TRY_VOID(clear_bot_mark(state.data_dir, *edited));
        return saved;
    });
    table.add("delete_bot", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        auto id = TRY(args.text("id"));
        return bots_value(TRY(delete_bot_profile(state, id)));
    });
    core::set_undo_restorer(core::undo_kind::kBot, restore_saved_bot);
    core::set_undo_restorer(core::undo_kind::kDeleteBot, restore_deleted_bot);
    install_agent_hooks();
}

}  // namespace tq::agents
