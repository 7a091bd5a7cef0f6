#pragma once
// The steps every model call takes for each candidate: what goes out (outbound
// privacy and the task's temperature), the request in the candidate's wire
// shape (URL, body, reasoning parameters), and, once one has answered, the
// failover record and notice and the ledger's cost entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "gateway/comfy_job.hpp"
#include "gateway/model_reply.hpp"
#include "gateway/privacy.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/sender.hpp"
#include "gateway/usage.hpp"
#include "util/guarded.hpp"

namespace tq::gateway {

// "{name} ({model})", the label a reply names its model by.
std::string model_label(const ModelProfile& profile);

// The reply of a "comfyui" candidate: the render job's answer and its notice only.
ModelReply comfy_job_reply(ComfyJobResult job, const ModelProfile& candidate);

// What one candidate is sent: the messages after outbound privacy and the
// candidate with the temperature chosen for the task. The masking notice is
// added to `notices` once per call.
struct CandidateInput {
    OutboundMessages outbound;
    RouteCandidate sent;
};
// `history` is taken by value: a caller done with it moves it in.
CandidateInput prepare_candidate(const RouteCandidate& candidate, std::vector<Json> history,
                                 std::string_view last_user_text,
                                 std::vector<chat::DiagnosticNotice>& notices);

struct ShapedRequest {
    ModelRequest request;
    bool reasoning = false;  // reasoning parameters were added to the body
};

// `sent` is the candidate as sent (its temperature already chosen); `tools`
// may be null.
ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape,
                                  const std::vector<Json>& messages, const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort);
// The same with messages the caller no longer needs: a chat-completions body
// takes them over instead of copying them.
ShapedRequest build_model_request(const RouteCandidate& sent, WireShape shape, std::vector<Json>&& messages,
                                  const Json* tools, bool stream,
                                  const std::optional<std::string>& reasoning_effort);

// How the failover notice reads: the tool-calling call names the new model
// first, the streamed calls the failure first.
enum class FailoverWording { tool_call, stream };

// A candidate after the first answered: the switch goes into the ledger (when
// there is one) and the notice, with the reasons of the failures, into `notices`.
void note_failover(Guarded<RouterLedger>* ledger, const RoutePlan& plan,
                   std::string_view last_failed_id, const RouteCandidate& serving,
                   const std::vector<std::string>& failures, FailoverWording wording,
                   std::vector<chat::DiagnosticNotice>& notices);

// The candidate at `index` answered: a choice skipped for want of a key is
// named, then a switch from a failed candidate is noted as note_failover does.
void note_serving(Guarded<RouterLedger>* ledger, const RoutePlan& plan, size_t index,
                  std::string_view last_failed_id, const RouteCandidate& serving,
                  const std::vector<std::string>& failures, FailoverWording wording,
                  std::vector<chat::DiagnosticNotice>& notices);

// The ledger's cost entry of a finished call; nothing without a ledger.
void record_answer_cost(Guarded<RouterLedger>* ledger, const RoutePlan& plan,
                        const RouteCandidate& serving, const std::optional<TokenUsage>& usage,
                        double prompt_estimate, std::string_view answer_text);

}  // namespace tq::gateway
