#include "backup/commands.hpp"

#include "backup/snapshot.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"

namespace tq::backup {

namespace {

using core::AppState;
using core::Args;
using json::Json;

Result<Json> backup_cmd(AppState& state, const Args&) {
    return json::write_value(TRY(backup_data_bundle(state, kBackupPrefix)));
}

Result<Json> restore_cmd(AppState& state, const Args& args) {
    auto rel = TRY(args.text("relPath"));
    return json::write_value(TRY(restore_data_bundle(state, rel)));
}

}  // namespace

void register_commands(core::CommandTable& table) {
    table.add("backup_data_bundle", backup_cmd);
    table.add("restore_data_bundle", restore_cmd);
}

}  // namespace tq::backup
