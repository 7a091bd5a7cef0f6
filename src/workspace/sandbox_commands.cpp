#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/dispatcher.hpp"
#include "workspace/sandbox.hpp"

namespace tq::workspace {

namespace {
constexpr uint64_t kDefaultTimeoutMs = 10000;
}

Result<nlohmann::ordered_json> sandbox_run_cmd(const std::filesystem::path& workspace_root,
                                               const SandboxFences& fences,
                                               const core::Args& args) {
    auto command = TRY(args.text("command"));
    auto timeout = TRY(args.opt_u64("timeoutMs")).value_or(kDefaultTimeoutMs);
    // The child's wait is blocking work; it gets a thread of its own so a
    // fault there is reported instead of taking the pool thread with it.
    std::optional<SandboxRunResult> result;
    std::string failure;
    try {
        std::thread worker([&] {
            try {
                result = run_sandboxed_command(command, workspace_root, timeout, fences);
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown";
            }
        });
        worker.join();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!result) return fail(fmt::format("沙箱线程异常: {}", failure));
    return nlohmann::ordered_json(*result);
}

}  // namespace tq::workspace
