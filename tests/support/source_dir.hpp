#pragma once
// Where the source tree is: ctest sets TQ_SOURCE_DIR; a test binary run by
// hand from the tree's root finds it as the working folder.
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tq::test {

inline std::filesystem::path source_dir() {
    const char* src = std::getenv("TQ_SOURCE_DIR");
    return src ? std::filesystem::path(src) : std::filesystem::current_path();
}

// A helper program the tests start (tests/helpers/).
inline std::filesystem::path helper_path(std::string_view name) { return source_dir() / "tests" / "helpers" / name; }

}  // namespace tq::test
