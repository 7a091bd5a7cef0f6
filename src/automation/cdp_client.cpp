#include "automation/cdp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kHandshakeByteLimit = std::chrono::seconds(5);
constexpr auto kFrameWriteLimit = std::chrono::seconds(15);
constexpr std::string_view kFrameWaitTimeout = "等待 CDP 帧超时";

enum class IoFail { timeout, error, eof };
struct IoError {
    IoFail kind;
    std::string reason;
};
using Io = std::expected<void, IoError>;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Io wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = remaining_ms(deadline);
        int n = ::poll(&p, 1, ms);
        if (n > 0) return {};
        if (n == 0) return std::unexpected(IoError{IoFail::timeout, "timed out"});
        if (errno != EINTR) return std::unexpected(IoError{IoFail::error, std::strerror(errno)});
    }
}

Io read_exact(int fd, char* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (auto w = wait_ready(fd, POLLIN, deadline); !w) return w;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return std::unexpected(IoError{IoFail::eof, "连接已被对端关闭"});
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(IoError{IoFail::error, std::strerror(errno)});
        }
    }
    return {};
}

Io write_all(int fd, std::string_view data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        if (auto w = wait_ready(fd, POLLOUT, deadline); !w) return w;
        ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(IoError{IoFail::error, std::strerror(errno)});
        }
    }
    return {};
}

// A non-blocking TCP connection to host:port within the deadline, trying
// each resolved address in turn.
Result<util::UniqueFd> connect_tcp(const std::string& host, const std::string& port, Clock::time_point deadline,
                                   std::string_view timeout_text, std::string_view fail_prefix) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return fail(fmt::format("{}{}", fail_prefix, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    std::string last = "no address";
    bool timed_out = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        util::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.open()) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            if (auto w = wait_ready(fd.get(), POLLOUT, deadline); !w) {
                if (w.error().kind == IoFail::timeout) {
                    timed_out = true;
                    break;
                }
                last = w.error().reason;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = std::strerror(err);
                continue;
            }
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (timed_out) return fail(std::string(timeout_text));
    return fail(fmt::format("{}{}", fail_prefix, last));
}

std::string accept_value(std::string_view key) {
    std::string input = std::string(key) + std::string(kWebSocketGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool header_accepts(std::string_view header, std::string_view expected) {
    for (const auto& line : util::split(header, "\r\n")) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (util::to_lower_ascii(util::trim(line.substr(0, colon))) != "sec-websocket-accept") continue;
        if (util::trim(line.substr(colon + 1)) == expected) return true;
    }
    return false;
}

std::string io_reason(const IoError& e) { return e.reason; }

bool regular_file_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr std::string_view kPipeClosedText = "CDP 浏览器调试连接已关闭";
constexpr size_t kPipeReadChunk = 64 * 1024;
// Events nobody reads (a session that enabled a domain and went idle) are
// dropped oldest first beyond this many per session.
constexpr size_t kPipeEventsPerSession = 1024;

// A write to a pipe whose reader died must fail with EPIPE, not end the
// process: SIGPIPE is held for this thread and a pending one swallowed.
Io write_pipe(int fd, std::string_view data, Clock::time_point deadline) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    Io result;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = ::write(fd, data.data() + sent, data.size() - sent);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = wait_ready(fd, POLLOUT, deadline); !w) {
                result = w;
                break;
            }
            continue;
        }
        result = std::unexpected(IoError{IoFail::error, std::strerror(errno)});
        if (errno == EPIPE) {
            const timespec none{};
            (void)::sigtimedwait(&pipe_signal, nullptr, &none);
        }
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace

// One browser's pipes. A reader thread splits what the browser writes at
// NUL bytes and files replies by id and events by session; callers write
// their own commands under a lock and wait for their reply.
class CdpPipe {
  public:
    static Result<std::shared_ptr<CdpPipe>> open(util::UniqueFd out, util::UniqueFd in) {
        util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.open()) return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
        if (::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK) != 0 ||
            ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0)
            return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
        auto pipe = std::shared_ptr<CdpPipe>(new CdpPipe(std::move(out), std::move(in), std::move(wake)));
        try {
            pipe->reader_ = std::jthread([raw = pipe.get()] {
                ::pthread_setname_np(::pthread_self(), "cdp-pipe");
                raw->read_loop();
            });
        } catch (const std::system_error& e) {
            return fail(fmt::format("创建 CDP 管道失败: {}", e.what()));
        }
        return pipe;
    }

    ~CdpPipe() {
        if (reader_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
            reader_.join();
        }
    }
    CdpPipe(const CdpPipe&) = delete;
    CdpPipe& operator=(const CdpPipe&) = delete;

    Result<Json> call(const std::string& session, std::string_view method, const Json& params,
                      std::chrono::seconds limit) {
        const uint64_t id = next_id_++;
        Json request = Json::object({{"id", id}, {"method", method}, {"params", params}});
        if (!session.empty()) request["sessionId"] = session;
        std::string message = json::write_compact(request);
        message.push_back('\0');
        {
            std::lock_guard lock(mutex_);
            if (closed_) return fail(std::string(kPipeClosedText));
            replies_.emplace(id, std::nullopt);
        }
        {
            std::lock_guard lock(write_mutex_);
            if (auto w = write_pipe(out_.get(), message, Clock::now() + kFrameWriteLimit); !w) {
                std::lock_guard lock2(mutex_);
                replies_.erase(id);
                return fail(fmt::format("发送 CDP 帧失败: {}", io_reason(w.error())));
            }
        }
        std::unique_lock lock(mutex_);
        const bool answered = cv_.wait_for(lock, limit, [&] { return closed_ || replies_.at(id).has_value(); });
        std::optional<Json> reply = std::move(replies_.at(id));
        replies_.erase(id);
        if (!reply) return fail(std::string(answered ? kPipeClosedText : kFrameWaitTimeout));
        if (auto e = reply->find("error"); e != reply->end())
            return fail(fmt::format("CDP {} 报错: {}", method, json::write_compact(*e)));
        auto result = reply->find("result");
        return result == reply->end() ? Json() : *result;
    }

    Result<std::string> next_event(const std::string& session, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        const bool ready = cv_.wait_for(lock, limit, [&] {
            auto it = events_.find(session);
            return closed_ || (it != events_.end() && !it->second.empty());
        });
        auto it = events_.find(session);
        if (it != events_.end() && !it->second.empty()) {
            std::string event = std::move(it->second.front());
            it->second.pop_front();
            return event;
        }
        return fail(std::string(ready ? kPipeClosedText : kFrameWaitTimeout));
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    CdpPipe(util::UniqueFd out, util::UniqueFd in, util::UniqueFd wake)
        : out_(std::move(out)), in_(std::move(in)), wake_(std::move(wake)) {}

    void read_loop() {
        std::string pending;
        bool skipping = false;  // inside a message past the size limit
        char buf[kPipeReadChunk];
        for (;;) {
            pollfd p[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents != 0) break;
            const ssize_t n = ::read(in_.get(), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::string_view chunk(buf, static_cast<size_t>(n));
            while (!chunk.empty()) {
                const size_t end = chunk.find('\0');
                const std::string_view piece = chunk.substr(0, end);
                if (!skipping) pending.append(piece);
                if (pending.size() > kCdpMaxFramePayload) {
                    pending.clear();
                    skipping = true;
                }
                if (end == std::string_view::npos) break;
                if (!skipping) file(pending);
                pending.clear();
                skipping = false;
                chunk.remove_prefix(end + 1);
            }
        }
        close();
    }

    // A reply to a waiting caller, or an event for its session's queue.
    void file(const std::string& text) {
        auto parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return;
        std::lock_guard lock(mutex_);
        if (auto id = parsed.find("id"); id != parsed.end()) {
            if (!id->is_number_unsigned()) return;
            if (auto waiting = replies_.find(id->get<uint64_t>()); waiting != replies_.end()) {
                waiting->second = std::move(parsed);
                cv_.notify_all();
            }
            return;
        }
        auto session = parsed.find("sessionId");
        auto& queue = events_[session != parsed.end() && session->is_string() ? session->get<std::string>() : ""];
        if (queue.size() >= kPipeEventsPerSession) queue.pop_front();
        queue.push_back(util::sanitize_utf8(text));
        cv_.notify_all();
    }

    util::UniqueFd out_, in_, wake_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::unordered_map<uint64_t, std::optional<Json>> replies_;
    std::unordered_map<std::string, std::deque<std::string>> events_;
    std::atomic<uint64_t> next_id_{1};
    std::jthread reader_;
};

Result<CdpPipeEnds> make_cdp_pipe_ends() {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(errno)));
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(commands[0]);
        ::close(commands[1]);
        return fail(fmt::format("创建 CDP 管道失败: {}", std::strerror(e)));
    }
    return CdpPipeEnds{util::UniqueFd(commands[1]), util::UniqueFd(replies[0]), util::UniqueFd(commands[0]),
                       util::UniqueFd(replies[1])};
}

Result<CdpClient> cdp_open_pipe(util::UniqueFd to_browser, util::UniqueFd from_browser) {
    CdpClient client;
    client.pipe = TRY(CdpPipe::open(std::move(to_browser), std::move(from_browser)));
    return client;
}

CdpClient cdp_session(const CdpClient& on, std::string session_id) {
    CdpClient client;
    client.pipe = on.pipe;
    client.session_id = std::move(session_id);
    return client;
}

std::optional<std::string> first_page_target_id(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto infos = reply.find("targetInfos");
    if (infos == reply.end() || !infos->is_array()) return std::nullopt;
    for (const auto& t : *infos) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        auto id = t.find("targetId");
        if (type != t.end() && *type == "page" && id != t.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
            return id->get<std::string>();
    }
    return std::nullopt;
}

Result<CdpClient> cdp_attach(const CdpClient& on, std::string_view target_id) {
    if (!on.pipe) return fail("CDP 会话仅在浏览器管道上可用");
    CdpClient browser = cdp_session(on, "");
    Json reply = TRY(cdp_call(browser, "Target.attachToTarget",
                              Json::object({{"targetId", target_id}, {"flatten", true}})));
    auto id = reply.is_object() ? reply.find("sessionId") : reply.end();
    if (!reply.is_object() || id == reply.end() || !id->is_string()) return fail("CDP 未返回会话编号");
    return cdp_session(on, id->get<std::string>());
}

void cdp_detach(CdpClient& session) {
    if (!session.pipe || session.session_id.empty()) return;
    CdpClient browser = cdp_session(session, "");
    (void)cdp_call(browser, "Target.detachFromTarget", Json::object({{"sessionId", session.session_id}}), 2);
}

void cdp_interrupt(CdpClient& client) {
    if (client.pipe) client.pipe->close();
    if (client.fd.open()) ::shutdown(client.fd.get(), SHUT_RDWR);
}

std::optional<fs::path> find_cdp_browser() {
    std::vector<fs::path> candidates;
    if (const char* v = std::getenv(std::string(kCdpBrowserVar).c_str());
        v && util::is_valid_utf8(v) && !util::trim(v).empty())
        candidates.emplace_back(v);
    // Fixed install paths in order of preference; PATH is never searched.
    for (const char* p : {"/usr/bin/microsoft-edge-stable", "/usr/bin/google-chrome-stable", "/usr/bin/chromium"})
        candidates.emplace_back(p);
    for (const auto& c : candidates)
        if (regular_file_exists(c)) return c;
    return std::nullopt;
}

Result<uint16_t> pick_free_port() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (!fd.open() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 1) != 0)
        return fail(fmt::format("分配本地调试端口失败: {}", std::strerror(errno)));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(fmt::format("读取本地端口失败: {}", std::strerror(errno)));
    return ntohs(addr.sin_port);
}

Result<std::string> check_controlled_url(std::string_view url) {
    std::string t = util::trim(url);
    if (t.starts_with("https://") || t.starts_with("http://") || t.starts_with("data:text/html")) return t;
    return fail("受控浏览器仅允许访问 http://、https:// 或本地测试页");
}

Result<CdpClient> cdp_connect(std::string_view ws_url) {
    if (!ws_url.starts_with("ws://")) return fail(fmt::format("仅支持本地 ws:// CDP 地址: {}", ws_url));
    std::string_view rest = ws_url.substr(5);
    auto slash = rest.find('/');
    std::string authority(rest.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.size() < 10 || !(authority.starts_with("127.0.0.1:") || authority.starts_with("localhost:")))
        return fail(fmt::format("安全限制：CDP 仅允许连接本机回环地址 ({})", authority));
    auto colon = authority.find(':');
    auto fd = TRY(connect_tcp(authority.substr(0, colon), authority.substr(colon + 1), Clock::now() + kConnectLimit,
                              "连接 CDP WebSocket 超时", "连接 CDP WebSocket 失败: "));

    std::string key = util::base64_encode(platform::random_bytes(16));
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
        path, authority, key);
    if (auto w = write_all(fd.get(), request, Clock::now() + kHandshakeByteLimit); !w)
        return fail(fmt::format("发送 WebSocket 握手失败: {}", io_reason(w.error())));

    // Byte by byte, so not one frame byte is taken early.
    std::string header;
    while (!header.ends_with("\r\n\r\n")) {
        if (header.size() >= kCdpMaxHandshakeHeader) return fail("WebSocket 握手响应头过大");
        char c = 0;
        if (auto r = read_exact(fd.get(), &c, 1, Clock::now() + kHandshakeByteLimit); !r) {
            if (r.error().kind == IoFail::timeout) return fail("读取 WebSocket 握手响应超时");
            return fail(fmt::format("读取 WebSocket 握手失败: {}", io_reason(r.error())));
        }
        header.push_back(c);
    }
    std::string text = util::sanitize_utf8(header);
    if (text.find(" 101 ") == std::string::npos)
        return fail(fmt::format("CDP WebSocket 升级失败: {}", text.substr(0, text.find("\r\n"))));
    if (!header_accepts(text, accept_value(key)))
        return fail("CDP WebSocket 握手失败：Sec-WebSocket-Accept 校验不通过");
    CdpClient client;
    client.fd = std::move(fd);
    return client;
}

Status cdp_send_frame(CdpClient& client, uint8_t opcode, std::string_view payload) {
    if (client.pipe) return fail("CDP 管道不收 WebSocket 帧");
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const uint64_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((n >> 8) & 0xFF));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    std::string mask = platform::random_bytes(4);
    frame += mask;
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    if (auto w = write_all(client.fd.get(), frame, Clock::now() + kFrameWriteLimit); !w)
        return fail(fmt::format("发送 CDP 帧失败: {}", io_reason(w.error())));
    return ok();
}

Result<std::string> cdp_read_frame(CdpClient& client, int timeout_seconds) {
    if (client.pipe) return client.pipe->next_event(client.session_id, std::chrono::seconds(timeout_seconds));
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    const int fd = client.fd.get();
    std::string message;
    // Every read of a frame shares the message's deadline, so a peer that
    // stalls mid-frame cannot hold the caller forever.
    auto failed = [](const IoError& e, std::string_view what) -> std::string {
        if (e.kind == IoFail::timeout) return std::string(kFrameWaitTimeout);
        return fmt::format("{}{}", what, e.reason);
    };
    for (;;) {
        if (Clock::now() >= deadline) return fail("等待 CDP 响应超时");
        unsigned char head[2];
        if (auto r = read_exact(fd, reinterpret_cast<char*>(head), 2, deadline); !r)
            return fail(failed(r.error(), "读取 CDP 帧头失败: "));
        const bool final = (head[0] & 0x80) != 0;
        const uint8_t opcode = head[0] & 0x0F;
        const bool masked = (head[1] & 0x80) != 0;
        uint64_t length = head[1] & 0x7F;
        if (length == 126 || length == 127) {
            unsigned char ext[8];
            const size_t n = length == 126 ? 2 : 8;
            if (auto r = read_exact(fd, reinterpret_cast<char*>(ext), n, deadline); !r)
                return fail(failed(r.error(), "读取帧长失败: "));
            length = 0;
            for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
        }
        if (length > kCdpMaxFramePayload) return fail("CDP 响应帧超过 16MB 限制");
        char mask[4] = {};
        if (masked) {
            if (auto r = read_exact(fd, mask, 4, deadline); !r) return fail(failed(r.error(), "读取掩码失败: "));
        }
        std::string payload(static_cast<size_t>(length), '\0');
        if (auto r = read_exact(fd, payload.data(), payload.size(), deadline); !r)
            return fail(failed(r.error(), "读取载荷失败: "));
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        switch (opcode) {
        case 0:
        case 1:
            message += payload;
            if (final) return util::sanitize_utf8(message);
            break;
        case 9:
            (void)cdp_send_frame(client, 10, payload);
            break;
        case 8:
            return fail("CDP 浏览器调试连接已关闭");
        default:
            break;
        }
    }
}

Result<Json> cdp_call(CdpClient& client, std::string_view method, const Json& params, int frame_seconds) {
    if (client.pipe) return client.pipe->call(client.session_id, method, params, std::chrono::seconds(frame_seconds));
    const uint64_t id = client.next_request_id++;
    Json request = Json::object({{"id", id}, {"method", method}, {"params", params}});
    TRY_VOID(cdp_send_frame(client, 1, json::write_compact(request)));
    for (int i = 0; i < kCdpCallReplyFrames; ++i) {
        std::string text = TRY(cdp_read_frame(client, frame_seconds));
        auto parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        auto it = parsed.find("id");
        if (it == parsed.end() || !it->is_number_unsigned() || it->get<uint64_t>() != id) continue;
        if (auto e = parsed.find("error"); e != parsed.end())
            return fail(fmt::format("CDP {} 报错: {}", method, json::write_compact(*e)));
        auto result = parsed.find("result");
        return result == parsed.end() ? Json() : *result;
    }
    return fail(fmt::format("CDP {} 未在预期帧数内返回", method));
}

Result<Json> fetch_target_list(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto fd = TRY(connect_tcp("127.0.0.1", std::to_string(port), deadline, "timed out", ""));
    std::string request =
        fmt::format("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    if (auto w = write_all(fd.get(), request, deadline); !w) return fail(w.error().reason);
    std::string response;
    std::optional<size_t> body_at;
    std::optional<size_t> content_length;
    for (;;) {
        if (body_at && content_length && response.size() >= *body_at + *content_length) break;
        if (auto w = wait_ready(fd.get(), POLLIN, deadline); !w) return fail(w.error().reason);
        char buf[8192];
        ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(std::strerror(errno));
        }
        response.append(buf, static_cast<size_t>(r));
        if (response.size() > 4 * 1024 * 1024) return fail("target list too large");
        if (!body_at) {
            if (auto end = response.find("\r\n\r\n"); end != std::string::npos) {
                body_at = end + 4;
                for (const auto& line : util::split(std::string_view(response).substr(0, end), "\r\n")) {
                    auto colon = line.find(':');
                    if (colon != std::string::npos &&
                        util::to_lower_ascii(util::trim(line.substr(0, colon))) == "content-length")
                        content_length = std::strtoull(util::trim(line.substr(colon + 1)).c_str(), nullptr, 10);
                }
            }
        }
    }
    if (!body_at) return fail("no HTTP header");
    auto body = Json::parse(response.substr(*body_at), nullptr, false);
    if (body.is_discarded() || !body.is_array()) return fail("target list is not a JSON array");
    return body;
}

std::optional<std::string> first_page_ws_url(const Json& targets) {
    if (!targets.is_array()) return std::nullopt;
    for (const auto& t : targets) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        auto ws = t.find("webSocketDebuggerUrl");
        if (type != t.end() && *type == "page" && ws != t.end() && ws->is_string()) return ws->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace tq::automation
