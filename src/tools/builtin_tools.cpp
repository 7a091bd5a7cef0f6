#include "tools/builtin_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/tool_names.hpp"
#include "core/app_state.hpp"
#include "tools/builtin_common.hpp"
#include "tools/lookup_tools.hpp"
#include "tools/web_tools.hpp"
#include "workspace/register.hpp"

namespace tq::tools {

using json::Json;

namespace {

// Tools whose entry points live in the command-line bridge and the git job,
// not part of this build yet: the dispatcher does not run them and the
// catalogue does not offer them.
constexpr std::string_view kNotYetRun[] = {"cli_probe", "media_ffmpeg", "git_status"};

Result<Json> run_builtin_tool_cmd(core::AppState& state, const core::Args& args) {
    const std::string tool_name = TRY(args.text("toolName"));
    const Json arguments = TRY(args.opt_value("arguments")).value_or(Json());
    auto canonical = agents::normalize_builtin_tool_name(tool_name);
    if (!canonical) return fail(fmt::format("未知内置工具：{}", tool_name));
    // A copy, so a later change of the root does not reach the running call.
    const auto root = workspace::workspace_root(state);
    return dispatch_builtin_tool(*canonical, arguments, root, *state.http, &state.secrets);
}

}  // namespace

Json available_builtin_tool_schemas() {
    Json out = Json::array();
    for (auto& s : builtin_tool_schemas()) {
        auto name = s["function"]["name"].get<std::string>();
        if (std::find(std::begin(kNotYetRun), std::end(kNotYetRun), name) == std::end(kNotYetRun))
            out.push_back(std::move(s));
    }
    return out;
}

Json dispatch_builtin_tool(std::string_view name, const Json& args, const std::filesystem::path&,
                           const util::HttpClient& http, core::SecretStore* secrets) {
    if (name == "web.search") return run_web_search(http, args);
    if (name == "web.read_url") return run_web_read_url(http, args);
    if (name == "weather.current") return run_weather_current(http, args);
    if (name == "wiki.summary") return run_wiki_summary(http, args);
    if (name == "arxiv.search") return run_arxiv_search(http, args);
    if (name == "github.repo_info") return run_github_repo_info(http, args, secrets);
    if (name == "github.search_repos") return run_github_search_repos(http, args, secrets);
    if (name == "huggingface.search") return run_huggingface_search(http, args);
    if (name == "npm.package") return run_npm_package(http, args);
    if (name == "hot.trends") return run_hot_trends(http, args);
    if (name == "bilibili.summary") return run_bilibili_summary(http, args);
    return tool_failure(fmt::format("未知内置免密工具: {}", name));
}

void register_commands(core::CommandTable& table) {
    table.add("run_builtin_tool_cmd", run_builtin_tool_cmd);
}

}  // namespace tq::tools
