/*
 * Translates terminal commands between JSON arguments and the pty functions. Argument errors and
 * terminal errors both return early through TRY, and commands with nothing to report answer null.
 */
#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "workspace/pty_term.hpp"

namespace tq::workspace {
using Json = nlohmann::ordered_json;

namespace {
// Used when the page names no shell. pty_shell_program falls back to the login shell when no
// listed shell has this name, so the default need not exist on the machine.
constexpr std::string_view kDefaultShell = "powershell";
}

Result<Json> pty_start_cmd(const EventSink& sink, const std::filesystem::path& workspace_root,
                           const core::Args& args) {
    auto shell = TRY(args.opt_text("shell")).value_or(std::string(kDefaultShell));
    auto cols = TRY(args.opt_port("cols"));
    auto rows = TRY(args.opt_port("rows"));
    auto info = TRY(start_pty_in_workspace(sink, workspace_root, shell, cols, rows));
    return Json(info);
}

Result<Json> pty_write_cmd(const core::Args& args) {
    auto id = TRY(args.text("ptyId"));
    auto data = TRY(args.text("data"));
    TRY_VOID(pty_write(id, data));
    return Json(nullptr);
}

Result<Json> pty_resize_cmd(const core::Args& args) {
    auto id = TRY(args.text("ptyId"));
    auto cols = TRY(args.port("cols"));
    auto rows = TRY(args.port("rows"));
    TRY_VOID(pty_resize(id, cols, rows));
    return Json(nullptr);
}

Result<Json> pty_read_cmd(const core::Args& args) {
    auto id = TRY(args.text("ptyId"));
    auto out = TRY(pty_read(id));
    return Json{{"alive", out.alive}, {"output", out.output}, {"ptyId", out.pty_id}};
}

Result<Json> pty_kill_cmd(const core::Args& args) {
    auto id = TRY(args.text("ptyId"));
    // An unknown id is not an error here: the answer is false, and true when a session was closed.
    return Json(pty_kill(id));
}

Json pty_shells_cmd() {
    Json list = Json::array();
    for (const auto& c : pty_shell_choices())
        list.push_back(Json{{"name", c.name}, {"path", c.path}, {"default", c.is_default}});
    return list;
}

}  // namespace tq::workspace
