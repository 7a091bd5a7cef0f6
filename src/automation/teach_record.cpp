// The recording of a taught task and the teach panel's commands.
#include <fmt/format.h>
#include <pthread.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "automation/teach.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/register.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kRecordWorld = "tavro_rec";
constexpr std::string_view kBindingName = "__tavroPushStep";
// The event thread waits in slices, so a stop can end it and still read the
// page over the same pipe.
constexpr int kEventSliceSeconds = 1;
constexpr int kFlushSeconds = 5;

// Runs in the isolated world "tavro_rec" of every document of the recording
// tab: the page's own scripts see neither the binding nor these listeners.
// Steps live only in this world and, through the binding, in the recorder's
// own list: nothing the page can write (its storage, its globals, events its
// scripts dispatch) becomes a step. Fields that carry secrets record nothing,
// and clicks on them keep no label.
constexpr std::string_view kRecorderScript = R"JS((function(){
if (window.__TAVRO_REC_INSTALLED__) return; window.__TAVRO_REC_INSTALLED__ = true;
window.__TAVRO_RECORDED_STEPS__ = [];
function push(step) {
  window.__TAVRO_RECORDED_STEPS__.push(step);
  try { if (typeof window.__tavroPushStep === 'function') window.__tavroPushStep(JSON.stringify(step)); } catch (e) {}
}
function quoted(v) { return '"' + v.replace(/"/g, '\\"') + '"'; }
function sel(el) {
  if (!el || el.nodeType !== 1) return '';
  if (el.id) return '#' + CSS.escape(el.id);
  var tag = el.tagName.toLowerCase();
  var n = el.getAttribute('name'); if (n) return tag + '[name=' + quoted(n) + ']';
  var a = el.getAttribute('aria-label'); if (a) return tag + '[aria-label=' + quoted(a) + ']';
  var parts = [], cur = el;
  while (cur && cur.nodeType === 1 && parts.length < 4) {
    if (cur !== el && cur.id) { parts.unshift('#' + CSS.escape(cur.id)); break; }
    var part = cur.tagName.toLowerCase(), p = cur.parentElement;
    if (p) {
      var same = Array.prototype.filter.call(p.children, function (c) { return c.tagName === cur.tagName; });
      if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
    }
    parts.unshift(part); cur = p;
  }
  return parts.join(' > ');
}
var WORDS = ['pass', 'pwd', 'secret', 'token', 'otp', 'cvv', '\u5bc6\u7801', '\u53e3\u4ee4'];
var FILLS = ['cc-number', 'cc-csc', 'one-time-code', 'current-password', 'new-password'];
function field(el) { return el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT'); }
function secret(el, s, label) {
  if (!field(el)) return false;
  if (String(el.type || '').toLowerCase() === 'password') return true;
  var ac = String(el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
  for (var i = 0; i < FILLS.length; i++) if (ac.indexOf(FILLS[i]) >= 0) return true;
  var hay = (s + ' ' + label).toLowerCase();
  for (var j = 0; j < WORDS.length; j++) if (hay.indexOf(WORDS[j]) >= 0) return true;
  return false;
}
function fieldLabel(el, s) { return el.getAttribute('placeholder') || el.getAttribute('name') || s; }
document.addEventListener('click', function (ev) {
  if (!ev.isTrusted) return;
  var el = ev.target, s = sel(el); if (!s) return;
  var label = '';
  if (!(field(el) && secret(el, s, fieldLabel(el, s))))
    label = String(el.innerText || el.value || '').trim().slice(0, 40);
  push({action: 'click', selector: s, value: '', url: location.href, label: label});
}, true);
document.addEventListener('change', function (ev) {
  if (!ev.isTrusted) return;
  var el = ev.target; if (!field(el)) return;
  if (String(el.type || '').toLowerCase() === 'password') return;
  var s = sel(el); if (!s) return;
  var label = fieldLabel(el, s);
  if (secret(el, s, label)) return;
  push({action: 'input', selector: s, value: String(el.value == null ? '' : el.value).slice(0, 500),
        url: location.href, label: label});
}, true);
document.addEventListener('keydown', function (ev) {
  if (!ev.isTrusted) return;
  if (ev.key !== 'Enter') return;
  var el = ev.target; if (el && el.tagName === 'TEXTAREA') return;
  push({action: 'press_key', selector: sel(el), value: 'Enter', url: location.href,
        label: '\u6309\u4e0b Enter \u63d0\u4ea4'});
}, true);
})())JS";

// What the recording has taken so far, and what tells the user's own
// navigations from the page's.
struct Taken {
    std::vector<TeachStep> steps;
    std::string top_frame;
    bool page_started = false;  // the top frame's next navigation is the page's own
};
using StepList = Guarded<Taken>;

// The member at a path of object keys, or null.
const Json* member_at(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* at = &root;
    for (auto key : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

bool recordable(const TeachStep& step) {
    return step.action == "click" || step.action == "input" || step.action == "press_key";
}

void append_capped(StepList& steps, TeachStep step) {
    auto taken = steps.lock();
    if (taken->steps.size() < kTeachMaxRecordedSteps) taken->steps.push_back(std::move(step));
}

// One event message of the recording tab.
void take_event(StepList& steps, const std::string& frame) {
    auto doc = json::parse(frame);
    if (!doc || !doc->is_object() || !doc->contains("method") || !(*doc)["method"].is_string()) return;
    const std::string method = (*doc)["method"].get<std::string>();
    const Json* frame_id = member_at(*doc, {"params", "frameId"});
    const bool top = frame_id && frame_id->is_string() && *frame_id == steps.lock()->top_frame;
    if (method == "Page.frameRequestedNavigation") {
        // Asked for by the page (a link, a form, a script, a refresh): the
        // step that caused it is already taken, or the user took none.
        if (top) steps.lock()->page_started = true;
    } else if (method == "Page.frameStartedNavigating") {
        // Begun by the browser: the user's address, back, forward or reload.
        // The address is the one the navigation began with; its redirects
        // belong to it.
        if (!top) return;
        const Json* url = member_at(*doc, {"params", "url"});
        const Json* type = member_at(*doc, {"params", "navigationType"});
        auto taken = steps.lock();
        if (std::exchange(taken->page_started, false)) return;
        if (type && (*type == "sameDocument" || *type == "historySameDocument")) return;
        if (!url || !url->is_string()) return;
        const std::string address = url->get<std::string>();
        if (!address.starts_with("http://") && !address.starts_with("https://")) return;
        auto& list = taken->steps;
        if (!list.empty() && list.back().action == "navigate" && list.back().url == address) return;
        if (list.size() < kTeachMaxRecordedSteps)
            list.push_back({"navigate", "", "", address, "页面跳转"});
    } else if (method == "Runtime.bindingCalled") {
        const Json* name = member_at(*doc, {"params", "name"});
        const Json* payload = member_at(*doc, {"params", "payload"});
        if (!name || *name != kBindingName || !payload || !payload->is_string()) return;
        auto step = json::read_text<TeachStep>(payload->get<std::string>());
        if (step && recordable(*step)) append_capped(steps, std::move(*step));
    }
}

// The recording in progress. The event thread reads from `client`, which
// outlives it, so cancelling may interrupt its wait without racing a close.
struct Recording {
    ControlledBrowser browser;
    std::string url;
    std::shared_ptr<StepList> steps = std::make_shared<StepList>();
    std::unique_ptr<CdpClient> client;
    std::jthread events;

    Recording() = default;
    Recording(Recording&&) = default;
    Recording& operator=(Recording&&) = default;
    ~Recording() { stop(); }

    void stop() {
        if (events.joinable()) {
            events.request_stop();
            if (client) cdp_interrupt(*client);
            events.join();
        }
        client.reset();
        browser.browser.end();
    }

    // Every step the browser sent before the stop, the last action's too: a
    // call on the recording's session is answered after the events sent
    // before it, and what the event thread has not taken yet is taken here,
    // in order, once it has ended.
    std::vector<TeachStep> collect() {
        if (!client || !events.joinable()) return steps->lock()->steps;
        (void)cdp_call(*client, "Runtime.evaluate", Json::object({{"expression", "0"}, {"returnByValue", true}}),
                       kFlushSeconds);
        events.request_stop();
        events.join();
        while (auto frame = cdp_read_frame(*client, 0)) take_event(*steps, *frame);
        return steps->lock()->steps;
    }
};

struct RecordingSlot {
    std::mutex lock;  // held across a whole start, and while a stop takes the recording out
    std::optional<Recording> recording;
};

RecordingSlot& recording_slot() {
    static RecordingSlot slot;
    return slot;
}

// The start under way, if any: a start holds the slot's lock for as long as
// the browser takes, so the cancel reaches it through its own lock.
struct PendingStart {
    std::mutex lock;
    std::optional<util::CancelHandle> cancel;
};

PendingStart& pending_start() {
    static PendingStart pending;
    return pending;
}

void cdp_dispatch_event(const std::stop_token& stop, CdpClient& client, const std::shared_ptr<StepList>& steps) {
    while (!stop.stop_requested()) {
        auto frame = cdp_read_frame(client, kEventSliceSeconds);
        if (frame)
            take_event(*steps, *frame);
        else if (cdp_closed(client))
            return;
    }
}

Result<std::string> top_frame_id(CdpClient& client) {
    Json tree = TRY(cdp_call(client, "Page.getFrameTree", Json::object()));
    const Json* frame_id = member_at(tree, {"frameTree", "frame", "id"});
    if (!frame_id || !frame_id->is_string()) return fail("no top frame");
    return frame_id->get<std::string>();
}

Result<int64_t> top_world_context(CdpClient& client) {
    const std::string frame_id = TRY(top_frame_id(client));
    Json world = TRY(cdp_call(client, "Page.createIsolatedWorld",
                              Json::object({{"frameId", frame_id}, {"worldName", kRecordWorld}})));
    const Json* id = member_at(world, {"executionContextId"});
    if (!id || !id->is_number_integer()) return fail("no isolated world");
    return id->get<int64_t>();
}

// The stop's second look: the recorder's own array in the top frame's world,
// which only the recorder's listeners fill.
std::vector<TeachStep> read_recorded_in_page(const CdpClient& page) {
    CdpClient client = cdp_session(page, page.session_id);
    auto context = top_world_context(client);
    if (!context) return {};
    Json params = Json::object({{"expression", "JSON.stringify(window.__TAVRO_RECORDED_STEPS__ || [])"},
                                {"returnByValue", true},
                                {"contextId", *context}});
    auto reply = cdp_call(client, "Runtime.evaluate", params);
    if (!reply) return {};
    const Json* value = member_at(*reply, {"result", "value"});
    if (!value || !value->is_string()) return {};
    auto steps = json::read_text<std::vector<TeachStep>>(value->get<std::string>());
    if (!steps) return {};
    std::vector<TeachStep> kept;
    for (auto& step : *steps)
        if (recordable(step) && kept.size() < kTeachMaxRecordedSteps) kept.push_back(std::move(step));
    return kept;
}

std::optional<std::string> browser_path_text() {
    auto exe = find_cdp_browser();
    if (!exe) return std::nullopt;
    return exe->string();
}

std::string local_minute_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
    return buf;
}

Result<Json> teach_start_record(core::AppState& state, const core::Args& args) {
    const std::string raw_url = TRY(args.text("url"));
    auto& slot = recording_slot();
    std::lock_guard guard(slot.lock);
    if (slot.recording) return fail("已有正在进行的受控浏览器录制，请先停止录制");
    const std::string url = TRY(check_controlled_url(raw_url));
    util::CancelHandle cancel;
    {
        std::lock_guard held(pending_start().lock);
        pending_start().cancel = cancel;
    }
    auto browser = launch_controlled_browser(state.data_dir, url, false, &cancel);
    {
        std::lock_guard held(pending_start().lock);
        pending_start().cancel.reset();
    }
    Recording rec;
    rec.browser = TRY(std::move(browser));
    rec.url = url;
    rec.client = std::make_unique<CdpClient>(cdp_session(rec.browser.page, rec.browser.page.session_id));
    CdpClient& c = *rec.client;
    cdp_listen(c);  // before the domains are on, so no event is missed
    (void)cdp_call(c, "Page.enable", Json::object());
    (void)cdp_call(c, "Runtime.enable", Json::object());
    (void)cdp_call(c, "Runtime.addBinding",
                   Json::object({{"name", kBindingName}, {"executionContextName", kRecordWorld}}));
    (void)cdp_call(c, "Page.addScriptToEvaluateOnNewDocument",
                   Json::object({{"source", kRecorderScript}, {"worldName", kRecordWorld}}));
    if (auto top = top_frame_id(c)) rec.steps->lock()->top_frame = std::move(*top);
    if (auto context = top_world_context(c)) {
        Json params = Json::object({{"expression", kRecorderScript}, {"returnByValue", true}, {"contextId", *context}});
        (void)cdp_call(c, "Runtime.evaluate", params);
    }
    rec.events = std::jthread([&c, steps = rec.steps](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "teach-record");
        cdp_dispatch_event(stop, c, steps);
    });
    slot.recording = std::move(rec);
    core::write_log_line(state.data_dir, "INFO", fmt::format("Teach-a-Task recording started: {}", url));
    // Driven over its pipes, the browser has no debugging port to name.
    return json::write_value(TeachStatus{browser_path_text(), true, url, std::nullopt});
}

// Ends a start that is still waiting for the browser's page; answers
// whether there was one.
Result<Json> teach_cancel_start(core::AppState&, const core::Args&) {
    std::lock_guard held(pending_start().lock);
    if (!pending_start().cancel) return Json{{"cancelled", false}};
    pending_start().cancel->cancel();
    return Json{{"cancelled", true}};
}

// Appends to the state's list under its lock and writes the store; the list
// in memory keeps the change when the write fails.
template <class F>
Result<TeachTaskList> edit_tasks(core::AppState& state, F&& edit) {
    auto held = state.teach_tasks.lock();
    TeachTaskList tasks = teach_tasks_from_json(*held);
    edit(tasks);
    *held = teach_tasks_json(tasks);
    TRY_VOID(save_teach_tasks(state.data_dir, tasks));
    return tasks;
}

Result<Json> teach_stop_record(core::AppState& state, const core::Args& args) {
    const auto name = TRY(args.opt_text("name"));
    std::optional<Recording> rec;
    {
        auto& slot = recording_slot();
        std::lock_guard guard(slot.lock);
        rec.swap(slot.recording);
    }
    if (!rec) return fail("当前没有正在运行的受控浏览器录制");
    std::vector<TeachStep> steps = {{"navigate", "", "", rec->url, "打开起始页"}};
    const std::vector<TeachStep> received = rec->collect();
    for (const auto& step : received) {
        if (step.action == "navigate" && step.url == rec->url && steps.size() == 1) continue;
        steps.push_back(step);
    }
    if (received.empty())
        for (auto& step : read_recorded_in_page(rec->browser.page)) steps.push_back(std::move(step));
    const std::string start_url = rec->url;
    rec.reset();

    TeachTask task;
    task.id = new_task_id();
    task.name = name && !util::trim(*name).empty() ? *name : fmt::format("录制任务 {}", local_minute_stamp());
    task.startUrl = start_url;
    task.description = fmt::format("受控浏览器录制（{} 步）", steps.size());
    task.steps = std::move(steps);
    task.createdAt = task.updatedAt = util::now_rfc3339();
    task.lastStatus = "recorded";
    TeachTaskList tasks = TRY(edit_tasks(state, [&](TeachTaskList& list) { list.push_back(task); }));
    core::write_log_line(state.data_dir, "INFO", "Teach-a-Task recording stopped and saved");
    return Json::object({{"savedTask", json::write_value(task)}, {"tasks", json::write_value(tasks)}});
}

Result<Json> teach_status(core::AppState&, const core::Args&) {
    auto& slot = recording_slot();
    std::lock_guard guard(slot.lock);
    TeachStatus status{browser_path_text(), false, std::nullopt, std::nullopt};
    if (slot.recording) {
        status.recording = true;
        status.recordingUrl = slot.recording->url;
    }
    return json::write_value(status);
}

Result<Json> teach_list_tasks(core::AppState& state, const core::Args&) { return *state.teach_tasks.lock(); }

Result<Json> teach_save_task(core::AppState& state, const core::Args& args) {
    auto input = TRY(args.record<SaveTeachTaskInput>("input"));
    if (util::trim(input.name).empty()) return fail("录制任务名称不能为空");
    const std::string start_url = TRY(check_controlled_url(input.startUrl));
    const std::string now = util::now_rfc3339();
    const std::string id =
        input.id && !util::trim(*input.id).empty() ? normalize_task_id(*input.id) : new_task_id();
    TeachTask record;
    record.id = id;
    record.name = util::trim(input.name);
    record.startUrl = start_url;
    record.description = util::trim(input.description);
    record.steps = std::move(input.steps);
    record.createdAt = record.updatedAt = now;
    return json::write_value(TRY(edit_tasks(state, [&](TeachTaskList& tasks) {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TeachTask& t) { return t.id == id; });
        if (it == tasks.end()) {
            tasks.push_back(std::move(record));
            return;
        }
        record.createdAt = it->createdAt;
        record.lastRunAt = it->lastRunAt;
        record.lastStatus = it->lastStatus;
        record.runCount = it->runCount;
        *it = std::move(record);
    })));
}

Result<Json> teach_delete_task(core::AppState& state, const core::Args& args) {
    const std::string id = TRY(args.text("id"));
    return json::write_value(TRY(edit_tasks(state, [&](TeachTaskList& tasks) {
        std::erase_if(tasks, [&](const TeachTask& t) { return t.id == id; });
    })));
}

Result<Json> teach_replay_task(core::AppState& state, const core::Args& args) {
    const std::string id = TRY(args.text("id"));
    const bool headless = TRY(args.opt_bool("headless")).value_or(true);
    auto task = find_teach_task(*state.teach_tasks.lock(), id, {});
    if (!task) return fail(std::string(kTeachTaskMissingText));
    TeachReplayResult result =
        start_replay_session(state.data_dir, workspace::workspace_root(state), *task, headless);
    const std::string ran_at = util::now_rfc3339();
    (void)edit_tasks(state, [&](TeachTaskList& tasks) {
        for (auto& t : tasks) {
            if (t.id != id) continue;
            t.lastRunAt = ran_at;
            t.lastStatus = result.ok ? "ok" : "error";
            t.runCount += 1;
            break;
        }
    });
    Json answer = json::write_value(result);
    (void)core::emit_event("teach:done", answer);
    return answer;
}

}  // namespace

void register_teach_commands(core::CommandTable& table) {
    table.add("teach_status", teach_status);
    table.add("teach_start_record", teach_start_record);
    table.add("teach_cancel_start", teach_cancel_start);
    table.add("teach_stop_record", teach_stop_record);
    table.add("teach_list_tasks", teach_list_tasks);
    table.add("teach_save_task", teach_save_task);
    table.add("teach_delete_task", teach_delete_task);
    table.add("teach_replay_task", teach_replay_task);
}

void shutdown_teach_recording() {
    auto& slot = recording_slot();
    std::unique_lock guard(slot.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    slot.recording.reset();
}

}  // namespace tq::automation
