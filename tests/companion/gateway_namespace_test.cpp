// The gateway where the test can be other hosts: it re-runs itself inside a
// private user, network, mount and host-name namespace, with a LAN range on
// the loopback device, a host name of its own and a hosts file bound over
// /etc/hosts. Nothing leaves the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "companion/http.hpp"
#include "gateway_fixture.hpp"
#include "support/private_namespace.hpp"

namespace tq::companion::test {
namespace {

constexpr const char* kInnerFlag = "TQ_GATEWAY_NAMESPACE_INNER";

bool inside_namespace() { return tq::test::inside_private_namespace(kInnerFlag); }

class GatewayNamespace : public GatewayTest {
  protected:
    static void SetUpTestSuite() {
        if (!inside_namespace()) return;
        tq::test::bring_up_loopback({"192.168.7.1/24"});
        if (HasFatalFailure()) return;
        ASSERT_EQ(::sethostname("tqbox", 5), 0) << std::strerror(errno);
        hosts = new tq::test::BoundHostsFile("192.168.7.1 tqbox.lan.example tqbox\n");
        ASSERT_TRUE(hosts->bound()) << hosts->error();
    }
    static void TearDownTestSuite() {
        delete hosts;
        hosts = nullptr;
    }
    void SetUp() override {
        if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace only";
        GatewayTest::SetUp();
    }
    void TearDown() override {
        if (inside_namespace()) GatewayTest::TearDown();
    }

    static inline tq::test::BoundHostsFile* hosts = nullptr;
};

}  // namespace

TEST(GatewayNamespaceRun, AllStepsPassInsideAPrivateNamespace) {
    tq::test::run_self_in_namespace(kInnerFlag, "-Urnmu", "GatewayNamespace.*", 2, std::chrono::seconds(120));
}

// One LAN host holds at most its share of the connections; the next one it
// opens is told so (the answer is read, not lost to a reset), and another
// host is still served.
TEST_F(GatewayNamespace, OneLanAddressHoldsOnlyItsShare) {
    const std::string slow_head =
        fmt::format("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
    std::vector<std::unique_ptr<RawClient>> held;
    for (size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
        held.push_back(std::make_unique<RawClient>(port, "192.168.7.2"));
        ASSERT_TRUE(held.back()->send(slow_head));
    }
    // Connections are accepted in order, so this one finds the share full.
    RawClient over(port, "192.168.7.2");
    over.send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    auto refused = parse_reply(over.read_all());
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json(), (json::Json{{"error", "来自此地址的连接过多，请稍后重试"}, {"ok", false}}));

    RawClient other(port, "192.168.7.3");
    other.send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    EXPECT_EQ(parse_reply(other.read_all()).status, 200);
}

// A phone that reaches the machine by its fully qualified name (a name the
// router gave it) is served, as by its host name and `.local` name.
TEST_F(GatewayNamespace, TheMachinesOwnNamesAreAccepted) {
    const std::string token = pair_phone();
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c : {Case{fmt::format("tqbox.lan.example:{}", port), 200}, Case{"TQBOX.LAN.EXAMPLE.", 200},
                          Case{"tqbox", 200}, Case{fmt::format("tqbox.local:{}", port), 200},
                          Case{"other.lan.example", 403}, Case{"tqbox.lan.example.evil", 403}}) {
        SCOPED_TRACE(c.host);
        RawClient client(port, "192.168.7.4");
        client.send(fmt::format("GET /api/hello HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", c.host,
                                token));
        EXPECT_EQ(parse_reply(client.read_all()).status, c.status);
    }
}

}  // namespace tq::companion::test
