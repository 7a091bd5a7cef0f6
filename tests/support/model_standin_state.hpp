#pragma once
// Points a loaded state at the model stand-in, as a user who entered one
// chat-completions model would: an active profile "p1" whose key is stored
// sealed, and no local Ollama to fall back to.
#include "core/app_state.hpp"
#include "support/model_standins.hpp"
#include "util/result.hpp"

namespace tq::test {

inline constexpr std::string_view kStandinKey = "sk-standin-key";

Status use_model_standin(core::AppState& state, ModelStandin& models);

}  // namespace tq::test
