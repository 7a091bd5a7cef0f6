/*
 * Runs one built-in tool by name and returns its JSON result. The page command resolves the given
 * name to its canonical form, takes the workspace root and hands both to the dispatcher, which
 * compares names in turn and calls the matching tool. Failures inside a tool travel as result
 * objects with "ok" false, so the command itself fails only when its arguments cannot be read or
 * the name is unknown.
 */
#include "tools/builtin_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/tool_names.hpp"
#include "core/app_state.hpp"
#include "tools/builtin_common.hpp"
#include "tools/cli_bridge.hpp"
#include "tools/git_run.hpp"
#include "tools/lookup_tools.hpp"
#include "tools/web_tools.hpp"
#include "workspace/register.hpp"

namespace tq::tools {

using json::Json;

namespace {

Result<Json> run_builtin_tool_cmd(core::AppState& state, const core::Args& args) {
    const std::string tool_name = TRY(args.text("toolName"));
    // Missing arguments become JSON null, which the argument readers treat as an object without
    // members.
    const Json arguments = TRY(args.opt_value("arguments")).value_or(Json());
    auto canonical = agents::normalize_builtin_tool_name(tool_name);
    if (!canonical) return fail(fmt::format("未知内置工具：{}", tool_name));
    // A copy, so a later change of the root does not reach the running call.
    const auto root = workspace::workspace_root(state);
    return dispatch_builtin_tool(*canonical, arguments, root, *state.http, &state.secrets);
}

// The job's own fault (not git's) ends as a result too, never as the
// command's failure.
Json run_git_status(const std::filesystem::path& root) {
    try {
        return git_status_job(root);
    } catch (const std::exception& e) {
        return tool_failure(fmt::format("git 状态任务异常终止: {}", e.what()));
    }
}

}  // namespace

// Names are matched exactly, so aliases must be resolved beforehand. `args` may be null.
Json dispatch_builtin_tool(std::string_view name, const Json& args, const std::filesystem::path& workspace_root,
                           const util::HttpClient& http, core::SecretStore* secrets) {
    // The bridge blocks this task's thread until its program ends.
    if (name == "cli.probe" || name == "media.ffmpeg") return run_cli_bridge_tool(name, args, workspace_root);
    if (name == "git.status") return run_git_status(workspace_root);
    if (name == "web.search") return run_web_search(http, args);
    if (name == "web.read_url") return run_web_read_url(http, args);
    if (name == "weather.current") return run_weather_current(http, args);
    if (name == "wiki.summary") return run_wiki_summary(http, args);
    if (name == "arxiv.search") return run_arxiv_search(http, args);
    // Only the two GitHub tools receive the secret store.
    if (name == "github.repo_info") return run_github_repo_info(http, args, secrets);
    if (name == "github.search_repos") return run_github_search_repos(http, args, secrets);
    if (name == "huggingface.search") return run_huggingface_search(http, args);
    if (name == "npm.package") return run_npm_package(http, args);
    if (name == "hot.trends") return run_hot_trends(http, args);
    if (name == "bilibili.summary") return run_bilibili_summary(http, args);
    // Reached when a name has no branch above, including a canonical one that was never wired in
    // here.
    return tool_failure(fmt::format("未知内置免密工具: {}", name));
}

void register_commands(core::CommandTable& table) {
    table.add("run_builtin_tool_cmd", run_builtin_tool_cmd);
}

}  // namespace tq::tools
