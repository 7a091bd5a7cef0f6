/*
 * Binds the repository panel's command names to the functions that do the work. Each handler reads
 * its arguments first, then asks the state for the workspace root on every call, and converts the
 * outcome to JSON. Errors from arguments or from the called function pass through TRY and end the
 * handler.
 */
#include "tools/repo_commands.hpp"

#include "core/app_state.hpp"
#include "tools/fuzzy_find.hpp"
#include "tools/git_workbench.hpp"
#include "tools/repo_map.hpp"
#include "tools/test_runner.hpp"
#include "util/text.hpp"
#include "workspace/register.hpp"

namespace tq::tools {

void register_repo_commands(core::CommandTable& table) {
    table.add("repo_map_generate", [](core::AppState& state, const core::Args& args) -> Result<core::Json> {
        // May be absent: build_repo_map then uses 60, and it clamps a given number to 10 through
        // 200.
        const auto max_files = TRY(args.opt_u64("maxFiles"));
        return core::Json(TRY(repo_map_generate(workspace::workspace_root(state), max_files)));
    });
    table.add("workspace_fuzzy_find", [](core::AppState& state, const core::Args& args) -> Result<core::Json> {
        const std::string query = TRY(args.text("query"));
        const auto limit = TRY(args.opt_u64("limit"));
        // A blank query answers at once, without reading the root.
        if (util::trim_view(query).empty()) return core::Json::array();
        return core::Json(workspace_fuzzy_find(workspace::workspace_root(state), query, limit));
    });
    table.add("git_workbench_status_cmd", [](core::AppState& state, const core::Args&) -> Result<core::Json> {
        return core::Json(git_workbench_status(workspace::workspace_root(state)));
    });
    table.add("git_workbench_commit_cmd", [](core::AppState& state, const core::Args& args) -> Result<core::Json> {
        const std::string message = TRY(args.text("message"));
        const auto stage_all = TRY(args.opt_bool("stageAll"));
        // A missing stageAll counts as true, so the caller must send false explicitly to commit
        // without asking for everything to be staged.
        return core::Json(TRY(git_workbench_commit(workspace::workspace_root(state), message, stage_all.value_or(true))));
    });
    table.add("workspace_run_tests", [](core::AppState& state, const core::Args& args) -> Result<core::Json> {
        const auto custom = TRY(args.opt_text("customCmd"));
        return core::Json(workspace_run_tests(workspace::workspace_root(state), custom,
                                              workspace::default_sandbox_fences(state.data_dir)));
    });
}

}  // namespace tq::tools
