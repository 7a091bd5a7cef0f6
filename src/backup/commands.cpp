#include "backup/commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "backup/legacy_import.hpp"
#include "backup/snapshot.hpp"
#include "backup/update.hpp"
#include "chat/run_registry.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"

namespace tq::backup {

namespace {

using core::AppState;
using core::Args;
using json::Json;

// A restore runs off the command lane; it and the other commands that write
// or copy the whole data set take turns, so none sees another half done.
std::unique_lock<std::mutex> whole_data_turn() {
    static std::mutex mu;
    return std::unique_lock(mu);
}

Result<Json> backup_cmd(AppState& state, const Args&) {
    const auto turn = whole_data_turn();
    return json::write_value(TRY(backup_data_bundle(state, kBackupPrefix)));
}

Result<Json> restore_cmd(AppState& state, const Args& args) {
    auto rel = TRY(args.text("relPath"));
    // Chat turns and group runs could run for minutes (or wait on a model
    // without end): they are told to stop, and what they wrote before
    // stopping is in the safety snapshot. Writers are refused from here on
    // and those under way finish first, so the safety snapshot holds every
    // write answered before it.
    const size_t stopped = chat::stop_runs_for_restore(state);
    const auto gate = TRY(state.restore_gate.restore());
    const auto turn = whole_data_turn();
    RestoreResult result = TRY(restore_data_bundle(state, rel));
    if (stopped > 0)
        result.warnings.push_back(fmt::format(
            "恢复开始时停止了 {} 个进行中的对话或群聊任务；它们停止前写下的内容在安全快照 {} 中",
            stopped, result.safetyBackupPath));
    return json::write_value(result);
}

Result<Json> held_list_cmd(AppState& state, const Args&) {
    return json::write_value(load_held(state.data_dir));
}

Result<Json> take_held_cmd(AppState& state, const Args& args) {
    auto kind = TRY(args.text("kind"));
    auto id = TRY(args.text("id"));
    const auto turn = whole_data_turn();
    return json::write_value(TRY(take_held(state, kind, id)));
}

Result<Json> check_update_cmd(AppState& state, const Args& args) {
    auto feed = TRY(args.opt_text("feedUrl"));
    return json::write_value(TRY(check_update_manifest(state, std::move(feed))));
}

Result<Json> download_update_cmd(AppState& state, const Args& args) {
    DownloadRequest request;
    request.download_url = TRY(args.text("downloadUrl"));
    request.expected_sha256 = TRY(args.text("expectedSha256"));
    request.version = TRY(args.opt_text("version"));
    request.sha256_sig = TRY(args.opt_text("sha256Sig"));
    return json::write_value(TRY(download_verified_update(state, request)));
}

Result<Json> launch_update_cmd(AppState& state, const Args& args) {
    auto rel = TRY(args.text("relPath"));
    auto sha = TRY(args.text("expectedSha256"));
    return Json(TRY(launch_verified_update(state, rel, sha)));
}

Result<Json> legacy_detect_cmd(AppState&, const Args&) { return Json(detect_legacy_dirs()); }

Result<Json> legacy_import_cmd(AppState& state, const Args& args) {
    auto dir = TRY(args.text("sourceDir"));
    const auto turn = whole_data_turn();
    return json::write_value(TRY(legacy_import_data(state, dir)));
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("backup_data_bundle", backup_cmd);
    table.add("restore_data_bundle", restore_cmd);
    table.add("restore_held_list", held_list_cmd);
    table.add("restore_take_held", take_held_cmd);
    table.add("legacy_detect_dirs", legacy_detect_cmd);
    table.add("legacy_import_data", legacy_import_cmd);
    table.add("check_update_manifest", check_update_cmd);
    table.add("download_verified_update", download_update_cmd);
    table.add("launch_verified_update", launch_update_cmd);
}

}  // namespace tq::backup
