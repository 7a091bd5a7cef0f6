/*
 * Runs one command in the workspace root through the sandbox and turns the raw result into a
 * report. workspace_run_tests settles the command, falling back on guess_test_command when the
 * caller gives none, and summary_of words the outcome. to_json then writes the report under
 * camelCase keys.
 */
#include "tools/test_runner.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "util/text.hpp"

namespace tq::tools {

namespace fs = std::filesystem;

namespace {

struct Marker {
    std::string_view file;
    std::string_view command;
};

// The first marker present decides.
constexpr Marker kMarkers[] = {
    {"Cargo.toml", "cargo test --lib"},
    {"package.json", "npm test"},
    {"pyproject.toml", "pytest -q"},
    {"pytest.ini", "pytest -q"},
};
// Returned when no marker file is found, so a guess is never an empty command.
constexpr std::string_view kFallbackCommand = "git status -s";

// The order of the tests matters: a blocked or timed-out run is named as such before ok and
// exit_code are looked at, so neither is worded as an ordinary failure.
std::string summary_of(const workspace::SandboxRunResult& r) {
    if (r.blocked) return fmt::format("测试命令被沙箱拦截：{}", util::trim(r.stderr_text));
    if (r.timed_out) return fmt::format("测试执行超时（{}ms）", r.duration_ms);
    if (r.ok) return fmt::format("测试通过（exit 0 · {}ms）", r.duration_ms);
    return fmt::format("测试失败（exit {} · {}ms）", r.exit_code, r.duration_ms);
}

}  // namespace

std::string guess_test_command(const fs::path& root) {
    for (const auto& m : kMarkers) {
        // With an error code passed in, a missing or unreadable path counts as "no marker" instead
        // of throwing.
        std::error_code ec;
        if (fs::is_regular_file(root / m.file, ec)) return std::string(m.command);
    }
    return std::string(kFallbackCommand);
}

TestRunReport workspace_run_tests(const fs::path& root, const std::optional<std::string>& custom_cmd,
                                  const workspace::SandboxFences& fences) {
    TestRunReport report;
    // A command of blanks only trims to empty and is treated as none given.
    report.command = custom_cmd ? util::trim(*custom_cmd) : std::string();
    if (report.command.empty()) report.command = guess_test_command(root);
    const auto run =
        workspace::run_sandboxed_command(report.command, root, workspace::kSandboxMaxTimeoutMs, fences);
    report.ok = run.ok;
    report.exit_code = run.exit_code;
    report.duration_ms = run.duration_ms;
    report.summary = summary_of(run);
    // The outer trim removes the newline left over when either stream is empty.
    report.output = core::redact_secrets(
        util::trim(fmt::format("{}\n{}", util::trim(run.stdout_text), util::trim(run.stderr_text))));
    return report;
}

void to_json(nlohmann::ordered_json& j, const TestRunReport& r) {
    j = nlohmann::ordered_json{{"command", r.command},        {"ok", r.ok},
                               {"exitCode", r.exit_code},     {"durationMs", r.duration_ms},
                               {"summary", r.summary},        {"output", r.output}};
}

}  // namespace tq::tools
