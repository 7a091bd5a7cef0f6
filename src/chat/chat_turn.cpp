/*
 * Runs a chat turn from the user's message to the saved answer. The message is prepared and stored
 * in its session first; then either the agent branch or the plain path produces an answer turn,
 * which is appended to the session and announced with chat:done. Shared state is copied out under
 * short locks, and the sessions lock is not held while a model answers, so the session is looked
 * up again by id before saving. Failures and approval pauses of the agent branch also become
 * assistant turns. The page's command and the companion's entry both end up in run_chat_turn.
 */
#include "chat/chat_turn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "approvals/decision.hpp"
#include "approvals/ticket.hpp"
#include "chat/agent_branch.hpp"
#include "chat/attachments.hpp"
#include "chat/chat_events.hpp"
#include "chat/context_budget.hpp"
#include "chat/plain_answer.hpp"
#include "chat/run_registry.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "gateway/model_select.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::chat {

namespace {

constexpr std::string_view kSessionGoneText = "会话不存在";
constexpr std::string_view kStoppedByRestoreText = "⏹ 开始恢复数据快照，本轮已停止；已写下的内容在恢复前的安全快照中";

// The pointer leads into the vector: use it only while the sessions lock is held and before the
// list is changed.
ChatSession* find_session(std::vector<ChatSession>& sessions, std::string_view id) {
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const ChatSession& s) { return s.id == id; });
    return it == sessions.end() ? nullptr : &*it;
}

// Appends the answer and saves; answers the saved copy, nothing when the
// session is gone, or the save's error.
Result<std::optional<ChatSession>> save_answer(core::AppState& state, const std::string& session_id,
                                               const std::string& run_id, ChatTurn turn) {
    // Held through the lookup, the append and the save, so no other holder of the lock can remove
    // the session in between.
    auto list = state.sessions.lock();
    ChatSession* session = find_session(*list, session_id);
    if (!session) return std::optional<ChatSession>();
    turn.id = new_turn_id();
    turn.role = "assistant";
    turn.attachments.clear();
    turn.at = util::now_rfc3339();
    TRY_VOID(load_turns(state.data_dir, *session));
    session->updated_at = turn.at;
    session->turns.append(std::move(turn));
    // A failed save returns here, so chat:done is sent only for a turn that was persisted.
    TRY_VOID(persist_session(state.data_dir, *session, *list));
    emit_chat_done(session_id, run_id);
    return std::optional<ChatSession>(*session);
}

// A turn that failed. When no model could be tried (none usable, or every
// one refused the first request) it is said in words with the way to set one
// up (the page shows the "no_model" notice as a link to its API view); a
// skipped choice stays a warning line and the transport details follow
// last. When steps already ran, a working model refused a later request:
// what the provider answered is said, and the steps that ran are kept.
ChatTurn failed_agent_turn(const std::string& error, std::vector<ToolTraceItem> trace) {
    ChatTurn turn;
    turn.model = "error";
    const bool only_one = error.find(gateway::kOnlyCandidateFailed) != std::string::npos;
    const bool all_failed =
        only_one || error.find(gateway::kAllCandidatesFailed) != std::string::npos;
    // An empty trace means that no step ran before the models failed. With steps in the trace, the
    // same error is told as an interruption instead.
    const bool no_model = (all_failed && trace.empty()) || error.starts_with("尚未配置可用模型");
    std::vector<std::string> details;
    // The router's error is read line by line: lines starting with the warning sign become
    // notices, blank lines are dropped, and the rest is kept as details.
    for (const auto& line : util::split(error, "\n")) {
        if (line.starts_with("⚠️"))
            turn.notices.push_back({"router_key", "warn", std::string(line)});
        else if (!util::trim(line).empty())
            details.emplace_back(line);
    }
    if (!no_model) {
        // Moved in before the text is built, because the message below counts the steps from
        // turn.tool_trace.
        turn.tool_trace = std::move(trace);
        if (!all_failed) {
            turn.text = fmt::format("执行出错：{}", error);
            return turn;
        }
        std::string answered = util::join(details, " ");
        // Cuts the router's fixed opening off, so the quote begins with what followed it.
        for (auto head : {gateway::kAllCandidatesFailed, gateway::kOnlyCandidateFailed})
            if (answered.starts_with(head)) answered.erase(0, head.size());
        turn.text = fmt::format(
            "本轮在执行 {} 个步骤后中断：模型服务拒绝了后续请求，以上步骤的结果见执行轨迹。"
            "可以重发这条消息，或换一个模型再试。\n\n> 服务商的回复：{}",
            turn.tool_trace.size(), answered);
        return turn;
    }
    turn.text = fmt::format(
        "没有能回答的模型：{}"
        "请到「API」页为云端模型填入有效的 API 密钥并点「测连通」，"
        "或在本机运行 Ollama 后点「探测 Ollama」，然后重发这条消息。\n\n> 详情：{}",
        only_one ? "本轮只试了一个模型，它连不上或拒绝了请求。"
                 : "已配置的模型都连不上或拒绝了请求。",
        util::join(details, " "));
    turn.notices.push_back({"no_model", "warn", "前往「API」配置模型"});
    return turn;
}

ChatTurn paused_turn(core::AppState& state, const AgentPaused& paused, const std::string& bot_name) {
    ChatTurn turn;
    turn.text = fmt::format(
        "⏸️ 工具 `{}` 触发人工审批：{}（审批单 `{}`，前往「多专岗群聊 & 审批台」批准后将自动执行并续写本对话）",
        paused.ticket.tool_name, paused.ticket.reason, paused.ticket.id);
    turn.tool_trace = paused.tool_trace;
    turn.model = bot_name;
    {
        // The ticket is in the list before the event goes out, so a listener that looks it up at
        // once finds it. The inner scope frees the tickets lock before emitting.
        auto tickets = state.tickets.lock();
        approvals::insert_ticket_first(*tickets, paused.ticket);
        // A failed write keeps the ticket in memory.
        (void)approvals::save_tickets(state.data_dir, *tickets);
    }
    emit_approval_updated(paused.ticket.id, "pending");
    return turn;
}

// A turn a restore stopped says so: the stop was nobody's click.
void say_stopped_by_restore(const std::string& run_id, ChatTurn& turn) {
    if (stopped_by_restore(run_id)) turn.notices.push_back({"restore", "warn", std::string(kStoppedByRestoreText)});
}

}  // namespace

// Saves the user's turn, gets an answer and saves that too, returning the session as it stands
// after the second save. An unknown session id creates the session.
Result<ChatSession> run_chat_turn(core::AppState& state, const ChatTurnRequest& req) {
    // Text of blanks alone counts as empty, but is accepted when an attachment comes with it.
    const std::string text = util::trim(req.text);
    if (text.empty() && req.attachments.empty()) return fail(std::string(kEmptyMessageText));

    const std::string start = util::now_rfc3339();
    const std::string run_id = new_run_id();
    util::CancelHandle cancel;
    // The run is registered before the slower work starts, and the guard lives until this function
    // returns. The same cancel handle goes to the registry and to both answer paths, so one stop
    // request reaches whichever is running.
    ChatRunGuard guard = register_chat_run(state, req.session_id, run_id, cancel);

    std::string workspace_root = state.settings.lock()->workspace_root;
    // Done before the sessions lock is taken, so writing attachment files does not hold up other
    // users of the list.
    PreparedMessage prepared =
        prepare_message(state, text, req.attachments, req.skill_id, workspace_root);

    // A copy: changes to the model list during the turn do not affect it.
    std::vector<gateway::ModelProfile> profiles = *state.models.lock();
    std::optional<gateway::ModelProfile> chosen;
    // The first active profile wins, else the first in the list. With no profiles, chosen stays
    // empty and the turn still goes on; the budget step is then skipped.
    auto active = std::find_if(profiles.begin(), profiles.end(),
                               [](const gateway::ModelProfile& p) { return p.active; });
    if (active != profiles.end())
        chosen = *active;
    else if (!profiles.empty())
        chosen = profiles.front();

    // What the answer needs of the session, taken under the lock: copying
    // the whole session would cost more the longer it grows.
    std::string bot_id;
    std::vector<json::Json> history;
    {
        auto list = state.sessions.lock();
        ChatSession* session = find_session(*list, req.session_id);
        if (!session) {
            ChatSession fresh;
            fresh.id = req.session_id;
            fresh.bot_id = req.bot_id.value_or("");
            fresh.created_at = start;
            fresh.updated_at = start;
            insert_session_first(*list, std::move(fresh));
            // Looked up again because fresh was moved into the list; the pointer has to refer to
            // the stored session.
            session = find_session(*list, req.session_id);
        }
        // Needed before the budget, the turn count and the history below, which work on the
        // session's turns.
        TRY_VOID(load_turns(state.data_dir, *session));
        session->unread = false;
        // Applied before the new user turn is appended, so the budget step sees the earlier turns
        // alone.
        if (chosen)
            if (auto notice = apply_context_budget(*session, *chosen))
                emit_chat_notice(req.session_id, *notice);
        // A title is given while the session has no turns: the start of the text, else the first
        // attachment label, else a fixed title.
        if (session->turns.count() == 0) {
            if (!text.empty())
                session->title = util::take_chars(text, kTitleChars);
            else if (!prepared.labels.empty())
                session->title = prepared.labels.front();
            else
                session->title = std::string(kAttachmentTitle);
        }
        // An absent bot id keeps the session's bot; an empty one clears it, which leads to the
        // direct-tools case below.
        if (req.bot_id) session->bot_id = *req.bot_id;
        ChatTurn user;
        user.id = new_turn_id();
        user.role = "user";
        // The stored turn holds the typed words and the labels. The attachment text and the skill
        // block travel in prompt_text and are not written into this turn.
        user.text = text.empty() ? std::string(kAttachmentOnlyText) : text;
        user.attachments = prepared.labels;
        user.at = start;
        session->turns.append(std::move(user));
        session->updated_at = start;
        // Not yet acknowledged: the answer's save makes this one durable, so
        // no fsync stands between the user and the request.
        TRY_VOID(persist_session(state.data_dir, *session, *list, SaveSync::deferred));
        // Copied out while the lock is held; the session pointer must not be used after this
        // block.
        bot_id = session->bot_id;
        history = history_messages(*session);
    }

    mcp::McpServerList mcp_servers = *state.mcp_servers.lock();
    tools::HttpToolList http_tools = tools::clone_http_tools(*state.http_tools.lock());
    std::string ollama_url;
    bool smart_routing = false;
    {
        // Read a second time, so a settings change made since the attachments were prepared
        // applies to the answer.
        auto settings = state.settings.lock();
        workspace_root = settings->workspace_root;
        ollama_url = settings->ollama_url;
        smart_routing = settings->smart_routing_enabled;
    }

    std::optional<agents::BotProfile> bot;
    bool agent = false;
    // Picks the path. A session bot that still exists runs as an agent, whatever enable_tools
    // says; an id that matches no bot gets a plain answer. Without a bot id the built-in
    // direct-tools bot runs, unless tools are switched off or the chosen model's kind is
    // "comfyui".
    if (!bot_id.empty()) {
        auto bots = state.bots.lock();
        auto it = std::find_if(bots->begin(), bots->end(),
                               [&](const agents::BotProfile& b) { return b.id == bot_id; });
        if (it != bots->end()) {
            bot = *it;
            agent = true;
        }
    } else if (req.enable_tools.value_or(true) && (!chosen || chosen->kind != "comfyui")) {
        agent = true;
    }

    // Filled ahead of the branch because the code after the agent block uses it too. History is
    // left out for now: the agent branch gets a copy, and the plain path takes the original at the
    // end.
    PlainAnswerInput plain;
    plain.message_text = text;
    plain.prompt_text = prepared.prompt_text;
    plain.image_urls = prepared.image_urls;
    plain.session_id = req.session_id;
    plain.run_id = run_id;
    plain.profiles = profiles;
    plain.reasoning_effort = req.reasoning_effort;
    plain.cancel = cancel;
    plain.ollama_url = ollama_url;
    plain.smart_routing = smart_routing;
    plain.outside_text = prepared.outside_text;

    if (agent) {
        AgentBranchInput in;
        in.bot = bot;
        in.session_id = req.session_id;
        in.run_id = run_id;
        in.cancel = cancel;
        in.message_text = text;
        in.prompt_text = prepared.prompt_text;
        in.image_urls = prepared.image_urls;
        in.history = history;
        in.reasoning_effort = req.reasoning_effort;
        in.profiles = profiles;
        in.mcp_servers = mcp_servers;
        in.http_tools = std::move(http_tools);
        in.teach_tasks = *state.teach_tasks.lock();
        in.workspace_root = workspace_root;
        in.ollama_url = ollama_url;
        in.smart_routing = smart_routing;
        in.outside_text = prepared.outside_text;
        // Empty for the direct-tools bot. The callbacks below capture this and other locals by
        // reference, so they must not be called after this block ends.
        const std::string step_bot = bot ? bot->id : std::string();
        in.on_step = [&](const ToolTraceItem& step) { emit_bot_step(req.session_id, step_bot, step); };
        in.on_delta = [&](std::string_view d, std::string_view t) {
            emit_agent_delta(req.session_id, run_id, d, t);
        };

        AgentBranchOutcome outcome = run_agent_branch(state, in);
        ChatTurn turn;
        // Each of the three outcomes yields a turn to save, so a pause or a failure shows up in
        // the conversation like an answer.
        if (auto* done = std::get_if<AgentFinished>(&outcome)) {
            turn = std::move(done->turn);
        } else if (auto* paused = std::get_if<AgentPaused>(&outcome)) {
            turn = paused_turn(state, *paused, bot ? bot->name : agents::direct_tools_system_prompt().name);
        } else {
            const auto& failed = std::get<AgentFailed>(outcome);
            core::write_log_line(state.data_dir, "ERROR", fmt::format("bot turn err: {}", failed.error));
            turn = failed_agent_turn(failed.error, failed.tool_trace);
        }
        // Added before the save, so the notice is stored with the turn.
        say_stopped_by_restore(run_id, turn);
        auto result = TRY(save_answer(state, req.session_id, run_id, std::move(turn)));
        if (result) return std::move(*result);
        // The session went away while the agent ran: its answer is dropped.
    }

    // The history has no other reader left: the answer takes it whole.
    plain.history = std::move(history);
    // Returns a turn and not a Result, so there is no error to check before saving.
    ChatTurn turn = run_plain_answer(state, std::move(plain));
    say_stopped_by_restore(run_id, turn);
    auto result = TRY(save_answer(state, req.session_id, run_id, std::move(turn)));
    // Here a missing session is an error for the caller, as there is no saved copy to return.
    if (!result) return fail(std::string(kSessionGoneText));
    return std::move(*result);
}

// Sends plain text into a session, with the remaining request fields at their defaults: no
// attachments, skill or bot change.
Result<json::Json> run_companion_chat(core::AppState& state, std::string_view session_id,
                                      std::string_view text) {
    ChatTurnRequest req;
    if (!util::trim(session_id).empty()) {
        req.session_id = std::string(session_id);
    } else {
        // A blank id means the session at the front of the list, where new ones are inserted, or a
        // new id that run_chat_turn then turns into a session. The lock ends with this block,
        // before run_chat_turn locks the list itself.
        auto list = state.sessions.lock();
        req.session_id = list->empty() ? util::make_id("ses_", 10) : list->front().id;
    }
    req.text = std::string(text);
    auto saved = TRY(run_chat_turn(state, req));
    return chat_session_to_value(saved);
}

namespace {

Result<std::vector<ChatAttachmentInput>> read_attachments(const core::Args& args) {
    auto value = TRY(args.opt_value("attachments"));
    std::vector<ChatAttachmentInput> out;
    // Missing and null both mean no attachments; another value that is not an array is an error.
    if (!value || value->is_null()) return out;
    if (!value->is_array()) return fail(args.error("attachments", "invalid type: " + core::describe_unexpected(*value) + ", expected a sequence"));
    for (const auto& item : *value) {
        // An item such as ["a.txt", "file", "hi"] is rewritten as a record with name, kind and
        // content; this form has no place for a path. One unreadable item fails the whole call.
        json::Json obj = item;
        // The three values in order stand for the record too.
        if (item.is_array() && item.size() == 3)
            obj = json::Json{{"name", item[0]}, {"kind", item[1]}, {"content", item[2]}};
        auto a = json::read_argument<ChatAttachmentInput>(obj);
        if (!a) return fail(args.error("attachments", a.error()));
        out.push_back(std::move(*a));
    }
    return out;
}

}  // namespace

// Arguments are read before anything runs, so a bad one returns its error without storing a
// message.
Result<core::Json> cmd_send_chat(core::AppState& state, const core::Args& args) {
    ChatTurnRequest req;
    req.session_id = TRY(args.text("sessionId"));
    req.text = TRY(args.text("text"));
    req.bot_id = TRY(args.opt_text("botId"));
    req.attachments = TRY(read_attachments(args));
    req.skill_id = TRY(args.opt_text("skillId"));
    req.reasoning_effort = TRY(args.opt_text("reasoningEffort"));
    req.enable_tools = TRY(args.opt_bool("enableTools"));
    auto saved = TRY(run_chat_turn(state, req));
    return json::write_value(saved);
}

}  // namespace tq::chat
