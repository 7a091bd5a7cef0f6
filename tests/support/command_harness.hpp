#pragma once
// Runs page commands through the real dispatch path on a fresh data folder,
// the way the shell calls them, and hands back the answer synchronously.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/dispatcher.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::test {

class CommandHarness {
public:
    // A fresh data folder (TAVRO_QENTA_DATA_DIR) loaded with load_app_state_in.
    CommandHarness();
    ~CommandHarness();

    // Dispatches through command_table(); task commands run on this thread.
    // An unregistered name answers the shell's "not found" text.
    core::CommandAnswer call(std::string_view name, core::Json args = core::Json::object());

    // Loads the data folder again, as the next start would.
    void restart();

    core::AppState& state() { return *state_; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
    std::shared_ptr<core::AppState> state_;
};

}  // namespace tq::test
