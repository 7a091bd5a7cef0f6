/*
 * Carries one candidate through a model call: privacy and temperature first, then the request in
 * its wire shape, and after an answer the notices and ledger entries. The output of
 * prepare_candidate is meant to feed build_model_request, which expects the temperature to be
 * settled already. The notices vector is shared by these steps and gathers messages over the whole
 * call. The ledger is optional and is touched only under its lock.
 */
#include "gateway/model_request.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tq::gateway {

std::string model_label(const ModelProfile& profile) {
    return fmt::format("{} ({})", profile.name, profile.model);
}

// Usage, tool calls and the follow-up message stay empty, so a render adds nothing to the next
// round through this reply. A stopped job keeps whatever text it had.
ModelReply comfy_job_reply(ComfyJobResult job, const ModelProfile& candidate) {
    ModelReply r;
    r.text = std::move(job.answer);
    r.thinking = std::move(job.thinking);
    r.model = model_label(candidate);
    r.notices = {std::move(job.notice)};
    r.stopped = job.stopped;
    return r;
}

CandidateInput prepare_candidate(const RouteCandidate& candidate, std::vector<Json> history,
                                 std::string_view last_user_text,
                                 std::vector<chat::DiagnosticNotice>& notices) {
    // Privacy depends on this candidate's kind and address, so it is worked out anew for each
    // candidate. Pass the original history each time, not the messages prepared for an earlier
    // candidate.
    CandidateInput out{prepare_outbound_privacy(candidate.kind, candidate.base_url, std::move(history)),
                       candidate};
    out.sent.temperature = precise_task_temperature(last_user_text, candidate.temperature);
    // Looks for an earlier masking notice so that a second masked candidate does not repeat it.
    // This works only if the same vector is passed for the whole call; the count shown is that of
    // the first masked candidate.
    const bool noticed = std::any_of(notices.begin(), notices.end(), [](const auto& n) {
        return n.kind == kPiiNoticeKind;
    });
    if (out.outbound.mask && !noticed)
        notices.push_back({std::string(kPiiNoticeKind), std::string(kPiiNoticeLevel),
                           pii_notice_text(out.outbound.mask->size())});
    return out;
}

namespace {

// `messages` is a const or an rvalue reference to the caller's vector; only
// the chat-completions body can take it over.
template <class Messages>
ShapedRequest build_request(const RouteCandidate& sent, WireShape shape, Messages&& messages,
                            const Json* tools, bool stream, const std::optional<std::string>& reasoning_effort) {
    ShapedRequest out;
    ModelRequest& request = out.request;
    request.api_key = sent.api_key;
    request.messages_shape = shape == WireShape::messages;
    // There is no default branch: a new wire shape without a case here would leave the URL and
    // body unset.
    switch (shape) {
        case WireShape::messages:
            request.url = anthropic_messages_url(sent.base_url);
            request.body = build_anthropic_body(sent, messages, tools, stream);
            out.reasoning = apply_reasoning_params(request.body, true, false, reasoning_effort);
            break;
        case WireShape::responses:
            request.url = responses_url(sent.base_url);
            request.body = build_responses_body(sent, messages, tools, stream, reasoning_effort);
            // This builder receives the effort itself, so the flag is read back from the finished
            // body. The other two shapes have the parameters added afterwards and take the flag
            // from that call.
            out.reasoning = request.body.contains("reasoning");
            break;
        case WireShape::chat_completions:
            request.url = chat_completions_url(sent.base_url);
            request.body = build_chat_completions_body(sent, std::forward<Messages>(messages), tools, stream);
            out.reasoning = apply_reasoning_params(request.body, false, sent.kind == "ollama",
                                                   reasoning_effort);
            break;
    }
    return out;
}

}  // namespace

ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape,
                                  const std::vector<Json>& messages, const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort) {
    return build_request(sent, shape, messages, tools, stream, reasoning_effort);
}

ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape, std::vector<Json>&& messages,
                                  const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort) {
    // A named rvalue reference is an lvalue, so without this move the template would pass the list
    // on as one and the chat-completions body could not take it over.
    return build_request(sent, shape, std::move(messages), tools, stream, reasoning_effort);
}

void note_failover(Guarded<RouterLedger>* ledger, const RoutePlan& plan,
                   std::string_view last_failed_id, const RouteCandidate& serving,
                   const std::vector<std::string>& failures, FailoverWording wording,
                   std::vector<chat::DiagnosticNotice>& notices) {
    // The inner block releases the lock before the notice is built. Without a ledger the notice is
    // still added.
    if (ledger) {
        auto l = ledger->lock();
        record_failover(*l, last_failed_id, serving.id, plan.tier);
    }
    const std::string reason = failover_reason(failures);
    notices.push_back(
        {"bridge", "warn",
         wording == FailoverWording::tool_call
             ? fmt::format("⚡ 已容灾切换至「{} · {}」{}", serving.name, serving.model, reason)
             : fmt::format("⚡ 容灾切换：首选模型失败{}，已自动切换至「{} · {}」", reason,
                           serving.name, serving.model)});
}

void note_serving(Guarded<RouterLedger>* ledger, const RoutePlan& plan, size_t index,
                  std::string_view last_failed_id, const RouteCandidate& serving,
                  const std::vector<std::string>& failures, FailoverWording wording,
                  std::vector<chat::DiagnosticNotice>& notices) {
    // Runs before the failover notice so the skipped choice is read first. When index is above 0
    // the text leaves out who answered, because the failover notice that follows names that model.
    if (auto skipped = skipped_choice_notice(plan, serving, index > 0))
        notices.push_back({"router_key", "warn", std::move(*skipped)});
    if (index > 0) note_failover(ledger, plan, last_failed_id, serving, failures, wording, notices);
}

void record_answer_cost(Guarded<RouterLedger>* ledger, const RoutePlan& plan,
                        const RouteCandidate& serving, const std::optional<TokenUsage>& usage,
                        double prompt_estimate, std::string_view answer_text) {
    if (!ledger) return;
    auto l = ledger->lock();
    // The cost is filed with the task's tier from the plan, not the serving model's own: a
    // "strong" task answered by a cheap fallback still passes "strong".
    record_call_cost(*l, plan.tier, serving, usage, prompt_estimate, answer_text);
}

}  // namespace tq::gateway
