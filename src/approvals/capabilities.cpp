/*
 * Holds the fixed table of built-in tools and derives from it the risk of a tool name, the
 * catalogue replies and the policy presets. Lookups scan the table with both names normalised, and
 * a name it does not contain is rated as write. The presets sort each row into one of four policy
 * lists by its risk, and policy_preset_of goes the other way, recognising a preset by where a few
 * telling tools ended up. The table is constant, so nothing here needs a lock.
 */
#include "approvals/capabilities.hpp"

#include <algorithm>

#include "agents/tool_names.hpp"

namespace tq::approvals {

namespace {

using R = RiskLevel;

// A row added here needs kCapabilityToolCount raised with it. Too many rows do not compile, but
// too few do: the leftover entries would have an empty name and risk read, the first enumerator,
// and would land in every preset's allow_auto.
constexpr std::array<CapabilityEntry, kCapabilityToolCount> kRows{{
    {"文件与代码", "workspace.list_files", "列目录", R::read, true},
    {"文件与代码", "workspace.read_file", "读文件", R::read, true},
    {"文件与代码", "workspace.search_code", "全文检索代码", R::read, true},
    {"文件与代码", "workspace.write_file", "写文件", R::write, true},
    {"文件与代码", "workspace.apply_patch", "应用补丁", R::write, false},
    {"本机执行", "sandbox.exec", "沙箱执行命令", R::exec, true},
    {"本机执行", "cli.probe", "探测本机 CLI", R::read, true},
    {"本机执行", "media.ffmpeg", "音视频探测/转码/降噪", R::exec, false},
    {"本机执行", "git.status", "查看仓库状态", R::read, false},
    {"联网与网页", "web.search", "网页搜索", R::read, true},
    {"联网与网页", "web.read_url", "抓取网页正文", R::read, true},
    {"联网与网页", "weather.current", "实时天气", R::read, false},
    {"联网与网页", "hot.trends", "热榜趋势", R::read, false},
    {"联网与网页", "wiki.summary", "百科摘要", R::read, false},
    {"联网与网页", "arxiv.search", "论文检索", R::read, false},
    {"联网与网页", "github.repo_info", "仓库信息", R::read, false},
    {"联网与网页", "github.search_repos", "仓库搜索", R::read, false},
    {"联网与网页", "bilibili.summary", "视频摘要", R::read, false},
    {"联网与网页", "huggingface.search", "模型检索", R::read, false},
    {"联网与网页", "npm.package", "包信息", R::read, false},
    {"联网与网页", "browser.observe", "打开并标注网页元素", R::read, true},
    {"联网与网页", "browser.act", "在网页上真实点击/填表", R::control, true},
    {"桌面操作", "gui.observe_screen", "观察当前屏幕", R::read, true},
    {"桌面操作", "gui.click", "点击屏幕坐标", R::control, true},
    {"桌面操作", "gui.type_text", "向焦点输入文本", R::control, false},
    {"桌面操作", "gui.keypress", "发送快捷键", R::control, false},
    {"桌面操作", "gui.scroll", "滚动页面", R::control, false},
    {"桌面操作", "teach.run_task", "回放录制的网页任务", R::control, false},
    {"文档与数据", "office.read_document", "解析办公文档", R::read, true},
    {"文档与数据", "office.summarize_docs", "多文件办公汇总", R::write, true},
    {"文档与数据", "office.export_docx", "导出 Word", R::write, true},
    {"文档与数据", "office.export_xlsx", "导出 Excel", R::write, true},
    {"文档与数据", "office.export_pptx", "导出 PPT", R::write, true},
    {"文档与数据", "office.pack_zip", "打包压缩", R::write, false},
    {"文档与数据", "table.query_sql", "SQL 查表", R::read, false},
    {"文档与数据", "ocr.read_image", "图片文字识别", R::read, false},
    {"记忆与协作", "memory.recall", "检索长期记忆", R::read, true},
    {"记忆与协作", "memory.save", "写入情景记忆", R::write, true},
    {"记忆与协作", "bot.memory_read", "读本岗位记忆", R::read, false},
    {"记忆与协作", "bot.memory_save", "写本岗位记忆", R::write, false},
    {"记忆与协作", "present.choices", "给用户出选项卡", R::control, false},
    {"造岗与值守", "bot.create", "新建/更新专岗", R::write, true},
    {"造岗与值守", "bot.list", "列出专岗", R::read, false},
    {"造岗与值守", "trigger.create", "挂定时/监控任务", R::write, true},
    {"造岗与值守", "trigger.list", "列出定时任务", R::read, false},
    {"外部工具", "tools.search", "检索 MCP/HTTP 扩展工具", R::read, false},
}};

std::string normalize_tool_name(std::string_view name) { return agents::normalize_cli_tool_name(name); }

// Exact comparison without patterns or normalising: a list holding only a wildcard such as mcp__*
// does not hold a tool that the wildcard covers.
bool holds(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view risk_id(RiskLevel risk) {
    switch (risk) {
        case R::read: return "read";
        case R::write: return "write";
        case R::exec: return "exec";
        case R::control: return "control";
    }
    // Reached only by a value outside the enum; it gets the same rating as an unknown tool.
    return "write";
}

std::string_view risk_label(RiskLevel risk) {
    switch (risk) {
        case R::read: return "只读";
        case R::write: return "写入";
        case R::exec: return "本机执行";
        case R::control: return "真实操作";
    }
    return "写入";
}

const std::array<CapabilityEntry, kCapabilityToolCount>& capability_catalog_rows() { return kRows; }

RiskLevel capability_risk_of(std::string_view tool) {
    const std::string wanted = normalize_tool_name(tool);
    // Table names are normalised as well as the wanted one, so both spellings meet in the same
    // form whichever of them the caller uses.
    for (const auto& row : kRows)
        if (normalize_tool_name(row.tool) == wanted) return row.risk;
    return R::write;
}

// Domains come in the order of their first row, and the reply keeps that order. Moving rows in the
// table therefore also moves the domains.
std::vector<std::string> capability_domains() {
    std::vector<std::string> out;
    for (const auto& row : kRows)
        if (!holds(out, row.domain)) out.emplace_back(row.domain);
    return out;
}

json::Json capability_domains_to_json(const std::vector<std::string>& domains) {
    json::Json arr = json::Json::array();
    for (const auto& d : domains) arr.push_back(d);
    return arr;
}

json::Json capability_summary_json() {
    return json::Json{{"coreCount", kCoreToolCount},
                      {"domains", capability_domains_to_json(capability_domains())},
                      {"toolCount", kCapabilityToolCount}};
}

json::Json capability_catalog_json() {
    json::Json tools = json::Json::array();
    for (const auto& row : kRows)
        tools.push_back(json::Json{{"core", agents::is_core_tool(row.tool)},
                                   {"domain", row.domain},
                                   {"label", row.label},
                                   {"risk", risk_id(row.risk)},
                                   {"tool", row.tool}});
    return json::Json{{"coreCount", kCoreToolCount},
                      {"domains", capability_domains_to_json(capability_domains())},
                      {"ok", true},
                      {"toolCount", kCapabilityToolCount},
                      {"tools", std::move(tools)}};
}

// The order of the tests matters, and the first match wins. Readonly denies both tools; balanced
// leaves sandbox.exec in require_approval; full puts workspace.write_file in allow_auto. Only
// these marks are checked, so a preset with other entries edited by hand still reports its name,
// and a list matching none of them is custom.
std::string policy_preset_of(const agents::BotPolicy& p) {
    if (holds(p.deny, "sandbox.exec") && holds(p.deny, "workspace.write_file")) return "readonly";
    if (holds(p.require_approval, "sandbox.exec")) return "balanced";
    if (holds(p.allow_auto, "workspace.write_file")) return "full";
    return "custom";
}

// Fills a fresh policy and hands it over only at the end, so out is untouched when the word is
// unknown. Under balanced, web.search (read) goes to allow_auto, office.export_docx (write) to
// auto_review and sandbox.exec (exec) to require_approval. The word is compared exactly, so
// callers trim it first.
bool build_policy_preset(std::string_view preset, agents::BotPolicy& out) {
    enum { readonly, balanced, full } which;
    if (preset == "readonly")
        which = readonly;
    else if (preset == "balanced")
        which = balanced;
    else if (preset == "full")
        which = full;
    else
        return false;

    agents::BotPolicy p;
    for (const auto& row : kRows) {
        std::vector<std::string>* list = &p.allow_auto;
        switch (row.risk) {
            case R::read: list = &p.allow_auto; break;
            case R::write:
                list = which == readonly ? &p.deny : which == balanced ? &p.auto_review : &p.allow_auto;
                break;
            case R::exec:
            case R::control:
                // Even full does not let exec and control tools run unreviewed: gui.click goes to
                // auto_review there, while a write tool goes to allow_auto.
                list = which == readonly ? &p.deny
                       : which == balanced ? &p.require_approval
                                           : &p.auto_review;
                break;
        }
        list->emplace_back(row.tool);
    }
    p.allow_auto.emplace_back("tools.search");
    // Connector tools can write anywhere: a read-only bot may not call them
    // and a balanced one asks first.
    if (which == readonly) {
        p.deny.emplace_back(kMcpToolPattern);
        p.deny.emplace_back(kHttpToolPattern);
    } else if (which == balanced) {
        p.require_approval.emplace_back(kMcpToolPattern);
        p.require_approval.emplace_back(kHttpToolPattern);
    }
    p.as_saved = true;  // the user's chosen tier runs as chosen after a restart
    out = std::move(p);
    return true;
}

}  // namespace tq::approvals
