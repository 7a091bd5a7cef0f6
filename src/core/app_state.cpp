#include "core/app_state.hpp"

namespace tq::core {

AppState::AppState(std::filesystem::path dir)
    : data_dir(std::move(dir)), secrets(data_dir / kSecretsFileName) {}

}  // namespace tq::core
