/*
 * Exposes the workspace operations to the page: each command unpacks its named arguments, calls
 * one workspace function and wraps the answer as JSON. TRY ends a command at the first failed
 * step, so the workspace function runs only after its arguments have been read. The commands keep
 * no state; the root or the picker comes in with each call.
 */
#include "workspace/commands.hpp"

#include "core/workspace_path.hpp"
#include "util/time.hpp"
#include "workspace/workspace_files.hpp"

namespace tq::workspace {

namespace fs = std::filesystem;

namespace {

template <class T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(item);
    return out;
}

}  // namespace

// Without `relDir` the listing is of the root itself, and hidden entries are left out unless asked
// for.
Result<Json> cmd_workspace_list(const fs::path& root, const Args& args) {
    const std::string rel_dir = TRY(args.opt_text("relDir")).value_or(".");
    const bool show_hidden = TRY(args.opt_bool("showHidden")).value_or(false);
    return list_json(TRY(list_workspace_dir(root, rel_dir, show_hidden)));
}

Result<Json> cmd_workspace_read(const fs::path& root, const Args& args) {
    const std::string rel_path = TRY(args.text("relPath"));
    return Json(TRY(read_workspace_text(root, rel_path)));
}

Result<Json> cmd_workspace_write(const fs::path& root, const Args& args) {
    const std::string rel_path = TRY(args.text("relPath"));
    const std::string content = TRY(args.text("content"));
    return Json(TRY(core::write_workspace_file(root, rel_path, content)));
}

Result<Json> cmd_workspace_search(const fs::path& root, const Args& args) {
    const std::string query = TRY(args.text("query"));
    const uint64_t max_results = TRY(args.opt_u64("maxResults")).value_or(50);
    return list_json(TRY(search_workspace_text(root, query, max_results)));
}

Result<Json> cmd_workspace_pack_zip(const fs::path& root, const Args& args) {
    const std::string dir_rel = TRY(args.opt_text("dirRel")).value_or(".");
    const std::optional<std::string> output = TRY(args.opt_text("outputRelPath"));
    // `output` must outlive this call, because the optional view passed here points into its
    // string.
    auto packed = TRY(pack_workspace_dir(
        root, dir_rel, output ? std::optional<std::string_view>(*output) : std::nullopt,
        util::now()));
    return Json(packed);
}

Result<Json> cmd_pick_workspace_folder(FolderPicker& picker, const Args&) {
    const auto chosen = TRY(run_folder_picker(picker));
    // A cancelled dialog is a success with JSON null, so the page can tell it from an error.
    return chosen ? Json(*chosen) : Json(nullptr);
}

}  // namespace tq::workspace
