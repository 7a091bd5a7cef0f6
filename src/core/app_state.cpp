#include "core/app_state.hpp"

namespace tq::core {

AppState::AppState(std::filesystem::path dir)
    : data_dir(std::move(dir)), secrets(data_dir / kSecretsFileName) {}

std::optional<std::string> proxy_for_url(const std::string& /*url*/) {
    // No proxy settings are read yet: every request goes direct.
    return std::nullopt;
}

}  // namespace tq::core
