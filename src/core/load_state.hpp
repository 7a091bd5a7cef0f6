#pragma once
// Building the one AppState from the data folder at start-up.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

namespace tq::core {

struct AppState;
struct AppSettings;

// Reads every store, falling back to defaults or empty lists where a store is
// missing or damaged, brings old data forward and starts the knowledge
// back-fill. Never fails; asks nobody anything.
std::shared_ptr<AppState> load_app_state();
// The same on a folder the caller resolved.
std::shared_ptr<AppState> load_app_state_in(const std::filesystem::path& data_dir);

// load_app_state_in on a thread of its own; the future holds the state.
std::shared_future<std::shared_ptr<AppState>> start_loading_state(const std::filesystem::path& data_dir);

// The settings as settings.json holds them, read without writing anything
// (defaults when it is missing or damaged, as the load then takes them too):
// what the window is built from while the state loads.
AppSettings read_saved_settings(const std::filesystem::path& data_dir);

// TAVRO_KB_WARM: "0", "no", "off", "false" (trimmed, any case) turn the
// back-fill off; anything else, or no value, leaves it on.
bool knowledge_backfill_wanted(std::optional<std::string_view> kb_warm);

}  // namespace tq::core
