/*
 * Translates tool names between the dotted form and the function form and sorts them into
 * families. The family tests and canonical_tool_name run over constant tables through one lookup,
 * while is_core_tool compares keys made only for comparing. Policy patterns and MCP names are
 * handled apart, without a table. There is no changing state, so the calls need no order.
 */
#include "agents/tool_names.hpp"

#include <array>
#include <span>

#include "util/text.hpp"

namespace tq::agents {

namespace {

// The count must match the names: with one name too few the last element would be an empty text,
// and lookup would then accept a blank name.
constexpr std::array<std::string_view, 14> kBuiltin = {
    "cli.probe",        "media.ffmpeg",     "web.read_url",        "web.search",
    "weather.current",  "wiki.summary",     "arxiv.search",        "git.status",
    "github.repo_info", "github.search_repos", "bilibili.summary", "hot.trends",
    "huggingface.search", "npm.package",
};
constexpr std::array<std::string_view, 5> kGui = {"gui.observe_screen", "gui.click",
                                                  "gui.type_text", "gui.keypress", "gui.scroll"};
constexpr std::array<std::string_view, 6> kOffice = {
    "office.read_document", "office.summarize_docs", "office.export_docx",
    "office.export_xlsx",   "office.export_pptx",    "office.pack_zip"};
constexpr std::array<std::string_view, 8> kBotOps = {
    "bot.create",      "bot.list",        "trigger.create",  "trigger.list",
    "bot.memory_read", "bot.memory_save", "browser.observe", "browser.act"};
constexpr std::array<std::string_view, 13> kOwn = {
    "memory.save",         "sandbox.exec",         "tools.search",
    "memory.recall",       "ocr.read_image",       "teach.run_task",
    "present.choices",     "table.query_sql",      "workspace.read_file",
    "workspace.list_files", "workspace.write_file", "workspace.apply_patch",
    "workspace.search_code"};

// A selection from the other tables, not a family of its own: gui.click is core, gui.scroll is
// not.
constexpr std::array<std::string_view, 21> kCore = {
    "workspace.list_files", "workspace.read_file",   "workspace.write_file",
    "workspace.search_code", "office.read_document", "office.summarize_docs",
    "office.export_docx",   "office.export_xlsx",    "office.export_pptx",
    "sandbox.exec",         "web.search",            "web.read_url",
    "browser.observe",      "browser.act",           "gui.observe_screen",
    "gui.click",            "cli.probe",             "memory.recall",
    "memory.save",          "bot.create",            "trigger.create"};

// Each canonical name is turned into its function form and compared, since the way back is not
// unique: github_search_repos could as well stand for github.search.repos.
std::optional<std::string> lookup(std::span<const std::string_view> table, std::string_view name) {
    auto trimmed = util::trim_view(name);
    for (auto canonical : table) {
        if (trimmed == canonical || trimmed == function_name_for(canonical))
            return std::string(canonical);
    }
    return std::nullopt;
}

}  // namespace

std::string function_name_for(std::string_view canonical) {
    std::string out(canonical);
    for (auto& c : out)
        if (c == '.') c = '_';
    return out;
}

std::optional<std::string> normalize_builtin_tool_name(std::string_view name) {
    return lookup(kBuiltin, name);
}
std::optional<std::string> gui_tool_name(std::string_view name) { return lookup(kGui, name); }
std::optional<std::string> office_tool_name(std::string_view name) { return lookup(kOffice, name); }
std::optional<std::string> bot_ops_tool_name(std::string_view name) { return lookup(kBotOps, name); }

std::string canonical_tool_name(std::string_view name) {
    // No name stands in two tables, so the order of the families does not change the answer.
    for (auto family : {normalize_builtin_tool_name, gui_tool_name, office_tool_name,
                        bot_ops_tool_name}) {
        if (auto hit = family(name)) return *hit;
    }
    if (auto hit = lookup(kOwn, name)) return *hit;
    return std::string(util::trim_view(name));
}

// The result is a key, not a usable name: workspace.read_file becomes workspace.read.file, which
// no table holds. Compare it only with another key.
std::string normalize_cli_tool_name(std::string_view name) {
    auto trimmed = util::trim_view(name);
    std::string base;
    if (trimmed == "cli_probe" || trimmed == "cli.probe")
        base = "cli.probe";
    else if (trimmed == "media_ffmpeg" || trimmed == "media.ffmpeg")
        base = "media.ffmpeg";
    else
        base = std::string(name);
    for (auto& c : base)
        if (c == '_') c = '.';
    return base;
}

bool is_core_tool(std::string_view name) {
    auto key = normalize_cli_tool_name(name);
    for (auto core : kCore)
        if (normalize_cli_tool_name(core) == key) return true;
    return false;
}

// Only a star at the end is special: "web.*" matches web.search but not web_search, and "*.search"
// matches just itself. An empty pattern matches only an empty name.
bool policy_pattern_matches(std::string_view pattern, std::string_view name) {
    auto p = util::trim_view(pattern);
    if (p == "*") return true;
    if (p == name) return true;
    if (!p.empty() && p.back() == '*') return name.starts_with(p.substr(0, p.size() - 1));
    return false;
}

// A whole UTF-8 character gives one underscore, so "文-a" becomes "__a". Different texts can meet
// in one result, as a-b and a.b do.
std::string mcp_name_part(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9'));
        out.push_back(keep ? static_cast<char>(c) : '_');
        i += std::min(len, text.size() - i);
    }
    return out;
}

// A mapped part may itself hold "__" ("a--b" becomes "a__b"), so the name cannot be reliably split
// back into server and tool by that mark.
std::string mcp_function_name(std::string_view server_id, std::string_view tool_name) {
    return "mcp__" + mcp_name_part(server_id) + "__" + mcp_name_part(tool_name);
}

}  // namespace tq::agents
