#pragma once
// The program's state as a bench loads it.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/app_state.hpp"
#include "core/load_state.hpp"

namespace tq::bench {

// Loaded with the knowledge back-fill off: it is not what is measured, and a
// bench has no orderly shutdown to join it, so left running it would outlive
// main and read statics while they are destroyed.
inline std::shared_ptr<core::AppState> load_bench_state(const std::filesystem::path& data) {
    ::setenv("TAVRO_KB_WARM", "0", 1);
    return core::load_app_state_in(data);
}

}  // namespace tq::bench
