#include "gateway/arena.hpp"

#include <chrono>
#include <future>

#include "core/app_state.hpp"
#include "gateway/discovery.hpp"
#include "gateway/tool_call.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

constexpr size_t kArenaMaxModels = 4;
constexpr size_t kArenaDefaultModels = 3;
constexpr std::string_view kArenaSystemPrompt = "请精准、结构化地直接回答用户问题。";

}  // namespace

OneProfileCall one_profile_call(core::AppState& state) {
    return [&state](const ModelProfile& profile, const std::vector<Json>& messages,
                    std::string_view effort) -> Result<OneProfileAnswer> {
        ModelCall call;
        call.profiles = {profile};
        call.messages = messages;
        call.preferred_id = profile.id;
        call.reasoning_effort = std::string(effort);
        static const util::HttpClient fallback;
        const util::HttpClient& http = state.http ? *state.http : fallback;
        ModelReply reply = TRY(chat_completion_with_tools(http, state.secrets, call));
        return OneProfileAnswer{std::move(reply.text), reply.usage};
    };
}

const json::Record<ArenaEntry>& json_record(const ArenaEntry*) {
    static const json::Record<ArenaEntry> r("ArenaEntry", {
                                                              json::required("modelId", &ArenaEntry::modelId),
                                                              json::required("modelName", &ArenaEntry::modelName),
                                                              json::required("ok", &ArenaEntry::ok),
                                                              json::required("durationMs", &ArenaEntry::durationMs),
                                                              json::required("output", &ArenaEntry::output),
                                                              json::required("error", &ArenaEntry::error),
                                                              json::required("promptTokens", &ArenaEntry::promptTokens),
                                                              json::required("completionTokens", &ArenaEntry::completionTokens),
                                                              json::required("cachedTokens", &ArenaEntry::cachedTokens),
                                                          });
    return r;
}

const json::Record<ArenaReport>& json_record(const ArenaReport*) {
    static const json::Record<ArenaReport> r("ArenaReport", {
                                                                json::required("prompt", &ArenaReport::prompt),
                                                                json::required("entries", &ArenaReport::entries),
                                                            });
    return r;
}

std::vector<ModelProfile> arena_selection(const std::vector<ModelProfile>& profiles,
                                          const std::vector<std::string>& model_ids) {
    std::vector<ModelProfile> out;
    if (model_ids.empty()) {
        for (size_t i = 0; i < profiles.size() && i < kArenaDefaultModels; ++i) out.push_back(profiles[i]);
        return out;
    }
    for (const auto& id : model_ids) {
        if (out.size() >= kArenaMaxModels) break;
        auto it = std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
        if (it != profiles.end()) out.push_back(*it);
    }
    return out;
}

Result<ArenaReport> arena_compare(const std::vector<ModelProfile>& profiles,
                                  const std::vector<std::string>& model_ids, std::string_view prompt,
                                  const OneProfileCall& call) {
    const std::string question = util::trim(prompt);
    if (question.empty()) return fail("擂台测试问题不能为空");
    const std::vector<ModelProfile> selected = arena_selection(profiles, model_ids);
    if (selected.empty()) return fail("未找到可用的对比模型");

    const std::vector<Json> messages = {Json{{"role", "system"}, {"content", kArenaSystemPrompt}},
                                        Json{{"role", "user"}, {"content", question}}};
    std::vector<std::future<ArenaEntry>> calls;
    for (const auto& profile : selected) {
        calls.push_back(std::async(std::launch::async, [&call, &messages, profile] {
            ArenaEntry e;
            e.modelId = profile.id;
            e.modelName = profile.name;
            const auto start = std::chrono::steady_clock::now();
            auto answer = call(profile, messages, "medium");
            e.durationMs = elapsed_ms(start);
            if (answer) {
                e.ok = true;
                e.output = answer->text;
                if (answer->usage) {
                    e.promptTokens = answer->usage->prompt_tokens;
                    e.completionTokens = answer->usage->completion_tokens;
                    e.cachedTokens = answer->usage->cached_tokens;
                }
            } else {
                e.error = answer.error();
            }
            return e;
        }));
    }
    ArenaReport report{question, {}};
    for (auto& f : calls) report.entries.push_back(f.get());
    return report;
}

}  // namespace tq::gateway
