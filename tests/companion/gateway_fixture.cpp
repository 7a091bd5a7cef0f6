/*
 * Runs tests against a live gateway over real loopback sockets, with a backend and clock under
 * test control. SetUp fixes the clock, starts the gateway and takes the chosen port from its
 * reply; request() then opens one connection, writes the HTTP text by hand and parses what came
 * back once the server closed. Chat turns reaching the backend can be parked on a condition
 * variable, so a test can act while one is in flight. The backend's mutex guards the counters and
 * flags used for that, and TearDown must free parked turns before it waits for connections.
 */
#include "gateway_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "companion/gateway.hpp"
#include "companion/status.hpp"
#include "util/time.hpp"

namespace tq::companion::test {
namespace {

// Guards against a hang only; no test depends on it passing.
constexpr int kSafetyMs = 60'000;

// Atomic so that a test can move the time while another thread reads it through test_clock.
std::atomic<int64_t> g_now{1'800'000'000};

util::SysTime test_clock() { return util::from_unix_seconds(g_now.load()); }

}  // namespace

RawClient::RawClient(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        // The local port stays 0, so the kernel picks a free one and many clients can share one
        // source address.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error
        // instead of killing the test process with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends one chunk to got_. Close, error and timeout all return false, which is what ends the
// loops in read_all and read_until.
bool RawClient::read_more() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kSafetyMs) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string RawClient::read_all() {
    while (read_more()) {
    }
    return got_;
}

// Text already in got_ is searched before any read, so a needle that arrived earlier returns at
// once.
const std::string& RawClient::read_until(std::string_view needle) {
    while (got_.find(needle) == std::string::npos && read_more()) {
    }
    return got_;
}

bool RawClient::closed_silently() {
    const size_t before = got_.size();
    return !read_more() && got_.size() == before;
}

json::Json HttpReply::json() const {
    auto v = json::parse(body);
    return v ? *v : json::Json();
}

HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    const auto end = raw.find("\r\n\r\n");
    // The prefix is 9 characters long, so the status sits at offset 9: "HTTP/1.1 200 OK" gives
    // 200. Anything else, including an empty string, keeps status 0.
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    return r;
}

Result<chat::ChatSession> ScriptedBackend::create_session_record(std::string_view title, std::string_view bot_id) {
    {
        std::lock_guard lock(mu);
        ++sessions_made;
    }
    chat::ChatSession s;
    s.id = "ses_scripted";
    s.title = std::string(title);
    s.bot_id = std::string(bot_id);
    return s;
}

Result<json::Json> ScriptedBackend::companion_send_chat(std::string session_id, std::string text) {
    std::unique_lock lock(mu);
    // Counted before the wait below, so wait_started sees a turn that is still held. The local
    // copy keeps this turn's number, since the wait releases mu and other turns may raise the
    // counter.
    const int turn = ++turns_started;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    // Read after the wait, so a test can decide the outcome while the turn is held.
    if (fail_chats) return fail("模型不可用");
    return json::Json{{"id", session_id}, {"turn", turn}, {"text", text}};
}

Result<json::Json> ScriptedBackend::companion_resolve_confirm(std::string ticket_id, bool approve) {
    std::lock_guard lock(mu);
    // Recorded before the "missing" check, so refused decisions appear in the list too.
    decided.emplace_back(ticket_id, approve);
    if (ticket_id == "missing") return fail("审批单不存在");
    return json::Json{{"ok", true}, {"ticketId", ticket_id}, {"approved", approve}};
}

void ScriptedBackend::hold_chats() {
    std::lock_guard lock(mu);
    held = true;
}

void ScriptedBackend::release_chats() {
    {
        std::lock_guard lock(mu);
        held = false;
    }
    cv.notify_all();
}

void ScriptedBackend::wait_started(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turns_started >= n; });
}

void GatewayTest::SetUp() {
    // g_now outlives each test, so a time moved by an earlier one is reset here before the gateway
    // starts.
    set_now(1'800'000'000);
    util::set_clock(&test_clock);
    // Port 0 asks the kernel for a free port; the actual one is read below from the text after the
    // last colon.
    auto started = start_companion_gateway("127.0.0.1:0", h.state().companion, backend);
    ASSERT_TRUE(started) << started.error();
    port = static_cast<uint16_t>(std::stoi(started->substr(started->rfind(':') + 1)));
}

void GatewayTest::TearDown() {
    // A turn still held would stay blocked in companion_send_chat, so it is released before the
    // wait for connections.
    backend->release_chats();
    (void)stop_companion_gateway(hub());
    wait_for_connections(hub());
    util::set_clock(nullptr);
}

void GatewayTest::set_now(int64_t unix_seconds) { g_now = unix_seconds; }
int64_t GatewayTest::now() { return g_now; }

HttpReply GatewayTest::request(std::string_view method, std::string_view target, std::string_view body,
                               const std::vector<std::string>& headers) {
    RawClient c(port);
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
    for (const auto& line : headers) raw += line + "\r\n";
    // A POST states its length even when the body is empty, as "Content-Length: 0".
    if (!body.empty() || method == "POST") raw += fmt::format("Content-Length: {}\r\n", body.size());
    raw += "\r\n";
    raw += body;
    c.send(raw);
    return parse_reply(c.read_all());
}

HttpReply GatewayTest::get(std::string_view target, const std::string& token) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return request("GET", target, {}, headers);
}

HttpReply GatewayTest::post(std::string_view target, const json::Json& body, const std::string& token) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return request("POST", target, json::write_compact(body), headers);
}

std::string GatewayTest::pair_phone(std::string_view name) {
    create_pair_code(hub());
    // The code is copied out, so the state lock is dropped at the end of this statement, before
    // the request is sent.
    const std::string code = hub().state.lock()->pair_code->code;
    auto reply = post("/api/pair", {{"code", code}, {"deviceName", name}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("token", "");
}

}  // namespace tq::companion::test
