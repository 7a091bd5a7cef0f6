#include "automation/sandbox_browser.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "automation/browser_guard.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "platform/desktop.hpp"
#include "platform/owned_child.hpp"
#include "platform/runtime_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const json::Record<SomActResult>& json_record(const SomActResult*) {
    static const json::Record<SomActResult> r("SomActResult", {
        json::defaulted("ok", &SomActResult::ok),
        json::defaulted("url", &SomActResult::url),
        json::defaulted("title", &SomActResult::title),
        json::defaulted("action", &SomActResult::action),
        json::defaulted("markId", &SomActResult::markId),
        json::defaulted("pageChanged", &SomActResult::pageChanged),
        json::defaulted("elements", &SomActResult::elements),
        json::defaulted("pageExcerpt", &SomActResult::pageExcerpt),
        json::defaulted("screenshotDataUrl", &SomActResult::screenshotDataUrl),
        json::defaulted("note", &SomActResult::note),
    });
    return r;
}

const json::Record<SandboxBrowserReq>& json_record(const SandboxBrowserReq*) {
    static const json::Record<SandboxBrowserReq> r("SandboxBrowserReq", {
        json::required("action", &SandboxBrowserReq::action),
        json::defaulted("url", &SandboxBrowserReq::url),
        json::defaulted("x", &SandboxBrowserReq::x),
        json::defaulted("y", &SandboxBrowserReq::y),
        json::defaulted("text", &SandboxBrowserReq::text),
        json::defaulted("key", &SandboxBrowserReq::key),
        json::defaulted("deltaY", &SandboxBrowserReq::deltaY),
        json::defaulted("visible", &SandboxBrowserReq::visible),
    });
    return r;
}

Result<SandboxBrowserReq> read_sandbox_browser_req(const json::Json& input) {
    // The list form names its fields by place alone: only a whole one is
    // read, so a short list never runs with a value in the wrong field.
    constexpr size_t kFields = 8;
    if (input.is_array() && input.size() != kFields)
        return fail(fmt::format("invalid length {}, expected struct SandboxBrowserReq with {} elements", input.size(),
                                kFields));
    return json::read_argument<SandboxBrowserReq>(input);
}

namespace {

constexpr std::string_view kLaunchTimeoutText = "受控浏览器已启动，但始终没有可控制的页面（超时）";
constexpr std::string_view kLaunchCancelledText = "已取消启动受控浏览器";
constexpr std::string_view kLaunchExitedText = "受控浏览器启动后即退出（退出码 {}），没有打开页面";
// Only used when a browser must start with no address known; it loads nothing.
constexpr std::string_view kStartPage = "about:blank";
constexpr int kLaunchPolls = 85;
constexpr int kCleanExitGrace = 12;
constexpr auto kLaunchPollPause = 200ms;
constexpr auto kTargetListWait = 2000ms;
constexpr auto kPauseAfterAction = 800ms;
constexpr auto kPauseBeforeTyping = 120ms;
constexpr std::array<std::string_view, 5> kStaleLockFiles = {"SingletonLock", "SingletonCookie", "SingletonSocket",
                                                             "lockfile", "DevToolsActivePort"};
constexpr std::string_view kBlockedPageTitle = "已拦截的页面";
// The pane's open of an address the user typed into its field.
constexpr std::string_view kTypedOpen = "open_typed";
constexpr std::string_view kSamePageHint =
    "；注意：页面内容与 URL 未发生变化，请核对新 elements 编号或尝试 scroll/其他按钮，勿重复盲点同一编号";

struct KeyInfo {
    std::string_view name;
    std::string_view key;  // the DOM key value
    std::string_view code;
    int vk;
    std::string_view text;  // keys that type a character go as keyDown with it
};

// Without `code` and the virtual-key code Chromium ignores most of these keys.
constexpr std::array<KeyInfo, 14> kKeyTable = {{
    {"Enter", "Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", "Tab", 9, ""},
    {"Backspace", "Backspace", "Backspace", 8, ""},
    {"Escape", "Escape", "Escape", 27, ""},
    {"Space", " ", "Space", 32, " "},
    {"PageUp", "PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", "PageDown", 34, ""},
    {"End", "End", "End", 35, ""},
    {"Home", "Home", "Home", 36, ""},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, ""},
    {"Delete", "Delete", "Delete", 46, ""},
}};

std::pair<int32_t, int32_t> screen_size() {
    if (auto desktop = platform::X11Desktop::open())
        return {desktop->screen_width(), desktop->screen_height()};
    return {0, 0};
}

Result<BrowserLaunch> sandbox_browser_launch_args(const fs::path& exe, const fs::path& profile, bool visible,
                                                  const std::string& url, fs::path temp_profile,
                                                  const BrowserGuard& guard) {
    std::vector<std::string> args = {exe.string(),
                                     std::string(kCdpPipeSwitch),
                                     fmt::format("--user-data-dir={}", profile.string()),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-sync",
                                     "--disable-blink-features=AutomationControlled"};
    // The browser refuses to run as root without it (as in CI containers).
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    if (visible) {
        auto [sw, sh] = screen_size();
        const int32_t w = std::max(sw, 1024);
        const int32_t h = std::max(sh, 720);
        const int32_t width = std::clamp(w / 2, 520, 920);
        const int32_t height = h - 72;
        args.push_back(fmt::format("--window-size={},{}", width, height));
        args.push_back(fmt::format("--window-position={},{}", w - width - 12, 28));
        args.emplace_back("--new-window");
        for (auto sw : kShownWindowSwitches) args.emplace_back(sw);
    } else {
        args.emplace_back("--window-size=1200,820");
        args.emplace_back("--headless=new");
        args.emplace_back("--disable-gpu");
    }
    for (auto& s : guard.browser_switches()) args.push_back(std::move(s));
    args.push_back(url);
    return start_browser_process(args, std::move(temp_profile));
}

}  // namespace

Result<BrowserLaunch> start_browser_process(const std::vector<std::string>& args,
                                            fs::path temp_profile,
                                            const util::CancelHandle* cancel) {
    auto drop_profile = [&] {
        std::error_code ec;
        if (!temp_profile.empty()) fs::remove_all(temp_profile, ec);
    };
    auto ends = make_cdp_pipe_ends();
    if (!ends) {
        drop_profile();
        return fail(fmt::format("启动受控浏览器失败: {}", ends.error()));
    }
    // The browser reads our commands on its descriptor 3 and writes on 4.
    auto pid = platform::spawn_owned_child(args, {ends->browser_reads.get(), ends->browser_writes.get()});
    ends->browser_reads.reset();
    ends->browser_writes.reset();
    if (!pid) {
        drop_profile();
        return fail(fmt::format("启动受控浏览器失败: {}", pid.error()));
    }
    BrowserLaunch launch{OwnedBrowser(*pid, std::move(temp_profile)), {}};
    auto browser = cdp_open_pipe(std::move(ends->to_browser), std::move(ends->from_browser));
    if (!browser) return fail(std::move(browser).error());
    std::optional<int> exited;
    // A browser starting on a busy machine answers the target list late; the
    // question stays open across polls, since asking again would only queue
    // behind it and an answer each time a little late would never count.
    std::optional<CdpPendingCall> listing;
    bool cancelled = false;
    for (int attempt = 0; attempt < kLaunchPolls; ++attempt) {
        if (cancel && cancel->is_cancelled()) {
            cancelled = true;
            break;
        }
        if (!listing) std::this_thread::sleep_for(kLaunchPollPause);
        if (auto code = platform::peek_exit_code(*pid)) {
            if (*code != 0 || attempt >= kCleanExitGrace) {
                exited = *code;
                break;
            }
        }
        if (!listing) {
            auto sent = cdp_send(*browser, "Target.getTargets", Json::object());
            if (!sent) continue;
            listing.emplace(std::move(*sent));
        }
        auto targets = cdp_await(*listing, kTargetListWait);
        if (!targets) continue;
        listing.reset();
        if (!*targets) continue;
        auto page = first_page_target_id(**targets);
        if (!page) continue;
        if (auto session = cdp_attach(*browser, *page)) {
            launch.page = std::move(*session);
            break;
        }
    }
    if (!launch.page.pipe)
        return fail(cancelled ? std::string(kLaunchCancelledText)
                    : exited  ? fmt::format(fmt::runtime(kLaunchExitedText), *exited)
                              : std::string(kLaunchTimeoutText));
    return launch;
}

Result<fs::path> make_temp_profile(std::string_view prefix) {
    auto base = TRY(platform::private_runtime_dir());
    std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("创建临时浏览器配置失败: {}", std::strerror(errno)));
    return fs::path(pattern);
}

void remove_stale_locks(const fs::path& profile) {
    for (auto name : kStaleLockFiles) {
        std::error_code ec;
        // A crashed browser leaves SingletonLock as a dangling link: test the link itself.
        if (fs::symlink_status(profile / name, ec).type() != fs::file_type::not_found) fs::remove(profile / name, ec);
    }
}

void forget_unclean_exit(const fs::path& profile) {
    constexpr uintmax_t kMostPreferencesBytes = 16u << 20;
    const fs::path prefs = profile / "Default" / "Preferences";
    std::error_code ec;
    if (!fs::is_regular_file(prefs, ec) || fs::file_size(prefs, ec) > kMostPreferencesBytes || ec) return;
    std::ifstream in(prefs, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return;
    auto& state = (*doc)["profile"];
    if (state.is_null()) state = json::Json::object();
    if (!state.is_object()) return;
    if (state.value("exit_type", "") == "Normal" && state.value("exited_cleanly", false)) return;
    state["exit_type"] = "Normal";
    state["exited_cleanly"] = true;
    (void)core::write_file_atomic(prefs, doc->dump());
}

namespace {

std::string comparable_url(std::string_view url) {
    std::string t = util::trim(url);
    while (t.ends_with('/')) t.pop_back();
    return util::to_lower_ascii(t);
}

std::optional<std::string> evaluated_string(const Result<Json>& reply) {
    return reply ? evaluated_text(*reply) : std::nullopt;
}

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

uint64_t wait_duration_ms(const std::optional<std::string>& value) {
    if (!value) return 1000;
    std::string t = util::trim(*value);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 1000;
    return std::clamp<uint64_t>(n, 200, 3500);
}

double scroll_delta(const std::optional<std::string>& value) {
    if (!value) return 520;
    std::string t = util::trim(*value);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) return 520;
    return std::clamp(d, -3000.0, 3000.0);
}

bool needs_mark(std::string_view action) { return action != "key" && action != "wait" && action != "scroll"; }

std::string locate_script(uint32_t mark) {
    return fmt::format(
        "(function(){{var e=document.querySelector('[data-tavro-som=\"{}\"]');"
        "if(!e)return JSON.stringify({{found:false}});"
        "if(String(e.type||'').toLowerCase()==='password')return JSON.stringify({{password:true}});"
        "e.scrollIntoView({{block:'center',inline:'center'}});var r=e.getBoundingClientRect();"
        "return JSON.stringify({{found:true,x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2)}});}})()",
        mark);
}

constexpr std::string_view kSelectAllScript =
    "(function(){var e=document.activeElement;"
    "if(e&&typeof e.select==='function'&&('value' in e)){e.select();}else{document.execCommand('selectAll');}})()";

// Performs a mark action; answers its outcome text.
std::string act_on_mark(SandboxBrowserSession& session, CdpClient& client, std::string_view action, uint32_t mark,
                        const std::optional<std::string>& input) {
    auto point = session.markPoints.find(mark);
    if (point == session.markPoints.end()) return "NOT_FOUND";
    int32_t x = point->second.x;
    int32_t y = point->second.y;
    if (!point->second.frameContext) {
        auto located = evaluated_string(cdp_call(client, "Runtime.evaluate", evaluate_params(locate_script(mark))));
        if (located) {
            auto v = Json::parse(*located, nullptr, false);
            if (v.is_object()) {
                if (v.value("password", false)) return "BLOCKED_PASSWORD";
                if (v.value("found", false) && v["x"].is_number() && v["y"].is_number()) {
                    int64_t nx = v["x"].get<int64_t>();
                    int64_t ny = v["y"].get<int64_t>();
                    if (nx > 0 && ny > 0) {
                        x = static_cast<int32_t>(nx);
                        y = static_cast<int32_t>(ny);
                    }
                }
            }
        }
    }
    click_at_point(client, x, y);
    if (action == "type" || action == "input" || action == "replace") {
        pause(kPauseBeforeTyping);
        if (action != "type") {
            (void)cdp_call(client, "Runtime.evaluate", evaluate_params(kSelectAllScript, false));
            press_key(client, "Backspace", true);
        }
        (void)cdp_call(client, "Input.insertText", Json::object({{"text", input.value_or("")}}));
    }
    return "OK";
}

int32_t clamp_point(std::optional<double> v, int32_t limit) {
    double d = std::clamp(v.value_or(0.0), 0.0, static_cast<double>(limit));
    return static_cast<int32_t>(std::lround(d));
}

BrowserSnapshot session_snapshot(const SandboxBrowserSession& s) {
    BrowserSnapshot out;
    out.open = true;
    out.running = true;
    out.visibleWindow = s.visibleWindow;
    out.url = s.url;
    out.title = s.title;
    out.screenshotDataUrl = s.screenshotDataUrl;
    out.elements = s.elements;
    out.hasPasswordField = s.hasPasswordField;
    out.iframeCount = s.iframeCount;
    out.viewportWidth = s.viewportWidth;
    out.viewportHeight = s.viewportHeight;
    out.note = s.note;
    out.pageExcerpt = s.pageExcerpt;
    return out;
}

// Where the guard's refusals stood before a call, so the call reports only its own.
struct RefusalWatch {
    const BrowserGuard* guard = nullptr;
    uint64_t mark = 0;
};

RefusalWatch watch_refusals(const SandboxBrowserSlot& slot) {
    if (!slot.session || !slot.session->guard) return {};
    return {slot.session->guard.get(), slot.session->guard->refusal_mark()};
}

// Loads the guard refused during this call are named in the note; when the
// page itself was refused, the snapshot becomes a blocked page, so neither
// the model nor the pane takes the browser's error page for the site.
// Answers what was refused, empty when nothing was.
// A text field of the main frame as the browser describes it, else empty.
std::string main_frame_text(CdpClient& client, std::string_view key) {
    if (auto tree = cdp_call(client, "Page.getFrameTree", Json::object());
        tree && tree->is_object())
        if (auto ft = tree->find("frameTree"); ft != tree->end() && ft->is_object())
            if (auto frame = ft->find("frame"); frame != ft->end() && frame->is_object())
                if (auto v = frame->find(key); v != frame->end() && v->is_string())
                    return v->get<std::string>();
    return {};
}

// The address the main frame failed to load (it shows the browser's error
// page), else empty.
std::string unreachable_url(CdpClient& client) { return main_frame_text(client, "unreachableUrl"); }

// The main frame's document as the browser names it; a navigation that
// commits (an error page included) gives it a new name.
std::string frame_loader(CdpClient& client) { return main_frame_text(client, "loaderId"); }

// Waits for the page, but a page the guard refused since `mark` is answered
// at once: the browser's error page never settles the way a page does.
// With `before` (the document the call replaces), that document cannot
// settle the wait while the new one has not come.
void wait_page_or_refusal(CdpClient& client, const BrowserGuard* guard, uint64_t mark,
                          const std::optional<std::string>& before = std::nullopt) {
    std::function<bool()> committed;
    if (before) committed = [&] { return frame_loader(client) != *before; };
    wait_frames_ready_script(
        client,
        [&] {
            if (!guard) return false;
            const auto refused = guard->refusals_since(mark);
            if (refused.empty()) return false;
            const std::string unreachable = unreachable_url(client);
            return std::any_of(refused.begin(), refused.end(), [&](const BlockedLoad& load) {
                return refused_address_of(load, unreachable);
            });
        },
        committed);
}

std::string report_blocked_loads(SandboxBrowserSession& session, CdpClient& client, BrowserSnapshot& snap,
                                 const RefusalWatch& watch) {
    if (!session.guard) return {};
    const uint64_t mark = session.guard.get() == watch.guard ? watch.mark : 0;
    const std::string text = blocked_loads_text(session.guard->refusals_since(mark));
    const std::string unreachable = unreachable_url(client);
    // A pass lasts while the tab shows the user's page.
    session.guard->note_top_page(unreachable.empty() ? snap.url : std::string());
    const auto all = session.guard->refusals_since(0);
    auto page_load = std::find_if(all.begin(), all.end(),
                                  [&](const BlockedLoad& load) { return refused_address_of(load, unreachable); });
    if (page_load != all.end()) {
        const std::string page_text = blocked_loads_text({*page_load});
        // The refused address is told as text only: as the page's address it
        // would stand in the pane's field, where one click sends it back.
        snap.url.clear();
        snap.title = std::string(kBlockedPageTitle);
        snap.pageExcerpt = page_text;
        snap.elements.clear();
        snap.hasPasswordField = false;
        snap.iframeCount = 0;
        snap.note = text.empty() ? page_text : text;
        session.url = snap.url;
        session.title = snap.title;
        session.pageExcerpt = snap.pageExcerpt;
        session.elements.clear();
        session.markPoints.clear();
        session.hasPasswordField = false;
        session.iframeCount = 0;
    } else if (!text.empty()) {
        snap.note = snap.note.empty() ? text : fmt::format("{}；{}", snap.note, text);
    } else {
        return {};
    }
    session.note = snap.note;
    emit_browser_snapshot(snap);
    return text.empty() ? snap.pageExcerpt : text;
}

}  // namespace

SandboxBrowserSlot& sandbox_browser_slot() {
    // Lives to the end of the process; shutdown ends the browser, not the slot.
    static auto* slot = new SandboxBrowserSlot;
    return *slot;
}

Result<std::string> check_sandbox_url(std::string_view url) {
    std::string t = util::trim(url);
    if (t.starts_with("http://") || t.starts_with("https://")) return t;
    return fail("仅支持 http:// 或 https:// 页面地址");
}

void click_at_point(CdpClient& client, int32_t x, int32_t y) {
    for (auto [type, button] : {std::pair{"mouseMoved", "none"}, {"mousePressed", "left"}, {"mouseReleased", "left"}})
        (void)cdp_call(client, "Input.dispatchMouseEvent",
                       Json::object({{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", 1}}));
}

void press_key(CdpClient& client, std::string_view name, bool pane) { (void)press_key_checked(client, name, pane); }

Status press_key_checked(CdpClient& client, std::string_view name, bool pane) {
    auto known = std::find_if(kKeyTable.begin(), kKeyTable.end(), [&](const KeyInfo& k) { return k.name == name; });
    Json down;
    Json up;
    if (known != kKeyTable.end()) {
        down = Json::object({{"type", known->text.empty() ? "rawKeyDown" : "keyDown"},
                             {"key", known->key},
                             {"code", known->code},
                             {"windowsVirtualKeyCode", known->vk}});
        if (!known->text.empty()) down["text"] = known->text;
        up = Json::object(
            {{"type", "keyUp"}, {"key", known->key}, {"code", known->code}, {"windowsVirtualKeyCode", known->vk}});
    } else if (pane) {
        down = Json::object({{"type", "rawKeyDown"}, {"key", name}, {"windowsVirtualKeyCode", 13}});
        up = Json::object({{"type", "keyUp"}, {"key", name}, {"windowsVirtualKeyCode", 13}});
    } else {
        down = Json::object({{"type", "keyDown"}, {"key", name}});
        up = Json::object({{"type", "keyUp"}, {"key", name}});
    }
    (void)cdp_call(client, "Input.dispatchKeyEvent", down);
    auto released = cdp_call(client, "Input.dispatchKeyEvent", up);
    if (!released) return fail(std::move(released).error());
    return ok();
}

void close_sandbox_browser(std::optional<SandboxBrowserSession>& session) {
    if (!session) return;
    session->browser.end();
    session.reset();
}

Result<std::pair<SandboxBrowserSession*, CdpClient>> open_sandbox_browser(
    SandboxBrowserSlot& slot, const fs::path& data_dir, const std::optional<std::string>& url,
    std::optional<bool> visible, bool force_navigate, BrowserCaller caller) {
    auto& current = slot.session;
    const bool wanted = visible.value_or(current ? current->visibleWindow : false);

    if (current && !current->browser.exited() && current->visibleWindow == wanted) {
        CdpClient client = cdp_session(current->page, current->page.session_id);
        // The page session answers while its tab lives; otherwise start afresh.
        if (cdp_call(client, "Page.enable", Json::object())) {
            if (url) {
                auto here = evaluated_string(cdp_call(client, "Runtime.evaluate", evaluate_params("location.href")))
                                .value_or(current->url);
                const bool navigate = force_navigate || comparable_url(here) != comparable_url(*url);
                if (current->guard) {
                    // A typed address opens a pass for this tab; an address
                    // the agent names takes the tab from the user's page.
                    if (navigate && caller == BrowserCaller::Agent)
                        current->guard->end_user_pass();
                    else if (navigate)
                        current->guard->open_user_pass(*url, &client);
                }
                if (navigate) {
                    const BrowserGuard* guard = current->guard.get();
                    const uint64_t mark = guard ? guard->refusal_mark() : 0;
                    (void)cdp_call(client, "Page.navigate", Json::object({{"url", *url}}));
                    wait_page_or_refusal(client, guard, mark);
                }
            }
            return std::pair{&*current, std::move(client)};
        }
    }

    std::string first = url ? *url
                        : (current && current->url.starts_with("http")) ? current->url
                                                                        : std::string(kStartPage);
    // A browser started again (shown or hidden) keeps the addresses the user allowed.
    std::shared_ptr<BrowserGuard> guard = current ? current->guard : nullptr;
    close_sandbox_browser(current);

    auto exe = find_cdp_browser();
    if (!exe) return fail(std::string(kNoBrowserText));
    fs::path profile = data_dir / kSandboxProfileFolder;
    std::error_code ec;
    fs::create_directories(profile, ec);
    remove_stale_locks(profile);
    forget_unclean_exit(profile);

    if (!guard) guard = TRY(BrowserGuard::start());
    // The pass reaches a browser started again only on the user's own page;
    // a typed address is judged once the new browser's requests can be.
    if (!guard->holds_pass_for(first) || (url && caller == BrowserCaller::Agent)) guard->end_user_pass();
    const uint64_t mark = guard->refusal_mark();
    // A typed address is looked up before the browser starts (what it
    // dials on its own at start must not take the answer the user had),
    // and opened once the judge of the browser's requests runs.
    const bool typed = url && caller == BrowserCaller::User;
    if (typed) guard->open_user_pass(*url, nullptr);
    const std::string start = typed ? std::string(kStartPage) : first;
    auto launched = sandbox_browser_launch_args(*exe, profile, wanted, start, {}, *guard);
    if (!launched) {
        auto fallback = make_temp_profile("tavro-sandbox-fallback-");
        if (!fallback) return fail(launched.error());
        auto retry = sandbox_browser_launch_args(*exe, *fallback, wanted, start, *fallback, *guard);
        if (!retry) return fail(launched.error());
        launched = std::move(retry);
    }
    CdpClient client = cdp_session(launched->page, launched->page.session_id);
    guard->keep_passes(client);
    (void)cdp_call(client, "Page.enable", Json::object());
    if (typed) {
        // The browser's first page was empty: the typed address opens now.
        (void)cdp_call(client, "Page.navigate", Json::object({{"url", *url}}));
    }
    if (!wanted)
        (void)cdp_call(client, "Emulation.setDeviceMetricsOverride",
                       Json::object({{"width", 1200}, {"height", 820}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    wait_page_or_refusal(client, guard.get(), mark);

    current.emplace();
    current->guard = std::move(guard);
    current->browser = std::move(launched->browser);
    current->page = std::move(launched->page);
    current->url = first;
    current->visibleWindow = wanted;
    return std::pair{&*current, std::move(client)};
}

Result<BrowserSnapshot> browser_observe(const fs::path& data_dir, std::string_view url, BrowserCaller caller) {
    std::optional<std::string> address;
    if (!util::trim(url).empty()) address = TRY(check_sandbox_url(url));
    auto& slot = sandbox_browser_slot();
    std::lock_guard lock(slot.lock);
    if (!address && !slot.session)
        return fail("当前尚未打开任何受控浏览器页面，请首次调用时传入公网 http:// 或 https:// 网址");
    emit_progress_snapshot(slot.session ? &*slot.session : nullptr, address.value_or(""),
                           address ? fmt::format("助手正在打开并接管页面：{}", *address)
                                   : std::string("助手正在重新扫描当前页面元素…"));
    const auto watch = watch_refusals(slot);
    auto [session, client] = TRY(open_sandbox_browser(slot, data_dir, address, std::nullopt, false, caller));
    auto snap = TRY(snapshot_page(*session, client, true));
    report_blocked_loads(*session, client, snap, watch);
    snap.userPage = caller == BrowserCaller::Agent && session->guard && session->guard->holds_pass_for(snap.url);
    return snap;
}

Result<SomActResult> browser_act(const fs::path& data_dir, std::string_view url,
                                 std::string_view action_text, uint32_t mark_id,
                                 std::optional<std::string> input_value, BrowserCaller caller) {
    const std::string action = util::to_lower_ascii(util::trim(action_text));
    if (needs_mark(action) && (mark_id < 1 || mark_id > kMaxMarks)) return fail("markId 必须在 1~60 之间");
    std::optional<std::string> address;
    if (!util::trim(url).empty()) address = TRY(check_sandbox_url(url));
    auto& slot = sandbox_browser_slot();
    std::lock_guard lock(slot.lock);
    if (!address && !slot.session) return fail("当前尚未打开受控浏览器页面，请先调用 browser_observe 打开目标网址");
    emit_progress_snapshot(slot.session ? &*slot.session : nullptr, address.value_or(""),
                           fmt::format("助手正在执行浏览器动作：{} (#{})…", action, mark_id));
    // What the agent's act starts is judged as any other load, so the page
    // it acts on is no longer the user's; what that page already shows still is.
    bool user_page = false;
    if (caller == BrowserCaller::Agent && slot.session && slot.session->guard) {
        user_page = slot.session->guard->holds_pass_for(slot.session->url);
        slot.session->guard->end_user_pass();
    }
    const auto watch = watch_refusals(slot);
    auto [session, client] = TRY(
        open_sandbox_browser(slot, data_dir, address, std::nullopt, false, BrowserCaller::Agent));
    if (needs_mark(action) && !session->markPoints.contains(mark_id)) TRY(snapshot_page(*session, client, true));

    const std::string before_url = session->url;
    const std::string before_excerpt = session->pageExcerpt;
    std::string outcome = "OK";
    if (action == "key") {
        std::string name = input_value ? util::trim(*input_value) : "";
        press_key(client, name.empty() ? "Enter" : name, false);
    } else if (action == "wait") {
        pause(std::chrono::milliseconds(wait_duration_ms(input_value)));
    } else if (action == "scroll") {
        (void)cdp_call(client, "Input.dispatchMouseEvent",
                       Json::object({{"type", "mouseWheel"},
                                     {"x", session->viewportWidth / 2},
                                     {"y", session->viewportHeight / 2},
                                     {"deltaX", 0},
                                     {"deltaY", scroll_delta(input_value)}}));
    } else {
        outcome = act_on_mark(*session, client, action, mark_id, input_value);
    }
    pause(kPauseAfterAction);
    auto snap = TRY(snapshot_page(*session, client, true));
    const std::string blocked = report_blocked_loads(*session, client, snap, watch);
    const bool changed = snap.url != before_url || snap.pageExcerpt != before_excerpt;
    const bool hint = outcome == "OK" && !changed && action != "scroll" && action != "wait";

    SomActResult result;
    result.ok = outcome == "OK";
    result.url = snap.url;
    result.title = snap.title;
    result.action = action;
    result.markId = mark_id;
    result.pageChanged = changed;
    result.elements = std::move(snap.elements);
    result.pageExcerpt = core::redact_secrets(snap.pageExcerpt);
    result.screenshotDataUrl = std::move(snap.screenshotDataUrl);
    result.note = fmt::format("SoM #{} 执行结果：{}{}", mark_id, outcome, hint ? kSamePageHint : "");
    result.userPage = user_page;
    if (!blocked.empty()) result.note += fmt::format("；{}", blocked);
    return result;
}

Result<BrowserSnapshot> sandbox_browser_action(const fs::path& data_dir, const SandboxBrowserReq& req) {
    const std::string action = util::to_lower_ascii(util::trim(req.action));
    auto& slot = sandbox_browser_slot();
    std::lock_guard lock(slot.lock);
    if (action == "status") {
        if (slot.session && !slot.session->browser.exited()) return session_snapshot(*slot.session);
        return closed_browser_snapshot();
    }
    if (action == "close") {
        close_sandbox_browser(slot.session);
        auto closed = closed_browser_snapshot();
        emit_browser_snapshot(closed);
        return closed;
    }
    std::optional<std::string> address;
    if (req.url && !util::trim(*req.url).empty()) address = TRY(check_sandbox_url(*req.url));
    std::optional<bool> visible = action == "popout" ? std::optional<bool>(req.visible.value_or(true)) : req.visible;
    const bool force = action == "open" || action == "navigate" || action == kTypedOpen;
    // Only an address the user typed into the field is theirs; the field's
    // text as this side put it there (the page shown) never is.
    const bool typed =
        action == kTypedOpen && address &&
        !(slot.session && comparable_url(slot.session->url) == comparable_url(*address));
    const auto watch = watch_refusals(slot);
    auto [session, client] =
        TRY(open_sandbox_browser(slot, data_dir, address, visible, force,
                                 typed ? BrowserCaller::User : BrowserCaller::Agent));

    const int32_t max_x = std::max(session->viewportWidth, 320);
    const int32_t max_y = std::max(session->viewportHeight, 240);
    if (action == "back") {
        (void)cdp_call(client, "Runtime.evaluate", Json::object({{"expression", "history.back()"}}));
        wait_frames_ready_script(client);
    } else if (action == "refresh") {
        // The page shown stays until the reload commits; on a busy machine it
        // would otherwise settle the wait and be answered as the new one.
        const BrowserGuard* guard = session->guard.get();
        const uint64_t mark = guard ? guard->refusal_mark() : 0;
        std::optional<std::string> before = frame_loader(client);
        if (before->empty()) before.reset();
        (void)cdp_call(client, "Page.reload", Json::object({{"ignoreCache", false}}));
        wait_page_or_refusal(client, guard, mark, before);
    } else if (action == "scroll") {
        double delta = std::clamp(req.deltaY.value_or(320.0), -1600.0, 1600.0);
        (void)cdp_call(client, "Input.dispatchMouseEvent",
                       Json::object({{"type", "mouseWheel"}, {"x", 600}, {"y", 410}, {"deltaX", 0}, {"deltaY", delta}}));
        pause(300ms);
    } else if (action == "click_xy") {
        click_at_point(client, clamp_point(req.x, max_x), clamp_point(req.y, max_y));
        pause(450ms);
    } else if (action == "type_text") {
        if (req.x && req.y) {
            click_at_point(client, clamp_point(req.x, max_x), clamp_point(req.y, max_y));
            pause(120ms);
        }
        if (req.text && !req.text->empty()) {
            (void)cdp_call(client, "Input.insertText", Json::object({{"text", *req.text}}));
            pause(250ms);
        }
    } else if (action == "key") {
        press_key(client, req.key.value_or("Enter"), true);
        pause(450ms);
    }
    const bool mark =
        action == "observe" || action == "open" || action == "navigate" || action == kTypedOpen;
    auto snap = TRY(snapshot_page(*session, client, mark));
    report_blocked_loads(*session, client, snap, watch);
    return snap;
}

std::optional<std::string> last_snapshot_element(uint32_t mark_id) {
    auto& slot = sandbox_browser_slot();
    std::lock_guard lock(slot.lock);
    if (!slot.session) return std::nullopt;
    for (const auto& e : slot.session->elements) {
        if (e.markId != mark_id) continue;
        std::string label = util::trim(e.text);
        if (label.empty()) label = util::trim(e.placeholder);
        return util::trim(fmt::format("[#{} {}] {} {}", e.markId, e.tag, label, e.href));
    }
    return std::nullopt;
}

void shutdown_sandbox_browser() {
    auto& slot = sandbox_browser_slot();
    std::unique_lock lock(slot.lock, std::try_to_lock);
    // A browser still in use ends with the process (its death signal).
    if (lock.owns_lock()) close_sandbox_browser(slot.session);
}

}  // namespace tq::automation
