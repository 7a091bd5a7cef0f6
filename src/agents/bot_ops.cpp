#include "agents/bot_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "agents/tool_catalog.hpp"
#include "automation/sandbox_browser.hpp"
#include "agents/tool_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/shell_hooks.hpp"
#include "core/store_files.hpp"
#include "triggers/cron.hpp"
#include "triggers/store.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "workspace/file_io.hpp"

namespace tq::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultOwner = "default";
constexpr std::string_view kNoteFile = "memory.md";
constexpr std::string_view kListUnavailable = "专岗列表不可用";
constexpr std::string_view kTriggersUnavailable = "触发器列表不可用";

// Saves to memory notes run one at a time, so two saves never drop each
// other's entry.
std::mutex g_note_mutex;

std::string text_arg(const Json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string())
        return util::trim(args[key].get<std::string>());
    return {};
}

Json ok_object(Json members) {
    members["ok"] = true;
    return json::sorted(std::move(members));
}

std::string memory_owner(std::string_view bot_id) {
    if (bot_id.empty() || bot_id == kDirectToolsBotId) return std::string(kDefaultOwner);
    return std::string(bot_id);
}

std::string path_text(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

// The note's text; a missing note is empty. Any other failure (no access,
// not UTF-8) is the error text.
Result<std::string> read_note(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.open()) {
        if (errno == ENOENT) return std::string();
        return fail(workspace::system_error_text(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(workspace::system_error_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (!util::is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The note part of an entry line "- [{stamp}] {note}"; none for other lines.
std::optional<std::string_view> entry_note(std::string_view line) {
    if (!line.starts_with("- [")) return std::nullopt;
    auto close = line.find("] ", 3);
    if (close == std::string_view::npos) return std::nullopt;
    return line.substr(close + 2);
}

std::string note_stamp() {
    auto s = util::format_rfc3339(util::now()).substr(0, 16);
    s[10] = ' ';
    return s;
}

size_t active_triggers(const Json& rules, std::string_view bot_id) {
    size_t n = 0;
    if (!rules.is_array()) return 0;
    for (const auto& r : rules) {
        if (!r.is_object()) continue;
        auto bot = r.find("botId");
        auto enabled = r.find("enabled");
        if (bot != r.end() && bot->is_string() && bot->get_ref<const std::string&>() == bot_id &&
            enabled != r.end() && enabled->is_boolean() && enabled->get<bool>())
            ++n;
    }
    return n;
}

Json bot_list(core::AppState* state, const fs::path& data_dir) {
    if (!state) return tool_error(kListUnavailable);
    std::vector<BotProfile> bots = *state->bots.lock();
    Json rules = triggers::triggers_to_json(*state->triggers.lock());
    return ok_object({{"bots", bot_list_entries(bots, rules, data_dir)}, {"count", bots.size()}});
}

Json bot_create(const Json& args, const fs::path& data_dir, core::AppState* state) {
    const std::string name = text_arg(args, "name"), domain = text_arg(args, "domain"),
                      soul = text_arg(args, "soul");
    if (name.empty() || soul.empty()) return tool_error("创建专岗必须提供 name 与 soul（职责人设）");
    if (!state) return tool_error(kListUnavailable);
    BotProfile bot;
    bot.id = bot_dir_name(text_arg(args, "id"));
    bot.name = name;
    bot.domain = domain.empty() ? name : domain;
    bot.soul = soul;
    bot.policy = default_bot_policy();
    bot.model_id = text_arg(args, "modelId");
    bot.created_at = util::now_rfc3339();

    bool updated = false;
    std::vector<BotProfile> list;
    {
        auto bots = state->bots.lock();
        list = *bots;
        auto it = std::find_if(list.begin(), list.end(), [&](const BotProfile& b) { return b.id == bot.id; });
        if (it != list.end()) {
            // A bot may rename or re-task another, never loosen its policy.
            bot.policy = it->policy;
            bot.allowed_tools = it->allowed_tools;
            *it = bot;
            updated = true;
        } else {
            list.push_back(bot);
        }
        if (auto saved = save_bots_file(state->data_dir, list); !saved)
            return tool_error(fmt::format("保存专岗失败：{}", saved.error()));
        *bots = list;
    }
    core::emit_event("bots:updated", json::write_value(list));

    const fs::path folder = bot_private_dir(data_dir, bot.id);
    {
        std::lock_guard lock(g_note_mutex);
        std::error_code ec;
        const fs::path note = folder / kNoteFile;
        if (!fs::exists(fs::symlink_status(note, ec)))
            (void)core::write_file_atomic(
                note, fmt::format("# {} (@{}) 专属记忆\n- 职责：{}\n", bot.name, bot.id, bot.domain));
    }
    return ok_object(
        {{"bot", bot_profile_to_value(bot)},
         {"note", fmt::format("已{}专岗「{}」（@{}），已自动配置完整联网/浏览器/表格/MCP 工具集与独立记忆空间，"
                              "左侧「专岗 BOT」列表已同步更新。",
                              updated ? "更新" : "创建", bot.name, bot.id)},
         {"privateWorkspace", path_text(folder / "workspace")},
         {"updated", updated}});
}

// A rule for any bot; the list is the application's, so a trigger run's
// write-back or a page save cannot erase it.
Json trigger_create(const Json& args, std::string_view caller, core::AppState* state) {
    std::string kind = "interval";
    if (args.is_object() && args.contains("kind") && args["kind"].is_string())
        kind = util::to_lower_ascii(util::trim(args["kind"].get<std::string>()));
    uint64_t interval = 30;
    if (args.is_object() && args.contains("intervalMinutes") && args["intervalMinutes"].is_number_integer() &&
        args["intervalMinutes"].get<int64_t>() >= 0)
        interval = std::max<uint64_t>(args["intervalMinutes"].get<uint64_t>(), 1);
    triggers::TriggerRuleInput in{.id = triggers::new_trigger_id(),
                                  .name = text_arg(args, "name"),
                                  .kind = kind,
                                  .cron_expr = text_arg(args, "cronExpr"),
                                  .target = text_arg(args, "target"),
                                  .condition_expr = {},
                                  .bot_id = text_arg(args, "botId"),
                                  .notify_channel_id = text_arg(args, "notifyChannelId"),
                                  .prompt = text_arg(args, "prompt"),
                                  .interval_minutes = interval,
                                  .enabled = true};
    if (in.name.empty() || in.prompt.empty()) return tool_error("创建定时触发器必须提供 name 与 prompt");
    if (in.bot_id.empty()) in.bot_id = std::string(caller);
    if (in.bot_id.empty() || in.bot_id == kDirectToolsBotId) in.bot_id = "chief";
    if (kind == "cron")
        if (auto next = triggers::next_trigger_run(in.cron_expr); !next)
            return tool_error(fmt::format("Cron 表达式无效（{}）：{}", in.cron_expr, next.error()));
    if (kind == "web_watch")
        if (auto guarded = util::check_web_watch_ssrf(in.target); !guarded)
            return tool_error(fmt::format("网页监控目标地址不安全或无效：{}", guarded.error()));
    if (!state) return tool_error(kTriggersUnavailable);
    auto rule = triggers::create_trigger_from_bot(*state, in);
    if (!rule) return tool_error(rule.error());
    return ok_object({{"trigger", triggers::trigger_rule_to_value(*rule)},
                      {"note", fmt::format("已为专岗 @{} 创建后台触发器「{}」（{}），应用开启或驻留托盘期间将自动值守执行。",
                                           in.bot_id, in.name, kind)}});
}

Json trigger_list(core::AppState* state) {
    if (!state) return tool_error(kTriggersUnavailable);
    auto rules = triggers::list_triggers(*state);
    return ok_object({{"count", rules.size()}, {"triggers", triggers::triggers_to_json(rules)}});
}

Json memory_read(std::string_view bot_id, const fs::path& data_dir) {
    const std::string owner = memory_owner(bot_id);
    const fs::path folder = bot_private_dir(data_dir, owner);
    auto text = read_note(folder / kNoteFile);
    return ok_object({{"botId", owner}, {"content", text ? *text : std::string()}});
}

Json memory_save(const Json& args, std::string_view bot_id, const fs::path& data_dir) {
    const std::string note = text_arg(args, "note");
    if (note.empty()) return tool_error("记忆内容 note 不能为空");
    const std::string owner = memory_owner(bot_id);
    std::lock_guard lock(g_note_mutex);
    const fs::path path = bot_private_dir(data_dir, owner) / kNoteFile;
    auto text = read_note(path);
    if (!text) return tool_error(fmt::format("写入专属记忆失败：{}", text.error()));

    std::vector<std::string> lines;
    for (const auto& piece : util::split(*text, "\n")) {
        std::string line = util::trim(piece);
        if (line.empty()) continue;
        if (auto earlier = entry_note(line); earlier && *earlier == note) continue;
        lines.push_back(std::move(line));
    }
    lines.push_back(fmt::format("- [{}] {}", note_stamp(), note));
    if (lines.size() > kMemoryNoteMaxLines)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMemoryNoteMaxLines));
    if (auto written = core::write_file_atomic(path, util::join(lines, "\n") + "\n"); !written)
        return tool_error(fmt::format("写入专属记忆失败：{}", written.error()));
    return ok_object({{"botId", owner}, {"entries", lines.size()}, {"saved", note}});
}

// Browser texts go on verbatim; a missing or non-text member is empty.
std::string raw_text_arg(const Json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return {};
}

// A model may not steer the browser into loopback or intranet services: an
// address it names is refused here with the guard's own text before any
// browser work; whatever the page loads after it (redirects, frames,
// scripts) meets the same guard in the browser's relay.
std::optional<std::string> refuse_private_address(std::string_view url) {
    auto address = automation::check_sandbox_url(url);
    if (!address) return std::nullopt;  // the browser answers its own text
    if (auto guarded = util::check_web_watch_ssrf(*address); !guarded) return guarded.error();
    return std::nullopt;
}

Json browser_observe_tool(const Json& args, const fs::path& data_dir) {
    std::string url = raw_text_arg(args, "url");
    if (!util::trim(url).empty())
        if (auto refused = refuse_private_address(url)) return tool_error(*refused);
    auto snap = automation::browser_observe(data_dir, url);
    if (!snap) return tool_error(snap.error());
    auto lines = som_element_lines(snap->elements);
    Json out = ok_object({{"url", snap->url},
                          {"title", snap->title},
                          {"elementCount", lines.size()},
                          {"hasPasswordField", snap->hasPasswordField},
                          {"iframeCount", snap->iframeCount},
                          {"elements", lines},
                          {"pageExcerpt", util::take_chars(snap->pageExcerpt, 700)},
                          {"note", snap->note}});
    if (snap->userPage) out[std::string(kUserPageKey)] = true;
    return out;
}

Json browser_act_tool(const Json& args, const fs::path& data_dir) {
    std::string url = raw_text_arg(args, "url");
    uint32_t mark_id = 0;
    if (args.is_object() && args.contains("markId") && args["markId"].is_number_unsigned())
        mark_id = static_cast<uint32_t>(args["markId"].get<uint64_t>());
    std::string action = "click";
    if (args.is_object() && args.contains("action") && args["action"].is_string())
        action = args["action"].get<std::string>();
    std::optional<std::string> input;
    if (args.is_object() && args.contains("inputValue") && args["inputValue"].is_string())
        input = args["inputValue"].get<std::string>();
    if (!util::trim(url).empty())
        if (auto refused = refuse_private_address(url)) return tool_error(*refused);
    auto outcome = automation::browser_act(data_dir, url, action, mark_id, std::move(input));
    if (!outcome) return tool_error(outcome.error());
    auto lines = som_element_lines(outcome->elements);
    Json members = {{"url", outcome->url},
                    {"title", outcome->title},
                    {"action", outcome->action},
                    {"markId", outcome->markId},
                    {"pageChanged", outcome->pageChanged},
                    {"elementCount", lines.size()},
                    {"elements", lines},
                    {"pageExcerpt", util::take_chars(outcome->pageExcerpt, 700)},
                    {"note", outcome->note}};
    members["ok"] = outcome->ok;
    if (outcome->userPage) members[std::string(kUserPageKey)] = true;
    return json::sorted(std::move(members));
}

Json prop(std::string_view type, std::string_view description) {
    return Json::object({{"description", description}, {"type", type}});
}

Json params(std::vector<std::pair<std::string, Json>> props, std::optional<std::vector<std::string>> required) {
    Json p = Json::object();
    Json properties = Json::object();
    for (auto& [k, v] : props) properties[k] = std::move(v);
    p["properties"] = json::sorted(std::move(properties));
    if (required) p["required"] = *required;
    p["type"] = "object";
    return p;
}

}  // namespace

Json bot_profile_to_value(const BotProfile& bot) { return json::sorted(bot_profile_to_json(bot)); }

Json bot_list_entries(const std::vector<BotProfile>& bots, const Json& rules, const fs::path& data_dir) {
    Json list = Json::array();
    for (const auto& b : bots)
        list.push_back(json::sorted(Json::object(
            {{"activeTriggers", active_triggers(rules, b.id)},
             {"domain", b.domain},
             {"id", b.id},
             {"modelId", b.model_id},
             {"name", b.name},
             {"privateDir", path_text(data_dir / "bots" / bot_folder_name(b.id))}})));
    return list;
}

std::vector<std::string> som_element_lines(const std::vector<automation::SomElement>& elements) {
    std::vector<std::string> lines;
    for (const auto& e : elements) {
        if (lines.size() >= 50) break;
        std::string kind = e.role.empty() || e.role == e.tag ? e.tag : fmt::format("{}/{}", e.tag, e.role);
        std::string label = util::trim(e.text);
        if (label.empty()) label = util::trim(e.placeholder);
        label = util::take_chars(label, 36);
        if (!e.href.empty() && label.size() <= 23)
            lines.push_back(fmt::format("[#{} {}] {} ({})", e.markId, kind, label, util::take_chars(e.href, 42)));
        else
            lines.push_back(fmt::format("[#{} {}] {}", e.markId, kind, label));
    }
    return lines;
}

bool bot_ops_tool_available(std::string_view canonical) {
    return canonical == "bot.list" || canonical == "bot.create" || canonical == "bot.memory_read" ||
           canonical == "bot.memory_save" || canonical == "browser.observe" || canonical == "browser.act" ||
           canonical == "trigger.create" || canonical == "trigger.list";
}

Json execute_bot_ops_tool(std::string_view name, const Json& args, std::string_view bot_id,
                          const fs::path& data_dir, core::AppState* state) {
    if (name == "bot.list") return bot_list(state, data_dir);
    if (name == "bot.create") return bot_create(args, data_dir, state);
    if (name == "bot.memory_read") return memory_read(bot_id, data_dir);
    if (name == "bot.memory_save") return memory_save(args, bot_id, data_dir);
    if (name == "browser.observe") return browser_observe_tool(args, data_dir);
    if (name == "browser.act") return browser_act_tool(args, data_dir);
    if (name == "trigger.create") return trigger_create(args, bot_id, state);
    if (name == "trigger.list") return trigger_list(state);
    return tool_error(fmt::format("未知专岗自治工具：{}", name));
}

Json bot_ops_tool_schemas() {
    Json list = Json::array();
    list.push_back(function_schema(
        "bot_create",
        "根据用户自然语言需求创建或更新一个持久化专岗 Bot（bot.create），自动生成独立隔离记忆与工作区目录，并立刻显示在左侧「专岗 BOT」列表",
        params({{"id", prop("string", "可选英文短标识（如 finance_watch、news_scout，留空自动生成）")},
                {"name", prop("string", "专岗中文或英文名称（如 每日科技情报官）")},
                {"domain", prop("string", "擅长领域与职责一句话描述")},
                {"soul", prop("string", "该专岗的行为准则、执行流程与输出格式要求")},
                {"modelId", prop("string", "可选绑定模型 ID，留空则跟随默认模型")}},
               std::vector<std::string>{"name", "domain", "soul"})));
    list.push_back(function_schema(
        "bot_list", "查看当前工作站已创建的全部专岗 Bot、专属隔离目录与绑定定时任务数（bot.list）",
        params({}, std::nullopt)));
    list.push_back(function_schema(
        "trigger_create",
        "为指定专岗 Bot 创建后台常驻定时/Cron/网页变动监控或文件监控任务（trigger.create），创建后立即进入后台值守调度",
        params({{"name", prop("string", "触发器名称（如 每天9点科技新闻巡检）")},
                {"kind", prop("string", "类型：cron | interval | web_watch | file_watch")},
                {"botId", prop("string", "执行该任务的专岗 Bot ID（如 chief 或刚创建的 botId）")},
                {"prompt", prop("string", "触发时下发给该 Bot 的具体执行指令")},
                {"cronExpr", prop("string", "5 段 Cron 表达式（kind=cron 时必填，如 0 9 * * * 表示每天 9 点）")},
                {"intervalMinutes", prop("integer", "巡检间隔分钟（kind=interval/web_watch/file_watch，默认 30）")},
                {"target", prop("string", "监控目标：web_watch 填公网 http/https URL，file_watch 填工作区相对路径")},
                {"notifyChannelId",
                 prop("string", "命中后把结论回推到哪个 IM 通道 ID（如飞书/Telegram 通道 id；留空则只留在本地）")}},
               std::vector<std::string>{"name", "kind", "botId", "prompt"})));
    list.push_back(function_schema(
        "trigger_list", "列出当前全部后台定时/Cron/网页监控触发器与上次运行状态（trigger.list）",
        params({}, std::nullopt)));
    list.push_back(function_schema(
        "bot_memory_read", "读取当前专岗 Bot 的专属隔离长期记忆（与其他 Bot 互不串台，bot.memory_read）",
        params({}, std::nullopt)));
    list.push_back(function_schema(
        "bot_memory_save",
        "向当前专岗 Bot 的专属隔离记忆追加一条持久化记录（如盯盘清单、偏好规则、阶段结论，bot.memory_save）",
        params({{"note", prop("string", "要持久记住的事实或工作备忘")}}, std::vector<std::string>{"note"})));
    list.push_back(function_schema(
        "browser_observe",
        "在右侧受控浏览器打开或观察当前网页并标注可交互元素 [1..60]（穿透 iframe/Shadow DOM，跳过密码框）。"
        "若页面已打开且想观察跳转后的当前页，请省略 url（留空绝不倒回旧网址）；仅需打开新网址时传 url（browser.observe）",
        params({{"url", prop("string", "可选：要打开的公网 http:// 或 https:// 网址；留空则直接扫描当前所在页面")}},
               std::vector<std::string>{})));
    list.push_back(function_schema(
        "browser_act",
        "在受控浏览器当前页执行真实操作并自动返回最新页面元素编号与 pageChanged 状态：click（真实鼠标点击）/ input / "
        "replace（清空后写入，支持富文本编辑器）/ scroll（向下或向上滚动像素）/ key（Enter/Escape/Tab 等按键）/ "
        "wait（等待加载）。留空 url 直接操作当前页（browser.act）",
        params({{"url", prop("string", "可选：仅在尚未打开或需切换网页时传入；在当前页继续操作请留空")},
                {"markId", prop("integer", "browser_observe / browser_act 返回的元素编号 (1~60；scroll/key/wait 可省略)")},
                {"action", prop("string", "操作类型：click | input | replace | scroll | key | wait")},
                {"inputValue",
                 prop("string", "input/replace 为文本；scroll 为滚动像素如 520 或 -520；key 为键名如 Enter；wait 为毫秒如 1000")}},
               std::vector<std::string>{"action"})));
    return list;
}

}  // namespace tq::agents
