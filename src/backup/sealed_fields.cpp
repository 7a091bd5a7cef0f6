/*
 * Turns the secret fields of MCP servers, HTTP tools and teach tasks into prefixed ciphertext for
 * a snapshot and back into plain text on restore. The seal functions and the open functions each
 * rebuild the same place string from record kind, id, field and identity, and pass it to the
 * platform's data protection along with the value. Both sides must therefore build that string
 * identically, or a value sealed earlier will not open. Sealing stops at the first failure, while
 * opening carries on, empties what it cannot open and adds a warning.
 */
#include "backup/sealed_fields.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "platform/data_protection.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tq::backup {
namespace {

using json::Json;

// What decides where a sealed environment value goes: the launch, every env
// name and every value beside it that is not sealed. The values `sealed_as`
// holds sealed are left out (they are what is opened); a plain value swapped
// in beside them makes another place.
std::string mcp_seal_identity(const mcp::McpServerConfig& server,
                              const mcp::McpServerConfig& sealed_as) {
    mcp::McpServerConfig launch = server;
    for (auto& [name, value] : launch.env) {
        // The sealed names come from `sealed_as`, not from `server`, so this machine's plain-text
        // record can be compared with an incoming sealed one: the same names are blanked in both.
        auto it = sealed_as.env.find(name);
        if (it != sealed_as.env.end() &&
            std::string_view(it->second).starts_with(core::kSecretPrefix))
            value.clear();
    }
    return core::mcp_identity(launch);
}

// Every value is sealed on the way out, so none is left beside another.
std::string mcp_launch_identity(const mcp::McpServerConfig& server) {
    mcp::McpServerConfig launch = server;
    for (auto& [name, value] : launch.env) value.clear();
    return core::mcp_identity(launch);
}

// Where a typed value lands is decided by the start page and every step up
// to its own: a value opens only behind the same ones.
std::string teach_step_identity(const automation::TeachTask& task, size_t index) {
    Json steps = Json::array();
    // The bound includes the step itself: index 2 covers steps 0, 1 and 2. Typed values are left
    // out, so sealing step 0 in place does not alter the identity of step 1.
    for (size_t i = 0; i <= index && i < task.steps.size(); ++i) {
        const auto& step = task.steps[i];
        steps.push_back(Json::array({step.action, step.url, step.selector}));
    }
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return Json::array({"teach", task.startUrl, steps})
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class T>
const T* same_id(const std::vector<T>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
    // Points into `list`, so it is valid only while that list is unchanged; null means no record
    // has the id.
    return it == list.end() ? nullptr : &*it;
}

void note_refused(FieldOpen result, std::string_view what, std::string_view name,
                  std::string_view field, std::vector<std::string>& warnings) {
    if (result != FieldOpen::refused) return;
    warnings.push_back(fmt::format("{}「{}」的加密值 {} 不是为这条记录保存的，未恢复，请重新填写",
                                   what, name, field));
}

}  // namespace

std::string field_place(std::string_view kind, std::string_view id, std::string_view field,
                        std::string_view identity) {
    // A JSON array keeps the parts apart: id "a" with field "bc" and id "ab" with field "c" give
    // different text, where plain joining would not.
    return Json::array({"sealed field", kind, id, field, identity})
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> seal_field(std::string_view value, std::string_view place) {
    // Returned without the prefix, so `open_field` later reports it as plain and no warning is
    // raised.
    if (value.empty()) return std::string();
    auto sealed = platform::DataProtection::for_current_user().protect(value, place);
    if (!sealed) return fail(std::string(core::kSealFailedText));
    return std::string(core::kSecretPrefix) + util::base64_encode(*sealed);
}

FieldOpen open_field(std::string& value, std::string_view place, bool legacy_ok) {
    if (!std::string_view(value).starts_with(core::kSecretPrefix)) return FieldOpen::plain;
    auto raw = util::base64_decode(std::string_view(value).substr(core::kSecretPrefix.size()));
    // Cleared before the checks below, so each refused path leaves an empty value and not
    // ciphertext.
    value.clear();
    if (!raw) return FieldOpen::refused;
    const auto protection = platform::DataProtection::for_current_user();
    // Bound data must match `place`, whatever `legacy_ok` says; unbound data is decrypted without
    // a place, and only when the caller allows it.
    auto plain = platform::DataProtection::is_bound(*raw) ? protection.unprotect(*raw, place)
                 : legacy_ok                              ? protection.unprotect(*raw)
                             : Result<std::string>(fail("not for here"));
    if (!plain) return FieldOpen::refused;
    value = std::move(*plain);
    return FieldOpen::opened;
}

Status seal_mcp_env(mcp::McpServerConfig& server) {
    const std::string identity = mcp_launch_identity(server);
    // A failure returns midway with earlier values already sealed; `build_snapshot` passes copies,
    // so the live records are not touched.
    for (auto& [name, value] : server.env)
        value = TRY(seal_field(value, field_place("mcp", server.id, "env:" + name, identity)));
    return ok();
}

Status seal_http_headers(tools::HttpToolSpec& tool) {
    const std::string identity = core::http_tool_identity(tool);
    for (auto& h : tool.headers)
        if (h.value)
            *h.value = TRY(
                seal_field(*h.value, field_place("http", tool.id, "header:" + h.name, identity)));
    return ok();
}

Status seal_teach_steps(automation::TeachTask& task) {
    for (size_t i = 0; i < task.steps.size(); ++i) {
        auto& step = task.steps[i];
        step.value =
            TRY(seal_field(step.value, field_place("teach", task.id, fmt::format("step:{}", i),
                                                   teach_step_identity(task, i))));
    }
    return ok();
}

void open_mcp_env(mcp::McpServerConfig& server, const mcp::McpServerList& current,
                  std::vector<std::string>& warnings) {
    // Identity and `legacy_ok` are settled before the loop, because opening a value removes its
    // prefix and it would then count as a plain value in the identity.
    const std::string identity = mcp_seal_identity(server, server);
    const auto* mine = same_id(current, server.id);
    const bool legacy_ok = mine && mcp_seal_identity(*mine, server) == identity;
    for (auto& [name, value] : server.env)
        note_refused(
            open_field(value, field_place("mcp", server.id, "env:" + name, identity), legacy_ok),
            "MCP 服务器", server.name, name, warnings);
}

void open_http_headers(tools::HttpToolSpec& tool, const tools::HttpToolList& current,
                       std::vector<std::string>& warnings) {
    const std::string identity = core::http_tool_identity(tool);
    const auto* mine = same_id(current, tool.id);
    // With no record of this id here, `mine` is null and older unbound values are refused.
    const bool legacy_ok = mine && core::http_tool_identity(*mine) == identity;
    for (auto& h : tool.headers)
        if (h.value)
            note_refused(
                open_field(*h.value, field_place("http", tool.id, "header:" + h.name, identity),
                           legacy_ok),
                "HTTP 工具", tool.name, h.name, warnings);
}

void open_teach_steps(automation::TeachTask& task, const automation::TeachTaskList& current,
                      std::vector<std::string>& warnings) {
    const auto* mine = same_id(current, task.id);
    for (size_t i = 0; i < task.steps.size(); ++i) {
        auto& step = task.steps[i];
        const std::string identity = teach_step_identity(task, i);
        // Only the steps up to this one are compared, so a later step that differs here does not
        // block an older value.
        const bool legacy_ok =
            mine && i < mine->steps.size() && teach_step_identity(*mine, i) == identity;
        // The place uses the zero-based index but the warning counts from one: index 0 is sealed
        // as "step:0" and shown as step 1.
        note_refused(open_field(step.value,
                                field_place("teach", task.id, fmt::format("step:{}", i), identity),
                                legacy_ok),
                     "教学任务", task.name, fmt::format("第 {} 步", i + 1), warnings);
    }
}

}  // namespace tq::backup
