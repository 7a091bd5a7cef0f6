#include "core/app_state.hpp"

#include "core/workspace_path.hpp"
#include "platform/data_protection.hpp"

namespace tq::core {

AppState::AppState(std::filesystem::path dir)
    : data_dir(std::move(dir)), secrets(data_dir / kSecretsFileName) {
    // No workspace path reaches the program's stores or the key, whatever
    // the root; the default workspace inside the data folder stays open.
    clear_program_folders();
    protect_program_folder(data_dir, data_dir / "workspace");
    if (auto key = platform::default_user_key_path(); !key.empty())
        protect_program_folder(key.parent_path());
}

}  // namespace tq::core
