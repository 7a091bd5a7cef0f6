/*
 * Runs a discussion among several models and records it in a chat session. Members are chosen from
 * a snapshot of the profiles, local ones are probed, and the topic is stored as the first turn.
 * Seats then speak one after another, and each prompt carries the transcript so far, so a later
 * seat answers earlier ones within the same round. A moderator call closes the session, with one
 * fallback seat if it fails. The session list is locked just to store a turn, not while a model is
 * answering, so a session can vanish between turns and store_turn reports that.
 */
#include "agents/council.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "chat/run_registry.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/shell_hooks.hpp"
#include "gateway/tool_call.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::agents {

namespace {

using json::Json;
using gateway::ModelProfile;

constexpr size_t kMaxSeats = 4;
// Rounds asked for are clamped to 1 through kMaxRounds: 0 becomes 1, 9 becomes 3, and no value
// gives 2.
constexpr uint32_t kDefaultRounds = 2, kMaxRounds = 3;
constexpr size_t kTitleChars = 20;

constexpr std::string_view kEmptyTopic = "议题不能为空";
constexpr std::string_view kNoMember = "没有选中任何上桌模型";
constexpr std::string_view kNoSeat = "上桌模型都不可用：请检查本地 Ollama 是否启动、云端 API Key 余额";
constexpr std::string_view kNobodySpoke = "圆桌没有任何成员出声：请检查 API Key 余额、本地 Ollama 是否启动";
// Filled with the member's name and its model. The number and order of the placeholders in these
// templates must match the arguments at the fmt::format calls.
constexpr std::string_view kMemberSystem =
    "你是「daDure」成员 {}（底层模型 {}）。这是一个多模型同桌讨论：几位不同厂商的模型围绕同一议题轮流发言、互相挑刺，"
    "最后由主持人收敛。\n规则：1) 只讲你的独立判断，禁止客套与自我介绍；2) 必须点名回应至少一位其他成员的观点；"
    "3) 中文，Markdown，最多 220 字；4) 事实不确定就直说，不许编造数据。";
// Placeholders in order: topic, transcript, round number, member name, and the first-round or
// later-round instruction.
constexpr std::string_view kMemberUser = "议题：{}\n\n桌上已有发言：\n{}\n\n现在是第 {} 轮，轮到你（{}）。{}";
constexpr std::string_view kFirstRound = "先给出你自己的判断：结论、依据、你看到的最大风险。";
constexpr std::string_view kLaterRound =
    "读过上面的发言后：明确支持谁、反驳谁、补什么，最后给出你收敛后的结论。不许复述别人原话。";
constexpr std::string_view kEmptyTable = "（桌上还没有人发言，你是第一位）";
constexpr std::string_view kModeratorSystem =
    "你是「daDure」主持人。你的任务不是再发表观点，而是收敛：1) 一致结论；2) 真实分歧点及各自理由；"
    "3) 仍需核实的事实；4) 建议的下一步行动。中文，Markdown，最多 320 字。";
constexpr std::string_view kModeratorUser = "议题：{}\n\n全部发言：\n{}\n\n请据此收敛成结论。";

std::mutex g_deadline_mutex;
// Empty means the defaults of CouncilDeadlines. Access goes through g_deadline_mutex, and
// run_council takes one copy at its start, so a change does not affect a discussion under way.
std::optional<CouncilDeadlines> g_deadlines;

CouncilDeadlines deadlines() {
    std::lock_guard lock(g_deadline_mutex);
    return g_deadlines.value_or(CouncilDeadlines{});
}

// Whole seconds print without a fraction: 120000 ms gives "120", while 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{:g}", static_cast<double>(ms) / 1000.0);
}

bool local_kind(const ModelProfile& p) { return p.kind == "ollama" || p.kind == "local"; }

// Explicit ids win and are taken as given, with no check for a key. The result follows the
// snapshot's order, not that of the ids, so repeated ids add nobody twice and unknown ids drop
// out. Without ids, active profiles come first and others fill up to kMaxSeats.
std::vector<ModelProfile> choose_members(const std::vector<ModelProfile>& snapshot,
                                         const std::optional<std::vector<std::string>>& ids) {
    std::vector<ModelProfile> out;
    if (ids && !ids->empty()) {
        // This branch sets no limit on the number of members; seat_members applies kMaxSeats after
        // probing, so a member whose probe fails leaves room for a later one.
        for (const auto& p : snapshot)
            if (std::find(ids->begin(), ids->end(), p.id) != ids->end()) out.push_back(p);
        return out;
    }
    std::vector<ModelProfile> pool;
    // A local engine needs no key to be eligible. If no profile qualifies, the whole snapshot
    // becomes the pool.
    for (const auto& p : snapshot)
        if (p.has_api_key || local_kind(p)) pool.push_back(p);
    if (pool.empty()) pool = snapshot;
    auto chosen = [&](const std::string& id) {
        return std::any_of(out.begin(), out.end(), [&](const ModelProfile& m) { return m.id == id; });
    };
    for (const auto& p : pool)
        if (p.active) out.push_back(p);
    for (const auto& p : pool) {
        if (out.size() >= kMaxSeats) break;
        // Active profiles are already in the list from the loop above, so they are skipped here by
        // id.
        if (!chosen(p.id)) out.push_back(p);
    }
    return out;
}

// A local engine takes a seat only when its model list answers in time.
bool probe_local(const util::HttpClient& http, const ModelProfile& p, std::chrono::milliseconds deadline) {
    // Trailing slashes go first, so a base ending in "/v1/" asks for "/v1/models" and not
    // "/v1//models".
    std::string base = p.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    util::HttpRequest req;
    req.url = base + "/models";
    req.reach = util::Reach::UserConfigured;  // the member's own base URL
    req.total_timeout = deadline;
    int status = 0;
    // The status is all the probe needs, so it is noted as soon as the headers arrive. The reply's
    // own status serves when this callback recorded none.
    req.on_headers = [&status](int s, const util::HttpHeaders&) {
        status = s;
        return false;
    };
    auto r = http.send(req);
    if (r && !status) status = r->status;
    return r && status >= 200 && status <= 299;
}

std::vector<ModelProfile> seat_members(const util::HttpClient& http, const std::vector<ModelProfile>& members,
                                       std::chrono::milliseconds deadline) {
    std::vector<ModelProfile> seated;
    for (const auto& m : members) {
        if (seated.size() >= kMaxSeats) break;
        // Members that are not local are seated without a probe, so an empty result from a
        // non-empty list means that each member was local and failed its probe. Probes run one
        // after another, and their waits add up.
        if (!local_kind(m) || probe_local(http, m, deadline)) seated.push_back(m);
    }
    return seated;
}

// Speeches are joined in speaking order as "[第1轮] name：text" with a blank line between them. The
// first speaker gets a note that the table is empty instead of a blank section.
std::string transcript_text(const std::vector<CouncilSpeech>& transcript) {
    if (transcript.empty()) return std::string(kEmptyTable);
    std::vector<std::string> lines;
    for (const auto& s : transcript) lines.push_back(fmt::format("[第{}轮] {}：{}", s.round, s.speaker, s.text));
    return util::join(lines, "\n\n");
}

// Text and usage are filled when ok is true; otherwise error holds the reason and timed_out tells
// whether the deadline had fired.
struct CallOutcome {
    bool ok = false;
    bool timed_out = false;
    std::string text;
    std::string error;
    std::optional<chat::TokenUsage> usage;
};

// One model call under its own deadline; the deadline cancels the call.
CallOutcome call_with_deadline(core::AppState& state, std::vector<ModelProfile> candidates,
                               const std::string& preferred, std::vector<Json> messages,
                               std::chrono::milliseconds deadline) {
    gateway::ModelCall call;
    call.profiles = std::move(candidates);
    call.messages = std::move(messages);
    call.preferred_id = preferred;
    // Two signals: cancel stops the model call, finished tells the watchdog that the call has
    // returned. The watchdog captures locals by reference, so it must be joined before they go out
    // of scope.
    util::CancelHandle cancel, finished;
    call.cancel = cancel;
    std::atomic<bool> fired{false};
    std::jthread watchdog([&] {
        // wait_for gives false when the deadline passes before finished is signalled, and only
        // then is the call cancelled.
        if (!finished.wait_for(deadline)) {
            fired = true;
            cancel.cancel();
        }
    });
    auto reply = gateway::chat_completion_with_tools(*state.http, state.secrets, call);
    // Waking the watchdog before the join spares a quick reply from waiting out the rest of the
    // deadline. After the join, fired can no longer change.
    finished.cancel();
    watchdog.join();
    CallOutcome out;
    // A reply that made it in is taken, even when the deadline came with it.
    if (reply && !reply->stopped) {
        out.ok = true;
        out.text = util::trim(reply->text);
        out.usage = reply->usage;
        return out;
    }
    out.timed_out = fired;
    // A stopped call comes back as a reply rather than an error, so it needs its own text here.
    out.error = reply ? std::string("已停止") : reply.error();
    return out;
}

chat::ChatTurn new_turn(std::string role, std::string text, std::string model) {
    chat::ChatTurn turn;
    turn.id = chat::new_turn_id();
    turn.role = std::move(role);
    turn.text = std::move(text);
    turn.model = std::move(model);
    turn.at = util::now_rfc3339();
    return turn;
}

// The pointer leads into the vector: use it only while the list's lock is held, and look it up
// again after an insertion.
chat::ChatSession* find_session(std::vector<chat::ChatSession>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const chat::ChatSession& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// Appends the turn and persists the session as it then stands, in one hold
// of the list's lock, so a copy never overwrites another writer's turn. None
// when the session is gone.
Result<std::optional<chat::ChatSession>> store_turn(core::AppState& state, const std::string& id,
                                                    chat::ChatTurn turn, bool set_title_from = false,
                                                    const std::string& topic = {}) {
    auto list = state.sessions.lock();
    chat::ChatSession* s = find_session(*list, id);
    if (!s) return std::optional<chat::ChatSession>();
    TRY_VOID(chat::load_turns(state.data_dir, *s));
    s->updated_at = util::now_rfc3339();
    s->turns.append(std::move(turn));
    // A title is given just where the stored one is blank, so an existing title survives.
    // run_council asks for this with the closing turn.
    if (set_title_from && util::trim(s->title).empty()) s->title = util::take_chars(topic, kTitleChars);
    TRY_VOID(chat::persist_session(state.data_dir, *s, *list));
    return std::optional<chat::ChatSession>(*s);
}

// Round 0 marks the topic, 1 up to the number of rounds the members, and one more than that the
// moderator.
void emit_reply(const std::string& session_id, std::string_view speaker, uint32_t round, const std::string& content) {
    core::emit_event("council:reply", json::sorted(Json{{"sessionId", session_id},
                                                        {"speaker", speaker},
                                                        {"round", round},
                                                        {"content", content}}));
}

}  // namespace

void set_council_deadlines(std::optional<CouncilDeadlines> d) {
    std::lock_guard lock(g_deadline_mutex);
    g_deadlines = d;
}

// The transcript goes in as a single user message. run_council builds this once and sends the same
// messages to the moderator and to the fallback.
std::vector<Json> council_moderator_messages(const std::string& topic, const std::vector<CouncilSpeech>& transcript) {
    return {Json{{"role", "system"}, {"content", kModeratorSystem}},
            Json{{"role", "user"}, {"content", fmt::format(kModeratorUser, topic, transcript_text(transcript))}}};
}

Result<chat::ChatSession> run_council(core::AppState& state, const std::string& session_id, const std::string& text,
                                      std::optional<uint32_t> rounds_given,
                                      const std::optional<std::vector<std::string>>& member_ids) {
    const CouncilDeadlines limits = deadlines();
    const std::string topic = util::trim(text);
    if (topic.empty()) return fail(std::string(kEmptyTopic));
    // A copy, so the models lock is released before the slow calls begin. Moderator pointers taken
    // below point into this copy or into seated, and both last until the function returns.
    const std::vector<ModelProfile> snapshot = *state.models.lock();
    const auto members = choose_members(snapshot, member_ids);
    if (members.empty()) return fail(std::string(kNoMember));
    const auto seated = seat_members(*state.http, members, limits.probe);
    if (seated.empty()) return fail(std::string(kNoSeat));
    const uint32_t rounds = std::clamp(rounds_given.value_or(kDefaultRounds), 1u, kMaxRounds);

    // The topic turn.
    size_t turns_before = 0;
    // Kept as the answer for the case that the session is deleted before the closing turn can be
    // stored.
    chat::ChatSession after_topic;
    {
        auto list = state.sessions.lock();
        chat::ChatSession* s = find_session(*list, session_id);
        if (!s) {
            chat::ChatSession fresh;
            fresh.id = session_id;
            fresh.title = util::take_chars(topic, kTitleChars);
            fresh.bot_id = kCouncilBotId;
            fresh.created_at = fresh.updated_at = util::now_rfc3339();
            chat::insert_session_first(*list, std::move(fresh));
            // The insertion may move the list's elements, so the session is looked up again
            // instead of keeping an older pointer.
            s = find_session(*list, session_id);
        } else {
            s->bot_id = kCouncilBotId;
            s->unread = false;
        }
        TRY_VOID(chat::load_turns(state.data_dir, *s));
        s->updated_at = util::now_rfc3339();
        // Counted after loading and before the topic is appended, so the number of turns this
        // discussion added can be worked out at the end.
        turns_before = s->turns.count();
        s->turns.append(new_turn("user", topic, ""));
        TRY_VOID(chat::persist_session(state.data_dir, *s, *list));
        after_topic = *s;
    }
    emit_reply(session_id, "你", 0, topic);

    std::vector<CouncilSpeech> transcript;
    // Ids of members whose call failed. One failure keeps a member out of the later rounds, so a
    // dead engine costs one deadline and not one per round.
    std::vector<std::string> silent;
    auto is_silent = [&](const std::string& id) { return std::find(silent.begin(), silent.end(), id) != silent.end(); };
    for (uint32_t r = 1; r <= rounds; ++r) {
        for (const auto& m : seated) {
            if (is_silent(m.id)) continue;
            std::vector<Json> messages{
                Json{{"role", "system"}, {"content", fmt::format(kMemberSystem, m.name, m.model)}},
                Json{{"role", "user"},
                     {"content", fmt::format(kMemberUser, topic, transcript_text(transcript), r, m.name,
                                             r == 1 ? kFirstRound : kLaterRound)}}};
            // The member's own profile is the sole candidate, so the words stored under its name
            // are not requested from another model.
            CallOutcome said = call_with_deadline(state, {m}, m.id, std::move(messages), limits.member);
            chat::ChatTurn turn = new_turn("assistant", said.text, m.name);
            if (said.ok) {
                turn.usage = said.usage;
            } else {
                const std::string e = said.timed_out
                                          ? fmt::format("{} 秒内未返回，已按未出声处理", seconds_text(limits.member))
                                          : said.error;
                // The failure note is stored like a speech and joins the transcript, so later
                // speakers and the moderator see who dropped out.
                turn.text = fmt::format("（本轮未出声：{}）", e);
                silent.push_back(m.id);
            }
            // Copied first, because the turn is moved into the store while the text is still
            // needed for the transcript and the event.
            std::string stored = turn.text;
            auto kept = TRY(store_turn(state, session_id, std::move(turn)));
            // With the session gone, the words are neither added to the transcript nor announced,
            // and the loop goes on to the next seat.
            if (!kept) continue;
            transcript.push_back({m.name, stored, r});
            emit_reply(session_id, m.name, r, stored);
        }
    }
    if (transcript.empty()) return fail(std::string(kNobodySpoke));

    // The moderator: the active profile, seated or not; else the first seat.
    const ModelProfile* moderator = nullptr;
    for (const auto& p : snapshot)
        if (p.active) {
            moderator = &p;
            break;
        }
    if (!moderator) moderator = &seated.front();
    const auto moderator_messages = council_moderator_messages(topic, transcript);
    std::string closing;
    // The moderator call offers the whole snapshot and names its preferred profile, unlike a
    // member call, which offers one.
    CallOutcome first = call_with_deadline(state, snapshot, moderator->id, moderator_messages, limits.moderator);
    if (first.ok) {
        closing = first.text;
    } else {
        const std::string e1 =
            first.timed_out ? fmt::format("主持人 {} 秒内未返回", seconds_text(limits.moderator)) : first.error;
        const ModelProfile* fallback = nullptr;
        for (const auto& m : seated) {
            // A fallback must differ from the moderator, must not have failed a call, and must
            // have a speech in the transcript. Speeches carry names and not ids, so that last test
            // compares names.
            bool spoke = std::any_of(transcript.begin(), transcript.end(),
                                     [&](const CouncilSpeech& s) { return s.speaker == m.name; });
            if (m.id != moderator->id && !is_silent(m.id) && spoke) {
                fallback = &m;
                break;
            }
        }
        if (!fallback) {
            closing = fmt::format("（主持人收敛失败：{}）", e1);
        } else {
            CallOutcome second =
                call_with_deadline(state, snapshot, fallback->id, moderator_messages, limits.moderator);
            // Each outcome yields closing text, so a failed moderator does not fail the run: the
            // speeches stay, and the closing turn tells what happened.
            if (second.ok)
                closing = fmt::format("（原主持人未返回：{}｜已由 {} 代收尾）\n\n{}", e1, fallback->name, second.text);
            else if (second.timed_out)
                closing = fmt::format("（主持人收敛失败：{}；降级 {} 也超时）", e1, fallback->name);
            else
                closing = fmt::format("（主持人收敛失败：{}；降级 {} 也失败：{}）", e1, fallback->name, second.error);
        }
    }

    auto final_copy = TRY(store_turn(state, session_id, new_turn("assistant", closing, std::string(kModeratorName)),
                                     true, topic));
    chat::ChatSession reply = final_copy ? std::move(*final_copy) : std::move(after_topic);
    emit_reply(session_id, kModeratorName, rounds + 1, closing);
    // The count includes the topic and the closing turn: two seats over two rounds give 1 + 4 + 1
    // = 6, if no turn was lost and nobody else wrote to the session.
    core::emit_event("council:done",
                     json::sorted(Json{{"sessionId", session_id}, {"speeches", reply.turns.items().size() - turns_before}}));
    return reply;
}

void register_council_commands(core::CommandTable& table) {
    // sessionId and text are required, rounds and memberIds optional. A bad argument returns
    // before the discussion starts.
    table.add("run_council_round", [](core::AppState& state, const core::Args& args) -> Result<Json> {
        auto session_id = TRY(args.text("sessionId"));
        auto text = TRY(args.text("text"));
        auto rounds = TRY(args.opt_u32("rounds"));
        auto member_ids = TRY(args.opt_text_list("memberIds"));
        return json::write_value(TRY(run_council(state, session_id, text, rounds, member_ids)));
    });
}

}  // namespace tq::agents
