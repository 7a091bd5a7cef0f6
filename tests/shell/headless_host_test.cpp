// The bridge's refusals and the test host's connection limit, over real
// loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/headless_host.hpp"
#include "support/temp_dir.hpp"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

std::string all_logs(const fs::path& dir) {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir / "logs")) text += test::read_file(e.path());
    return text;
}

TEST(Bridge, ARefusedCallLogsAtMost200CharactersOfItsName) {
    test::TempDir dir;
    CommandRouter router([](core::CommandCall) { return true; });
    Bridge bridge("right-key", router, dir.path());
    const std::string huge(1'000'000, 'x');
    const std::string raw = R"({"key":"wrong","id":1,"cmd":")" + huge + R"(","args":{}})";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bridge.handle(raw, true, [](uint64_t, bool, std::string) {}), Bridge::Outcome::refused);
    const std::string log = all_logs(dir.path());
    EXPECT_LT(log.size(), 2000u);
    EXPECT_NE(log.find("`" + std::string(200, 'x') + "`"), std::string::npos) << log.substr(0, 400);
}

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};  // a hang fails the test instead of stalling it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends one request for the page and answers the status line, or "" when the
// host closed the connection without answering.
std::string fetch_page(uint16_t port) {
    const int fd = connect_to(port);
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n <= 0) return {};
    std::string head(buf, static_cast<size_t>(n));
    return head.substr(0, head.find("\r\n"));
}

TEST(HeadlessHost, IdleConnectionsBeyondTheCapAreClosed) {
    test::TempDir dir;
    HeadlessHost::Options options;
    options.invoke_key = "k";
    options.log_dir = dir.path();
    options.max_connections = 4;
    auto host = HeadlessHost::start(options, [](core::CommandCall) { return false; });
    ASSERT_TRUE(host) << host.error();
    const uint16_t port = (*host)->port();

    std::vector<int> idle;
    for (size_t i = 0; i < options.max_connections; ++i) idle.push_back(connect_to(port));
    // Connections are taken in order, so the four idle ones hold every slot.
    EXPECT_EQ(fetch_page(port), "");

    for (int fd : idle) ::close(fd);
    // A slot frees once its thread has seen the close; then pages are served again.
    std::string status;
    for (int tries = 0; tries < 200 && status.empty(); ++tries) status = fetch_page(port);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// A host whose commands all decline: the bridge's own answers show.
Result<std::unique_ptr<HeadlessHost>> start_declining_host(const test::TempDir& dir) {
    HeadlessHost::Options options;
    options.invoke_key = "k";
    options.log_dir = dir.path();
    return HeadlessHost::start(options, [](core::CommandCall) { return false; });
}

// A POST to the bridge with `rest` after its Host line; the start of the
// answer, or "" when the host closed without one.
std::string invoke_answer(uint16_t port, const std::string& rest) {
    const int fd = connect_to(port);
    const std::string req =
        "POST /__shell/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + rest;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A trailer field past what the parser can store once ended the whole
// program; now the connection hears 431 and the host serves on.
TEST(HeadlessHost, AnOversizeTrailerIsRefusedAndTheHostServesOn) {
    test::TempDir dir;
    auto host = start_declining_host(dir);
    ASSERT_TRUE(host) << host.error();
    const uint16_t port = (*host)->port();
    const std::string head = "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    for (const std::string& trailer : {"X: " + std::string(65600, 'a') + "\r\n\r\n",
                                       "X: " + std::string(20000, 'a') + "\r\n\r\n"})
        EXPECT_TRUE(invoke_answer(port, head + trailer).starts_with("HTTP/1.1 431 "));
    EXPECT_EQ(fetch_page(port), "HTTP/1.1 200 OK");
}

// A body in a coding the host does not read is refused 501 on its head, with
// nothing of the body sent; chunked alone reaches the bridge (which refuses
// the keyless call).
TEST(HeadlessHost, TransferCodingsButChunkedAreRefusedOnTheHead) {
    test::TempDir dir;
    auto host = start_declining_host(dir);
    ASSERT_TRUE(host) << host.error();
    const uint16_t port = (*host)->port();
    struct Case {
        std::string headers, body, status;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: identity\r\n", "", "501"},
        {"Transfer-Encoding: gzip, chunked\r\n", "", "501"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "", "501"},
        {"Transfer-Encoding: chunked, identity\r\n", "", "501"},
        {"Transfer-Encoding: \r\n", "", "400"},
        // Applied twice, in one field or two: refused as malformed.
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", "400"},
        {"Transfer-Encoding: chunked, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", "400"},
        {"Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", "403"},
        {"Transfer-Encoding: CHUNKED\r\n", "2\r\n{}\r\n0\r\n\r\n", "403"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(invoke_answer(port, c.headers + "\r\n" + c.body).starts_with("HTTP/1.1 " + c.status + " "))
            << c.headers;
    EXPECT_EQ(fetch_page(port), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tq::shell
