#pragma once
// Short regression suites: each case a prompt with words the answer must and
// must not contain, run one after another against one profile, optionally
// speaking as one bot, scored by case-insensitive substring matching.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/bot_profile.hpp"
#include "gateway/arena.hpp"
#include "gateway/model_profile.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::gateway {

struct EvalCaseInput {
    std::string name;
    std::string prompt;
    std::vector<std::string> expectContains;
    std::vector<std::string> forbidContains;
};
const json::Record<EvalCaseInput>& json_record(const EvalCaseInput*);

struct EvalCaseResult {
    std::string name;
    bool passed = false;
    uint64_t durationMs = 0;
    std::vector<std::string> matched;
    std::vector<std::string> missed;
    std::vector<std::string> violated;
    std::string outputPreview;
};
const json::Record<EvalCaseResult>& json_record(const EvalCaseResult*);

struct EvalSuiteReport {
    std::string botName;
    std::string modelName;
    uint64_t total = 0;
    uint64_t passed = 0;
    double scorePct = 0;
    std::vector<EvalCaseResult> results;
};
const json::Record<EvalSuiteReport>& json_record(const EvalSuiteReport*);

// Matching and the pass rule of one answer; `call_failed` fails the case.
EvalCaseResult judge_eval_case(const EvalCaseInput& c, const std::string& answer, bool call_failed);

Result<EvalSuiteReport> run_eval_suite(const std::vector<agents::BotProfile>& bots,
                                       const std::vector<ModelProfile>& profiles,
                                       const std::optional<std::string>& bot_id,
                                       const std::optional<std::string>& model_id,
                                       const std::vector<EvalCaseInput>& cases, const OneProfileCall& call);

}  // namespace tq::gateway
