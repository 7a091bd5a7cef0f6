#include "support/command_harness.hpp"

#include <utility>

#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/load_state.hpp"

namespace tq::test {

CommandHarness::CommandHarness() {
    env_.set("TAVRO_QENTA_DATA_DIR", dir_.path().string());
    // Keep the per-user key and XDG folders inside the test folder.
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "xdg-config").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "xdg-data").string());
    env_.set("TAVRO_KB_WARM", "0");
    restart();
}

CommandHarness::~CommandHarness() = default;

void CommandHarness::restart() {
    state_.reset();
    state_ = core::load_app_state_in(dir_.path());
}

core::CommandAnswer CommandHarness::call(std::string_view name, core::Json args) {
    core::CommandAnswer answer;
    bool answered = false;
    core::CommandCall call{std::string(name), std::move(args), [&](core::CommandAnswer a) {
                               answer = std::move(a);
                               answered = true;
                           }};
    const auto run_here = [](std::function<void()> task) { task(); };
    if (!core::dispatch_command(core::command_table(), *state_, std::move(call), run_here))
        return core::CommandAnswer{false, core::Json(core::command_not_found_text(name))};
    if (!answered) return core::CommandAnswer{false, core::Json("no answer")};
    return answer;
}

}  // namespace tq::test
