/*
 * Streams one model answer to the caller while it arrives and returns the whole reply at the end.
 * Both entry points take the last user text, build a route plan and hand it to stream_with_plan,
 * which tries the candidates in plan order. Body chunks pass through a decoder and, where the
 * outbound text was masked, a restorer per channel before they are stored and handed on. Whether a
 * piece was already delivered decides the error path: before that the request may be sent again or
 * the next candidate tried, afterwards the partial text is kept with a warning.
 */
#include "gateway/bot_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "gateway/privacy.hpp"
#include "gateway/model_request.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/stream_decode.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

using chat::DiagnosticNotice;

constexpr std::string_view kUserStopped = "（已由用户手动停止生成）";

// What one streamed answer left behind.
struct StreamRead {
    std::string text;
    std::string reasoning;
    std::optional<TokenUsage> usage;
    // Set only when a piece gets past the restorers to the sink, so text still held back does not
    // count. Once true, neither a resend nor a failover may follow, or the caller would see two
    // answers mixed.
    bool delivered = false;
    bool broken = false;
    bool stopped = false;
};

// Returns from inside the loop as soon as one candidate serves or the user stops; the failure
// lines gathered on the way are used for the failover notice or the final error.
Result<ModelReply> stream_with_plan(const util::HttpClient& client, const RoutePlan& plan,
                                    const std::string& last_text, const ModelCall& call,
                                    const StreamDeltaCallback& on_delta) {
    if (plan.candidates.empty())
        return fail("尚未配置可用模型（请启动本机 Ollama 或在模型设置中填入云端 API Key）");
    // The token count belongs to the truncated history, the one that is sent, and later serves as
    // the prompt estimate for the cost record.
    const SentHistory counted = truncate_history_counted(call.messages);
    const std::vector<Json>& history = counted.messages;
    const auto prompt_estimate = static_cast<double>(counted.tokens);

    std::vector<DiagnosticNotice> notices;
    if (plan.notice) notices.push_back({"router", "info", *plan.notice});
    std::vector<std::string> failures;
    std::string last_failed;
    const util::CancelHandle cancel = call.cancel.value_or(util::CancelHandle{});
    SendOptions send_options;
    send_options.limits = call.limits;

    for (size_t index = 0; index < plan.candidates.size(); ++index) {
        const RouteCandidate& cand = plan.candidates[index];
        // Checked before each candidate, so a stop that came while the previous one was failing
        // does not start another request.
        if (cancel.is_cancelled()) {
            ModelReply r;
            r.text = std::string(kUserStopped);
            r.model = cand.name;
            r.notices = notices;
            r.stopped = true;
            return r;
        }
        // Gets only the last user text, not the history. An error here ends the whole call instead
        // of moving on to the next candidate.
        if (cand.kind == "comfyui") {
            ComfyJobResult job =
                TRY(run_comfy_job(client, cand, last_text, cancel, on_delta, call.comfy));
            return comfy_job_reply(std::move(job), cand);
        }

        const WireShape shape = shape_of_kind(cand.kind);
        const bool messages_shape = shape == WireShape::messages;
        auto [outbound, sent] = prepare_candidate(cand, history, last_text, notices);

        auto [request, reasoning] =
            build_model_request(sent, shape, std::move(outbound.messages), nullptr, true, call.reasoning_effort);

        StreamRead read;
        bool candidate_failed = false;
        // Each pass is one full stream attempt on the same candidate. Text, decoder and restorers
        // start afresh, so leftovers of a broken attempt cannot leak into the next.
        for (int resends = 0;; ++resends) {
            read = StreamRead{};
            StreamDecoder decoder(shape);
            std::optional<PiiStreamRestorer> text_restorer, reasoning_restorer;
            if (outbound.mask) {
                text_restorer = PiiStreamRestorer{{}, *outbound.mask};
                reasoning_restorer = PiiStreamRestorer{{}, *outbound.mask};
            }
            PiiStreamRestorer* tr = text_restorer ? &*text_restorer : nullptr;
            PiiStreamRestorer* rr = reasoning_restorer ? &*reasoning_restorer : nullptr;
            auto forward = [&](std::string_view text, std::string_view reasoning_delta) {
                forward_stream_delta(tr, rr, text, reasoning_delta, read.text, read.reasoning,
                                     [&](std::string_view t, std::string_view r) {
                                         read.delivered = true;
                                         if (on_delta) on_delta(t, r);
                                     });
            };
            // Holds this pass's decoder and lambdas by reference, so it must be set again on every
            // pass before sending.
            send_options.on_body = [&](std::string_view chunk) {
                return decoder.feed(chunk, [&](StreamEvent& e) {
                    merge_stream_usage(read.usage, e.usage);
                    if (e.has_delta()) forward(e.text, e.reasoning);
                });
            };

            SendOutcome out = send_with_retry(client, request, cancel, send_options);
            // A 400 or 422 may only mean that the endpoint rejects the optional fields, so they
            // are removed and the request goes out once more. The changed body is kept for later
            // passes.
            if (out.kind == SendKind::response && !out.is_2xx() &&
                (out.status == 400 || out.status == 422) &&
                (reasoning || request.body.contains("stream_options"))) {
                if (shape == WireShape::responses) {
                    request.body.erase("reasoning");
                } else {
                    strip_reasoning_params(request.body, messages_shape, cand.temperature);
                    request.body.erase("stream_options");
                }
                reasoning = false;
                SendOutcome again = send_with_retry(client, request, cancel, send_options);
                // If the second send brings no response, the first rejection stands and is what
                // gets reported.
                if (again.kind == SendKind::response) out = std::move(again);
            }
            if (out.kind == SendKind::cancelled) {
                notices.push_back({"abort", "info", "⏹ 已在等待首包期间停止生成"});
                ModelReply r;
                r.text = std::string(kUserStopped);
                r.model = model_label(cand);
                r.notices = std::move(notices);
                r.stopped = true;
                return r;
            }
            if (out.kind == SendKind::failure) {
                last_failed = cand.id;
                failures.push_back(transport_failure_line(cand.name, out.error, out.error_kind));
                candidate_failed = true;
                break;
            }
            if (!out.is_2xx()) {
                // Only the statuses picked by is_cooldown_status mark the model, and only when a
                // ledger was given. The block keeps the lock short, so it is released before the
                // next candidate is tried.
                if (is_cooldown_status(out.status) && call.ledger) {
                    auto ledger = call.ledger->lock();
                    mark_model_cooldown(*ledger, cand.id, fmt::format("HTTP {}", out.status));
                }
                last_failed = cand.id;
                failures.push_back(status_failure_line(cand.name, out.status, out.body));
                candidate_failed = true;
                break;
            }

            read.stopped = cancel.is_cancelled() ||
                           (out.body_error && out.body_error->kind == util::HttpErrorKind::Cancelled);
            // An error event or an over-long line is a broken stream, never an end.
            read.broken = !read.stopped && (out.body_error.has_value() || decoder.error());
            auto flush = [&] {
                StreamPair rest = decoder.finish();
                if (!rest.text.empty() || !rest.reasoning.empty()) forward(rest.text, rest.reasoning);
                flush_stream_restorers(tr, rr, read.text, read.reasoning,
                                       [&](std::string_view t, std::string_view r) {
                                           read.delivered = true;
                                           if (on_delta) on_delta(t, r);
                                       });
            };
            // The pieces still held back are delivered first, so a stopped answer keeps all that
            // had arrived.
            if (read.stopped) {
                flush();
                break;
            }
            if (!read.delivered) {
                // Held back by the think splitter or a restorer: not yet delivered.
                StreamPair rest = decoder.finish();
                // Held-back text is proof that the model answered, so it counts against a resend
                // although nothing was delivered yet.
                const bool anything_left = !rest.text.empty() || !rest.reasoning.empty() ||
                                           (tr && !tr->pending.empty()) ||
                                           (rr && !rr->pending.empty());
                // Covers clean but empty streams as well as broken ones. With resends at 0 and 1
                // the waits at index 0 and 1 are used, which makes three passes at most; a cancel
                // during the wait ends the call as stopped.
                if (!anything_left && resends < 2) {
                    if (cancel.wait_for(call.resend_waits[static_cast<size_t>(resends)])) {
                        read.stopped = true;
                        break;
                    }
                    continue;
                }
                // After the last resend a broken, empty stream fails over, while an empty one that
                // ended normally is accepted as an empty answer.
                if (!anything_left && read.broken) {
                    last_failed = cand.id;
                    failures.push_back(fmt::format("[{}] 流式连接在首包前中断", cand.name));
                    candidate_failed = true;
                    break;
                }
                if (!rest.text.empty() || !rest.reasoning.empty()) forward(rest.text, rest.reasoning);
                flush();
                if (read.broken && read.delivered)
                    notices.push_back({"stream_truncated", "warn",
                                       "回复在传输途中断开，以上可能只是半截内容，建议重新生成。"});
                break;
            }
            // Pieces are already with the caller here, so the answer is kept and marked as
            // possibly cut off.
            if (read.broken)
                notices.push_back({"stream_truncated", "warn",
                                   "回复在传输途中断开，以上可能只是半截内容，建议重新生成。"});
            flush();
            break;
        }
        if (candidate_failed) continue;

        // Reached only by the candidate that served, also after a stop; earlier failures are
        // passed along so the switch can be explained.
        note_serving(call.ledger, plan, index, last_failed, cand, failures, FailoverWording::stream,
                     notices);
        record_answer_cost(call.ledger, plan, cand, read.usage, prompt_estimate, read.text);
        auto [text, answer_notices] = split_answer_notices(read.text);
        for (auto& n : answer_notices) notices.push_back(std::move(n));
        if (read.stopped) {
            notices.push_back({"abort", "info", "⏹ 已手动停止生成"});
            if (text.empty()) text = "（已停止生成）";
        }
        ModelReply reply;
        reply.usage = read.usage;
        reply.text = std::move(text);
        reply.thinking = core::redact_secrets(util::trim(read.reasoning));
        reply.model = model_label(cand);
        reply.notices = std::move(notices);
        reply.stopped = read.stopped;
        return reply;
    }
    return fail(all_candidates_failed(plan, failures));
}

}  // namespace

Result<ModelReply> stream_bot_completion(const util::HttpClient& client,
                                         const ModelKeyReader& read_key, const ModelCall& call,
                                         const StreamDeltaCallback& on_delta) {
    const std::string text = last_user_text(call.messages);
    RoutePlan plan = route_model_by_tier(call.profiles, read_key, call.preferred_id, text,
                                         call.smart_routing, call.ledger);
    // Success and failure alike go through without_sent_keys, which is given the plan that was
    // used.
    return without_sent_keys(stream_with_plan(client, plan, text, call, on_delta), plan);
}

Result<ModelReply> stream_bot_completion(const util::HttpClient& client,
                                         core::SecretStore& secrets, const ModelCall& call,
                                         const StreamDeltaCallback& on_delta) {
    const std::string text = last_user_text(call.messages);
    RoutePlan plan = route_model_by_tier(call.profiles, secrets, call.preferred_id, text,
                                         call.smart_routing, call.ledger);
    return without_sent_keys(stream_with_plan(client, plan, text, call, on_delta), plan);
}

}  // namespace tq::gateway
