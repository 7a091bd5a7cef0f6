/*
 * Sends MCP requests over HTTP or stdio and turns the JSON replies into tool entries, call results
 * or a capability report. Listing, calling and inspecting each read the server's secret first,
 * then go through one helper that picks the transport. List entries of the wrong shape are skipped
 * rather than failing the whole reply. Listing and calling hand errors to the caller, while
 * inspection folds them into its note. None of these operations consults server_refusal, so a
 * caller has to ask it beforehand.
 */
#include "mcp/mcp_client.hpp"

#include <fmt/format.h>

#include <exception>

#include "agents/tool_catalog.hpp"
#include "backup/held_records.hpp"
#include "core/key_identity.hpp"
#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stdio_pool.hpp"
#include "util/text.hpp"

namespace tq::mcp {
namespace {

// Applied to resources and prompts separately, so a report can hold up to 60 of each.
constexpr size_t kInspectShown = 60;

// The fallback covers a missing key and a value that isn't a string; an empty string that is
// present is returned as it is.
std::string text_or(const Json& obj, const char* key, std::string fallback = {}) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The items of `result[key]` when it is an array, at most `limit` of them.
std::vector<Json> listed_items(const Json& result, const char* key, size_t limit) {
    std::vector<Json> out;
    if (!result.is_object()) return out;
    auto it = result.find(key);
    if (it == result.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        // Counts raw entries, before the callers check their shape: with a limit of 60 and 3
        // malformed entries among the first 60, the caller keeps 57 and entry 61 is never looked
        // at.
        if (out.size() >= limit) break;
        out.push_back(item);
    }
    return out;
}

// `crash_text` is a runtime format string with one placeholder for the exception's message. It is
// used only when the stdio request throws; an ordinary failed Result is returned unchanged.
Result<Json> call(const McpServerConfig& server, const util::HttpClient& http, const std::optional<std::string>& secret,
                  std::string_view method, const Json& params, std::string_view crash_text) {
    if (is_http_transport(server.transport)) return mcp_http_request(http, server.url, secret, method, params);
    // A fault in the stdio road is reported, never let through to the caller's task.
    try {
        return mcp_stdio_request(server, method, params, secret);
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(crash_text), e.what()));
    } catch (...) {
        return fail(fmt::format(fmt::runtime(crash_text), "unknown"));
    }
}

}  // namespace

// The unnamed pointer only selects the overload and is never read. The record is a function-local
// static, built once on first use, so the returned reference stays valid between calls.
const json::Record<McpResourceInfo>& json_record(const McpResourceInfo*) {
    static const json::Record<McpResourceInfo> r("McpResourceInfo", {
        json::defaulted("uri", &McpResourceInfo::uri),
        json::defaulted("name", &McpResourceInfo::name),
        json::defaulted("description", &McpResourceInfo::description),
        json::defaulted("mimeType", &McpResourceInfo::mime_type),
    });
    return r;
}

const json::Record<McpPromptInfo>& json_record(const McpPromptInfo*) {
    static const json::Record<McpPromptInfo> r("McpPromptInfo", {
        json::defaulted("name", &McpPromptInfo::name),
        json::defaulted("description", &McpPromptInfo::description),
    });
    return r;
}

const json::Record<McpCapabilityReport>& json_record(const McpCapabilityReport*) {
    static const json::Record<McpCapabilityReport> r("McpCapabilityReport", {
        json::defaulted("serverId", &McpCapabilityReport::server_id),
        json::defaulted("resources", &McpCapabilityReport::resources),
        json::defaulted("prompts", &McpCapabilityReport::prompts),
        json::defaulted("note", &McpCapabilityReport::note),
    });
    return r;
}

// Turns an empty stored value into nullopt, so the transports see a single form of "no
// credential".
std::optional<std::string> read_mcp_secret(core::SecretStore& secrets,
                                           const McpServerConfig& server) {
    auto secret = core::read_key(secrets, core::mcp_token_slot(server));
    if (!secret || secret->empty()) return std::nullopt;
    return secret;
}

// Takes the secret from the caller instead of reading it, which lets inspection use one read for
// both of its requests.
Result<Json> run_mcp_blocking_call(const McpServerConfig& server, const util::HttpClient& http,
                                   const std::optional<std::string>& secret, std::string_view method,
                                   const Json& params) {
    return call(server, http, secret, method, params, "MCP stdio 异常: {}");
}

// A reply that isn't an object, or has no "tools" array, gives an empty list, not an error.
std::vector<McpToolSpec> tools_from_list_result(const Json& result) {
    std::vector<McpToolSpec> tools;
    for (const auto& item : listed_items(result, "tools", SIZE_MAX)) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        // Trimming only tests for a blank name. The name is stored exactly as the server sent it,
        // surrounding spaces included.
        if (name == item.end() || !name->is_string() || util::trim(name->get<std::string>()).empty()) continue;
        McpToolSpec tool;
        tool.name = name->get<std::string>();
        tool.description = text_or(item, "description");
        // Accepts both spellings, with inputSchema winning when both are there. Only presence is
        // tested, so an explicit null is kept and doesn't fall through to the empty schema.
        if (auto s = item.find("inputSchema"); s != item.end())
            tool.input_schema = *s;
        else if (auto s2 = item.find("input_schema"); s2 != item.end())
            tool.input_schema = *s2;
        else
            tool.input_schema = agents::empty_object_schema();
        tools.push_back(std::move(tool));
    }
    return tools;
}

Result<std::vector<McpToolSpec>> sync_mcp_tools(const McpServerConfig& server, const util::HttpClient& http,
                                                core::SecretStore& secrets) {
    auto secret = read_mcp_secret(secrets, server);
    // TRY returns the transport's error from here, so an empty vector means the server answered
    // without usable tools.
    auto result = TRY(call(server, http, secret, "tools/list", Json::object(), "MCP stdio 线程异常: {}"));
    return tools_from_list_result(result);
}

Result<Json> invoke_mcp_tool(const McpServerConfig& server, std::string_view tool_name, const Json& arguments,
                             const util::HttpClient& http, core::SecretStore& secrets) {
    auto secret = read_mcp_secret(secrets, server);
    Json params = Json::object();
    // Null, an array or a bare string is replaced by {}, so the request always carries an object
    // as its arguments.
    params["arguments"] = arguments.is_object() ? arguments : Json::object();
    params["name"] = tool_name;
    auto result = TRY(call(server, http, secret, "tools/call", params, "MCP stdio 线程异常: {}"));
    // Redaction works on text, so the result is serialised, redacted and parsed again. If a
    // replacement breaks the JSON, the raw fallback still holds the redacted text, not the
    // original result.
    std::string redacted = core::redact_secrets(json::write_compact(result));
    auto parsed = json::parse(redacted);
    if (!parsed) return Json{{"raw", redacted}};
    return std::move(*parsed);
}

// The two requests are independent: a failed resources/list is noted and prompts/list is still
// sent.
McpCapabilityReport inspect_mcp_capabilities(const McpServerConfig& server, const util::HttpClient& http,
                                             core::SecretStore& secrets) {
    auto secret = read_mcp_secret(secrets, server);
    McpCapabilityReport report;
    report.server_id = server.id;
    std::vector<std::string> warnings;
    if (auto res = run_mcp_blocking_call(server, http, secret, "resources/list")) {
        for (const auto& item : listed_items(*res, "resources", kInspectShown)) {
            if (!item.is_object()) continue;
            auto uri = item.find("uri");
            if (uri == item.end() || !uri->is_string()) continue;
            // The name falls back to the URI, which is the one field an entry must have.
            report.resources.push_back({uri->get<std::string>(), text_or(item, "name", uri->get<std::string>()),
                                        text_or(item, "description"), text_or(item, "mimeType")});
        }
    } else {
        warnings.push_back(fmt::format("resources/list: {}", res.error()));
    }
    if (auto res = run_mcp_blocking_call(server, http, secret, "prompts/list")) {
        for (const auto& item : listed_items(*res, "prompts", kInspectShown)) {
            if (!item.is_object()) continue;
            auto name = item.find("name");
            // Only the type is checked, so an empty prompt name is kept here, whereas
            // tools_from_list_result drops blank names.
            if (name == item.end() || !name->is_string()) continue;
            report.prompts.push_back({name->get<std::string>(), text_or(item, "description")});
        }
    } else {
        warnings.push_back(fmt::format("prompts/list: {}", res.error()));
    }
    // The note holds either the counts or the warnings. If prompts/list fails after 5 resources
    // were read, it shows only that failure, while the report still carries the 5 resources.
    report.note = warnings.empty() ? fmt::format("同步完成：{} 个资源，{} 个 Prompt 模板", report.resources.size(),
                                                 report.prompts.size())
                                   : fmt::format("{}", fmt::join(warnings, " | "));
    return report;
}

// The returned text is the reason to show; nullopt means the server may be used.
std::optional<std::string> server_refusal(const std::filesystem::path& data_dir,
                                          const McpServerConfig& server, bool user_test) {
    // Checked before the enabled flag and without looking at `user_test`, so the user's own try
    // can't get past a hold.
    if (auto held = backup::held_refusal(data_dir, "mcpServer", server.id)) return held;
    if (!server.enabled && !user_test)
        return fmt::format("MCP 服务器「{}」已停用，请先启用", server.name.empty() ? server.id : server.name);
    return std::nullopt;
}

}  // namespace tq::mcp
