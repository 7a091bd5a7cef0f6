#include "core/links.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
#include "platform/uri_launch.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

extern char** environ;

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

std::string errno_text(int err) { return std::strerror(err); }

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

// `query_ampersands` lets the "&" signs after the first "?" (and before any
// "#") pass: only the OAuth authorisation URL needs them.
Status check_scheme_and_chars(std::string_view url, bool query_ampersands = false) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail(std::string(kSchemeError));
    for (size_t i = 0; i < url.size(); ++i) {
        if (kRefusedChars.find(url[i]) == std::string_view::npos) continue;
        if (query_ampersands && url[i] == '&') {
            const size_t q = url.find('?');
            const size_t hash = url.find('#');
            if (q != std::string_view::npos && i > q && (hash == std::string_view::npos || i < hash)) continue;
        }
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
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// The workshop link names the workshop port itself; a longer port such as
// :51730 is another service and must not start the workshop.
bool is_workshop_link(std::string_view url, uint16_t workshop_port) {
    auto port_text = loopback_port_text(url);
    return port_text && *port_text == std::to_string(workshop_port);
}

util::Environment workshop_environment() {
    util::Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(entry.substr(0, eq));
        if (name == "COMFYUI_URL") continue;
        env.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
    }
    env.emplace_back("COMFYUI_URL", std::string(kComfyUrl));
    return env;
}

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
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail(fmt::format("无法写入短剧日志 {}: {}", log_path.string(), errno_text(errno)));
    ::close(log_fd);

    auto npm = util::find_program("npm");
    if (!npm) return fail("拉起短剧工坊失败（npm 是否可用？）：npm not found on PATH");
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
        [[maybe_unused]] auto n = ::write(log_fd, line.data(), line.size());
        ::close(log_fd);
    }

    // The server is left running on its own; only its port is watched.
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) <
           env.workshop_start_limit) {
        if (tcp_connects(AF_INET, env.workshop_port, kConnectLimit)) return ok();
        std::this_thread::sleep_for(kStartPollPause);
    }
    return fail(fmt::format("短剧工坊启动超时（{}s），详见 {}", env.workshop_start_limit.count(),
                            log_path.string()));
}

// Runs the tab search on a thread of its own and stops waiting for it after
// the limit; a search that hangs is left to finish by itself.
std::optional<bool> search_workshop_tab(const fs::path& data_dir, const LinkEnv& env) {
    if (!env.find_tab) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    try {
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

bool find_drama_tab(const fs::path& /*data_dir*/) { return false; }

Status check_local_service(std::string_view url, const LinkEnv& env) {
    auto port_text = loopback_port_text(url);
    if (!port_text || port_text->empty()) return ok();
    auto port = parse_port(*port_text);
    if (!port) return ok();
    if (tcp_connects(AF_INET, *port, kConnectLimit) || tcp_connects(AF_INET6, *port, kConnectLimit)) return ok();
    if (*port == env.workshop_port)
        return fail(fmt::format(
            "AI 短剧工坊本机服务 (:{0}) 尚未启动，请先在数据目录的 {1} 下运行 npm run dev -- --host 127.0.0.1 --port {0} --strictPort",
            *port, kWorkshopFolder));
    return fail(fmt::format("本机端口 :{} 尚未监听，请先启动对应本地服务", *port));
}

namespace {

Status open_checked(std::string_view url_in, const LinkEnv& env, bool query_ampersands) {
    const std::string url = util::trim(url_in);
    TRY_VOID(check_scheme_and_chars(url, query_ampersands));
    TRY_VOID(check_local_service(url, env));
    if (!env.launch || !env.launch(url)) return fail(std::string(kLaunchError));
    return ok();
}

}  // namespace

Status open_url_in_browser(std::string_view url, const LinkEnv& env) { return open_checked(url, env, false); }

Status open_authorization_url(std::string_view url, const LinkEnv& env) { return open_checked(url, env, true); }

Status open_url_task(std::string_view url_in, const fs::path& data_dir, const LinkEnv& env) {
    const std::string url = util::trim(url_in);
    if (!is_workshop_link(url, env.workshop_port)) return open_url_in_browser(url, env);
    TRY_VOID(check_scheme_and_chars(url));
    if (!check_local_service(url, env)) {
        if (!tcp_connects(AF_INET, env.workshop_port, kConnectLimit)) TRY_VOID(start_workshop_server(data_dir, env));
        TRY_VOID(check_local_service(url, env));
    }
    auto found = search_workshop_tab(data_dir, env);
    if (!found) {
        write_log_line(data_dir, "WARN",
                       fmt::format("Drama tab check timed out (>{}ms), falling back to g_app_info_launch_default_for_uri",
                                   env.tab_search_limit.count()));
        return open_url_in_browser(url, env);
    }
    if (*found) return ok();
    return open_url_in_browser(url, env);
}

void register_link_commands(CommandTable& table) {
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
