#pragma once
// What becomes of a tool's JSON result: the text the model reads next (capped,
// large outputs cached with head, tail and a structure digest, outside data
// wrapped as inert), the trace item, the step journal row, and the two texts
// written from a run's steps.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "util/json.hpp"

namespace tq::agents {

using Json = json::Json;

namespace step_status {
inline constexpr std::string_view kExecuted = "EXECUTED";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kDenied = "DENIED";
inline constexpr std::string_view kLoopGuard = "LOOP_GUARD";
inline constexpr std::string_view kPendingApproval = "PENDING_APPROVAL";
}  // namespace step_status

inline constexpr size_t kCacheThresholdChars = 6001;
inline constexpr size_t kFedBackCapChars = 4800;
inline constexpr size_t kPreviewChars = 240;
inline constexpr size_t kToolCacheKeptFiles = 200;
inline constexpr int kStepJournalKeptRows = 1000;

struct ShapeInput {
    std::string_view tool;  // canonical name
    const Json* args = nullptr;
    const Json* result = nullptr;
    bool ok = false;
    std::string_view session_id;
    std::filesystem::path data_dir;
};

struct ShapedResult {
    std::string fed_back;
    chat::ToolTraceItem step;
    bool outside_data = false;  // the run is contaminated from now on
    bool grounding = false;     // fed_back joins the run's read texts
};

ShapedResult shape_tool_result(const ShapeInput& in);

// Outside text as inert data for the model: nonce tags naming the source
// and the data-only policy.
std::string wrap_outside_data(std::string_view text, std::string_view source);

bool is_outside_data_tool(std::string_view canonical);
bool is_source_reading_tool(std::string_view canonical);
// The name part of a cache file: 24 characters, [a-z0-9] kept, others "_".
std::string tool_cache_name(std::string_view canonical);
// "[工具 {} 返回]: {}"
std::string feedback_line(std::string_view tool, std::string_view fed_back);

std::string stop_run_summary(std::string_view interim, const std::vector<chat::ToolTraceItem>& trace);
std::string digest_tool_results(std::string_view answer, const std::vector<chat::ToolTraceItem>& trace);

}  // namespace tq::agents
