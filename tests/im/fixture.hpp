#pragma once
// Shared pieces of the IM tests: a loaded data folder, a capture server that
// records what the platforms would receive, a raw-socket client for the
// webhook listener, and the openssl command line for reference values.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approvals/agent_bridge.hpp"
#include "approvals/im_cards.hpp"
#include "core/app_state.hpp"
#include "im/cards.hpp"
#include "im/inbound.hpp"
#include "im/listener.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_port.hpp"
#include "util/process.hpp"

namespace tq::test {

// Runs openssl with `input` on stdin; its standard output.
inline std::string openssl(std::vector<std::string> args, const std::string& input) {
    util::ProcessSpec spec;
    spec.argv = {"/usr/bin/openssl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = input;
    spec.time_limit = std::chrono::seconds(30);
    auto r = util::run_process(spec);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    return r ? r->out : std::string();
}

// One connection to the listener: sends `bytes` (in pieces, with pauses
// between them when given) and reads until the listener closes.
struct RawExchange {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
};

// `from`: the loopback address to connect from (127.0.0.2 ...), so a test
// can be several hosts.
inline int connect_loopback(uint16_t port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string read_until_closed(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline std::string raw_exchange(uint16_t port, const RawExchange& ex) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    for (size_t i = 0; i < ex.pieces.size(); ++i) {
        if (i > 0 && ex.pause.count() > 0) std::this_thread::sleep_for(ex.pause);
        (void)::send(fd, ex.pieces[i].data(), ex.pieces[i].size(), MSG_NOSIGNAL);
    }
    std::string out = read_until_closed(fd);
    ::close(fd);
    return out;
}

inline std::string post_request(const std::string& target, const std::string& body,
                                const std::string& extra_headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string post(uint16_t port, const std::string& target, const std::string& body,
                        const std::string& extra_headers = "") {
    return raw_exchange(port, {{post_request(target, body, extra_headers)}});
}

// The JSON body of a reply, after its head.
inline std::string reply_body(const std::string& reply) {
    auto pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : reply.substr(pos + 4);
}

// Waits for a condition that other threads make true; fails the test when
// it never comes.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ImTest : public ::testing::Test {
  protected:
    void SetUp() override {
        im::reset_inbound_dedup();
        // Fresh registries that save into this test's data folder.
        approvals::load_approval_card_registry(state().data_dir);
        im::load_im_card_state(state().data_dir);
        state().settings.lock()->im_webhook_port = unused_loopback_port();
        // Builds the command table now: building it installs the agent
        // hooks, which would replace a bridge a test installs first.
        h_.ok("im_webhook_status");
    }
    void TearDown() override {
        (void)im::stop_im_webhook_hub(state());
        EXPECT_TRUE(eventually([] { return im::busy_im_work() == 0; }));
        approvals::reset_agent_bridge();
        approvals::reset_approval_card_registry();
        im::reset_im_card_state();
    }

    core::AppState& state() { return h_.state(); }

    // Saves an enabled channel posting to the capture server and waits for
    // the listener the save starts.
    uint16_t channel_with_listener(core::Json input) {
        h_.ok("im_channel_save", {{"input", input}});
        EXPECT_TRUE(eventually([&] { return im::im_webhook_hub_status(state()).running; }));
        return im::im_webhook_hub_status(state()).port;
    }

    CommandHarness h_;
    HttpTestServer capture_;
};

}  // namespace tq::test
