/*
 * Turns the MCP definitions a project keeps in its workspace into disabled server records.
 * discover_workspace_mcp gets the text of one candidate file from read_source, parses it and hands
 * the mcpServers entries, in name order, to record_from, which filters their environment and drops
 * unusable ones. discover_workspace_command runs that, adds the records with new ids to the shared
 * list under its lock, saves the list and answers the page. A file that can't be read or parsed
 * ends the command before the registry is touched.
 */
#include "mcp/workspace_discovery.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "core/workspace_path.hpp"
#include "mcp/server_env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::mcp {
namespace {

using Json = json::Json;

constexpr size_t kIdNameChars = 40;
// Kept in lower case because is_secret_env_name lowers the name before it searches for these.
constexpr std::string_view kSecretNameParts[] = {"token", "secret", "key", "pass"};
constexpr std::string_view kNoFileNote = "当前工作区未检测到 .tavro/mcp.json、.mcp.json 或 .roo/mcp.json";

std::string read_failure(std::string_view rel, std::string_view cause) {
    return fmt::format("读取 {} 失败：{}", rel, cause);
}

// The text of the first candidate that is a regular file inside the
// workspace; a folder, a pipe, a device or a link leading out counts as no
// file. Opened without blocking and read up to the cap.
Result<std::optional<std::pair<std::string, std::string>>> read_source(const std::filesystem::path& root) {
    auto ws = TRY(core::WorkspaceRoot::open(root));
    for (std::string_view rel : kWorkspaceMcpFiles) {
        auto fd = ws.open_file(rel);
        if (!fd) {
            // A refused path or a missing file moves on to the next candidate. Any other error
            // ends the search, so a file that exists but can't be opened is reported instead of
            // being silently replaced by a later candidate.
            if (!fd.error().refusal.empty() || core::names_no_file(fd.error())) continue;
            return fail(read_failure(rel, core::fs_error_text(fd.error(), "{}")));
        }
        auto read = core::read_fd_capped(fd->get(), kWorkspaceMcpFileCap);
        if (!read) return fail(read_failure(rel, std::generic_category().message(read.error())));
        if (read->over_cap) return fail(read_failure(rel, "文件超过 1 MiB 上限"));
        return std::optional(std::pair(std::string(rel), std::move(read->bytes)));
    }
    return std::nullopt;
}

std::string trimmed_text(const Json& def, std::string_view key) {
    auto it = def.find(key);
    return it != def.end() && it->is_string() ? util::trim(it->get_ref<const std::string&>()) : std::string();
}

// Elements that are not strings are left out rather than converted: ["-p", 80, "x"] gives "-p" and
// "x".
std::vector<std::string> text_args(const Json& def) {
    std::vector<std::string> args;
    auto it = def.find("args");
    if (it == def.end() || !it->is_array()) return args;
    for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    return args;
}

// Only string values under names that don't look secret are kept, so a number such as "PORT": 8080
// is dropped too. These drops add no line to the notes.
std::map<std::string, std::string> safe_env(const Json& def) {
    std::map<std::string, std::string> env;
    auto it = def.find("env");
    if (it == def.end() || !it->is_object()) return env;
    for (const auto& [name, value] : it->items())
        if (value.is_string() && !is_secret_env_name(name)) env[name] = value.get<std::string>();
    return env;
}

// `notes` gains a line for the entries dropped as loading code or routing traffic.
std::optional<McpServerConfig> record_from(const std::string& name, const Json& def, std::vector<std::string>& notes) {
    if (!def.is_object()) return std::nullopt;
    McpServerConfig rec;
    rec.command = trimmed_text(def, "command");
    rec.url = trimmed_text(def, "url");
    // An entry needs a command or a url to be usable; without either it is skipped and not counted
    // in the final note.
    if (rec.command.empty() && rec.url.empty()) return std::nullopt;
    rec.id = workspace_server_id(name);
    rec.name = fmt::format("{} (项目)", name);
    // A url decides the transport even when a command is given as well.
    rec.transport = rec.url.empty() ? "stdio" : "http";
    rec.args = text_args(def);
    rec.env = safe_env(def);
    // Runs after the name and env are filled in, because it works on the record's env and the note
    // quotes the record's name.
    if (auto dropped = admit_outside_env(rec); !dropped.empty())
        notes.push_back(dropped_env_note(rec.name, dropped));
    rec.enabled = false;
    rec.has_auth_secret = false;
    return rec;
}

}  // namespace

// The limit counts decoded characters, not bytes, and a malformed sequence still advances by at
// least one byte, so the loop ends. "My Tool" becomes "ws_my_tool".
std::string workspace_server_id(std::string_view name) {
    std::string id = "ws_";
    size_t at = 0;
    for (size_t n = 0; n < kIdNameChars && at < name.size(); ++n) {
        const auto step = util::decode_utf8(name, at);
        at += std::max<size_t>(step.length, 1);
        const char32_t c = step.code_point;
        if (step.valid && c >= 'A' && c <= 'Z') id.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (step.valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) id.push_back(static_cast<char>(c));
        else id.push_back('_');
    }
    return id;
}

// Matches anywhere in the name and in any ASCII case, so "API_KEY" counts, and so does "KEYBOARD".
bool is_secret_env_name(std::string_view name) {
    const std::string lower = util::to_lower_ascii(name);
    return std::ranges::any_of(kSecretNameParts,
                               [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

Json serialize_workspace_discovery(const WorkspaceMcpDiscovery& found) {
    Json out = Json::object();
    out["sourceFile"] = found.source_file;
    out["imported"] = mcp_servers_for_page(found.imported);
    out["note"] = found.note;
    return out;
}

Result<WorkspaceMcpDiscovery> discover_workspace_mcp(const std::filesystem::path& workspace_root) {
    WorkspaceMcpDiscovery found;
    auto source = TRY(read_source(workspace_root));
    if (!source) {
        found.note = std::string(kNoFileNote);
        return found;
    }
    const auto& [rel, text] = *source;
    auto parsed = json::parse(text);
    if (!parsed) return fail(fmt::format("解析 {} JSON 失败：{}", rel, parsed.error()));
    // Points into `parsed`, which therefore has to outlive the loops below.
    const Json* servers = nullptr;
    if (parsed->is_object())
        if (auto it = parsed->find("mcpServers"); it != parsed->end() && it->is_object()) servers = &*it;
    if (!servers) return fail(fmt::format("{} 缺少 mcpServers 对象", rel));

    // Byte order of the names, whatever the order in the file.
    std::vector<std::string> names;
    for (const auto& [name, _] : servers->items()) names.push_back(name);
    std::ranges::sort(names);
    std::vector<std::string> dropped;
    for (const auto& name : names)
        if (auto rec = record_from(name, servers->at(name), dropped)) found.imported.push_back(std::move(*rec));

    found.source_file = rel;
    found.note = fmt::format("已从 {} 发现 {} 个项目级 MCP 定义（已自动过滤敏感密钥字段）", rel, found.imported.size());
    for (const auto& line : dropped) found.note += "；" + line;
    return found;
}

Result<Json> discover_workspace_command(core::AppState& state, const std::filesystem::path& workspace_root) {
    // A project's file is someone else's: its row holds what it adds.
    const auto rule = TRY(backup::import_rule("workspaceMcp", "mcpServers"));
    auto found = TRY(discover_workspace_mcp(workspace_root));
    for (auto& rec : found.imported)
        if (rule == backup::RecordRule::held) rec.enabled = false;
    if (!found.imported.empty()) {
        auto list = state.mcp_servers.lock();
        // The list grows during the loop, so records from the same file are compared with each
        // other too. "a b" and "a_b" both get the id "ws_a_b", and only "a b", first in byte
        // order, is added. Existing records are never overwritten, while the reply still shows
        // everything found.
        for (const auto& rec : found.imported)
            if (std::ranges::none_of(*list, [&](const McpServerConfig& s) { return s.id == rec.id; }))
                list->push_back(rec);
        // A failed write leaves the records in memory for the next writer.
        (void)save_mcp_servers(state.data_dir, *list);
    }
    return serialize_workspace_discovery(found);
}

}  // namespace tq::mcp
