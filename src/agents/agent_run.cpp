/*
 * Runs one bot turn as a loop between the model and its tools. The prompt is built first; then
 * each round sends the message list to the gateway, puts every requested tool call through the
 * policy gate, and appends the results for the next round. The loop ends with an answer, a
 * failure, a stop or a call that needs approval, and when the rounds run out one last model call
 * is made to close the run. All of this shares one state object, whose outside-data flag steers
 * the gate and decides whether the session and saved notes get marked. The approval handler is
 * process-wide and guarded by its own mutex.
 */
#include "agents/agent_run.hpp"

#include <fmt/format.h>

#include <mutex>

#include "agents/bot_ops.hpp"
#include "agents/choice_cards.hpp"
#include "agents/outside_marks.hpp"
#include "agents/policy_gate.hpp"
#include "agents/system_prompt.hpp"
#include "agents/tool_dispatch.hpp"
#include "agents/tool_names.hpp"
#include "agents/tool_results.hpp"
#include "approvals/ticket.hpp"
#include "approvals/tool_binding.hpp"
#include "core/log.hpp"
#include "memory/memory_store.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace tq::agents {

namespace {

constexpr std::string_view kImageOnlyText = "请分析我提供的图片。";

std::mutex g_pause_mutex;
ApprovalPauseHandler g_pause_handler;

// The first usage is copied whole, so an unset sum means no reply reported any. Later ones add up
// field by field: totals of 120 and 180 give 300.
void add_usage(std::optional<chat::TokenUsage>& sum, const chat::TokenUsage& u) {
    if (!sum) {
        sum = u;
        return;
    }
    sum->prompt_tokens += u.prompt_tokens;
    sum->completion_tokens += u.completion_tokens;
    sum->cached_tokens += u.cached_tokens;
    sum->reasoning_tokens += u.reasoning_tokens;
    sum->total_tokens += u.total_tokens;
}

// Everything the run carries from round to round.
struct RunState {
    // In sending order: system prompt, history, the user's message, then what each round adds.
    // Model calls get a pointer to this vector, so it must not change while one is under way.
    std::vector<Json> messages;
    ToolCatalog catalog;
    std::vector<chat::ToolTraceItem> trace;
    std::string thinking;
    std::vector<chat::DiagnosticNotice> notices;
    std::optional<chat::TokenUsage> usage;
    // Fed-back texts of the results marked as grounding; present.choices receives them along with
    // its arguments.
    std::vector<std::string> read_texts;
    std::vector<chat::ChoiceCardData> cards;
    // The latest non-blank text the model sent along with tool calls, kept for the summary of a
    // stopped run.
    std::string interim;
    GateState gate;
    std::optional<std::string> preferred;
};

// Serves a single go(): start() appends to the message list, so a second call would repeat the
// prompt. The context, bot and input are held by reference and must outlive the run.
class Run {
public:
    Run(const BotRunContext& ctx, const BotProfile& bot, const BotRunInput& in)
        : ctx_(ctx), bot_(bot), in_(in) {
        // Work on a copy of the caller's handle, which base_call() and execute() pass on, so that
        // model calls, tools and the checks between them all watch the same stop.
        if (ctx_.stop) stop_ = *ctx_.stop;
        s_.gate.contaminated = ctx_.outside_data;
    }

    BotRunOutcome go() {
        start();
        for (int round = 1; round <= kMaxToolRounds; ++round) {
            if (stopped()) return stop_outcome();
            ModelCallInput call = base_call();
            // A fresh copy each round: call.tools points at it for the length of the call, and
            // whatever a tools.search call changed in the catalog is offered from the next round
            // on.
            auto tools = s_.catalog.active;
            call.tools = &tools;
            auto reply = ctx_.gateway.complete ? ctx_.gateway.complete(call)
                                               : Result<ModelReply>(fail(std::string("模型网关不可用")));
            // A failed model call ends the run as a failure; the caller shows it as one.
            if (!reply) return failed(reply.error());
            // Merged before the stopped check below, so that the usage and notices of an
            // interrupted reply still reach the outcome.
            merge_reply(*reply);
            // A media result or a call the stop interrupted: the gateway's text
            // and label stand as they are.
            if (reply->stopped) return done(reply->text, reply->model);
            append_thinking(reply->thinking);
            if (reply->tool_calls.empty()) {
                auto text = digest_tool_results(reply->text, s_.trace);
                if (text.empty())
                    text = fmt::format("「{}」这一轮没有可汇报的内容，可以换个说法再试一次。", bot_.name);
                // This text came from a non-streaming call, so the listener gets it in one piece.
                // It must be sent before the move into done() empties it.
                if (ctx_.on_delta) ctx_.on_delta(text, reply->thinking);
                return done(std::move(text), reply->model);
            }
            if (auto ended = process_round(*reply)) return std::move(*ended);
        }
        return final_call();
    }

private:
    void start() {
        // Every part the prompt is built from is judged by its origin here:
        // the caller's (an attachment, a watched page, a group's queue), the
        // bot's prompt fields and private memory, and the session's turns.
        // The profile is always the user's: one from elsewhere is held.
        if (run_carries_outside_text(ctx_.data_dir, bot_.id, in_.session_id))
            s_.gate.contaminated = true;
        // The first ten characters of an RFC 3339 time are the date: "2031-04-05T06:07:08Z" gives
        // "2031-04-05".
        auto system = bot_system_prompt(bot_, ctx_.mcp_servers,
                                        util::format_rfc3339(util::now()).substr(0, 10));
        std::string profile =
            ctx_.memory ? memory::read_user_profile(ctx_.data_dir / "shared") : std::string();
        auto block = work_context_block(bot_, ctx_.data_dir, profile, in_.session_id, system);
        std::string user_content = in_.user_text;
        if (block) {
            // The context block goes ahead of the user's words in the same message; with blank
            // user text it stands alone, without trailing empty lines.
            user_content = util::trim(in_.user_text).empty() ? *block
                                                              : fmt::format("{}\n\n{}", *block, in_.user_text);
        }
        s_.messages.push_back(Json::object({{"role", "system"}, {"content", system}}));
        for (const auto& h : in_.history) s_.messages.push_back(h);
        Json user = Json::object({{"role", "user"}});
        if (in_.images.empty()) {
            user["content"] = user_content;
        } else {
            Json parts = Json::array();
            // The stock request is used only when there is neither user text nor a context block,
            // so the text part beside the images is not empty.
            parts.push_back(Json::object(
                {{"type", "text"},
                 {"text", user_content.empty() ? std::string(kImageOnlyText) : user_content}}));
            for (const auto& image : in_.images)
                parts.push_back(Json::object(
                    {{"type", "image_url"}, {"image_url", Json::object({{"url", image}})}}));
            user["content"] = std::move(parts);
        }
        s_.messages.push_back(std::move(user));
        // A blank model id leaves preferred unset, so the calls name no model of the bot's
        // choosing.
        if (!util::trim(bot_.model_id).empty()) s_.preferred = bot_.model_id;
        s_.catalog = build_tool_catalog({.domain = bot_.domain,
                                         .allowed_tools = &bot_.allowed_tools,
                                         .user_text = in_.user_text,
                                         .mcp_servers = &ctx_.mcp_servers,
                                         .http_tools = &ctx_.http_tools});
    }

    bool stopped() const { return stop_.is_cancelled(); }

    ModelCallInput base_call() const {
        ModelCallInput call;
        call.messages = &s_.messages;
        call.preferred_model = s_.preferred;
        call.reasoning_effort = ctx_.reasoning_effort;
        call.stop = stop_;
        return call;
    }

    void merge_reply(const ModelReply& reply) {
        for (const auto& n : reply.notices) {
            // The same notice can come back with every round, so one with equal kind and text is
            // kept once.
            bool seen = std::any_of(s_.notices.begin(), s_.notices.end(), [&](const auto& o) {
                return o.kind == n.kind && o.text == n.text;
            });
            if (!seen) s_.notices.push_back(n);
        }
        if (reply.usage) add_usage(s_.usage, *reply.usage);
    }

    void append_thinking(const std::string& reasoning) {
        if (reasoning.empty()) return;
        if (!s_.thinking.empty()) s_.thinking += '\n';
        s_.thinking += reasoning;
    }

    // A run that read outside data marks what it writes: the turns it adds
    // to its session, so the next run there reads them as outside data too.
    void mark_output() {
        // Every way a run can end passes through here: done(), failed() and the approval pause. A
        // run without a session has nothing to mark, and a failed mark is logged without changing
        // the outcome.
        if (!s_.gate.contaminated || util::trim_view(in_.session_id).empty()) return;
        if (auto marked = mark_session(ctx_.data_dir, in_.session_id); !marked)
            core::write_log_line(ctx_.data_dir, "ERROR",
                                 fmt::format("outside mark of session {} failed: {}", in_.session_id,
                                             marked.error()));
    }

    // And what its tools saved: a daily-log entry or the bot's private memory.
    void mark_saved(const std::string& name, const Json& result, bool ok) {
        // Only a save that succeeded in a contaminated run is marked. For memory.save the result
        // itself names the note; for bot.memory_save the result's botId is used, or this bot's own
        // id when it has none.
        if (!ok || !s_.gate.contaminated) return;
        Status marked = tq::ok();
        if (name == "memory.save" && result.contains("saved") && result["saved"].is_object())
            marked = mark_note(ctx_.data_dir, result["saved"].value("relPath", std::string()));
        else if (name == "bot.memory_save")
            marked = mark_bot_memory(ctx_.data_dir, result.value("botId", bot_.id));
        if (!marked)
            core::write_log_line(ctx_.data_dir, "ERROR", fmt::format("outside mark failed: {}", marked.error()));
    }

    RunDone done(std::string text, std::string model) {
        mark_output();
        return RunDone{s_.usage, std::move(text),  s_.thinking, s_.notices,
                       s_.trace, std::move(model), s_.cards,    s_.gate.contaminated};
    }

    RunFailed failed(std::string error) {
        mark_output();
        return RunFailed{std::move(error), s_.trace};
    }

    // A stopped run has no final model reply to name, so the bot's name fills the model field.
    BotRunOutcome stop_outcome() { return done(stop_run_summary(s_.interim, s_.trace), bot_.name); }

    void record(chat::ToolTraceItem step) {
        // The listener sees the step before it is moved into the trace; after the move it would be
        // empty.
        if (ctx_.on_step) ctx_.on_step(step);
        s_.trace.push_back(std::move(step));
    }

    // Handles the calls of one reply in order. An empty return means the results were added to the
    // messages and the next round may start; a value ends the run at once, leaving the remaining
    // calls unexecuted.
    std::optional<BotRunOutcome> process_round(const ModelReply& reply) {
        if (!util::trim(reply.text).empty()) s_.interim = reply.text;
        // One call without the native form switches the whole reply to text mode. The assistant
        // turn is then stored as plain text and all results go back together in one user message,
        // not as tool messages tied to call ids.
        bool text_mode = std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                                     [](const AgentToolCall& c) { return !c.native; });
        if (!text_mode && reply.message)
            s_.messages.push_back(*reply.message);
        else
            s_.messages.push_back(Json::object({{"role", "assistant"}, {"content", reply.text}}));

        std::vector<std::string> lines;
        for (const auto& call : reply.tool_calls) {
            if (stopped()) return stop_outcome();
            auto name = canonical_tool_name(call.name);
            // Each call is judged just before it would run, not all of them up front, because
            // earlier calls change the gate: if the first call of a reply brings in outside data,
            // the second is already judged as contaminated.
            auto decision = gate_tool_call(
                s_.gate, bot_, name, call.arguments,
                approvals::tool_now(ctx_.secrets, name, ctx_.mcp_servers, ctx_.http_tools));
            if (decision.action == GateAction::Pause) {
                // Recorded before the return, so the step shows both to the listener and in the
                // trace handed out with the ticket.
                record({name, false, std::string(step_status::kPendingApproval), decision.message});
                Json ticket = make_approval_ticket(ctx_.secrets, bot_, in_, name, call.arguments, decision.message);
                ApprovalPauseHandler handler;
                {
                    std::lock_guard lock(g_pause_mutex);
                    // The handler is copied under the lock and called after its release, so a slow
                    // handler blocks nobody and one that sets a new handler does not deadlock.
                    handler = g_pause_handler;
                }
                if (handler) handler(ticket);
                mark_output();
                return RunPendingApproval{s_.trace, std::move(ticket), s_.gate.contaminated};
            }
            std::string fed_back;
            // A refusal does not end the run: the model gets the reason as an error result and can
            // try something else. Browser bookkeeping is skipped, so the last no-effect signature
            // survives a refused call.
            if (decision.action == GateAction::Refuse) {
                record({name, false, decision.status, decision.message});
                fed_back = json::write_compact(tool_error(decision.message));
                if (text_mode)
                    lines.push_back(fmt::format("[工具 {} {}]: {}", name,
                                                decision.status == "LOOP_GUARD" ? "熔断" : "拒绝", fed_back));
            } else {
                Json result = execute(name, call.arguments);
                // Only a real boolean true counts as success. A missing ok, the string "true" or a
                // result that is no object all count as failure.
                bool ok = result.is_object() && result.contains("ok") && result["ok"].is_boolean() &&
                          result["ok"].get<bool>();
                browser_bookkeeping(name, call.arguments, result);
                mark_saved(name, result, ok);
                auto shaped = shape_tool_result({.tool = name,
                                                 .args = &call.arguments,
                                                 .result = &result,
                                                 .ok = ok,
                                                 .session_id = in_.session_id,
                                                 .data_dir = ctx_.data_dir});
                record(shaped.step);
                if (shaped.outside_data) s_.gate.contaminated = true;
                // Copied here because the next line moves the text out of shaped.
                if (shaped.grounding) s_.read_texts.push_back(shaped.fed_back);
                fed_back = std::move(shaped.fed_back);
                if (text_mode) lines.push_back(feedback_line(name, fed_back));
            }
            if (!text_mode)
                s_.messages.push_back(Json::object(
                    {{"role", "tool"}, {"tool_call_id", call.id}, {"content", fed_back}}));
        }
        if (text_mode && !lines.empty())
            s_.messages.push_back(Json::object(
                {{"role", "user"},
                 {"content", fmt::format("{}\n请基于以上真实工具返回整理最终结论。", util::join(lines, "\n"))}}));
        return std::nullopt;
    }

    Json execute(const std::string& name, const Json& args) {
        // These two tools work on the run's own state, the cards and the catalog, so they are
        // handled here and not passed to the general dispatcher.
        if (name == "present.choices") return present_choices(args, s_.read_texts, s_.cards);
        if (name == "tools.search") return run_tools_search(args, s_.catalog);
        ToolContext tc;
        tc.bot_id = bot_.id;
        tc.data_dir = ctx_.data_dir;
        tc.workspace_root = ctx_.workspace_root;
        tc.memory = ctx_.memory;
        tc.http = ctx_.http;
        tc.secrets = ctx_.secrets;
        tc.mcp_servers = &ctx_.mcp_servers;
        tc.state = ctx_.state;
        tc.cancel = stop_;
        tc.http_tools = &ctx_.http_tools;
        tc.teach_tasks = &ctx_.teach_tasks;
        return execute_agent_tool(name, args, tc);
    }

    void browser_bookkeeping(const std::string& name, const Json& args, const Json& result) {
        if ((name == "browser.act" || name == "browser.observe") && result.is_object() &&
            result.contains("url") && result["url"].is_string()) {
            // A result whose address does not parse or has no host leaves the previous host in
            // place.
            if (auto url = util::parse_url(result["url"].get<std::string>()); url && !url->host.empty())
                s_.gate.last_browser_host = url->host;
            if (result.value(std::string(kUserPageKey), false)) s_.gate.read_user_page = true;
        }
        // Remembers an action that reported pageChanged as false, name and arguments together, for
        // the gate to see at the next call. Any other executed call clears it, even one by a
        // different tool.
        if (name == "browser.act" && result.is_object() && result.contains("pageChanged") &&
            result["pageChanged"].is_boolean() && !result["pageChanged"].get<bool>())
            s_.gate.no_effect_signature = call_signature(name, args);
        else
            s_.gate.no_effect_signature.clear();
    }

    // Reached when kMaxToolRounds rounds have all asked for tools. No tool list is set on this
    // call and tool calls in the reply are not carried out, so the run ends here in every case.
    BotRunOutcome final_call() {
        ModelCallInput call = base_call();
        // Starts as the failure and is replaced only if the needed gateway function is set, so a
        // missing one ends like a failed call.
        Result<ModelReply> reply = fail(std::string("模型网关不可用"));
        bool streamed = static_cast<bool>(ctx_.on_delta);
        if (streamed) {
            call.on_delta = &ctx_.on_delta;
            if (ctx_.gateway.stream) reply = ctx_.gateway.stream(call);
        } else if (ctx_.gateway.complete) {
            reply = ctx_.gateway.complete(call);
        }
        if (!reply) {
            // A stop can make the call itself fail; it is checked first so that the user sees a
            // stopped run, not an error.
            if (stopped()) return stop_outcome();
            return failed(reply.error());
        }
        // A stop that arrived during the last call still reads as a stop.
        if (reply->stopped || stopped()) {
            merge_reply(*reply);
            return stop_outcome();
        }
        if (streamed) {
            append_thinking(reply->thinking);
            merge_reply(*reply);
        } else {
            for (const auto& n : reply->notices) s_.notices.push_back(n);
            if (reply->usage) add_usage(s_.usage, *reply->usage);
        }
        return done(digest_tool_results(reply->text, s_.trace), reply->model);
    }

    const BotRunContext& ctx_;
    const BotProfile& bot_;
    const BotRunInput& in_;
    util::CancelHandle stop_;  // a fresh one nobody sets when the caller gave none
    RunState s_;
};

}  // namespace

// Replaces the handler for all runs in the process. An empty one turns the notice off; the ticket
// is still returned in the run's outcome.
void set_approval_pause_handler(ApprovalPauseHandler handler) {
    std::lock_guard lock(g_pause_mutex);
    g_pause_handler = std::move(handler);
}

// With a secret store the ticket comes from approvals::make_ticket. Without one, or when that
// fails, the same request is filled in by hand as a pending ticket with a new id and expiry, so a
// paused run always has a ticket to return.
Json make_approval_ticket(core::SecretStore* secrets, const BotProfile& bot, const BotRunInput& in,
                          std::string_view tool, const Json& args, std::string_view reason) {
    approvals::NewTicket fields{bot.id,      bot.name, in.group_id, in.session_id, in.user_text,
                                std::string(tool), args,   std::string(reason), "", ""};
    if (secrets) {
        if (auto ticket = approvals::make_ticket(*secrets, fields)) return approvals::ticket_to_value(*ticket);
    }
    approvals::ApprovalTicket t;
    t.id = approvals::new_ticket_id();
    t.bot_id = bot.id;
    t.bot_name = bot.name;
    t.group_id = in.group_id;
    t.session_id = in.session_id;
    t.original_prompt = in.user_text;
    t.tool_name = tool;
    t.payload = args;
    t.reason = reason;
    t.status = approvals::kPending;
    t.created_at = util::now_rfc3339();
    t.expires_at = approvals::ticket_expiry_time();
    return approvals::ticket_to_value(t);
}

BotRunOutcome run_bot_agent(const BotRunContext& ctx, const BotProfile& bot, const BotRunInput& in) {
    return Run(ctx, bot, in).go();
}

}  // namespace tq::agents
