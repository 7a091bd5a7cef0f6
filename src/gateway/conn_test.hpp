#pragma once
// One tiny prompt to one saved profile, in its own request shape, without
// routing, failover, masking or retries: did a usable answer come back, how
// long it took, and its first words or why it failed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gateway/model_profile.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::gateway {

struct ModelTestResult {
    bool ok = false;
    uint64_t latencyMs = 0;
    std::string replyPreview;
    std::optional<std::string> error;
};
const json::Record<ModelTestResult>& json_record(const ModelTestResult*);

// "HTTP {status}: {body}" plus, when the answer points at the model name,
// the names the endpoint really serves.
ModelTestResult diagnose_model_error(const util::HttpClient& http, int status, std::string_view body,
                                     const ModelProfile& profile, const std::optional<std::string>& key,
                                     std::chrono::steady_clock::time_point start);

ModelTestResult test_profile_connectivity(const util::HttpClient& http, const ModelProfile& profile,
                                          const std::optional<std::string>& key);
// Errors: "找不到指定模型配置".
Result<ModelTestResult> test_model_connectivity(const std::string& profile_id, core::AppState& state);

}  // namespace tq::gateway
