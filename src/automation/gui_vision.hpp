#pragma once
// One vision-guided desktop step: the screen goes to a vision model with the
// user's goal, the model's JSON answer becomes a plan with screen
// coordinates, and the plan goes to the GUI executor (a dry run unless asked).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/desktop_observe.hpp"
#include "automation/gui_audit.hpp"
#include "gateway/model_profile.hpp"
#include "gateway/model_reply.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::gateway {
struct ModelCall;
}

namespace tq::automation {

inline constexpr size_t kVisionControlHints = 15;

struct VisionPlan {
    std::string action = "click";
    std::optional<int32_t> x;
    std::optional<int32_t> y;
    std::optional<int32_t> imageX;
    std::optional<int32_t> imageY;
    std::string text;
    std::string keys;
    std::string targetLabel;
    std::string reasoning;
    float confidence = 0.8f;
};
const json::Record<VisionPlan>& json_record(const VisionPlan*);

struct VisionStepAnswer {
    bool ok = false;
    std::string modelUsed;
    std::string screenshotDataUrl;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    VisionPlan plan;
    std::optional<GuiStepResult> actionResult;
    std::string detail;
};
const json::Record<VisionStepAnswer>& json_record(const VisionStepAnswer*);

// The profile to ask when the caller names none; none lets the gateway choose.
std::optional<std::string> choose_vision_model(const std::vector<gateway::ModelProfile>& profiles,
                                               std::string_view model_id);

// The prompt shown with the screenshot: sizes, the foreground window, up to 15
// control hints in image pixels, the goal and the answer's JSON form.
std::string vision_prompt(std::string_view goal, const DesktopObservation& obs, const ScreenCapture& shot);

// The plan in a model's reply: the text from its first "{" to its last "}".
Result<VisionPlan> read_vision_plan(std::string_view reply, const ScreenCapture& shot);

struct VisionStepInput {
    std::string goal;
    std::string modelId;
    bool dryRun = true;
    std::vector<gateway::ModelProfile> profiles;
    std::filesystem::path data_dir;
    std::filesystem::path workspace_root;
};
using VisionModelCaller = std::function<Result<gateway::ModelReply>(const gateway::ModelCall&)>;

// Fails, with nothing executed, on a blank goal, a failed capture, a failed
// model call and a reply without a plan; after that the executor's result
// answers.
Result<VisionStepAnswer> run_gui_vision_step(const VisionStepInput& in, const VisionModelCaller& ask_model);

}  // namespace tq::automation
