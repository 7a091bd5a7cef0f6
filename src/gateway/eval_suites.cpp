/*
 * Picks a bot and a model profile, sends the cases one by one through the caller's `call`, and
 * folds the judged answers into a report. run_eval_suite drives the work, while judge_eval_case
 * scores a finished answer without calling a model, so the pass rule can be exercised alone. A
 * failed call is turned into text and judged like an answer, with a flag that keeps it from
 * passing. The JSON records describe the input and the report for serialization.
 */
#include "gateway/eval_suites.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "gateway/discovery.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

// Cases past the twelfth are dropped without an error: they are neither sent nor counted in the
// report's total.
constexpr size_t kMaxCases = 12;
constexpr size_t kPreviewChars = 240;
constexpr std::string_view kNoBotName = "直聊通用助手";
constexpr std::string_view kDefaultSystemPrompt = "你是Tavro本地优先 AI 工作站助手，回答准确、简洁、不虚构。";

// Treats a missing id and a blank one alike. The trimming serves this test alone; ids are later
// compared exactly as they came, so an id with a stray space finds nothing.
bool given(const std::optional<std::string>& s) { return s && !util::trim(*s).empty(); }

}  // namespace

// The pointer parameter is never read; its type alone selects the overload. The record is built on
// the first call and lives until the program ends, so the returned reference stays valid.
const json::Record<EvalCaseInput>& json_record(const EvalCaseInput*) {
    static const json::Record<EvalCaseInput> r("EvalCaseInput",
                                               {
                                                   json::required("name", &EvalCaseInput::name),
                                                   json::required("prompt", &EvalCaseInput::prompt),
                                                   json::defaulted("expectContains", &EvalCaseInput::expectContains),
                                                   json::defaulted("forbidContains", &EvalCaseInput::forbidContains),
                                               });
    return r;
}

const json::Record<EvalCaseResult>& json_record(const EvalCaseResult*) {
    static const json::Record<EvalCaseResult> r("EvalCaseResult",
                                                {
                                                    json::required("name", &EvalCaseResult::name),
                                                    json::required("passed", &EvalCaseResult::passed),
                                                    json::required("durationMs", &EvalCaseResult::durationMs),
                                                    json::required("matched", &EvalCaseResult::matched),
                                                    json::required("missed", &EvalCaseResult::missed),
                                                    json::required("violated", &EvalCaseResult::violated),
                                                    json::required("outputPreview", &EvalCaseResult::outputPreview),
                                                });
    return r;
}

const json::Record<EvalSuiteReport>& json_record(const EvalSuiteReport*) {
    static const json::Record<EvalSuiteReport> r("EvalSuiteReport",
                                                 {
                                                     json::required("botName", &EvalSuiteReport::botName),
                                                     json::required("modelName", &EvalSuiteReport::modelName),
                                                     json::required("total", &EvalSuiteReport::total),
                                                     json::required("passed", &EvalSuiteReport::passed),
                                                     json::required("scorePct", &EvalSuiteReport::scorePct),
                                                     json::required("results", &EvalSuiteReport::results),
                                                 });
    return r;
}

// Both sides are lower-cased before the search, but the lists keep the items as the case spelled
// them. With expected items "a" and "b" and the answer "A", matched holds "a", missed holds "b",
// and the case fails. durationMs stays 0 here; run_eval_suite fills it in.
EvalCaseResult judge_eval_case(const EvalCaseInput& c, const std::string& answer, bool call_failed) {
    EvalCaseResult r;
    r.name = c.name;
    const std::string lower = util::to_lower_unicode(answer);
    // An empty expected item counts as matched, since searching for an empty string succeeds at
    // position 0 even in an empty answer.
    for (const auto& item : c.expectContains) {
        (lower.find(util::to_lower_unicode(item)) != std::string::npos ? r.matched : r.missed).push_back(item);
    }
    for (const auto& item : c.forbidContains) {
        // An empty item would forbid every answer.
        if (item.empty()) continue;
        if (lower.find(util::to_lower_unicode(item)) != std::string::npos) r.violated.push_back(item);
    }
    // A failed call is never a pass, whatever its error text happens to hold.
    r.passed = !call_failed && r.missed.empty() && r.violated.empty() && !util::trim(answer).empty();
    r.outputPreview = util::take_chars(answer, kPreviewChars);
    return r;
}

// Having no profile at all or no cases is an error. A bot id that matches nothing is not: the
// suite then runs with the default system prompt and the default bot name.
Result<EvalSuiteReport> run_eval_suite(const std::vector<agents::BotProfile>& bots,
                                       const std::vector<ModelProfile>& profiles,
                                       const std::optional<std::string>& bot_id,
                                       const std::optional<std::string>& model_id,
                                       const std::vector<EvalCaseInput>& cases, const OneProfileCall& call) {
    const agents::BotProfile* bot = nullptr;
    if (given(bot_id)) {
        auto it = std::find_if(bots.begin(), bots.end(), [&](const agents::BotProfile& b) { return b.id == *bot_id; });
        if (it != bots.end()) bot = &*it;
    }
    // The model is chosen in falling order: the requested id, then the first active profile, then
    // the first in the list. An unknown id therefore runs on another model, and modelName in the
    // report shows which one was used.
    const ModelProfile* model = nullptr;
    if (given(model_id)) {
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == *model_id; });
        if (it != profiles.end()) model = &*it;
    }
    if (!model) {
        auto it = std::find_if(profiles.begin(), profiles.end(), [](const ModelProfile& p) { return p.active; });
        if (it != profiles.end()) model = &*it;
    }
    if (!model && !profiles.empty()) model = &profiles.front();
    if (!model) return fail("未配置可用模型");
    if (cases.empty()) return fail("评测用例集不能为空");

    const std::string system = bot ? fmt::format("你是专岗「{}」（{}）。\n{}", bot->name, bot->domain, bot->soul)
                                   : std::string(kDefaultSystemPrompt);
    EvalSuiteReport report;
    report.botName = bot ? bot->name : std::string(kNoBotName);
    report.modelName = model->name;
    for (size_t i = 0; i < cases.size() && i < kMaxCases; ++i) {
        const EvalCaseInput& c = cases[i];
        const std::vector<Json> messages = {Json{{"role", "system"}, {"content", system}},
                                            Json{{"role", "user"}, {"content", c.prompt}}};
        // The steady clock keeps a change of the system time from distorting the duration.
        const auto start = std::chrono::steady_clock::now();
        auto answer = call(*model, messages, "low");
        const uint64_t took = elapsed_ms(start);
        // The error text takes the answer's place, so the preview shows why the call failed.
        const std::string text = answer ? answer->text : fmt::format("[ERROR] {}", answer.error());
        EvalCaseResult r = judge_eval_case(c, text, !answer);
        r.durationMs = took;
        if (r.passed) ++report.passed;
        report.results.push_back(std::move(r));
    }
    // Counts the cases that ran, not those submitted: 20 cases give a total of 12.
    report.total = report.results.size();
    // Scaling by 1000 before rounding and dividing by 10 after keeps one decimal: 2 of 3 passed
    // gives 666.67, then 667, then 66.7.
    report.scorePct = report.total == 0 ? 0.0
                                        : std::round(static_cast<double>(report.passed) /
                                                     static_cast<double>(report.total) * 1000.0) /
                                              10.0;
    return report;
}

}  // namespace tq::gateway
