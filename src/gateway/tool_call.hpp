#pragma once
// The non-streaming model call that offers tools: candidates in routing
// order, outbound privacy, the endpoint's request shape, the retrying sender,
// failover, the answer read back in its shape (text, reasoning, tool calls,
// usage), answer finishing, and the routing ledger. A ComfyUI candidate
// renders instead of answering text.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/records.hpp"
#include "gateway/comfy_job.hpp"
#include "gateway/model_reply.hpp"
#include "gateway/model_select.hpp"
#include "gateway/sender.hpp"
#include "gateway/usage.hpp"
#include "util/cancel.hpp"
#include "util/guarded.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace tq::gateway {

// The reply's texts, or the failure text, without any key the plan sent.
Result<ModelReply> without_sent_keys(Result<ModelReply> reply, const RoutePlan& plan);

// Everything a model call needs besides the client and the key source.
struct ModelCall {
    std::vector<ModelProfile> profiles;
    std::vector<Json> messages;  // chat-completions shape
    std::optional<Json> tools;   // function tools, chat-completions form
    std::optional<std::string> preferred_id;
    std::optional<std::string> reasoning_effort;
    std::optional<util::CancelHandle> cancel;
    Guarded<RouterLedger>* ledger = nullptr;  // none: nothing recorded or read
    bool smart_routing = false;
    // Time limits and waits (tests shorten them).
    SendLimits limits{};
    ComfyJobTiming comfy{};
    // Streamed calls: the waits before re-sending a stream that brought nothing.
    std::array<std::chrono::milliseconds, 2> resend_waits{std::chrono::milliseconds(350),
                                                          std::chrono::milliseconds(900)};
};

Result<ModelReply> chat_completion_with_tools(const util::HttpClient& client,
                                              const ModelKeyReader& read_key,
                                              const ModelCall& call);
Result<ModelReply> chat_completion_with_tools(const util::HttpClient& client,
                                              core::SecretStore& secrets, const ModelCall& call);

// Goal blocks removed, secrets redacted, and the "⚡"/"⚠" trailer lines after
// a "\n──\n" separator turned into notices.
std::pair<std::string, std::vector<chat::DiagnosticNotice>> split_answer_notices(
    std::string_view text);

// Tool-call ids of a conversation: those of assistant calls and of tool results.
std::vector<std::string> conversation_tool_ids(const std::vector<Json>& messages);
// `id`, or `id` with the first free "_{n}" suffix (n from 2) when taken; the
// result is added to `taken`.
std::string unique_tool_id(std::string_view id, std::vector<std::string>& taken);

}  // namespace tq::gateway
