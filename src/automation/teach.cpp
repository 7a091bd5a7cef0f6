/*
 * Launches a controlled browser and replays a saved task's steps in it over the DevTools protocol,
 * turning each step into a trace line. A replay checks the start address, starts a guard, opens
 * the browser behind it, and then runs the steps in order until one fails. The run object carries
 * the state the steps share: the current page, the page a credential was typed on, the extracted
 * texts and the last screenshot path. Visible browsers share one persistent profile, so a
 * process-wide flag admits one at a time, while headless ones each get a temporary profile. The
 * agents' entry looks up a task by id or name and replays it headless.
 */
#include "automation/teach.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "automation/browser_guard.hpp"
#include "automation/sandbox_browser.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "core/workspace_path.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/register.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

// With the 120 ms pause between polls this allows at most 43 checks: one at once, then one after
// each pause until 5000 ms have passed.
constexpr auto kSelectorWait = 5000ms;
constexpr auto kSelectorPoll = 120ms;
constexpr auto kAfterNavigate = 600ms;
// Entries must stay in lower case, because the selector and label are lowered before the search
// and a capital here would never match.
constexpr std::array<std::string_view, 8> kSensitiveWords = {"pass", "pwd", "secret", "token",
                                                             "otp",  "cvv", "密码",   "口令"};
constexpr std::string_view kSecretHoldText =
    "SecretHold 安全拦截：当前页面刚填入敏感凭证，在提交或导航离开前禁止脚本提取页面内容。";

// True while some TeachProfileHold owns the shared recording profile. It covers this process alone
// and is changed only through try_take and release.
std::atomic<bool> g_profile_held{false};

}  // namespace

std::optional<TeachProfileHold> TeachProfileHold::try_take() {
    bool expected = false;
    // The compare and the store are one atomic step, so of two threads asking at once exactly one
    // gets the hold and the other gets nullopt without waiting.
    if (!g_profile_held.compare_exchange_strong(expected, true)) return std::nullopt;
    return TeachProfileHold();
}

void TeachProfileHold::release() {
    // The exchange makes release idempotent. A moved-from hold has held_ false, so its destructor
    // leaves the flag alone while the new owner still relies on it.
    if (std::exchange(held_, false)) g_profile_held.store(false);
}

// Picks a profile, builds the command line and starts the process. The hold goes into the result
// before the launch, so a failed launch destroys the result and frees the profile again, while
// success passes the hold to the caller together with the browser.
Result<ControlledBrowser> launch_controlled_browser(const fs::path& data_dir, std::string_view url,
                                                    bool headless,
                                                    const util::CancelHandle* cancel,
                                                    const BrowserGuard* guard) {
    auto exe = find_cdp_browser();
    if (!exe) return fail(std::string(kNoBrowserText));
    ControlledBrowser out;
    fs::path profile;
    fs::path temp_profile;
    if (headless) {
        temp_profile = TRY(make_temp_profile("tavro-teach-"));
        profile = temp_profile;
    } else {
        // The hold must come before any work on the folder: clearing locks in a profile that
        // another browser of this process is using would let two browsers write to it.
        out.hold = TeachProfileHold::try_take();
        if (!out.hold) return fail(std::string(kTeachProfileBusyText));
        profile = data_dir / kTeachProfileFolder;
        std::error_code ec;
        fs::create_directories(profile, ec);
        remove_stale_locks(profile);
        forget_unclean_exit(profile);
    }
    std::vector<std::string> args = {exe->string(),
                                     std::string(kCdpPipeSwitch),
                                     fmt::format("--user-data-dir={}", profile.string()),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-sync",
                                     "--window-size=1200,820"};
    // Chromium refuses to start as root while its own sandbox is on.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    if (headless) {
        args.emplace_back("--headless=new");
        args.emplace_back("--disable-gpu");
    } else {
        for (auto sw : kShownWindowSwitches) args.emplace_back(sw);
    }
    // Without a guard no switches are added here, and the browser makes its connections directly.
    if (guard)
        for (auto& s : guard->browser_switches()) args.push_back(std::move(s));
    args.emplace_back(url);
    // For a visible window temp_profile is still empty, so the persistent recording profile is not
    // handed over as a folder to be removed with the browser.
    auto launch = TRY(start_browser_process(args, std::move(temp_profile), cancel));
    out.browser = std::move(launch.browser);
    out.page = std::move(launch.page);
    return out;
}

// ---------------------------------------------------------------- replay

const json::Record<TeachReplayTrace>& json_record(const TeachReplayTrace*) {
    // The pointer argument serves only to select the overload. The table is built on the first
    // call and shared by later ones.
    static const json::Record<TeachReplayTrace> r("TeachReplayTrace", {
        json::required("index", &TeachReplayTrace::index),
        json::required("action", &TeachReplayTrace::action),
        json::required("ok", &TeachReplayTrace::ok),
        json::required("detail", &TeachReplayTrace::detail),
    });
    return r;
}

const json::Record<TeachReplayResult>& json_record(const TeachReplayResult*) {
    static const json::Record<TeachReplayResult> r("TeachReplayResult", {
        json::required("ok", &TeachReplayResult::ok),
        json::required("taskId", &TeachReplayResult::taskId),
        json::required("taskName", &TeachReplayResult::taskName),
        json::required("stepsExecuted", &TeachReplayResult::stepsExecuted),
        json::required("traces", &TeachReplayResult::traces),
        json::required("extractedTexts", &TeachReplayResult::extractedTexts),
        json::defaulted("screenshotPath", &TeachReplayResult::screenshotPath),
        json::defaulted("error", &TeachReplayResult::error),
    });
    return r;
}

// Reads plain decimal digits with at most one leading plus, then clamps to 50..10000. So "+250"
// gives 250, "0" gives 50 and "99999" gives 10000, while "", "-5", " 5" and "1.5" are not plain
// digits and give the default 500.
uint64_t teach_wait_millis(std::string_view value) {
    constexpr uint64_t kDefault = 500;
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefault;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefault;
        // Tested before multiplying, so that n * 10 plus a digit of up to 9 cannot wrap. A number
        // too large for this falls back to 500, not to the upper limit: twenty nines wait 500 ms,
        // whereas five nines wait 10000.
        if (n > (UINT64_MAX - 9) / 10) return kDefault;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return std::clamp<uint64_t>(n, 50, 10000);
}

namespace {

// A JSON string is also a valid JavaScript string literal, so quotes, backslashes and line breaks
// in a selector or value stay inside the literal instead of ending it and changing the script.
std::string js_literal(std::string_view text) { return json::write_compact(Json(std::string(text))); }

// When there is no '#', find gives npos and the min turns it into the full length. "page#top" and
// "page" both give "page", so a jump within a document does not count as another page.
std::string without_fragment(std::string_view url) {
    return util::trim(url.substr(0, std::min(url.find('#'), url.size())));
}

// The page's answer to a script: the value at result.value.
Result<Json> evaluate(CdpClient& client, const std::string& script, std::optional<int64_t> context = std::nullopt) {
    Json params = Json::object({{"expression", script}, {"returnByValue", true}});
    if (context) params["contextId"] = *context;
    Json reply = TRY(cdp_call(client, "Runtime.evaluate", params));
    if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
        reply["result"].contains("value"))
        return reply["result"]["value"];
    // A script that yields undefined has no value member. That is returned as a successful null,
    // which answer_text turns into empty text and the selector wait takes as not found yet.
    return Json();
}

std::string answer_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Polls until the selector matches or the time is up. The deadline is tested after the check, so
// even a zero timeout looks once.
Status wait_for_selector(CdpClient& client, std::string_view selector, std::chrono::milliseconds timeout) {
    const std::string sel = util::trim(selector);
    // An empty selector passes here at once, so callers that need an element must still test what
    // their own script answers.
    if (sel.empty() || sel == "body") return ok();
    const std::string script = fmt::format("Boolean(document.querySelector({}))", js_literal(sel));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = evaluate(client, script);
        // A failed evaluation counts as not found yet and is retried, since a page that is just
        // being replaced can lose its script context for a moment. A selector with bad syntax
        // therefore uses up the whole timeout.
        if (found && found->is_boolean() && found->get<bool>()) return ok();
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("等待动态元素超时 ({}ms): {}", timeout.count(), sel));
        std::this_thread::sleep_for(kSelectorPoll);
    }
}

// Searches for substrings, so "#userPassword" matches through "pass", and so does "#compass".
// Lowering affects ASCII letters only and leaves the Chinese words as they are. The typed value
// itself is not looked at.
bool has_sensitive_word(std::string_view selector, std::string_view label) {
    const std::string s = util::to_lower_ascii(selector);
    const std::string l = util::to_lower_ascii(label);
    return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(), [&](std::string_view w) {
        return s.find(w) != std::string::npos || l.find(w) != std::string::npos;
    });
}

// The state of one replay and a method for each kind of step. A method returns the trace text on
// success or the error that ends the run. The client and task are held by reference and must
// outlive this object.
struct ReplayRun {
    CdpClient& client;
    const TeachTask& task;
    std::string start_url;
    fs::path workspace_root;
    std::string page;                 // the current page, no fragment
    std::optional<std::string> hold;  // the page a credential was typed on
    std::vector<std::string> extracted;
    std::optional<std::string> screenshot;

    // A step without an address goes to the start address. The address is checked before the
    // browser sees it, and page and hold change only once the navigation has been accepted, so a
    // failure leaves both as they were.
    Result<std::string> navigate(const TeachStep& step) {
        const std::string address = TRY(check_controlled_url(step.url.empty() ? start_url : step.url));
        auto reply = cdp_call(client, "Page.navigate", Json::object({{"url", address}}));
        // Page.navigate answers before the document has finished loading, so this pause gives it
        // time. Click, input and extract steps also wait for their selector, but key presses and
        // screenshots have just this pause.
        std::this_thread::sleep_for(kAfterNavigate);
        if (!reply) return fail(std::move(reply).error());
        // An unreachable address leaves an error page behind; reading it later would pass for success.
        if (reply->is_object() && reply->contains("errorText") && (*reply)["errorText"].is_string() &&
            !(*reply)["errorText"].get<std::string>().empty())
            return fail(fmt::format("导航失败: {}", (*reply)["errorText"].get<std::string>()));
        const std::string next = without_fragment(address);
        // Going to the same page again, even with another fragment, keeps the hold; a different
        // address clears it. After the start, page is set only here, so a click that leads
        // elsewhere changes neither value.
        if (hold && *hold != next) hold.reset();
        page = next;
        return fmt::format("已导航至 {}", address);
    }

    Result<std::string> click(const TeachStep& step) {
        TRY_VOID(wait_for_selector(client, step.selector, kSelectorWait));
        const std::string answer = answer_text(TRY(evaluate(
            client, fmt::format("(function(){{ const el = document.querySelector({}); if (!el) return 'NOT_FOUND'; "
                                "el.click(); return 'CLICKED'; }})()",
                                js_literal(step.selector)))));
        // The element can vanish between the wait and the click, which gives NOT_FOUND. An empty
        // selector passes the wait but makes querySelector throw, so no CLICKED comes back and the
        // step fails here too.
        if (answer != "CLICKED") return fail(fmt::format("找不到元素: {}", step.selector));
        return fmt::format("已点击 {}", step.selector);
    }

    // Setting value from a script fires no events of its own, so the script dispatches bubbling
    // input and change events for page code that listens for them.
    Result<std::string> input(const TeachStep& step) {
        TRY_VOID(wait_for_selector(client, step.selector, kSelectorWait));
        const std::string answer = answer_text(TRY(evaluate(
            client,
            fmt::format("(function(){{ const el = document.querySelector({}); if (!el) return 'NOT_FOUND'; "
                        "el.focus(); el.value = {}; el.dispatchEvent(new Event('input', {{bubbles:true}})); "
                        "el.dispatchEvent(new Event('change', {{bubbles:true}})); return 'FILLED'; }})()",
                        js_literal(step.selector), js_literal(step.value)))));
        if (answer != "FILLED") return fail(fmt::format("找不到输入框: {}", step.selector));
        // Set only after the field was really filled. From then on extract refuses to read while
        // page equals this value.
        if (has_sensitive_word(step.selector, step.label)) hold = page;
        // The trace names the selector and leaves the typed value out, because trace details end
        // up in the replay result.
        return fmt::format("已输入 {}", step.selector);
    }

    Result<std::string> press(const TeachStep& step) {
        const std::string key = step.value.empty() ? "Enter" : step.value;
        TRY_VOID(press_key_checked(client, key, false));
        return fmt::format("已按键 {}", key);
    }

    Result<std::string> shot() {
        Json reply = TRY(cdp_call(client, "Page.captureScreenshot", Json::object({{"format", "png"}})));
        if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_string())
            return fail("CDP 未返回截图数据");
        const std::string rel = fmt::format("exports/teach-{}-{}.png", normalize_task_id(task.id),
                                            util::local_file_stamp(util::now()));
        auto bytes = util::base64_decode(reply["data"].get<std::string>());
        if (!bytes) return fail("解码截图 Base64 失败");
        // Checked ahead of the write so that a refused path is reported with its reason; the write
        // below reports a failure without one.
        auto path = core::confine_workspace_path(workspace_root, rel);
        if (!path) return fail(fmt::format("截图路径被沙箱拦截: {}", path.error()));
        if (!core::write_workspace_file(workspace_root, rel, *bytes)) return fail("写入截图文件失败");
        // Only the workspace-relative path is kept, and a later screenshot step replaces it, so
        // the result names the last one while earlier image files are not deleted here.
        screenshot = rel;
        return fmt::format("已截图保存至 {}", rel);
    }

    Result<std::string> extract(const TeachStep& step) {
        // Tested before the wait and the script, so nothing is read from the page while the hold
        // applies to it.
        if (hold && !page.empty() && page == *hold) return fail(std::string(kSecretHoldText));
        const std::string sel = step.selector.empty() ? "body" : step.selector;
        TRY_VOID(wait_for_selector(client, sel, kSelectorWait));
        const std::string answer = answer_text(TRY(evaluate(
            client, fmt::format("(function(){{ const el = document.querySelector({}); return el ? (el.innerText || "
                                "el.textContent || '').trim().slice(0, 2000) : ''; }})()",
                                js_literal(sel)))));
        std::string text = core::redact_secrets(answer);
        // Counted after redaction and before the move empties the text. An element without text
        // still makes the step succeed with a count of 0, but adds no entry to the extracted list.
        const size_t chars = util::char_count(text);
        if (!text.empty()) extracted.push_back(std::move(text));
        return fmt::format("提取 {} 字", chars);
    }

    // Actions are matched by exact, case-sensitive name. An unknown one is an error rather than a
    // skipped step, so it ends the replay.
    Result<std::string> run(const TeachStep& step) {
        const std::string& a = step.action;
        if (a == "navigate") return navigate(step);
        if (a == "click") return click(step);
        if (a == "input") return input(step);
        if (a == "press_key") return press(step);
        if (a == "wait_ms") {
            const uint64_t ms = teach_wait_millis(step.value);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return fmt::format("已等待 {}ms", ms);
        }
        if (a == "screenshot") return shot();
        if (a == "extract_text") return extract(step);
        return fail(fmt::format("未知回放动作: {}", a));
    }
};

// For problems that come before the first step: ok stays false, the step count is 0 and there are
// no traces.
TeachReplayResult failed_replay(const TeachTask& task, std::string error) {
    TeachReplayResult r;
    r.taskId = task.id;
    r.taskName = task.name;
    r.error = std::move(error);
    return r;
}

}  // namespace

TeachReplayResult run_teach_replay(CdpClient& page, const TeachTask& task, std::string_view start_url,
                                   const fs::path& workspace_root) {
    (void)cdp_call(page, "Page.enable", Json::object());

    // Filled in member order, so a new field in ReplayRun must be matched here. The page starts as
    // the start address, before any navigation has run.
    ReplayRun run{page, task, util::trim(start_url), workspace_root, without_fragment(start_url), {}, {}, {}};
    std::vector<TeachStep> plan;
    // Unless the task begins with its own navigate step, one to the start address goes in front.
    // It is traced and counted like the others: a task with a single click reports two steps, the
    // click at index 2.
    if (!run.start_url.empty() && (task.steps.empty() || task.steps.front().action != "navigate"))
        plan.push_back({"navigate", "", "", run.start_url, "打开起始页"});
    plan.insert(plan.end(), task.steps.begin(), task.steps.end());

    TeachReplayResult result;
    result.taskId = task.id;
    result.taskName = task.name;
    for (const auto& step : plan) {
        auto done = run.run(step);
        // Indexes start at 1. The error text is copied into the trace, not moved, because the same
        // error is moved into the result just below.
        TeachReplayTrace trace{result.traces.size() + 1, step.action, done.has_value(),
                               done ? *done : done.error()};
        result.traces.push_back(std::move(trace));
        if (!done) {
            result.error = std::move(done).error();
            break;
        }
    }
    // The failing step is included: if the second of three steps fails, this is 2 and the third
    // has no trace.
    result.stepsExecuted = result.traces.size();
    result.extractedTexts = std::move(run.extracted);
    result.screenshotPath = std::move(run.screenshot);
    // A failed replay still returns the texts and screenshot path gathered so far, but writes no
    // summary file.
    if (result.error) return result;
    result.ok = true;
    // The summary's file name has no time stamp, so every successful replay of a task uses the
    // same name. The outcome of the write is ignored, and the replay counts as successful even if
    // it could not be saved.
    const std::string summary = fmt::format("Task: {}\nRanAt: {}\nSteps: {}\nExtracted:\n{}\n", task.name,
                                            util::now_rfc3339(), result.stepsExecuted,
                                            util::join(result.extractedTexts, "\n---\n"));
    (void)core::write_workspace_file(workspace_root, fmt::format("exports/teach-{}-last.txt", normalize_task_id(task.id)),
                                     summary);
    return result;
}

// Sets up in a fixed order: address check, guard, pass for the start address, browser, then the
// steps. The guard is declared before the browser, so on every return path the browser is
// destroyed first and does not outlive what its connections go through.
TeachReplayResult start_replay_session(const fs::path& data_dir, const fs::path& workspace_root,
                                       const TeachTask& task, bool headless) {
    auto start = check_controlled_url(task.startUrl);
    if (!start) return failed_replay(task, std::move(start).error());
    // The start address is the one the user entered: a private one gets
    // the pass a typed address gets in the pane, serving the page opened
    // there in the replay's tab until it leaves. The steps' addresses and
    // everything the pages load elsewhere are held to public ones, since a
    // stored step can carry an address the user never chose.
    auto guard = BrowserGuard::start();
    if (!guard) return failed_replay(task, std::move(guard).error());
    (*guard)->open_user_pass(*start, nullptr);
    // The browser opens on a blank page, so keep_passes gets the tab's session before the replay
    // loads its first address.
    auto browser = launch_controlled_browser(data_dir, "about:blank", headless, nullptr, guard->get());
    if (!browser) return failed_replay(task, std::move(browser).error());
    (*guard)->keep_passes(browser->page);
    TeachReplayResult result = run_teach_replay(browser->page, task, *start, workspace_root);
    // Ended before the refusals are read, so the browser makes no further connections that could
    // add to them.
    browser->browser.end();
    const std::string blocked = blocked_loads_text((*guard)->refusals_since(0));
    // Refused loads are added only to an existing error, as a possible cause. A replay that
    // succeeded in spite of them does not mention them.
    if (!blocked.empty() && result.error) result.error = fmt::format("{}；{}", *result.error, blocked);
    return result;
}

// Each task is tested by id and then by name before the next one is looked at, so list order
// decides: given both texts, an earlier task with the name wins over a later one with the id. Ids
// must match exactly.
std::optional<TeachTask> find_teach_task(const Json& tasks, std::string_view task_id, std::string_view task_name) {
    const std::string wanted_name = util::to_lower_ascii(task_name);
    for (auto& task : teach_tasks_from_json(tasks)) {
        if (!task_id.empty() && task.id == task_id) return std::move(task);
        if (!task_name.empty() && util::to_lower_ascii(task.name) == wanted_name) return std::move(task);
    }
    return std::nullopt;
}

Json run_teach_task_tool(const Json& args, const Json& tasks, const fs::path& data_dir,
                         const fs::path& workspace_root) {
    // An absent or non-text argument becomes empty, which matches no task, so a malformed call
    // ends in the not-found answer below.
    auto text_arg = [&](const char* key) {
        return args.is_object() && args.contains(key) && args[key].is_string() ? util::trim(args[key].get<std::string>())
                                                                                : std::string();
    };
    const std::string task_id = text_arg("taskId");
    const std::string task_name = text_arg("taskName");
    auto task = find_teach_task(tasks, task_id, task_name);
    if (!task)
        return Json::object(
            {{"ok", false},
             {"error", fmt::format("找不到指定的 Teach-a-Task 任务（taskId={}, taskName={}）", task_id, task_name)}});
    // Headless replays use a temporary profile and do not take the profile hold, so this also
    // works while a recording is open. Replay failures come back in the same record, with ok
    // false.
    return json::write_value(start_replay_session(data_dir, workspace_root, *task, true));
}

}  // namespace tq::automation
