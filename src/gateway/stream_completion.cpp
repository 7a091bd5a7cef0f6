/*
 * Answers a chat call by streaming from the candidates of a route plan, in order, until one
 * finishes or the user stops. stream_completion takes the last user text and the counted history,
 * complete_call builds the plan, and complete_with_plan shapes, sends and decodes for each
 * candidate. Chunks pass from the HTTP sink through the decoder and, where the text was masked,
 * through the restorers to on_delta, while the same pieces build up the final answer. Error lines,
 * notices and the id of the last failure carry over from one candidate to the next. The
 * candidates' keys are scrubbed from the returned texts at the very end.
 */
#include "gateway/stream_completion.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log.hpp"
#include "core/secret_store.hpp"
#include "gateway/comfy_job.hpp"
#include "gateway/tool_call.hpp"
#include "gateway/model_select.hpp"
#include "gateway/privacy.hpp"
#include "gateway/model_request.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/stream_decode.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

using chat::DiagnosticNotice;

bool cancelled(const std::optional<util::CancelHandle>& cancel) {
    return cancel && cancel->is_cancelled();
}

CompletionOutcome stopped_outcome(std::string model, std::vector<DiagnosticNotice> notices) {
    CompletionOutcome out;
    out.text = std::string(kStoppedByUserText);
    out.model = std::move(model);
    out.notices = std::move(notices);
    out.stopped = true;
    return out;
}

// A "comfyui" candidate renders locally; on this path its progress lines
// reach the page as answer pieces, and its result carries only its own notice.
Result<CompletionOutcome> comfy_route(const StreamCompletionCall& call, const RouteCandidate& candidate,
                                      std::string_view prompt) {
    // The job takes a handle by value, so a call without one gets a fresh handle that nothing here
    // fires.
    util::CancelHandle cancel = call.cancel ? *call.cancel : util::CancelHandle();
    StreamDeltaCallback reporter = [&](std::string_view text, std::string_view reasoning) {
        if (!call.on_delta) return;
        std::string piece(text);
        piece.append(reasoning);
        if (!piece.empty()) call.on_delta(piece, "");
    };
    // A failed job returns its error from here, and that ends the whole call.
    auto job = TRY(run_comfy_job(*call.http, candidate, prompt, cancel, reporter));
    CompletionOutcome out;
    out.text = std::move(job.answer);
    out.thinking = std::move(job.thinking);
    out.model = model_label(candidate);
    out.notices.push_back(std::move(job.notice));
    out.stopped = job.stopped;
    return out;
}

// One streamed answer of one candidate.
struct StreamRun {
    std::string answer;
    std::string reasoning;
    std::optional<TokenUsage> usage;
    // Set as soon as a non-empty piece is decoded. A restorer may still be holding that piece, so
    // the answer can be empty while this is true.
    bool delivered = false;
    // The body or the decoder reported an error and the user had not stopped the run; a stop takes
    // precedence.
    bool broken = false;
    bool stopped = false;
};

// finished builds the outcome, even for a run stopped midway; failed moves on to the next
// candidate; stopped_sending is a user's stop before any answer was accepted, and returns without
// recording a cost.
enum class CandidateEnd { finished, failed, stopped_sending };

}  // namespace

namespace {

// Fails only when the plan is empty, when a comfyui candidate fails, or when every candidate tried
// has failed. In the last case the collected lines make up the error.
Result<CompletionOutcome> complete_with_plan(const StreamCompletionCall& call, const RoutePlan& plan,
                                            const std::string& last_text, SentHistory counted) {
    if (plan.candidates.empty()) return fail(std::string(kNoModelText));

    std::vector<DiagnosticNotice> notices;
    if (plan.notice) notices.push_back({"router", "info", *plan.notice});

    const auto prompt_estimate = static_cast<double>(counted.tokens);

    std::vector<std::string> errors;
    std::string last_failed_id;
    const auto emit = [&](std::string_view a, std::string_view r) {
        if (call.on_delta) call.on_delta(a, r);
    };

    for (size_t index = 0; index < plan.candidates.size(); ++index) {
        const RouteCandidate& cand = plan.candidates[index];
        if (cancelled(call.cancel)) return stopped_outcome(cand.name, std::move(notices));
        // Returned as it is, success or error, so the candidates after this one are not tried.
        if (cand.kind == "comfyui") return comfy_route(call, cand, last_text);

        const WireShape shape = shape_of_kind(cand.kind);
        const bool messages_shape = shape == WireShape::messages;

        // The last candidate takes the history over; the others copy it.
        auto [outbound, shaped] =
            index + 1 == plan.candidates.size()
                ? prepare_candidate(cand, std::move(counted.messages), last_text, notices)
                : prepare_candidate(cand, counted.messages, last_text, notices);

        auto [request, reasoning_added] =
            build_model_request(shaped, shape, std::move(outbound.messages), nullptr, true, call.reasoning_effort);
        // Together with reasoning_added, this tells whether the request carries optional members
        // that a provider may refuse; without them a resend after 400 or 422 would have nothing to
        // drop.
        const bool stream_options_added = request.body.contains("stream_options");

        // Lives outside the lambda because the code after the loop reads it; each attempt starts
        // by clearing it.
        StreamRun run;
        int empty_retries = 0;
        CandidateEnd end = CandidateEnd::failed;

        // Sends the request once (with the resend after 400/422) and reads the
        // stream into `run`; answers how the candidate ended, or nullopt for
        // a stream that brought nothing and may be sent again.
        auto attempt = [&]() -> std::optional<CandidateEnd> {
            run = StreamRun{};
            // Decoder and restorers are new for each attempt, so half-read events or placeholders
            // of a broken stream do not leak into the next one.
            StreamDecoder decoder(shape);
            // Text and reasoning each get their own restorer, because the two arrive interleaved
            // and a placeholder split across chunks must be joined within its own channel. Without
            // a mask the pointers below stay null.
            std::optional<PiiStreamRestorer> text_restorer, reasoning_restorer;
            if (outbound.mask) {
                text_restorer = PiiStreamRestorer{{}, *outbound.mask};
                reasoning_restorer = PiiStreamRestorer{{}, *outbound.mask};
            }
            PiiStreamRestorer* tr = text_restorer ? &*text_restorer : nullptr;
            PiiStreamRestorer* rr = reasoning_restorer ? &*reasoning_restorer : nullptr;
            auto deliver = [&](std::string_view a, std::string_view r) {
                if (a.empty() && r.empty()) return;
                run.delivered = true;
                forward_stream_delta(tr, rr, a, r, run.answer, run.reasoning, emit);
            };

            SendOptions options;
            options.limits = call.limits;
            options.on_body = [&](std::string_view chunk) {
                // A stop wins over data that is ready: nothing after it is decoded.
                if (cancelled(call.cancel)) {
                    run.stopped = true;
                    return false;
                }
                // The decoder's return value becomes the sink's, so the decoder can also end the
                // read.
                return decoder.feed(chunk, [&](StreamEvent& ev) {
                    merge_stream_usage(run.usage, ev.usage);
                    deliver(ev.text, ev.reasoning);
                });
            };

            SendOutcome sent_out = send_with_retry(*call.http, request, call.cancel, options);
            // Some providers reject the optional reasoning or usage members. The refused answer
            // sent nothing to the sink, so decoder and run are still fresh for the resend. The
            // reduction is made on a copy: a later attempt after an empty stream starts with the
            // full request again.
            if (sent_out.kind == SendKind::response && (sent_out.status == 400 || sent_out.status == 422) &&
                (reasoning_added || stream_options_added)) {
                ModelRequest reduced = request;
                if (shape == WireShape::responses) {
                    reduced.body.erase("reasoning");
                } else {
                    strip_reasoning_params(reduced.body, messages_shape, shaped.temperature);
                    reduced.body.erase("stream_options");
                }
                SendOutcome again = send_with_retry(*call.http, reduced, call.cancel, options);
                // If the resend gets no response, the first refusal stays and is what gets
                // reported; a cancel during the resend is caught further down by the handle check.
                if (again.kind == SendKind::response) sent_out = std::move(again);
            }
            if (sent_out.kind == SendKind::cancelled) return CandidateEnd::stopped_sending;
            if (sent_out.kind == SendKind::failure) {
                // A stop can surface as a transport error. Without this check it would count as
                // the model's failure and the next candidate would be tried.
                if (cancelled(call.cancel)) return CandidateEnd::stopped_sending;
                errors.push_back(
                    transport_failure_line(cand.name, sent_out.error, sent_out.error_kind));
                last_failed_id = cand.id;
                return CandidateEnd::failed;
            }
            if (!sent_out.is_2xx()) {
                // A stop during the resend or the error body is the user's stop,
                // not a failing model.
                if (cancelled(call.cancel)) return CandidateEnd::stopped_sending;
                // The lock is held only for this block, and mark_model_cooldown relies on it.
                if (is_cooldown_status(sent_out.status) && call.ledger) {
                    auto ledger = call.ledger->lock();
                    mark_model_cooldown(*ledger, cand.id, fmt::format("HTTP {}", sent_out.status));
                }
                last_failed_id = cand.id;
                errors.push_back(status_failure_line(
                    cand.name, sent_out.status, sent_out.body_error ? std::string() : body_text(sent_out.body)));
                return CandidateEnd::failed;
            }

            // A cancel after the head arrives as body_error, and only the handle shows that it was
            // the user's. This has to come before the next line, which would otherwise mark the
            // run as broken.
            if (sent_out.body_error && cancelled(call.cancel)) run.stopped = true;
            if (!run.stopped) run.broken = sent_out.body_error.has_value() || decoder.error().has_value();

            // The order matters: what the decoder still holds must pass through the restorers
            // before they are emptied, or that last text would be left inside them.
            auto flush = [&]() {
                StreamPair held = decoder.finish();
                deliver(held.text, held.reasoning);
                flush_stream_restorers(tr, rr, run.answer, run.reasoning, emit);
            };
            // Once a piece has been delivered, sending again or changing candidate would put a
            // second answer after the first. A broken stream is therefore kept as a finished
            // answer with a truncation notice.
            if (run.stopped || run.delivered) {
                if (!run.stopped && run.broken)
                    notices.push_back({"stream_truncated", "warn", std::string(kTruncatedNotice)});
                flush();
                return CandidateEnd::finished;
            }
            if (run.broken) {
                // Nothing was delivered, so sending again is harmless. The counter is 0, 1 and
                // then 2: two breaks lead to another attempt, and the third fails the candidate.
                if (empty_retries < 2) return std::nullopt;
                errors.push_back(fmt::format("[{}] 流式连接在首包前中断", cand.name));
                last_failed_id = cand.id;
                return CandidateEnd::failed;
            }
            // After two resends, a stream that ended without an error is accepted even if it is
            // empty, whereas a broken one fails the candidate.
            if (!run.answer.empty() || !run.reasoning.empty() || empty_retries >= 2) {
                flush();
                return CandidateEnd::finished;
            }
            // Whatever the splitter or restorers still hold counts as text.
            flush();
            if (run.delivered) return CandidateEnd::finished;
            return std::nullopt;
        };

        for (;;) {
            auto result = attempt();
            if (result) {
                end = *result;
                break;
            }
            // The index is 0 or 1, since attempt() gives no result only while the counter is below
            // 2; the pause list needs at least two entries.
            auto pause = call.empty_stream_pauses[static_cast<size_t>(empty_retries)];
            ++empty_retries;
            bool stop = call.cancel ? call.cancel->wait_for(pause) : false;
            if (!call.cancel) std::this_thread::sleep_for(pause);
            if (stop) {
                // A stop during the pause is handled as a finished run that was stopped, so it
                // gets the abort notice and the text for an empty stopped answer.
                run = StreamRun{};
                run.stopped = true;
                end = CandidateEnd::finished;
                break;
            }
        }

        if (end == CandidateEnd::stopped_sending) {
            notices.push_back({"abort", "info", std::string(kStoppedWhileSendingNotice)});
            return stopped_outcome(model_label(cand), std::move(notices));
        }
        if (end == CandidateEnd::failed) continue;

        // Reached by finished runs, including stopped ones. The errors and last_failed_id gathered
        // from earlier candidates go along to describe the switch.
        note_serving(call.ledger, plan, index, last_failed_id, cand, errors,
                     FailoverWording::stream, notices);
        // Runs before the notices are split off, so the cost is based on the answer as it was
        // streamed.
        record_answer_cost(call.ledger, plan, cand, run.usage, prompt_estimate, run.answer);
        auto [answer_text, answer_notices] = split_answer_notices(run.answer);
        for (auto& n : answer_notices) notices.push_back(std::move(n));
        CompletionOutcome out;
        out.usage = run.usage;
        out.text = std::move(answer_text);
        if (run.stopped) {
            notices.push_back({"abort", "info", std::string(kStoppedNotice)});
            // Only a stopped run gets this substitute text; an empty answer that ended normally
            // stays empty.
            if (out.text.empty()) out.text = std::string(kStoppedEmptyText);
        }
        out.thinking = util::trim(core::redact_secrets(run.reasoning));
        out.model = model_label(cand);
        out.notices = std::move(notices);
        out.stopped = run.stopped;
        return out;
    }
    return fail(all_candidates_failed(plan, errors));
}

// `counted` is the call's history as sent, copied or taken from it.
Result<CompletionOutcome> complete_call(const StreamCompletionCall& call, const std::string& last_text,
                                       SentHistory counted) {
    // Without a secret store the lookup yields no key for any profile, and routing goes on with
    // that.
    RoutePlan plan =
        call.secrets
            ? route_model_by_tier(call.profiles, *call.secrets, call.preferred_id, last_text,
                                  call.smart_routing, call.ledger)
            : route_model_by_tier(
                  call.profiles, [](const ModelProfile&) { return std::optional<std::string>(); },
                  call.preferred_id, last_text, call.smart_routing, call.ledger);
    auto out = complete_with_plan(call, plan, last_text, std::move(counted));
    // The keys of all candidates are removed, not just those of the one that answered, because
    // error lines and notices may quote a provider that failed earlier. The success path below
    // does the same for text, thinking and notices.
    if (!out) return fail(scrub_plan_keys(out.error(), plan));
    out->text = scrub_plan_keys(out->text, plan);
    out->thinking = scrub_plan_keys(out->thinking, plan);
    for (auto& n : out->notices) n.text = scrub_plan_keys(n.text, plan);
    return out;
}

}  // namespace

// Leaves the caller's messages untouched at the price of a copy; the rvalue overload below avoids
// that copy.
Result<CompletionOutcome> stream_completion(const StreamCompletionCall& call) {
    return complete_call(call, last_user_text(call.messages), truncate_history_counted(call.messages));
}

Result<CompletionOutcome> stream_completion(StreamCompletionCall&& call) {
    // Must come before the next line, which moves the messages away; the text is kept as its own
    // string for that reason.
    const std::string last_text = last_user_text(call.messages);
    SentHistory counted = truncate_history_counted(std::move(call.messages));
    call.messages.clear();  // taken over
    return complete_call(call, last_text, std::move(counted));
}

}  // namespace tq::gateway
