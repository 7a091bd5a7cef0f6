/*
 * Works out from the current configuration where a connector tool's calls go and condenses that
 * into a keyed mark that changes when the destination does. The name is resolved to a target, the
 * target's identity text is hashed under the key the ticket hashes also use, and the result serves
 * both the check of a call and the marks saved with a policy. A tool that cannot be resolved, or a
 * key that cannot be had, gives no mark rather than an error.
 */
#include "approvals/tool_binding.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/tool_dispatch.hpp"
#include "approvals/action_text.hpp"
#include "approvals/ticket.hpp"
#include "mcp/agent_route.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::approvals {

namespace {

using json::Json;

// Trims the entries but not `name`, which the caller must have trimmed already. The comparison is
// case-sensitive.
bool names_exactly(const std::vector<std::string>& entries, std::string_view name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return util::trim_view(e) == name; });
}

}  // namespace

bool names_one_connector(std::string_view entry) {
    entry = util::trim_view(entry);
    // An entry such as "http_*" may cover several tools, so there is no single destination to
    // mark.
    return (entry.starts_with("mcp__") || entry.starts_with("http_")) &&
           entry.find('*') == std::string_view::npos;
}

std::optional<ToolTarget> connector_target(std::string_view name, const mcp::McpServerList& servers,
                                           const tools::HttpToolList& http_tools) {
    if (name.starts_with("http_")) {
        const auto* spec = agents::find_enabled_http_tool(&http_tools, name);
        if (!spec) return std::nullopt;
        const std::string method = util::trim(spec->method);
        const std::string url = util::trim(spec->url);
        // The path prefix is part of the identity but not of the shown address, so changing it
        // alone changes the mark while the desk shows the same text.
        return ToolTarget{fmt::format("{} {}", method, url),
                          Json::array({"http", method, url, util::trim(spec->path_prefix)}).dump()};
    }
    auto call = mcp::resolve_mcp_call(servers, name);
    if (!call || !call->server) return std::nullopt;
    const auto& s = *call->server;
    // Environment values go into the identity only, so a changed value alters the mark without
    // appearing in the address.
    Json env = Json::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    std::string launch = util::trim(s.url);
    if (!mcp::is_http_transport(s.transport)) {
        // Masked argument by argument: one holding a space is judged whole.
        std::vector<std::string> line{s.command};
        line.insert(line.end(), s.args.begin(), s.args.end());
        launch = desk_arguments(line);
    }
    // Invalid UTF-8 is replaced while dumping; the library's default handler would throw. The
    // server's display name is in the address but not in the identity.
    return ToolTarget{fmt::format("MCP 服务器「{}」 {}", s.name, launch),
                      Json::array({"mcp", s.transport, util::trim(s.url), s.command, s.args, env})
                          .dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::optional<std::string> tool_binding(core::SecretStore& secrets, std::string_view name,
                                        const ToolTarget& target) {
    auto key = ticket_hash_key(secrets);
    if (!key) return std::nullopt;
    // The leading label and the array form keep this text distinct from a ticket's fingerprint,
    // which is a JSON object hashed under the same key. With the name included, two tools at one
    // address get different marks.
    const std::string text = Json::array({"tool binding", std::string(name), target.identity})
                                 .dump(-1, ' ', false, Json::error_handler_t::replace);
    return util::hex_encode(util::hmac_sha256(*key, text));
}

agents::ToolNow tool_now(core::SecretStore* secrets, std::string_view name,
                         const mcp::McpServerList& servers, const tools::HttpToolList& http_tools) {
    agents::ToolNow now;
    // Without a secret store, or for an entry that is not one connector, the binding stays empty.
    if (!secrets || !names_one_connector(name)) return now;
    if (auto target = connector_target(name, servers, http_tools))
        now.binding = tool_binding(*secrets, name, *target);
    return now;
}

void bind_policy_entries(core::SecretStore& secrets, const agents::BotPolicy* before,
                         agents::BotPolicy& policy, const mcp::McpServerList& servers,
                         const tools::HttpToolList& http_tools) {
    // Collected from nothing, so an entry taken out of both lists also loses its mark.
    std::map<std::string, std::string> marks;
    for (const auto* list : {&policy.allow_auto, &policy.auto_review})
        for (const auto& entry : *list) {
            const std::string name = util::trim(entry);
            // A name in both lists is marked once, on its first appearance.
            if (!names_one_connector(name) || marks.contains(name)) continue;
            if (before && (names_exactly(before->allow_auto, name) ||
                           names_exactly(before->auto_review, name))) {
                if (auto it = before->tool_bindings.find(name); it != before->tool_bindings.end())
                    marks[name] = it->second;
                // Reached with or without an old mark. Marking a formerly unmarked entry here
                // would tie an earlier decision to whatever the tool is today.
                continue;
            }
            if (auto now = tool_now(&secrets, name, servers, http_tools).binding)
                marks[name] = *now;
        }
    // Assigned after the loops, so the old marks remain readable throughout even if `before`
    // points to this same policy.
    policy.tool_bindings = std::move(marks);
}

}  // namespace tq::approvals
