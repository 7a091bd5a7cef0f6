/*
 * Sends a model call, with its tools if it has any, to the candidates of a route plan in turn
 * until one answers, and makes one ModelReply of that answer. A refused request may be sent again
 * without its reasoning settings or its tools; a candidate that fails leaves a line for the final
 * error text. The answer is parsed by wire shape into a common form, then ids are made unique, the
 * privacy mask is undone, calls written inside the text are added and notices are split off.
 * Native calls and the assistant message must carry the same ids, so the order of these steps
 * matters.
 */
#include "gateway/tool_call.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "gateway/answer_text.hpp"
#include "gateway/privacy.hpp"
#include "gateway/model_request.hpp"
#include "gateway/request_shapes.hpp"
#include "gateway/tool_call_repair.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

using chat::DiagnosticNotice;

constexpr std::string_view kStoppedText = "（已手动停止专岗执行）";

// Gives null for a value that is no object as well as for a missing key, so the parsers can probe
// any JSON a provider sends without a throw.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json* pointer(const Json& obj, const char* path) {
    Json::json_pointer p(path);
    // The test comes first because at() throws when the path does not exist.
    return obj.contains(p) ? &obj.at(p) : nullptr;
}

// Arguments as the model wrote them: a text is repaired into an object,
// another value is taken whole, nothing is {}.
Json arguments_value(const Json* args) {
    if (!args) return Json::object();
    if (args->is_string()) return repair_tool_call_json(args->get_ref<const std::string&>());
    return *args;
}

// What the three shape parsers hand to run_with_plan. The chat parser fills `message` itself; the
// other two set `build_message`, and the message is built once their call ids are final.
struct ParsedAnswer {
    std::string text;
    std::string thinking;
    std::vector<AgentToolCall> calls;
    std::optional<Json> message;   // chat completions: as received
    bool build_message = false;  // Messages and Responses: built from the calls
    Json thinking_blocks = Json::array();  // Messages: as received, in order
};

std::string join_lines(const std::vector<std::string>& parts) { return util::join(parts, "\n"); }

ParsedAnswer parse_messages_answer(const Json& body) {
    ParsedAnswer out;
    out.build_message = true;
    std::vector<std::string> texts, thinking;
    const Json* content = member(body, "content");
    if (content && content->is_array()) {
        for (size_t i = 0; i < content->size(); ++i) {
            const Json& block = (*content)[i];
            const std::string type = string_or_empty(member(block, "type"));
            if (type == "text") {
                texts.push_back(string_or_empty(member(block, "text")));
            } else if (type == "thinking") {
                thinking.push_back(string_or_empty(member(block, "thinking")));
                // The whole block is kept, including members not read here, because built_message
                // puts it back into the assistant message unchanged.
                out.thinking_blocks.push_back(block);
            } else if (type == "redacted_thinking") {
                out.thinking_blocks.push_back(block);
            } else if (type == "tool_use") {
                std::string name = string_or_empty(member(block, "name"));
                // A call without a name cannot be matched to a tool, so it is left out of the
                // calls and thereby out of the built message.
                if (name.empty()) continue;
                std::string id = string_or_empty(member(block, "id"));
                // The position in the content makes up for a missing id: the third block gets
                // "tu_2". Clashes with earlier ids are settled later by unique_tool_id.
                if (id.empty()) id = fmt::format("tu_{}", i);
                const Json* input = member(block, "input");
                // The last value marks the call as native, that is, sent in the provider's own
                // tool-call form; built_message writes only such calls.
                out.calls.push_back({id, name, input ? *input : Json::object(), true});
            }
        }
    }
    out.text = join_lines(texts);
    out.thinking = join_lines(thinking);
    return out;
}

ParsedAnswer parse_responses_answer(const Json& body) {
    ParsedAnswer out;
    out.build_message = true;
    std::vector<std::string> texts, thinking;
    const std::string output_text = string_or_empty(member(body, "output_text"));
    // A non-empty output_text stands for the message items: the texts.empty() test below then
    // skips them, so the same text is not taken twice.
    if (!output_text.empty()) texts.push_back(output_text);
    const Json* output = member(body, "output");
    if (output && output->is_array()) {
        for (size_t i = 0; i < output->size(); ++i) {
            const Json& item = (*output)[i];
            const std::string type = string_or_empty(member(item, "type"));
            if (type == "message" && texts.empty()) {
                const Json* parts = member(item, "content");
                if (parts && parts->is_array())
                    for (const Json& part : *parts)
                        if (const Json* t = member(part, "text"); t && t->is_string())
                            texts.push_back(t->get<std::string>());
            } else if (type == "reasoning") {
                const Json* parts = member(item, "summary");
                if (parts && parts->is_array())
                    for (const Json& part : *parts)
                        if (const Json* t = member(part, "text"); t && t->is_string())
                            thinking.push_back(t->get<std::string>());
            } else if (type == "function_call") {
                std::string name = string_or_empty(member(item, "name"));
                if (name.empty()) continue;
                // call_id is the id a function result has to answer, so it goes before the item's
                // own id; with neither, the position in the output gives "rc_0", "rc_1" and so on.
                std::string id = string_or_empty(member(item, "call_id"));
                if (id.empty()) id = string_or_empty(member(item, "id"));
                if (id.empty()) id = fmt::format("rc_{}", i);
                out.calls.push_back({id, name, arguments_value(member(item, "arguments")), true});
            }
        }
    }
    out.text = join_lines(texts);
    out.thinking = join_lines(thinking);
    return out;
}

// Takes the list of reserved ids, unlike the other two parsers, because it rewrites the ids inside
// the received message while it collects the calls.
ParsedAnswer parse_chat_answer(const Json& body, std::vector<std::string>& taken) {
    ParsedAnswer out;
    const Json* message = pointer(body, "/choices/0/message");
    if (!message) {
        // The message is then present but holds JSON null, and the text, the reasoning and the
        // calls stay empty.
        out.message = Json(nullptr);
        return out;
    }
    out.text = string_or_empty(member(*message, "content"));
    out.thinking = string_or_empty(member(*message, "reasoning_content"));
    Json kept = *message;
    const Json* calls = member(*message, "tool_calls");
    if (calls && calls->is_array()) {
        // The message goes back with exactly the accepted calls, under the ids
        // the tool results will answer.
        Json paired = Json::array();
        for (size_t i = 0; i < calls->size(); ++i) {
            const Json& c = (*calls)[i];
            const Json* name = pointer(c, "/function/name");
            // Some answers put the name directly on the call instead of inside "function"; both
            // places are accepted.
            if (!name) name = member(c, "name");
            if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
                continue;
            std::string id = string_or_empty(member(c, "id"));
            if (id.empty()) id = fmt::format("tc_{}", i);
            // The final id goes into both the collected call and the copy kept for the message. An
            // id "a" that is already reserved becomes "a_2" in both.
            id = unique_tool_id(id, taken);
            out.calls.push_back(
                {id, name->get<std::string>(), arguments_value(pointer(c, "/function/arguments")), true});
            // Only the id is changed in this copy; the arguments stay as the model wrote them,
            // while the collected call holds the repaired value.
            Json element = c;
            element["id"] = id;
            paired.push_back(std::move(element));
        }
        // An empty list is refused by providers when the message is sent back.
        if (paired.empty())
            kept.erase("tool_calls");
        else
            kept["tool_calls"] = std::move(paired);
    }
    out.message = std::move(kept);
    return out;
}

Json built_message(const std::string& raw_text, const std::vector<AgentToolCall>& calls,
                   const Json& thinking_blocks) {
    Json tool_calls = Json::array();
    for (const auto& c : calls) {
        if (!c.native) continue;
        // The arguments are written back as JSON text, the form the chat-completions shape uses.
        // The replace handler puts a substitute for invalid UTF-8, where the default would throw.
        tool_calls.push_back(Json{{"id", c.id},
                                  {"type", "function"},
                                  {"function",
                                   {{"name", c.name},
                                    {"arguments", c.arguments.dump(-1, ' ', false,
                                                                   Json::error_handler_t::replace)}}}});
    }
    Json message{{"role", "assistant"}, {"content", raw_text}, {"tool_calls", std::move(tool_calls)}};
    if (!thinking_blocks.empty()) message[kThinkingBlocksMember] = thinking_blocks;
    return message;
}

// A stop is a successful result with `stopped` set, not a failure, and it keeps the notices
// gathered so far.
ModelReply stopped_reply(std::string model, std::vector<DiagnosticNotice> notices) {
    ModelReply r;
    r.text = std::string(kStoppedText);
    r.model = std::move(model);
    r.notices = std::move(notices);
    r.stopped = true;
    return r;
}

}  // namespace

// Collects the ids of the calls and of the tool results. An id may be listed twice, once from each
// side, which does not matter to unique_tool_id, as it only searches the list.
std::vector<std::string> conversation_tool_ids(const std::vector<Json>& messages) {
    std::vector<std::string> ids;
    for (const Json& m : messages) {
        if (auto id = string_or_empty(member(m, "tool_call_id")); !id.empty()) ids.push_back(id);
        const Json* calls = member(m, "tool_calls");
        if (!calls || !calls->is_array()) continue;
        for (const Json& c : *calls)
            if (auto id = string_or_empty(member(c, "id")); !id.empty()) ids.push_back(id);
    }
    return ids;
}

std::string unique_tool_id(std::string_view id, std::vector<std::string>& taken) {
    auto used = [&](const std::string& s) {
        return std::find(taken.begin(), taken.end(), s) != taken.end();
    };
    std::string out(id);
    // Counts up from 2 until a free id is found: with "tc_0" and "tc_0_2" taken, "tc_0" becomes
    // "tc_0_3". The result is reserved at once, so a later call in the same answer cannot get it
    // too.
    for (int n = 2; used(out); ++n) out = fmt::format("{}_{}", id, n);
    taken.push_back(out);
    return out;
}

std::pair<std::string, std::vector<DiagnosticNotice>> split_answer_notices(std::string_view text) {
    std::vector<DiagnosticNotice> notices;
    // Redaction comes before the split, so the notices cut from the text are covered as well as
    // the body.
    const std::string cleaned = core::redact_secrets(remove_goal_blocks(text));
    static constexpr std::string_view kSeparator = "\n──\n";
    // Only the first separator counts. Without one the whole text is the body, even if some of its
    // lines start with a notice sign.
    const size_t sep = cleaned.find(kSeparator);
    if (sep == std::string::npos) return {util::trim(cleaned), std::move(notices)};
    std::string body = util::trim(std::string_view(cleaned).substr(0, sep));
    std::vector<std::string> kept;
    for (const std::string& line : util::split(cleaned.substr(sep + kSeparator.size()), "\n")) {
        std::string t = util::trim(line);
        if (t.empty()) continue;
        // The sign at the start of the trimmed line decides: these two kinds become notices, while
        // any other non-empty line stays part of the answer and keeps its indentation.
        if (t.starts_with("⚡"))
            notices.push_back({"bridge", "info", t});
        else if (t.starts_with("⚠"))
            notices.push_back({"warn", "warn", t});
        else
            kept.push_back(line);
    }
    if (kept.empty()) return {std::move(body), std::move(notices)};
    // The separator is not put back: "Hi\n──\n⚡ a\nnote" gives the text "Hi\n\nnote" and one
    // notice "⚡ a".
    return {body + "\n\n" + util::join(kept, "\n"), std::move(notices)};
}

namespace {

// Names the tools as the cause only when the provider did; else quotes what
// it said, so the user is not sent after the wrong fault.
std::string tool_less_retry_notice(std::string_view name, int status, std::string_view refused_body) {
    if (refusal_names_tools(refused_body))
        return fmt::format("⚠ 「{}」拒绝了工具定义（HTTP {}），已去掉工具重新发送，本轮回答不会调用工具", name, status);
    const std::string words = util::trim(refusal_words(refused_body));
    // With no words to quote, the notice shows just the status, without a dangling colon.
    const std::string said = words.empty() ? std::string() : fmt::format("：{}", words);
    return fmt::format("⚠ 「{}」拒绝了这一步的请求（HTTP {}{}），已去掉工具重新发送，本轮回答不会调用工具",
                       name, status, said);
}

// Tries the candidates in plan order. Each round returns or adds one line to `failures` and goes
// on to the next. Failures and notices gather across rounds, so the final reply also tells what
// happened before it.
Result<ModelReply> run_with_plan(const util::HttpClient& client, const RoutePlan& plan,
                                 const std::string& text, const ModelCall& call) {
    if (plan.candidates.empty()) return fail("尚未配置可用模型");
    // The history is cut once for all candidates. `history` refers into `counted`, which therefore
    // has to live through the loop; its token count later serves as the prompt estimate.
    const SentHistory counted = truncate_history_counted(call.messages);
    const std::vector<Json>& history = counted.messages;
    const auto prompt_estimate = static_cast<double>(counted.tokens);

    std::vector<DiagnosticNotice> notices;
    if (plan.notice) notices.push_back({"router", "info", *plan.notice});
    std::vector<std::string> failures;
    std::string last_failed;
    // An empty list or a value that is no array counts as no tools.
    const Json* tools = call.tools && call.tools->is_array() && !call.tools->empty()
                            ? &*call.tools
                            : nullptr;
    SendOptions send_options;
    send_options.limits = call.limits;

    for (size_t index = 0; index < plan.candidates.size(); ++index) {
        const RouteCandidate& cand = plan.candidates[index];
        // Tested before each candidate, so that a stop during one attempt does not start a request
        // to the next model.
        if (call.cancel && call.cancel->is_cancelled()) return stopped_reply(cand.name, notices);

        if (cand.kind == "comfyui") {
            util::CancelHandle cancel = call.cancel.value_or(util::CancelHandle{});
            // TRY returns a failed render job at once; the remaining candidates are not tried for
            // it.
            ComfyJobResult job =
                TRY(run_comfy_job(client, cand, text, cancel, StreamDeltaCallback{}, call.comfy));
            return comfy_job_reply(std::move(job), cand);
        }

        const WireShape shape = shape_of_kind(cand.kind);
        const bool messages_shape = shape == WireShape::messages;
        // `outbound` is needed beyond the sending: its mask turns the placeholders in the answer
        // back into the user's own values.
        auto [outbound, sent] = prepare_candidate(cand, history, text, notices);
        auto [request, reasoning] =
            build_model_request(sent, shape, outbound.messages, tools, false, call.reasoning_effort);

        SendOutcome out = send_with_retry(client, request, call.cancel, send_options);
        if (out.kind == SendKind::cancelled) return stopped_reply(model_label(cand), notices);
        if (out.kind == SendKind::failure) {
            last_failed = cand.id;
            // A transport failure moves on without a cooldown; here a cooldown is set only for a
            // status the endpoint answered with.
            failures.push_back(transport_failure_line(cand.name, out.error, out.error_kind));
            continue;
        }
        // The refusal may be about the reasoning settings, so the same request goes out once more
        // without them, before the tools are given up.
        if (reasoning && (out.status == 400 || out.status == 422)) {
            if (shape == WireShape::responses)
                request.body.erase("reasoning");
            else
                strip_reasoning_params(request.body, messages_shape, cand.temperature);
            SendOutcome again = send_with_retry(client, request, call.cancel, send_options);
            // Only a real response replaces the first one. If the second send brings none, the
            // earlier refusal stands and the steps below judge that.
            if (again.kind == SendKind::response) out = std::move(again);
        }
        // Only a refusal of the request itself suggests the tools are what
        // the endpoint cannot take; an overload or a server fault does not.
        if (!out.is_2xx() && request.body.is_object() && request.body.contains("tools") &&
            (out.status == 400 || out.status == 404 || out.status == 422)) {
            request.body.erase("tools");
            // The choice refers to the tools just removed, so it has to go with them.
            request.body.erase("tool_choice");
            // This last attempt goes straight through the client, not through send_with_retry, so
            // the time limit, the body limit and the cancel handle are set here by hand.
            util::HttpRequest plain;
            plain.url = request.url;
            plain.reach = util::Reach::UserConfigured;
            plain.total_timeout = std::chrono::seconds(90);
            plain.max_body_bytes = call.limits.max_body_bytes;
            plain.cancel = call.cancel;
            post_json(plain, request.body);
            provider_headers(plain, request.url, request.api_key, messages_shape);
            // Copied before the new response overwrites `out`, because the notice quotes the first
            // refusal, not the answer that followed it.
            const int refused_status = out.status;
            const std::string refused_body = out.body;
            auto resent = client.send(plain);
            // If this send fails in transport, `out` still holds the refusal and the candidate is
            // recorded as failed with that status.
            if (resent) {
                out.status = resent->status;
                out.headers = std::move(resent->headers);
                out.body = std::move(resent->body);
                if (out.is_2xx())
                    notices.push_back({"warn", "warn", tool_less_retry_notice(cand.name, refused_status, refused_body)});
            }
        }
        if (!out.is_2xx()) {
            // `out` is the latest response here: after a 400 whose repeat brought 429, it is 429
            // that is judged and reported.
            if (is_cooldown_status(out.status) && call.ledger) {
                // The guard lives only in this block, so the ledger is not locked while the next
                // candidate is being asked.
                auto ledger = call.ledger->lock();
                mark_model_cooldown(*ledger, cand.id, fmt::format("HTTP {}", out.status));
            }
            last_failed = cand.id;
            failures.push_back(status_failure_line(cand.name, out.status, out.body));
            continue;
        }

        // From here on this candidate is the one that answered: a problem below ends the call and
        // no other model is tried.
        note_serving(call.ledger, plan, index, last_failed, cand, failures,
                     FailoverWording::tool_call, notices);

        Json body;
        try {
            // A success status does not promise JSON; a body that is not JSON ends the call with
            // an error text instead of an exception.
            body = Json::parse(out.body);
        } catch (const Json::parse_error& e) {
            return fail(fmt::format("模型响应 JSON 解析失败: {}", e.what()));
        }
        ModelReply reply;
        reply.usage = parse_token_usage(body);

        // Ids already answered in this conversation stay reserved, so a
        // provider's positional or repeated ids never pair a call with an
        // older result.
        std::vector<std::string> taken = conversation_tool_ids(call.messages);
        ParsedAnswer parsed = shape == WireShape::messages    ? parse_messages_answer(body)
                              : shape == WireShape::responses ? parse_responses_answer(body)
                                                              : parse_chat_answer(body, taken);
        if (parsed.build_message) {
            // Has to come before the message is built, so that the calls and the message share
            // their final ids. The chat parser has already done this for its own calls.
            for (auto& c : parsed.calls) c.id = unique_tool_id(c.id, taken);
            // Built before the mask is undone, so the message keeps the placeholders while the
            // reply's calls get the real values.
            parsed.message = built_message(parsed.text, parsed.calls, parsed.thinking_blocks);
        }
        const PiiMaskMap* mask = outbound.mask ? &*outbound.mask : nullptr;
        CleanedAnswer cleaned =
            clean_whole_answer(parsed.text, parsed.thinking, !parsed.calls.empty(), mask);
        // Runs before the inline calls are appended, so it covers the native ones; the inline
        // calls come out of clean_whole_answer, which was given the mask itself.
        if (mask)
            for (auto& c : parsed.calls) restore_masked_value(*mask, c.arguments);
        // Calls the model wrote into its text are marked as not native. They are missing from the
        // message, which is already built, but their ids are reserved in the same list.
        for (auto& inline_call : cleaned.tool_calls)
            parsed.calls.push_back({unique_tool_id(inline_call.id, taken), inline_call.name,
                                    std::move(inline_call.arguments), false});
        auto [final_text, answer_notices] = split_answer_notices(cleaned.text);
        for (auto& n : answer_notices) notices.push_back(std::move(n));

        // Needs the usage and the final text, so it has to stay above the move of `final_text`
        // into the reply.
        record_answer_cost(call.ledger, plan, cand, reply.usage, prompt_estimate, final_text);
        reply.text = std::move(final_text);
        // The answer text was redacted in split_answer_notices; the reasoning does not pass
        // through there and is redacted here.
        reply.thinking = core::redact_secrets(cleaned.reasoning);
        reply.tool_calls = std::move(parsed.calls);
        reply.model = model_label(cand);
        reply.notices = std::move(notices);
        reply.message = std::move(parsed.message);
        return reply;
    }
    // Reached only when each candidate has failed, so `failures` holds one line for each of them.
    return fail(all_candidates_failed(plan, failures));
}

}  // namespace

// An endpoint may echo the key it was sent, and error texts and notices quote refusals. So the
// plan's keys are taken out of the error, or out of the text, the reasoning and the notices.
Result<ModelReply> without_sent_keys(Result<ModelReply> reply, const RoutePlan& plan) {
    if (!reply) return fail(scrub_plan_keys(reply.error(), plan));
    reply->text = scrub_plan_keys(reply->text, plan);
    reply->thinking = scrub_plan_keys(reply->thinking, plan);
    for (auto& n : reply->notices) n.text = scrub_plan_keys(n.text, plan);
    return reply;
}

Result<ModelReply> chat_completion_with_tools(const util::HttpClient& client,
                                              const ModelKeyReader& read_key,
                                              const ModelCall& call) {
    const std::string text = last_user_text(call.messages);
    // The plan is kept in a local because it is needed twice: for the run, and afterwards to know
    // which keys to scrub from the result.
    RoutePlan plan = route_model_by_tier(call.profiles, read_key, call.preferred_id, text,
                                         call.smart_routing, call.ledger);
    return without_sent_keys(run_with_plan(client, plan, text, call), plan);
}

// Differs from the overload above only in where the keys are read from, so a change to the steps
// of one belongs in both.
Result<ModelReply> chat_completion_with_tools(const util::HttpClient& client,
                                              core::SecretStore& secrets, const ModelCall& call) {
    const std::string text = last_user_text(call.messages);
    RoutePlan plan = route_model_by_tier(call.profiles, secrets, call.preferred_id, text,
                                         call.smart_routing, call.ledger);
    return without_sent_keys(run_with_plan(client, plan, text, call), plan);
}

}  // namespace tq::gateway
