/*
 * Decides whether one tool call of a bot run goes ahead, is refused, or waits for a person.
 * gate_tool_call walks a fixed sequence in which the first verdict wins: repeated calls, the deny
 * list, the user-page guard, the approval list, connector bindings, then a policy class that the
 * outside-data guard and the final switch turn into an answer. Only the loop counters in GateState
 * are written here; the other run flags are read as the caller left them. The Review path searches
 * the arguments and, for a browser act, the target element's summary, which comes from a callback
 * shared under a mutex.
 */
#include "agents/policy_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "agents/tool_names.hpp"
#include "core/log.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::agents {

namespace {

enum class PolicyClass { Allow, Review, Write };

// Guards g_lookup, which set_browser_element_lookup may replace while a gate call on another
// thread copies it.
std::mutex g_lookup_mutex;
BrowserElementLookup g_lookup;

bool any_match(const std::vector<std::string>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return policy_pattern_matches(p, name); });
}

// Compares literally after trimming and lower-casing the entry, so the wildcard mcp__srv__* does
// not equal mcp__srv__get. The caller must pass lower_name already in lower case.
bool names_exactly(const std::vector<std::string>& patterns, std::string_view lower_name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        return util::to_lower_ascii(util::trim(p)) == lower_name;
    });
}

// An entry naming this one connector tool, added for the tool as it was then
// and not as it is now (or with no mark at all).
bool unbound_decision(const BotPolicy& policy, std::string_view name, const ToolNow& now) {
    if (!name.starts_with("mcp__") && !name.starts_with("http_")) return false;
    // Only an entry that spells out the tool counts, compared with its case after trimming; a
    // wildcard entry does not make a tool unbound.
    const auto names = [&](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& e) { return util::trim_view(e) == name; });
    };
    if (!names(policy.allow_auto) && !names(policy.auto_review)) return false;
    auto it = policy.tool_bindings.find(std::string(name));
    // No current mark, no stored mark and two differing marks all count as unbound, so a default
    // ToolNow makes a named connector entry pause.
    return !now.binding || it == policy.tool_bindings.end() || it->second != *now.binding;
}

std::string rebind_reason(std::string_view name) {
    return fmt::format(
        "工具 {} 的地址或服务器与加入自动放行时不同（或当时未记录），需人工审批；"
        "确认可信后，可在专岗策略中移除该条目、保存后再加回",
        name);
}

std::string approval_reason(std::string_view name) { return fmt::format("策略要求人工审批（{}）", name); }
std::string user_page_reason(std::string_view name) {
    return fmt::format("本轮读过用户自己打开的内网页面，向外发送需人工审批（{}）", name);
}
std::string contamination_reason(std::string_view name) {
    return fmt::format("外部数据污染防护触发人工审批（{}）", name);
}

// Writes that outside data could steer; memory writes persist what a page said.
bool in_contamination_list(std::string_view lower) {
    static constexpr std::string_view kNames[] = {"git.commit",           "browser.act",
                                                  "sandbox.exec",         "workspace.write_file",
                                                  "workspace.apply_patch", "memory.save",
                                                  "bot.memory_save",      "bot.create",
                                                  "trigger.create"};
    if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
    return lower.starts_with("gui.") || lower.starts_with("http_");
}

// A missing key, a non-string value and non-object arguments all come back as an empty string, so
// callers handle them as an absent argument.
std::string arg_text(const json::Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string()
               ? args[key].get<std::string>()
               : std::string();
}

std::optional<uint32_t> mark_id_of(const json::Json& args) {
    if (!args.is_object() || !args.contains("markId")) return std::nullopt;
    const auto& v = args["markId"];
    if (!v.is_number_integer()) return std::nullopt;
    // Unsigned values take their own branch because one above INT64_MAX would not fit the signed
    // read below. Either way the id must lie in 1..UINT32_MAX, so 0 and -1 give none.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u == 0 || u > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(u);
    }
    auto i = v.get<int64_t>();
    if (i <= 0 || i > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(i);
}

// A call whose arguments leave the machine: a browser call only when it
// names an address (without one it stays on the page it has).
bool reaches_outward(std::string_view lower, const json::Json& args) {
    if (lower.starts_with("browser.")) return !util::trim(arg_text(args, "url")).empty();
    static constexpr std::string_view kPrefixes[] = {"web.",    "github.", "bilibili.",    "wiki.", "hot.",
                                                     "arxiv.",  "npm.",    "huggingface.", "weather.",
                                                     "mcp__",   "http_"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view p) { return lower.starts_with(p); });
}

GateDecision pause(std::string reason) { return {GateAction::Pause, {}, std::move(reason)}; }
GateDecision run() { return {}; }

GateDecision risk_review(std::string_view name, const json::Json& args) {
    std::optional<std::string> summary;
    if (name == "browser.act") {
        if (auto mark = mark_id_of(args)) {
            BrowserElementLookup lookup;
            {
                // The callback is copied under the lock and called after its release, so a slow
                // lookup does not hold up other threads and a callback that installs a new lookup
                // does not deadlock.
                std::lock_guard lock(g_lookup_mutex);
                lookup = g_lookup;
            }
            if (lookup) summary = lookup(*mark);
        }
    }
    // The arguments are checked before the element, so when both match, the reason names the
    // argument keyword.
    if (auto stop = review_tool_risk(name, args)) return pause(*stop);
    if (summary) {
        // The whole summary is searched; the cut to 60 characters only shortens what the approval
        // reason shows.
        if (auto m = core::browser_risk_regex().find(*summary))
            return pause(fmt::format("准备操作高风险网页元素「{}」（命中「{}」），已升级为人工审批",
                                     util::take_chars(*summary, 60), m->group(0)));
    }
    return run();
}

}  // namespace

void set_browser_element_lookup(BrowserElementLookup lookup) {
    std::lock_guard lock(g_lookup_mutex);
    g_lookup = std::move(lookup);
}

std::string call_signature(std::string_view canonical, const json::Json& args) {
    return fmt::format("{}|{}", canonical, json::write_canonical(args));
}

std::optional<std::string> review_tool_risk(std::string_view canonical, const json::Json& args) {
    // Searching the serialized form covers keys and nested values, not just top-level strings. The
    // tool name is not part of the searched text.
    auto text = json::write_canonical(args);
    if (auto m = core::risk_keyword_regex().find(text))
        return fmt::format("auto_review 拦截高风险关键词「{}」（工具 {}），已自动升级为人工审批单",
                           m->group(0), canonical);
    return std::nullopt;
}

GateDecision gate_tool_call(GateState& state, const BotProfile& bot, std::string_view name,
                            const json::Json& args, const ToolNow& now) {
    // 1-2. Loop guard.
    auto signature = call_signature(name, args);
    // The first call with a signature sets the count to 1, an identical second one makes it 2 and
    // still passes, and the third is refused. This runs before the policy checks, so calls that
    // end up denied or paused count too, and a different call starts again at 1.
    if (signature == state.last_signature) {
        // Stopping at 255 keeps the uint8_t from wrapping to 0, which would let a long run of
        // identical calls through again.
        if (state.repeat_count < 255) ++state.repeat_count;
        if (state.repeat_count >= 3)
            return {GateAction::Refuse, "LOOP_GUARD", std::string(kLoopGuardText)};
    } else {
        state.last_signature = signature;
        state.repeat_count = 1;
    }
    // Here a single match is enough, without waiting for a third repeat. The empty test covers a
    // run for which no such signature was recorded.
    if (!state.no_effect_signature.empty() && state.no_effect_signature == signature)
        return {GateAction::Refuse, "LOOP_GUARD", std::string(kLoopGuardText)};

    // 3. Deny.
    const auto& policy = bot.policy;
    if (any_match(policy.deny, name))
        return {GateAction::Refuse, "DENIED",
                fmt::format("策略拒绝：岗位 {} 禁止调用 {}", bot.name, name)};

    // The user's own page is data for the user: whatever a bot's policy
    // allows, it goes out only with their approval.
    if (state.read_user_page && reaches_outward(util::to_lower_ascii(name), args))
        return pause(user_page_reason(name));

    // 4. Policy class.
    PolicyClass cls;
    // Checked ahead of both automatic lists, so a tool named in require_approval pauses even if
    // allow_auto matches it as well.
    if (any_match(policy.require_approval, name)) return pause(approval_reason(name));
    // Must come before the two automatic lists are matched, since those would accept the entry by
    // name alone.
    if (!now.by_names && unbound_decision(policy, name, now)) return pause(rebind_reason(name));
    // A tool on both automatic lists gets the stricter class, because auto_review is tried first.
    if (any_match(policy.auto_review, name)) {
        cls = PolicyClass::Review;
    } else if (any_match(policy.allow_auto, name)) {
        cls = PolicyClass::Allow;
    } else if (name.starts_with("mcp__")) {
        // An unlisted MCP tool is judged by the part after the server: mcp__srv__create_issue
        // leaves create_issue, which contains "create" and becomes Write. Verbs match as
        // substrings, and a name without a second separator is tested whole.
        auto rest = name.substr(5);
        auto sep = rest.find("__");
        auto tool = util::to_lower_ascii(sep == std::string_view::npos ? name : rest.substr(sep + 2));
        bool write = std::any_of(kMcpWriteVerbs.begin(), kMcpWriteVerbs.end(),
                                 [&](std::string_view v) { return tool.find(v) != std::string::npos; });
        cls = write ? PolicyClass::Write : PolicyClass::Allow;
    } else {
        return pause(approval_reason(name));
    }

    // 5. Outside data in the run: writes it could steer need a person.
    if (state.contaminated && cls != PolicyClass::Write) {
        // The Write class skips this block because it pauses in the switch anyway. What gets here
        // was let through by a list or is an MCP tool whose name holds no write verb.
        auto lower = util::to_lower_ascii(name);
        if (lower == "browser.act") {
            auto url = util::trim(arg_text(args, "url"));
            // No url acts on the page last observed.
            bool same_page = url.empty();
            if (!same_page) {
                auto parsed = util::parse_url(url);
                // An address counts as the same page only if it parses and its host equals the
                // last observed one, ignoring case. With no recorded host, a call that names a url
                // pauses.
                same_page = parsed && !parsed->host.empty() && !state.last_browser_host.empty() &&
                            util::to_lower_ascii(parsed->host) ==
                                util::to_lower_ascii(state.last_browser_host);
            }
            if (!same_page) return pause(contamination_reason(name));
            // Returns directly, so in a run with outside data even an allow_auto browser act on
            // the same page goes through the risk check.
            return risk_review(name, args);
        }
        // An MCP tool could do anything the page asked for; only a bot that
        // names that very tool (not a wildcard) has vouched for it.
        const bool vouched_mcp = lower.starts_with("mcp__") && (names_exactly(policy.allow_auto, lower) ||
                                                                names_exactly(policy.auto_review, lower));
        // The fixed list holds even for tools the policy names exactly; exact naming exempts only
        // MCP tools, which then go on to the switch.
        if (in_contamination_list(lower) || (lower.starts_with("mcp__") && !vouched_mcp))
            return pause(contamination_reason(name));
    }

    // 6-7. By class.
    switch (cls) {
    case PolicyClass::Allow: return run();
    case PolicyClass::Write: return pause(approval_reason(name));
    case PolicyClass::Review: return risk_review(name, args);
    }
    return run();
}

}  // namespace tq::agents
