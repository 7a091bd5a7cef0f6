#pragma once
// The streamed model call of a plain chat answer: the configured models are
// tried in routing order until one answers; each piece is restored and handed
// on as it arrives; cooldowns, failover records and the ledger entry are kept;
// a stop ends the call with what has arrived. A "comfyui" candidate becomes a
// local render job instead. Never throws: a failure is a text.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "gateway/answer_text.hpp"
#include "gateway/model_profile.hpp"
#include "gateway/sender.hpp"
#include "gateway/usage.hpp"
#include "util/cancel.hpp"
#include "util/guarded.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::core {
class SecretStore;
}

namespace tq::gateway {

inline constexpr std::string_view kNoModelText =
    "尚未配置可用模型（请启动本机 Ollama 或在模型设置中填入云端 API Key）";
inline constexpr std::string_view kStoppedByUserText = "（已由用户手动停止生成）";
inline constexpr std::string_view kStoppedEmptyText = "（已停止生成）";
inline constexpr std::string_view kStoppedNotice = "⏹ 已手动停止生成";
inline constexpr std::string_view kStoppedWhileSendingNotice = "⏹ 已在等待首包期间停止生成";
inline constexpr std::string_view kTruncatedNotice =
    "回复在传输途中断开，以上可能只是半截内容，建议重新生成。";

struct CompletionOutcome {
    std::optional<TokenUsage> usage;
    std::string text;
    std::string thinking;
    std::string model;
    std::vector<chat::DiagnosticNotice> notices;
    bool stopped = false;
};

struct StreamCompletionCall {
    std::vector<ModelProfile> profiles;
    std::vector<Json> messages;  // a "system" message first
    std::optional<std::string> preferred_id;
    std::optional<std::string> reasoning_effort;
    bool smart_routing = false;
    std::optional<util::CancelHandle> cancel;
    Guarded<RouterLedger>* ledger = nullptr;  // none: no cooldowns, no records
    const util::HttpClient* http = nullptr;
    core::SecretStore* secrets = nullptr;
    // Restored pieces (answer, reasoning), in order; never both empty.
    StreamDeltaCallback on_delta;
    SendLimits limits{};
    // Pauses before the second and third send of a stream that brought nothing.
    std::array<std::chrono::milliseconds, 2> empty_stream_pauses{std::chrono::milliseconds(350),
                                                                 std::chrono::milliseconds(900)};
};

Result<CompletionOutcome> stream_completion(const StreamCompletionCall& call);
// The same for a caller done with the call: its messages go into the request
// instead of being copied.
Result<CompletionOutcome> stream_completion(StreamCompletionCall&& call);

}  // namespace tq::gateway
