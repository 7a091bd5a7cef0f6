#pragma once
// Runs commands through the real dispatch path against a fresh data folder,
// as the shell will: the process-wide command table, a loaded AppState and
// dispatch_command, waiting for the answer (task commands included).
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::test {

class CommandHarness {
  public:
    // Points TAVRO_QENTA_DATA_DIR and XDG_CONFIG_HOME at a fresh folder and
    // loads the state from it. `prepare` may seed store files first.
    CommandHarness();
    explicit CommandHarness(
        const std::function<void(const std::filesystem::path& data_dir)>& prepare);

    // Drops the state and loads the same data folder again, as a new start would.
    void restart();

    core::AppState& state() { return *state_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& root() const { return temp_.path(); }

    // The answer; for a name that is no command, the shell's not-found text.
    core::CommandAnswer call(std::string_view name, core::Json args = core::Json::object());
    // The reply of a call that must succeed (a failing call fails the test).
    core::Json ok(std::string_view name, core::Json args = core::Json::object());
    // The error text of a call that must fail.
    std::string err(std::string_view name, core::Json args = core::Json::object());

  private:
    TempDir temp_;
    ScopedEnv env_;
    std::filesystem::path data_dir_;
    std::shared_ptr<core::AppState> state_;
};

}  // namespace tq::test
