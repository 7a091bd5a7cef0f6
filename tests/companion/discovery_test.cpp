// LAN discovery over real UDP on loopback, against a gateway started the way
// the desktop starts it. Port 9927 is fixed, so the suite runs alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "companion/discovery.hpp"
#include "companion/gateway.hpp"
#include "companion/gateway_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_port.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace tq::companion {
namespace {

constexpr int kWaitMs = 20000;

// A UDP socket connected to the responder, so a closed port shows as a refusal.
util::UniqueFd probe_socket() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// The next datagram, waiting at most `ms`; nullopt on silence or refusal.
std::optional<std::string> receive(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hub().relay_origin = "http://127.0.0.1:9";  // the relay client stays on loopback
        start(tq::test::unused_loopback_port());
    }
    void TearDown() override {
        set_discovery_source_check(nullptr);
        (void)stop_companion_gateway(hub());
        wait_for_connections(hub());
    }
    CompanionHub& hub() { return *h.state().companion; }
    void start(uint16_t p) {
        port = p;
        auto started = start_companion_gateway(fmt::format("127.0.0.1:{}", p), h.state().companion, backend);
        ASSERT_TRUE(started) << started.error();
    }
    // The answer to a probe known to be good.
    json::Json ask() {
        auto fd = probe_socket();
        const std::string probe = "TAVRO_DISCOVER";
        EXPECT_EQ(::send(fd.get(), probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
        auto got = receive(fd.get(), kWaitMs);
        if (!got) return nullptr;
        return json::Json::parse(*got);
    }
    // Whether `payload` is answered: it goes first from its own socket, a good
    // probe follows; the responder works in order, so once the good probe is
    // answered any answer to `payload` is already waiting.
    bool answered(const std::string& payload) {
        auto fd = probe_socket();
        (void)::send(fd.get(), payload.data(), payload.size(), 0);
        EXPECT_FALSE(ask().is_null());
        return receive(fd.get(), 0).has_value();
    }

    tq::test::CommandHarness h;
    std::shared_ptr<CompanionBackend> backend = std::make_shared<test::ScriptedBackend>();
    uint16_t port = 0;
};

TEST_F(DiscoveryTest, AnswersProbesCarryingAMarker) {
    const struct {
        std::string payload;
        bool answered;
    } cases[] = {
        {"TAVRO_DISCOVER", true},
        {"phone says TAVRO_DISCOVER v2\n", true},
        {"TAVRO-DISCOVER", true},
        {"who? Tavro-Discover!", true},
        {"tavro_discover", false},
        {"TAVRO DISCOVER", false},
        {"Tavro_Discover", false},
        {"", false},
        {"TAVRO_DISCOVER" + std::string(256 - 14, ' '), true},
        {"TAVRO_DISCOVER" + std::string(257 - 14, ' '), false},
    };
    for (const auto& c : cases) EXPECT_EQ(answered(c.payload), c.answered) << '"' << c.payload << '"';
}

TEST_F(DiscoveryTest, AnswerCarriesThePageUrlsOfTheRunningPort) {
    for (int round = 0; round < 2; ++round) {
        const json::Json answer = ask();
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["desktop"], "Tavro Qenta 2.0");
        EXPECT_EQ(answer["ok"], true);
        EXPECT_EQ(answer["version"], "2.0.0");
        EXPECT_EQ(answer["port"], port);
        ASSERT_FALSE(answer["lanUrls"].empty());
        for (const auto& url : answer["lanUrls"])
            EXPECT_NE(url.get<std::string>().find(fmt::format(":{}/", port)), std::string::npos) << url;
        EXPECT_EQ(answer["lanUrls"].back(), fmt::format("http://127.0.0.1:{}/m/", port));
        start(tq::test::unused_loopback_port());  // a start while running replaces the responder
    }
}

TEST_F(DiscoveryTest, PublicSourcesGetNothing) {
    // The first probe plays a sender with a public address.
    std::atomic<bool> refuse_next{true};
    set_discovery_source_check([&](const util::IpAddress&) { return !refuse_next.exchange(false); });
    EXPECT_FALSE(answered("TAVRO_DISCOVER"));
}

TEST_F(DiscoveryTest, SilentAfterStop) {
    (void)stop_companion_gateway(hub());
    auto fd = probe_socket();
    (void)::send(fd.get(), "TAVRO_DISCOVER", 14, 0);
    EXPECT_FALSE(receive(fd.get(), kWaitMs).has_value());
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace tq::companion
