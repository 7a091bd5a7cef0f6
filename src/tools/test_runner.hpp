#pragma once
// One-click test runs in the workspace: the user's command, else one guessed
// from the marker files in the root, always through the command sandbox.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/sandbox.hpp"

namespace tq::tools {

struct TestRunReport {
    std::string command;
    bool ok = false;
    int32_t exit_code = -1;
    uint64_t duration_ms = 0;
    std::string summary;
    std::string output;
};

void to_json(nlohmann::ordered_json& j, const TestRunReport& r);

// The test command the root's marker files suggest.
std::string guess_test_command(const std::filesystem::path& root);

TestRunReport workspace_run_tests(const std::filesystem::path& root, const std::optional<std::string>& custom_cmd,
                                  const workspace::SandboxFences& fences);

}  // namespace tq::tools
