/*
 * Loads an app state from a temporary folder and turns the callback-style dispatch into a blocking
 * call. The environment and any seeded files must be in place before the state is loaded, so
 * construction follows that order. Commands then go through one function that waits for the
 * answer, and the two checking wrappers add the expected outcome to it.
 */
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/command_registry.hpp"
#include "core/load_state.hpp"

namespace tq::test {

CommandHarness::CommandHarness() : CommandHarness([](const std::filesystem::path&) {}) {}

CommandHarness::CommandHarness(const std::function<void(const std::filesystem::path&)>& prepare)
    : data_dir_(temp_.path() / "data") {
    std::filesystem::create_directories(data_dir_);
    env_.set("TAVRO_QENTA_DATA_DIR", data_dir_.string());
    env_.set("XDG_CONFIG_HOME", (temp_.path() / "config").string());
    env_.set("TAVRO_KB_WARM", "0");
    prepare(data_dir_);
    state_ = core::load_app_state_in(data_dir_);
}

void CommandHarness::restart() {
    // Releases the harness's hold on the old state before the same folder is loaded again.
    state_.reset();
    state_ = core::load_app_state_in(data_dir_);
}

core::CommandAnswer CommandHarness::call(std::string_view name, core::Json args) {
    std::promise<core::CommandAnswer> answered;
    auto future = answered.get_future();
    // The callback refers to a promise on this stack frame, which stays valid because the function
    // waits below. It may answer only once, as a second set_value would throw.
    core::CommandCall call{std::string(name), std::move(args), [&answered](core::CommandAnswer a) {
                               answered.set_value(std::move(a));
                           }};
    // An unknown name returns here, since waiting on the future would never end.
    if (!core::dispatch_command(core::command_table(), *state_, std::move(call)))
        return core::CommandAnswer{false, core::Json(core::command_not_found_text(name)), {}};
    core::CommandAnswer a = future.get();
    // A reply given as text reaches tests as the value the page parses.
    if (!a.text.empty()) {
        a.value = core::Json::parse(a.text);
        a.text.clear();
    }
    return a;
}

core::Json CommandHarness::ok(std::string_view name, core::Json args) {
    auto a = call(name, std::move(args));
    // A non-fatal check: the test is marked failed but goes on with the returned value.
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
}

std::string CommandHarness::err(std::string_view name, core::Json args) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

}  // namespace tq::test
