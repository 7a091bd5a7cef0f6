#pragma once
// Teach-a-task: recording the user's actions in a controlled browser, the
// replay of a saved task, and the page commands of the teach panel.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/som.hpp"
#include "automation/teach_store.hpp"
#include "core/dispatcher.hpp"
#include "util/cancel.hpp"

namespace tq::automation {

class BrowserGuard;

inline constexpr std::string_view kTeachProfileFolder = "teach-record-profile";
inline constexpr std::string_view kTeachProfileBusyText =
    "受控浏览器录制配置正被录制或另一可见回放占用，请稍后再试";
inline constexpr std::string_view kTeachTaskMissingText = "找不到指定的 Teach-a-Task 任务";
inline constexpr size_t kTeachMaxRecordedSteps = 200;

// The process-wide hold on the shared recording profile: from launch until
// the browser is reaped, so a second browser never hands its window to ours.
class TeachProfileHold {
  public:
    static std::optional<TeachProfileHold> try_take();
    TeachProfileHold(TeachProfileHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    TeachProfileHold& operator=(TeachProfileHold&& o) noexcept {
        if (this != &o) {
            release();
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    ~TeachProfileHold() { release(); }

  private:
    TeachProfileHold() : held_(true) {}
    void release();
    bool held_ = false;
};

// A browser for recording or replay. Members end in reverse order: the
// browser is reaped before the profile hold goes.
struct ControlledBrowser {
    std::optional<TeachProfileHold> hold;
    OwnedBrowser browser;
    CdpClient page;  // a session on its first tab, over its pipe
};

// Visible: a 1200x820 window on "teach-record-profile" (held); headless: a
// fresh private profile removed with the browser. With a guard, every
// connection goes through it (a replay); a recording has none, since there
// the user browses for themselves.
Result<ControlledBrowser> launch_controlled_browser(const std::filesystem::path& data_dir,
                                                    std::string_view url, bool headless,
                                                    const util::CancelHandle* cancel = nullptr,
                                                    const BrowserGuard* guard = nullptr);

struct TeachReplayTrace {
    uint64_t index = 0;
    std::string action;
    bool ok = false;
    std::string detail;
};
const json::Record<TeachReplayTrace>& json_record(const TeachReplayTrace*);

struct TeachReplayResult {
    bool ok = false;
    std::string taskId, taskName;
    uint64_t stepsExecuted = 0;
    std::vector<TeachReplayTrace> traces;
    std::vector<std::string> extractedTexts;
    std::optional<std::string> screenshotPath;
    std::optional<std::string> error;
};
const json::Record<TeachReplayResult>& json_record(const TeachReplayResult*);

// Never fails: every problem stands in the result.
TeachReplayResult start_replay_session(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& workspace_root, const TeachTask& task,
                                       bool headless);
TeachReplayResult run_teach_replay(CdpClient& page, const TeachTask& task, std::string_view start_url,
                                   const std::filesystem::path& workspace_root);

// The first task whose id is task_id, or whose name is task_name with ASCII
// case folded; empty texts match nothing.
std::optional<TeachTask> find_teach_task(const json::Json& tasks, std::string_view task_id,
                                         std::string_view task_name);
// The agents' tool: headless, the stored task untouched, no event.
json::Json run_teach_task_tool(const json::Json& args, const json::Json& tasks,
                               const std::filesystem::path& data_dir, const std::filesystem::path& workspace_root);

// "0"..: the wait of a "wait_ms" step.
uint64_t teach_wait_millis(std::string_view value);

void register_teach_commands(core::CommandTable& table);
// Ends a recording left running, unless a start or stop holds it.
void shutdown_teach_recording();

}  // namespace tq::automation
