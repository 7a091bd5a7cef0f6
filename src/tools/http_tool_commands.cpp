// The page's commands over the user-defined HTTP tools: list, save, delete,
// switch on or off, secret variables, the test call and the two imports. Every edit holds the
// list's lock from the search through the file write.
#include "tools/http_tool_commands.hpp"

#include <algorithm>

#include "backup/held_records.hpp"
#include "backup/record_rules.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/native_secret_commands.hpp"
#include "core/secret_store.hpp"
#include "tools/http_tool_exec.hpp"
#include "tools/http_tool_import.hpp"
#include "util/text.hpp"

namespace tq::tools {

namespace {

using core::AppState;
using core::Args;
using json::Json;

// Merges, writes and answers the whole list; a failed write keeps the edit
// in memory for the next successful one.
Result<Json> merge_and_save(AppState& state, const HttpToolList& imported) {
    auto list = state.http_tools.lock();
    merge_http_tools_by_name(*list, imported);
    TRY_VOID(save_http_tools(state.data_dir, *list));
    return serialize_http_tools(*list);
}

Result<Json> list_cmd(AppState& state, const Args&) { return serialize_http_tools(*state.http_tools.lock()); }

Result<Json> save_cmd(AppState& state, const Args& args) {
    auto spec = TRY(validate_http_tool_spec(TRY(args.record<HttpToolSpec>("spec"))));
    if (spec.enabled)
        if (auto held = backup::held_refusal(state.data_dir, "httpTool", spec.id)) return fail(*held);
    auto list = state.http_tools.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const HttpToolSpec& s) { return s.id == spec.id || s.name == spec.name; });
    // The user saved this tool: its variables follow the address it gave
    // (one entered before any tool named it is bound to this one).
    for (const auto& h : spec.headers)
        if (h.env_key) {
            std::optional<core::KeySlot> before;
            if (it != list->end()) before = core::http_var_slot(*it, *h.env_key);
            TRY_VOID(
                core::follow_edit(state.secrets, before, core::http_var_slot(spec, *h.env_key)));
        }
    if (it != list->end())
        *it = std::move(spec);
    else
        list->push_back(std::move(spec));
    TRY_VOID(save_http_tools(state.data_dir, *list));
    return serialize_http_tools(*list);
}

Result<Json> delete_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    auto list = state.http_tools.lock();
    std::erase_if(*list, [&](const HttpToolSpec& s) { return s.id == id; });
    TRY_VOID(save_http_tools(state.data_dir, *list));
    return serialize_http_tools(*list);
}

// Switched on or off from its card; one a restore holds is switched on by
// taking it, where the user sees what the snapshot brought.
Result<Json> set_enabled_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    const bool enabled = TRY(args.boolean("enabled"));
    if (enabled)
        if (auto held = backup::held_refusal(state.data_dir, "httpTool", id)) return fail(*held);
    auto list = state.http_tools.lock();
    auto changed = *list;
    auto it = std::find_if(changed.begin(), changed.end(), [&](const HttpToolSpec& s) { return s.id == id; });
    if (it == changed.end()) return fail("找不到指定的自定义 HTTP API 工具");
    it->enabled = enabled;
    TRY_VOID(save_http_tools(state.data_dir, changed));
    *list = std::move(changed);
    return serialize_http_tools(*list);
}

Result<Json> set_secret_cmd(AppState& state, const Args& args) {
    std::string env_key = util::trim(TRY(args.text("envKey")));
    std::string value = util::trim(TRY(args.text("value")));
    for (auto& c : env_key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!core::is_valid_env_key(env_key)) return fail(std::string(core::kBadEnvKeyText));
    // Tools left without the value (their path climbs out of its prefix)
    // never read it; the page's own road to a value names them.
    (void)TRY(core::store_http_var(state.secrets, clone_http_tools(*state.http_tools.lock()),
                                   env_key, value));
    return Json(nullptr);
}

Result<Json> test_cmd(AppState& state, const Args& args) {
    const std::string id = TRY(args.text("id"));
    const Json call_args = TRY(args.opt_value("args")).value_or(Json(nullptr));
    std::optional<HttpToolSpec> spec;
    {
        auto list = state.http_tools.lock();
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const HttpToolSpec& s) { return s.id == id || s.name == id; });
        if (it != list->end()) spec = *it;
    }
    if (!spec) return fail("找不到指定的自定义 HTTP API 工具");
    if (auto why = http_tool_refusal(state.data_dir, *spec, true)) return fail(std::move(*why));
    const util::HttpClient plain;
    return json::write_value(
        execute_http_tool(*spec, call_args, &state.secrets, state.http ? *state.http : plain));
}

Result<Json> import_openapi_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("openapiImport", "httpTools"));
    auto imported = TRY(tools_from_openapi(TRY(args.text("openapiJson"))));
    return merge_and_save(state, imported);
}

Result<Json> import_curl_cmd(AppState& state, const Args& args) {
    TRY(backup::import_rule("curlImport", "httpTools"));
    auto spec = TRY(tool_from_curl(TRY(args.text("curlCommand"))));
    return merge_and_save(state, {std::move(spec)});
}

}  // namespace

void register_http_tool_commands(core::CommandTable& table) {
    table.add("http_tools_list", list_cmd);
    table.add("http_tool_save", save_cmd);
    table.add("http_tool_delete", delete_cmd);
    table.add("http_tool_set_enabled", set_enabled_cmd);
    table.add("http_tool_set_secret", set_secret_cmd);
    table.add("http_tool_test", test_cmd);
    table.add("http_tool_import_openapi", import_openapi_cmd);
    table.add("http_tool_import_curl", import_curl_cmd);
}

}  // namespace tq::tools
