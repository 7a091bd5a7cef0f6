// The phone gateway's routes read a request from anyone on the LAN. The
// input is written as one connection's bytes into a socket pair, read by
// the shared request reader and served by the real request handler, with a paired device whose
// token is "fuzz-token" and a backend that echoes what the routes parsed out.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/backend.hpp"
#include "companion/http.hpp"
#include "companion/hub.hpp"
#include "companion/routes.hpp"
#include "fuzz_temp.hpp"
#include "util/crypto.hpp"
#include "util/http_request_reader.hpp"
#include "util/utf8.hpp"

namespace {

using tq::Result;
using tq::chat::ChatSession;

ChatSession named_session(std::string_view id, std::string_view title) {
    ChatSession s;
    s.id = std::string(id);
    s.title = std::string(title);
    return s;
}

class EchoBackend final : public tq::companion::CompanionBackend {
  public:
    std::vector<ChatSession> companion_list_sessions() override {
        return {named_session("s1", "one")};
    }
    std::optional<ChatSession> companion_get_session(std::string_view id) override {
        if (id != "s1") return std::nullopt;
        return named_session(id, "one");
    }
    Result<ChatSession> companion_create_session(std::string_view title) override {
        return named_session("new", title);
    }
    Result<ChatSession> create_session_record(std::string_view title,
                                              std::string_view bot_id) override {
        if (bot_id != "b1") return tq::fail("no such bot");
        return named_session("new", title);
    }
    tq::json::Json companion_list_bots() override { return tq::json::Json::array(); }
    tq::approvals::TicketList companion_list_confirms() override { return {}; }
    Result<tq::json::Json> companion_send_chat(std::string session_id, std::string text) override {
        if (session_id.empty()) return tq::fail("empty session");
        return tq::json::Json{{"id", session_id}, {"text", text}};
    }
    bool companion_stop_chat(std::string_view session_id) override { return session_id == "s1"; }
    Result<tq::json::Json> companion_resolve_confirm(std::string ticket_id, bool approve) override {
        if (ticket_id.empty()) return tq::fail("empty ticket");
        return tq::json::Json{{"id", ticket_id}, {"approve", approve}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger than a socket buffer holds at once: the writer would block.
    if (size > 64 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The form decoding the routes apply to paths and query values.
    if (!tq::util::is_valid_utf8(tq::companion::form_decode(bytes))) std::abort();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);

    tq::fuzz::scratch().clear();
    tq::companion::CompanionHub hub;
    hub.devices_file = tq::fuzz::scratch().path() / "companion_devices.json";
    hub.state.lock()->devices.push_back(
        tq::companion::StoredDevice{.id = "dev_1",
                                    .name = "phone",
                                    .token_hash = tq::util::sha256_hex("fuzz-token"),
                                    .paired_at = "",
                                    .last_seen = "",
                                    .ip = ""});
    EchoBackend backend;
    // An event stream ends at once instead of waiting for events.
    tq::companion::ShutdownSignal shutdown;
    shutdown.notify_all();
    // Read as the listener reads it: a request it would refuse is answered there.
    tq::util::HttpRequestLimits limits;
    limits.max_head_bytes = tq::companion::kMaxHeadBytes;
    limits.max_body_bytes = tq::companion::kMaxBodyBytes;
    limits.timeout = std::chrono::seconds(1);
    if (auto request = tq::util::read_http_request(fds[1], limits))
        tq::companion::handle_companion_request(
            fds[1], tq::companion::to_gateway_request(std::move(*request), "127.0.0.1"), hub,
            backend, shutdown);

    // Whatever was answered is one HTTP response.
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) std::abort();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
