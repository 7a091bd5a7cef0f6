/*
 * Opens http and https links in the desktop's browser, after refusing other schemes, unwanted
 * characters and plain-http loopback ports where nothing listens. A link to the workshop port
 * takes a longer path: its development server is started if needed and watched until the port
 * answers, then an open workshop tab is looked for, and the browser is launched only when no tab
 * was raised. The tab search reads window titles first and walks accessibility trees only when no
 * title matches. LinkEnv carries the port, the time limits and the two desktop calls through these
 * steps. The checks come before anything is started or launched, and the title rules expect text
 * already lower-cased.
 */
#include "core/links.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/desktop.hpp"
#include "platform/uri_launch.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

namespace tq::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSchemeError = "仅允许打开 http:// 或 https:// 外部网页链接";
constexpr std::string_view kBadCharError = "链接包含非法字符";
constexpr std::string_view kLaunchError = "调用系统浏览器打开链接失败";
// Characters that could end a quoted argument or chain a second command
// wherever a link is handed on as text.
constexpr std::string_view kRefusedChars = "\"'\r\n`|&";

constexpr std::string_view kWorkshopFolder = "lumrek-works";
constexpr std::string_view kWorkshopLog = "drama-dev.log";
constexpr std::string_view kComfyUrl = "http://127.0.0.1:8188";
constexpr auto kConnectLimit = 250ms;
constexpr auto kStartPollPause = 400ms;

// Lets the shell open the log, so the server's output and error output
// append to it; the log path and the program arrive as arguments, never as
// script text.
constexpr std::string_view kRedirectScript = "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1";

std::string link_errno_text(int err) { return std::strerror(err); }

// Probes the loopback address of one family. The socket is non-blocking, so connect returns at
// once and poll applies the limit; a blocking connect would wait as long as the kernel chose.
bool tcp_connects(int family, uint16_t port, std::chrono::milliseconds limit) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        // POLLOUT reports that the attempt has ended, not that it succeeded: a refused connection
        // wakes poll too. SO_ERROR tells the two apart. A timeout (0) or a poll error (-1) leaves
        // `connected` false.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t err_len = sizeof err;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return connected;
}

// The link is handed to the launcher as one argument and never through a
// shell, so "&" is harmless where links carry it: between the parameters of
// a query or a fragment ("?a=1&b=2", "#/p?a=1&b=2").
Status check_scheme_and_chars(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail(std::string(kSchemeError));
    const size_t params = url.find_first_of("?#");
    for (size_t i = 0; i < url.size(); ++i) {
        if (kRefusedChars.find(url[i]) == std::string_view::npos) continue;
        if (url[i] == '&' && params != std::string_view::npos && i > params) continue;
        return fail(std::string(kBadCharError));
    }
    return ok();
}

// The text after "http://localhost:" or "http://127.0.0.1:", if the link
// starts that way.
std::optional<std::string_view> loopback_port_text(std::string_view url) {
    for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
        if (url.starts_with(prefix)) {
            std::string_view rest = url.substr(prefix.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    }
    return std::nullopt;
}

// A whole number from 0 to 65535, a leading "+" allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so the value never exceeds 655359 before it is refused and
        // cannot overflow, however long the text. "70000" passes 7000 and fails on its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// The workshop link names the workshop port itself; a longer port such as
// :51730 is another service and must not start the workshop.
bool is_workshop_link(std::string_view url, uint16_t workshop_port) {
    auto port_text = loopback_port_text(url);
    // Compared as text, not as a number: "+5173" or "05173" is not the workshop link here,
    // although parse_port reads both as 5173. Such a link takes the ordinary path and starts no
    // server.
    return port_text && *port_text == std::to_string(workshop_port);
}

util::Environment workshop_environment() {
    return util::inherited_environment_with("COMFYUI_URL", std::string(kComfyUrl));
}

// Checks everything that can be checked beforehand, because once the process is detached its own
// failures reach only the log. Succeeds when the port accepts a connection; on a timeout the
// server is not stopped, so a slow one may still come up and serve a later attempt.
Status start_workshop_server(const fs::path& data_dir, const LinkEnv& env) {
    const fs::path folder = data_dir / kWorkshopFolder;
    std::error_code ec;
    if (!fs::exists(folder / "package.json", ec))
        return fail(fmt::format("短剧工坊工程缺失：{}（请确认数据目录完整）", folder.string()));
    if (!fs::exists(folder / "node_modules", ec))
        return fail(fmt::format("短剧工坊依赖未安装：请在 {} 下执行 npm install 后重试", folder.string()));

    const fs::path logs = data_dir / "logs";
    fs::create_directories(logs, ec);
    const fs::path log_path = logs / kWorkshopLog;
    // Opened and closed only to prove that the log can be written, while the error can still be
    // reported. It also catches a failure of create_directories, whose error code is not looked
    // at. Mode 0600 keeps a new log to its owner.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail(fmt::format("无法写入短剧日志 {}: {}", log_path.string(), link_errno_text(errno)));
    ::close(log_fd);

    auto npm = util::find_program("npm");
    if (!npm) return fail("拉起短剧工坊失败（npm 是否可用？）：npm not found on PATH");
    // With `sh -c`, the argument after the script becomes $0 and the log path $1; the shift leaves
    // npm and its arguments as "$@". npm passes on what follows "--" to the dev script.
    // --strictPort makes the server exit when the port is taken instead of choosing another, which
    // the loop below would never notice.
    std::vector<std::string> argv = {"/bin/sh",       "-c",     std::string(kRedirectScript),
                                     "sh",            log_path.string(),
                                     npm->string(),   "run",    "dev",
                                     "--",            "--host", "127.0.0.1",
                                     "--port",        std::to_string(env.workshop_port),
                                     "--strictPort"};
    auto pid = util::spawn_detached(argv, workshop_environment(), folder);
    if (!pid) return fail(fmt::format("拉起短剧工坊失败（npm 是否可用？）：{}", pid.error()));

    log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
        std::string line = fmt::format("[tavro] spawn drama dev server pid={} cwd={}\n", *pid, folder.string());
        // A failed write is ignored: the server is already running, and this line is only a note
        // in its log. O_APPEND keeps it from overwriting what the server has written meanwhile.
        [[maybe_unused]] auto n = ::write(log_fd, line.data(), line.size());
        ::close(log_fd);
    }

    // The server is left running on its own; only its port is watched.
    const auto started = std::chrono::steady_clock::now();
    // Elapsed time is cut to whole seconds, so with a limit of 45 a round still begins at 44.9 s
    // and none at 45.0 s. A round takes at most about 650 ms (250 to connect, 400 to pause), so
    // the wait can run slightly past the limit. A limit of zero fails without one probe.
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) <
           env.workshop_start_limit) {
        // IPv4 alone is enough, since the server was told to bind to 127.0.0.1.
        if (tcp_connects(AF_INET, env.workshop_port, kConnectLimit)) return ok();
        std::this_thread::sleep_for(kStartPollPause);
    }
    return fail(fmt::format("短剧工坊启动超时（{}s），详见 {}", env.workshop_start_limit.count(),
                            log_path.string()));
}

// Runs the tab search on a thread of its own and stops waiting for it after
// the limit; a search that hangs is left to finish by itself.
std::optional<bool> search_workshop_tab(const fs::path& data_dir, const LinkEnv& env) {
    // False means that no tab is to be reused, nullopt that the answer is unknown because the
    // search was late, failed or could not start. open_url_task opens the browser for both but
    // logs a warning for nullopt.
    if (!env.find_tab) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    try {
        // The thread may outlive this call, so it holds copies of the finder and the path and
        // shares ownership of the promise. Captured by reference, they would dangle once the wait
        // below gives up.
        std::thread([answer, find = env.find_tab, data_dir] {
            try {
                answer->set_value(find(data_dir));
            } catch (...) {
                // No answer: the caller falls back to the browser.
            }
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (future.wait_for(env.tab_search_limit) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace

LinkEnv default_link_env() {
    LinkEnv env;
    env.launch = [](const std::string& url) { return platform::launch_default_for_uri(url); };
    env.find_tab = find_drama_tab;
    return env;
}

namespace {

// Program names of the browsers a workshop tab may live in.
constexpr std::array<std::string_view, 15> kBrowserPrograms = {
    "chrome",      "msedge",     "firefox", "brave",    "opera",       "vivaldi",     "360se",      "360chrome",
    "qqbrowser",   "liebao",     "centbrowser", "browser", "chromium", "firefox-esr", "vivaldi-bin",
};
// Further words of the workshop page's titles.
constexpr std::array<std::string_view, 2> kDramaTitleWords = {"lumrek-works", "lumrek works"};
constexpr int32_t kMinBrowserWidth = 260;
constexpr int32_t kMinBrowserHeight = 160;
constexpr size_t kTabSearchWindows = 4;
constexpr auto kTabSearchStep = 220ms;
constexpr size_t kMaxTabWalkElements = 320;
constexpr size_t kMaxTabs = 80;
constexpr int kMaxTabListDepth = 8;
constexpr int kMaxWalkDepth = 9;
constexpr auto kSelectSettle = 25ms;

// One candidate window; `exe` is the lower-cased program name and `hwnd` the X11 window id that
// activate takes.
struct BrowserWindow {
    std::string exe;
    std::string title;
    uint64_t hwnd = 0;
    uint32_t pid = 0;
};

// Reads the program's name from the /proc link. An unreadable link gives an empty name, which
// is_browser_exe rejects, so that window is passed over.
std::string program_name(uint32_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return {};
    std::string name = exe.filename().string();
    // Linux adds this suffix when the running file has been removed or replaced, as an update does
    // to an open browser. "firefox (deleted)" must become "firefox" to match the list.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return util::to_lower_unicode(name);
}

// Top-level windows front to back, minimised ones too.
std::vector<BrowserWindow> collect_browser_windows(const platform::X11Desktop& desktop) {
    std::vector<BrowserWindow> out;
    const uint32_t self = platform::own_pid();
    for (uint64_t id : desktop.client_windows()) {
        auto w = desktop.describe(id);
        // Without a pid the program cannot be named, and without a rectangle the size cannot be
        // judged. The program's own windows are left out, whatever their titles say.
        if (w.pid == 0 || w.pid == self || !w.rect) continue;
        // Drops small pop-ups: a window 259 wide is skipped, one of 260 by 160 is kept.
        if (w.rect->right - w.rect->left < kMinBrowserWidth || w.rect->bottom - w.rect->top < kMinBrowserHeight)
            continue;
        std::string exe = program_name(w.pid);
        if (!is_browser_exe(exe) || w.title.empty()) continue;
        out.push_back({std::move(exe), std::move(w.title), w.id, w.pid});
    }
    return out;
}

// A tab together with its place under its parent, because selection is asked of the parent by
// child index; the node alone would not be enough for select_child.
struct FoundTab {
    platform::AccessibleNode node;
    platform::AccessibleNode parent;
    size_t index = 0;
};

// Breadth first through one window, tab lists first, until the deadline.
std::vector<FoundTab> collect_tabs(platform::AccessibilityWalk& walk, const platform::AccessibleNode& frame,
                                   std::chrono::steady_clock::time_point deadline) {
    using platform::AccessibleKind;
    // Names a child's place instead of the child itself, so a node is fetched only when its turn
    // comes and no time goes into elements the limits leave unvisited.
    struct Entry {
        platform::AccessibleNode parent;
        size_t index;
        int depth;
    };
    std::vector<FoundTab> tabs;
    // The first queue entry asks for child 0 of the frame, so a frame without children has to
    // leave here.
    if (walk.child_count(frame) == 0) return tabs;
    std::deque<Entry> queue{{frame, 0, 0}};
    size_t taken = 0;
    while (!queue.empty()) {
        // Checked before every queue entry. `taken` counts queue entries only; tabs read straight
        // from a tab list below are bounded by kMaxTabs and the deadline instead.
        if (taken >= kMaxTabWalkElements || tabs.size() >= kMaxTabs || std::chrono::steady_clock::now() > deadline)
            break;
        Entry e = std::move(queue.front());
        queue.pop_front();
        ++taken;
        platform::AccessibleNode node = walk.child(e.parent, e.index);
        // The next sibling is queued before this node is examined, so an empty child does not hide
        // the ones after it. It goes to the back of the queue, which lets other branches take
        // turns with a long row.
        if (e.index + 1 < walk.child_count(e.parent)) queue.push_back({e.parent, e.index + 1, e.depth});
        if (!node) continue;
        switch (walk.kind(node)) {
            case AccessibleKind::tab_item:
                tabs.push_back({node, e.parent, e.index});
                break;
            case AccessibleKind::tab_list: {
                const size_t n = std::min(walk.child_count(node), kMaxTabs);
                // The deadline is tested for each child as well, since one long tab list could
                // otherwise use up the time of the windows that follow.
                for (size_t i = 0; i < n && std::chrono::steady_clock::now() <= deadline; ++i) {
                    platform::AccessibleNode c = walk.child(node, i);
                    AccessibleKind k = walk.kind(c);
                    if (k == AccessibleKind::tab_item)
                        tabs.push_back({c, node, i});
                    else if (k == AccessibleKind::tab_list)
                        queue.push_front({node, i, e.depth + 1});
                    else if (e.depth < kMaxTabListDepth)
                        queue.push_back({node, i, e.depth + 1});
                }
                // Once a tab list has been read and some tab is known, the walk ends, which spares
                // a search through the rest of the window.
                if (!tabs.empty()) return tabs;
                break;
            }
            case AccessibleKind::container:
                // Its children are not queued. Its siblings still are, because that happened
                // before the switch.
                break;
            case AccessibleKind::other:
                if (e.depth < kMaxWalkDepth && walk.child_count(node) > 0) queue.push_back({node, 0, e.depth + 1});
                break;
        }
    }
    return tabs;
}

// Tries one way of selecting after another until one reports success. The returned word only goes
// into the log; "hwnd_only" means that no way worked and just the window was raised, which
// find_drama_tab does before calling this.
std::string select_tab(platform::AccessibilityWalk& walk, const FoundTab& tab) {
    if (walk.selected(tab.node) == true) return "already_selected";
    if (walk.select_child(tab.parent, tab.index)) {
        std::this_thread::sleep_for(kSelectSettle);
        // The selected state may be unknown. After a select that reported success, unknown is
        // accepted and only a clear "not selected" moves on to the next way; the first test above,
        // in contrast, needs a clear "selected". The pause gives the browser time to update the
        // state.
        if (walk.selected(tab.node) != false) return "selection_item_select";
    }
    if (walk.do_default_action(tab.node, true)) return "invoke_pattern";
    if (walk.do_default_action(tab.node, false)) return "legacy_default_action";
    return "hwnd_only";
}

}  // namespace

bool is_browser_exe(std::string_view file_name) {
    return std::find(kBrowserPrograms.begin(), kBrowserPrograms.end(), file_name) != kBrowserPrograms.end();
}

bool is_blank_new_tab(std::string_view title) {
    for (std::string_view w : {"新标签页", "新建标签页", "起始页", "空白页", " - new tab", "about:blank"})
        if (title.find(w) != std::string_view::npos) return true;
    // These words count only at the start: "new tab - chrome" is blank, but "my new tab ideas" is
    // an ordinary page.
    return title.starts_with("new tab") || title.starts_with("start page");
}

int drama_title_priority(std::string_view title) {
    if (title.find("ai 短剧工坊") != std::string_view::npos || title.find("短剧") != std::string_view::npos) return 2;
    for (std::string_view w : kDramaTitleWords)
        if (title.find(w) != std::string_view::npos) return 1;
    // The port is written out here and is not taken from LinkEnv, so these texts are tied to the
    // present value of kWorkshopPort.
    if (title.find("localhost:5173") != std::string_view::npos || title.find("127.0.0.1:5173") != std::string_view::npos)
        return 1;
    return 0;
}

// Returning false makes open_url_task open the link in the browser. This normally runs on the
// thread of search_workshop_tab, whose caller may have stopped waiting, so it works only on its
// arguments and locals.
bool find_drama_tab(const fs::path& data_dir) {
    auto log = [&](const std::string& line) { write_log_line(data_dir, "INFO", line); };
    auto desktop = platform::X11Desktop::open();
    std::vector<BrowserWindow> windows;
    if (desktop) windows = collect_browser_windows(*desktop);
    if (windows.empty()) {
        log("Drama tab check: no visible browser window");
        return false;
    }
    // A blank new tab in front ends the search at once, even when a workshop tab exists further
    // back: the link is then opened through the browser instead of switching away.
    if (is_blank_new_tab(util::to_lower_unicode(windows.front().title))) {
        log(fmt::format("Drama tab check: topmost {} is blank new tab -> allow open", windows.front().exe));
        return false;
    }
    // Window titles first: the workshop in front of its window needs no tree.
    const BrowserWindow* by_title = nullptr;
    int by_title_priority = 0;
    for (const auto& w : windows) {
        int p = drama_title_priority(util::to_lower_unicode(w.title));
        // Windows run front to back, and >= lets a later one replace an equal: priorities 1, 2, 2
        // choose the third window. The pointer stays valid because `windows` is not changed after
        // it is filled.
        if (p > 0 && p >= by_title_priority) by_title = &w, by_title_priority = p;
    }
    if (by_title) {
        (void)desktop->activate(by_title->hwnd);
        log(fmt::format("Drama tab check: fast-path foregrounded {} ({})", by_title->exe, by_title->title));
        return true;
    }

    auto walk = platform::AccessibilityWalk::begin();
    if (!walk) return false;
    const auto start = std::chrono::steady_clock::now();
    struct Best {
        FoundTab tab;
        std::string name;
        int priority = 0;
        const BrowserWindow* window = nullptr;
    } best;
    for (size_t k = 0; k < std::min(kTabSearchWindows, windows.size()); ++k) {
        const BrowserWindow& w = windows[k];
        if (is_blank_new_tab(util::to_lower_unicode(w.title))) continue;
        // Deadlines count from one common start, so windows get until 220, 440, 660 and 880 ms,
        // and time one window leaves unused passes to the next. A window skipped as blank still
        // uses up its number.
        const auto deadline = start + kTabSearchStep * static_cast<int>(k + 1);
        platform::AccessibleNode frame = walk->frame_of(w.pid, w.title);
        if (!frame) continue;
        for (const FoundTab& tab : collect_tabs(*walk, frame, deadline)) {
            std::string name = walk->name(tab.node).value_or("");
            const std::string lower = util::to_lower_unicode(name);
            // Only the front window's selected tab matters here. It overrides a match already
            // found among earlier tabs, just as the title check above does for the whole window.
            if (k == 0 && walk->selected(tab.node) == true && is_blank_new_tab(lower)) {
                log("Drama tab check: topmost selected tab is blank new tab -> allow open");
                return false;
            }
            int p = drama_title_priority(lower);
            // Strictly greater, so the first tab of the best priority wins and one of priority 0
            // is never kept. `lower` was made before `name` is moved away.
            if (p > best.priority) best = {tab, std::move(name), p, &w};
        }
    }
    if (!best.window) {
        log(fmt::format("Drama tab check: no existing drama tab across {} browser windows", windows.size()));
        return false;
    }
    (void)desktop->activate(best.window->hwnd);
    const std::string method = select_tab(*walk, best.tab);
    log(fmt::format("Drama tab check: switched via {} (prio={}, tab={})", method, best.priority, best.name));
    return true;
}

// Links other than plain-http loopback ones with an explicit port pass without a probe, and so
// does a port text that is empty or no valid number.
Status check_local_service(std::string_view url, const LinkEnv& env) {
    auto port_text = loopback_port_text(url);
    if (!port_text || port_text->empty()) return ok();
    auto port = parse_port(*port_text);
    if (!port) return ok();
    // Both families are tried, since "localhost" may lead to either and a server may listen on
    // just one. When neither answers this can take up to 500 ms.
    if (tcp_connects(AF_INET, *port, kConnectLimit) || tcp_connects(AF_INET6, *port, kConnectLimit)) return ok();
    if (*port == env.workshop_port)
        return fail(fmt::format(
            "AI 短剧工坊本机服务 (:{0}) 尚未启动，请先在数据目录的 {1} 下运行 npm run dev -- --host 127.0.0.1 --port {0} --strictPort",
            *port, kWorkshopFolder));
    return fail(fmt::format("本机端口 :{} 尚未监听，请先启动对应本地服务", *port));
}

namespace {

Status open_checked(std::string_view url_in, const LinkEnv& env) {
    const std::string url = util::trim(url_in);
    TRY_VOID(check_scheme_and_chars(url));
    TRY_VOID(check_local_service(url, env));
    // An unset launcher counts as a failure. The desktop's own error text is dropped in favour of
    // the one fixed message.
    if (!env.launch || !env.launch(url)) return fail(std::string(kLaunchError));
    return ok();
}

}  // namespace

Status open_url_in_browser(std::string_view url, const LinkEnv& env) { return open_checked(url, env); }

Status open_authorization_url(std::string_view url, const LinkEnv& env) { return open_checked(url, env); }

// Anything but the workshop link goes straight to open_url_in_browser. For the workshop link the
// steps are check, start, check again, look for a tab, and only then launch.
Status open_url_task(std::string_view url_in, const fs::path& data_dir, const LinkEnv& env) {
    const std::string url = util::trim(url_in);
    if (!is_workshop_link(url, env.workshop_port)) return open_url_in_browser(url, env);
    TRY_VOID(check_scheme_and_chars(url));
    if (!check_local_service(url, env)) {
        // Probed once more right before starting, as the server may have come up since the check
        // above; a second one would only fail on the taken port.
        if (!tcp_connects(AF_INET, env.workshop_port, kConnectLimit)) TRY_VOID(start_workshop_server(data_dir, env));
        TRY_VOID(check_local_service(url, env));
    }
    auto found = search_workshop_tab(data_dir, env);
    if (!found) {
        write_log_line(data_dir, "WARN",
                       fmt::format("Drama tab check timed out (>{}ms), falling back to g_app_info_launch_default_for_uri",
                                   env.tab_search_limit.count()));
        // Goes through all the checks again, so a server that stopped during the tab search is
        // reported instead of opening a dead page.
        return open_url_in_browser(url, env);
    }
    if (*found) return ok();
    return open_url_in_browser(url, env);
}

void register_link_commands(CommandTable& table) {
    // For a workshop link this handler can be held for the whole server start, 45 seconds by
    // default. Exceptions are turned into an error reply so that they do not leave the handler;
    // success answers with null.
    table.add("open_external_url", [](AppState& state, const Args& args) -> Result<Json> {
        const std::string url = util::trim(TRY(args.text("url")));
        try {
            TRY_VOID(open_url_task(url, state.data_dir));
        } catch (const std::exception& e) {
            return fail(fmt::format("打开外部链接任务异常: {}", e.what()));
        }
        return Json(nullptr);
    });
}

}  // namespace tq::core
