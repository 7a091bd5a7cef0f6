/*
 * Turns given steps or a session's tool calls into a skill proposal, keeps it in the ledger, and
 * later installs or rejects it. Distilling and reviewing both hold the ledger lock from load to
 * save, so neither overwrites the other's change. Whether the steps came from a tool trace is
 * stored with the proposal, because the review asks more of those.
 */
#include "knowledge/distill.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "skills/skill_state.hpp"
#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::knowledge {
namespace {

constexpr std::string_view kDefaultSteps =
    "1. 先检索本机白盒记忆确认既有约束。\n2. 优先使用只读工具核实事实后再执行写操作。\n3. 执行完毕输出真实命令与验证证据。";

// An unknown session, or one whose turns cannot be loaded, gives no steps, and the playbook then
// falls back to the default ones. The session list stays locked during the walk because `it`
// points into it.
std::vector<std::string> steps_from_session(core::AppState& state, const std::string& session_id) {
    std::vector<std::string> steps;
    auto sessions = state.sessions.lock();
    auto it = std::find_if(sessions->begin(), sessions->end(), [&](const auto& s) { return s.id == session_id; });
    if (it == sessions->end() || !chat::load_turns(state.data_dir, *it)) return steps;
    for (const auto& turn : it->turns.items())
        for (const auto& item : turn.tool_trace) {
            // The limit runs across all turns together: the first 8 calls are kept and the rest
            // are dropped.
            if (steps.size() == kMaxTraceSteps) return steps;
            steps.push_back(fmt::format("调用 {} → {}", item.tool, item.preview));
        }
    return steps;
}

}  // namespace

std::string playbook_steps(const std::vector<std::string>& steps) {
    if (steps.empty()) return std::string(kDefaultSteps);
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i) out += "\n";
        out += fmt::format("{}. {}", i + 1, util::trim(steps[i]));
    }
    return out;
}

std::string playbook_content(std::string_view title, const std::vector<std::string>& steps) {
    return fmt::format(
        "# {0}\n\n## 适用场景\n遇到与「{0}」同类任务时自动复用以下经验证步骤。\n\n## 标准执行步骤\n{1}\n\n## 验证门禁\n- "
        "严禁编造未实际运行的输出；\n- 高危改动必须先留底检查点并经人工确认。\n",
        title, playbook_steps(steps));
}

Result<DraftSkillProposal> distill_skill_proposal(core::AppState& state, const std::optional<std::string>& session_id,
                                                  std::string_view title,
                                                  const std::optional<std::vector<std::string>>& steps) {
    // Doubles as the id looked up in the sessions when no steps are given, and is recorded in the
    // proposal either way.
    const std::string source = session_id ? *session_id : "manual";
    std::vector<std::string> chosen;
    bool from_trace = false;
    if (steps && !steps->empty()) {
        chosen = *steps;
    } else {
        chosen = steps_from_session(state, source);
        // Set only when steps were really read from the session. Given steps and the default
        // playbook leave it false, so their approval does not need the full text sent back.
        from_trace = !chosen.empty();
    }
    const std::string name = util::trim(title);
    if (name.empty()) return fail("请填写蒸馏技能名称");

    DraftSkillProposal p;
    p.id = util::make_id("rsi_", 8);
    p.name = name;
    p.category = "RSI 轨迹蒸馏";
    p.description = fmt::format("由实战会话 {} 沉淀的可复用工作流技能", source);
    p.content = playbook_content(name, chosen);
    p.source_session_id = source;
    p.status = "pending_review";
    p.created_at = util::now_rfc3339();
    p.from_tool_trace = from_trace;

    // Taken only now, after the session list's lock has been released, so the two are not held
    // together here.
    std::lock_guard lock(rsi_ledger_lock());
    RsiLedger ledger = load_rsi_ledger(state.data_dir);
    // Newest first, so the resize below cuts the oldest proposals.
    ledger.skill_proposals.insert(ledger.skill_proposals.begin(), p);
    if (ledger.skill_proposals.size() > kMaxProposals) ledger.skill_proposals.resize(kMaxProposals);
    TRY_VOID(save_rsi_ledger(state.data_dir, ledger));
    return p;
}

// A skill with the same slug and the same name is no clash: the plain slug comes back, and the
// caller then finds it already installed. The suffix depends on the name alone, so the same name
// gets the same suffix each time.
std::string proposal_skill_id(std::string_view name, const std::vector<skills::InstalledSkill>& installed) {
    const std::string slug = skills::skill_slug(name);
    const auto other = std::find_if(installed.begin(), installed.end(),
                                    [&](const auto& s) { return s.id == slug && s.name != name; });
    if (slug != skills::kDefaultSkillId && other == installed.end()) return slug;
    return fmt::format("{}-{}", slug, util::sha256_hex(name).substr(0, 8));
}

Result<json::Json> review_skill_proposal(core::AppState& state, std::string_view proposal_id, bool approve,
                                         const std::optional<std::string>& reviewed_content) {
    std::lock_guard lock(rsi_ledger_lock());
    RsiLedger ledger = load_rsi_ledger(state.data_dir);
    auto it = std::find_if(ledger.skill_proposals.begin(), ledger.skill_proposals.end(),
                           [&](const auto& p) { return p.id == proposal_id; });
    if (it != ledger.skill_proposals.end() && approve) {
        // An absent `reviewed_content` also differs from the text and is refused. The check comes
        // before any change, so a refusal leaves the ledger as it was.
        if (it->from_tool_trace && reviewed_content != it->content)
            return fail("请先展开并核对由工具轨迹蒸馏的技能全文，再批准安装");
        // The installed list's lock is taken inside the ledger's, never the
        // reverse; the edit goes to the in-memory list, so no other edit is lost.
        auto installed = skills::edit_installed_skills(state, [&](std::vector<skills::InstalledSkill>& list) {
            const std::string id = proposal_skill_id(it->name, list);
            // An id already in the list is not inserted again, so the installed entry keeps its
            // content.
            if (std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id; })) return false;
            skills::insert_installed_skill_first(list, {id, it->name, it->category, it->description,
                                                        std::string(kDistilledSource), "", it->content, true, 0,
                                                        util::now_rfc3339()});
            return true;
        });
        if (!installed) {
            // Not approved until it is installed: it stays for review with
            // the reason.
            it->last_error = installed.error();
            (void)save_rsi_ledger(state.data_dir, ledger);
            return fail(installed.error());
        }
        it->status = "approved";
        it->last_error.clear();
    } else if (it != ledger.skill_proposals.end()) {
        it->status = "rejected";
    }
    // Reached for an unknown id too: the ledger is then saved unchanged and the dashboard is
    // answered without an error.
    TRY_VOID(save_rsi_ledger(state.data_dir, ledger));
    return build_rsi_dashboard(state.data_dir);
}

}  // namespace tq::knowledge
