#pragma once
// One question to several model profiles at once, every reply side by side.
// Also the one-profile model call that the arena and the evaluation suites
// share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model_profile.hpp"
#include "gateway/usage.hpp"
#include "util/result.hpp"

namespace tq::core {
struct AppState;
}

namespace tq::gateway {

struct OneProfileAnswer {
    std::string text;
    std::optional<TokenUsage> usage;
};

// One non-streamed completion on exactly this profile: no tools, no cancel,
// no routing ledger, smart routing off. Errors are the call's failure text.
using OneProfileCall = std::function<Result<OneProfileAnswer>(
    const ModelProfile& profile, const std::vector<Json>& messages, std::string_view reasoning_effort)>;
OneProfileCall one_profile_call(core::AppState& state);

struct ArenaEntry {
    std::string modelId;
    std::string modelName;
    bool ok = false;
    uint64_t durationMs = 0;
    std::string output;
    std::string error;
    uint64_t promptTokens = 0;
    uint64_t completionTokens = 0;
    uint64_t cachedTokens = 0;
};
const json::Record<ArenaEntry>& json_record(const ArenaEntry*);

struct ArenaReport {
    std::string prompt;
    std::vector<ArenaEntry> entries;
};
const json::Record<ArenaReport>& json_record(const ArenaReport*);

// The profiles compared: the given ids in order (unknown ones skipped, at
// most four), or the first three of the list when no id is given.
std::vector<ModelProfile> arena_selection(const std::vector<ModelProfile>& profiles,
                                          const std::vector<std::string>& model_ids);

Result<ArenaReport> arena_compare(const std::vector<ModelProfile>& profiles,
                                  const std::vector<std::string>& model_ids, std::string_view prompt,
                                  const OneProfileCall& call);

}  // namespace tq::gateway
