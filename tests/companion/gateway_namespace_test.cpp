// The gateway where the test can be other hosts: it re-runs itself inside a
// private user, network, mount and host-name namespace, with a LAN range on
// the loopback device, a host name of its own and a hosts file bound over
// /etc/hosts. Nothing leaves the namespace.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include "companion/http.hpp"
#include "companion/pairing.hpp"
#include "companion/status.hpp"
#include "core/store_files.hpp"
#include "gateway_fixture.hpp"
#include "support/private_namespace.hpp"

namespace tq::companion::test {
namespace {

constexpr const char* kInnerFlag = "TQ_GATEWAY_NAMESPACE_INNER";

bool inside_namespace() { return tq::test::inside_private_namespace(kInnerFlag); }

// The gateway's own sockets: those whose local port is the gateway's (the
// listener and every accepted connection). Counted by what each descriptor
// is rather than by subtracting the clients', which grow between two reads.
size_t gateway_sockets(uint16_t port) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.ss_family == AF_INET)
            n += ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port;
        else if (local.ss_family == AF_INET6)
            n += ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port) == port;
    }
    return n;
}

// A connection from LAN host `from` to the gateway, or -1. A full accept
// queue delays a connect; a flood's end does not wait for it.
int connect_from_lan(const std::string& from, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{0, 200'000};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Holds `fd` with the newest `keep` connections, closing the oldest beyond.
void keep_newest(std::deque<int>& open, int fd, size_t keep) {
    open.push_back(fd);
    if (open.size() <= keep) return;
    ::close(open.front());
    open.pop_front();
}

// One LAN host opening connections as fast as it can until `stop`, each
// sending the head of a request whose body never comes; it keeps up to
// `keep` of them open and closes the oldest beyond that.
void flood_from(const std::string& from, uint16_t port, const std::atomic<bool>& stop,
                size_t keep) {
    const std::string head = fmt::format(
        "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
    std::deque<int> open;
    while (!stop) {
        const int fd = connect_from_lan(from, port);
        if (fd < 0) continue;
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        keep_newest(open, fd, keep);
    }
    for (int fd : open) ::close(fd);
}

// One LAN host sending cheap whole requests as fast as it is answered, reading
// each answer and leaving the connection open (up to `keep` of them, the
// oldest closed beyond that), until `stop`; `answered` counts the exchanges.
void hold_from(const std::string& from, uint16_t port, const std::atomic<bool>& stop, size_t keep,
               std::atomic<size_t>& answered) {
    const std::string ping =
        fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    std::deque<int> open;
    while (!stop) {
        const int fd = connect_from_lan(from, port);
        if (fd < 0) continue;
        (void)::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
        // The answer ends where the gateway shuts its side.
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ++answered;
        keep_newest(open, fd, keep);
    }
    for (int fd : open) ::close(fd);
}

// Threads that run until told to stop. They are told on every way out of a
// test, a failed assertion's too, so the join never waits on a loop that
// nobody ends.
struct Crowd {
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    ~Crowd() {
        stop = true;
        threads.clear();
    }
};

// `n` requests sent at once, each on its own connection from `from`: the
// statuses, 0 where the connection closed without an answer. Sent together,
// they wait their turn in the listener's queue once rather than once each.
std::vector<int> statuses_at_once(uint16_t port, const char* from, const std::string& request,
                                  size_t n) {
    std::vector<int> statuses(n, 0);
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
            RawClient client(port, from);
            client.send(request);
            statuses[i] = parse_reply(client.read_all()).status;
        });
    senders.clear();
    return statuses;
}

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

    // A phone at `from` pairing with the code shown.
    HttpReply pair_from_lan(const char* from) {
        const std::string body = json::write_compact(
            json::Json{{"code", hub().state.lock()->pair_code->code}, {"deviceName", "Pad"}});
        RawClient pairing(port, from);
        pairing.send(fmt::format(
            "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port,
            body.size(), body));
        return parse_reply(pairing.read_all());
    }

    static inline tq::test::BoundHostsFile* hosts = nullptr;
};

}  // namespace

[[maybe_unused]] const bool kGatewayStepsRun =
    tq::test::run_each_in_namespace(kInnerFlag, "-Urnmu", "GatewayNamespace");

// One LAN host holds at most its share of the connections; the next one it
// opens is told so (the answer is read, not lost to a reset), and another
// host is still served.
TEST_F(GatewayNamespace, OneLanAddressHoldsOnlyItsShare) {
    const std::string slow_head = fmt::format(
        "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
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
    EXPECT_EQ(refused.json(),
              (json::Json{{"error", "来自此地址的连接过多，请稍后重试"}, {"ok", false}}));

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
    for (const Case& c :
         {Case{fmt::format("tqbox.lan.example:{}", port), 200}, Case{"TQBOX.LAN.EXAMPLE.", 200},
          Case{"tqbox", 200}, Case{fmt::format("tqbox.local:{}", port), 200},
          Case{"other.lan.example", 403}, Case{"tqbox.lan.example.evil", 403}}) {
        SCOPED_TRACE(c.host);
        RawClient client(port, "192.168.7.4");
        client.send(
            fmt::format("GET /api/hello HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n",
                        c.host, token));
        EXPECT_EQ(parse_reply(client.read_all()).status, c.status);
    }
}

}  // namespace tq::companion::test

namespace tq::companion::test {

// Four LAN hosts flooding the gateway with connections while the program
// saves files: refusals are closed at once rather than lingering, so the
// gateway's sockets stay within its cap and every save goes through.
TEST_F(GatewayNamespace, AFloodFromSeveralHostsLeavesDescriptorsForSaves) {
    constexpr size_t kKeptPerHost = 120;
    // Its cap of connections being read or answered, and the answers still
    // going out to newcomers.
    constexpr size_t kBound = kMaxConnections + 32;
    // The flood lasts through this many saves however slow the disk is, and
    // at least 2.5 s; `kGiveUp` bounds it.
    constexpr int kSaves = 20;
    const auto began = std::chrono::steady_clock::now();
    const auto at_least = began + std::chrono::milliseconds(2'500);
    const auto give_up = began + std::chrono::seconds(60);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> hosts;
    for (int i = 0; i < 4; ++i)
        hosts.emplace_back(
            [&, i] { flood_from(fmt::format("192.168.7.{}", 10 + i), port, stop, kKeptPerHost); });
    size_t peak = 0;
    int saves = 0;
    std::vector<std::string> failed;
    for (auto now = began; (now < at_least || saves < kSaves) && now < give_up;
         now = std::chrono::steady_clock::now()) {
        peak = std::max(peak, gateway_sockets(port));
        auto saved =
            core::write_file_atomic(h.data_dir() / fmt::format("flood-save-{}.json", saves % 4),
                                    fmt::format(R"({{"save":{}}})", saves));
        ++saves;
        if (!saved) failed.push_back(saved.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    hosts.clear();
    EXPECT_GE(saves, kSaves);
    EXPECT_TRUE(failed.empty()) << failed.size() << " saves failed, first: " << failed.front();
    EXPECT_LT(peak, kBound);
}

// Only a checked credential keeps a slot: the heads of pairing requests from
// eight LAN hosts (every slot's worth) keep nothing while no code is shown
// and one per host while one is, so a paired phone is served every time and
// a pairing phone still pairs.
TEST_F(GatewayNamespace, PairingHeadsKeepNoSlotAPairedPhoneNeeds) {
    const std::string token = pair_phone();
    const std::string pair_head = fmt::format(
        "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
    const std::string hello = fmt::format(
        "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
        token);
    for (const bool code_shown : {false, true}) {
        SCOPED_TRACE(code_shown ? "a code is shown" : "no code is shown");
        if (code_shown) create_pair_code(hub());
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int host = 0; host < 8; ++host) {
            const std::string from = fmt::format("192.168.7.{}", 30 + host);
            for (size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
                flood.push_back(std::make_unique<RawClient>(port, from.c_str()));
                ASSERT_TRUE(flood.back()->send(pair_head));
            }
        }
        int served = 0;
        for (int i = 0; i < 20; ++i) {
            RawClient phone(port, "192.168.7.5");
            phone.send(hello);
            served += parse_reply(phone.read_all()).status == 200;
        }
        EXPECT_EQ(served, 20);
        if (!code_shown) continue;
        const HttpReply paired = pair_from_lan("192.168.7.6");
        EXPECT_EQ(paired.status, 200) << paired.body;
    }
}

// A LAN host that sends cheap whole requests and never closes holds only its
// share of the request handlers: another host and a local client are served.
TEST_F(GatewayNamespace, OneLanAddressHoldsOnlyItsShareOfHandlers) {
    const std::string ping =
        fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    std::vector<std::unique_ptr<RawClient>> held;
    for (size_t i = 0; i < kMaxHandlers; ++i) {
        held.push_back(std::make_unique<RawClient>(port, "192.168.7.20"));
        ASSERT_TRUE(held.back()->send(ping));
        (void)held.back()->read_all();  // the answer; this end stays open
    }
    for (const char* from : {"192.168.7.21", "127.0.0.1"}) {
        RawClient other(port, from);
        other.send(ping);
        EXPECT_EQ(parse_reply(other.read_all()).status, 200) << from;
    }
}

}  // namespace tq::companion::test

namespace tq::companion::test {

// Eight LAN hosts keep sending cheap whole requests and never close, then two
// more open connections as fast as they can as well: the handlers' reserved
// room, seats given back before the drain and a listener that keeps its queue
// moving leave a paired phone served and a pairing phone paired.
TEST_F(GatewayNamespace, HeldHandlersAndAConnectFloodLeaveAPairedPhoneServed) {
    const std::string token = pair_phone();
    const std::string hello = fmt::format(
        "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
        token);
    std::atomic<size_t> answered{0};
    Crowd crowd;
    for (int i = 0; i < 8; ++i)
        crowd.threads.emplace_back([&, i] {
            hold_from(fmt::format("192.168.7.{}", 40 + i), port, crowd.stop,
                      kMaxConnectionsPerAddress, answered);
        });
    // Every holder's share of handlers has been asked for before the phone comes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 8 * kMaxHandlersPerAddress && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(answered.load(), 8 * kMaxHandlersPerAddress);

    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "holders and a connect flood" : "holders");
        if (flood) {
            for (int i = 0; i < 2; ++i)
                crowd.threads.emplace_back([&, i] {
                    flood_from(fmt::format("192.168.7.{}", 50 + i), port, crowd.stop,
                               kMaxConnectionsPerAddress);
                });
        }
        // Each of the phone's connections waits behind whatever the flood
        // has queued at the listener, which drains at the machine's pace; the
        // polls go in waves that fit the room kept for devices, so each wave
        // waits that turn once.
        constexpr size_t kWave = 8;
        static_assert(kWave <= kReservedHandlers);
        constexpr size_t kPolls = 5 * kWave;
        size_t served = 0;
        std::vector<int> others;
        for (size_t wave = 0; wave < kPolls / kWave; ++wave)
            for (const int status : statuses_at_once(port, "192.168.7.5", hello, kWave)) {
                served += status == 200;
                if (status != 200) others.push_back(status);
            }
        EXPECT_GE(served, kPolls * 95 / 100)
            << "other answers: " << fmt::format("{}", fmt::join(others, " "));
        create_pair_code(hub());
        const HttpReply paired = pair_from_lan("192.168.7.6");
        EXPECT_EQ(paired.status, 200) << paired.body;
    }
}

// LAN neighbours posting wrong codes as fast as they are answered use up
// their own tries at the code, never the phone's: with one neighbour and
// with four, the phone pairs with every code the desktop shows.
TEST_F(GatewayNamespace, NeighboursPostingWrongCodesLeaveThePhonesCodeInForce) {
    for (const int neighbours : {1, 4}) {
        SCOPED_TRACE(fmt::format("{} neighbours", neighbours));
        std::vector<std::atomic<size_t>> answered(static_cast<size_t>(neighbours));
        Crowd crowd;
        for (int i = 0; i < neighbours; ++i)
            crowd.threads.emplace_back([&, i] {
                const std::string from = fmt::format("192.168.7.{}", 60 + 10 * neighbours + i);
                const std::string body = R"({"code":"000000"})";
                const std::string post = fmt::format(
                    "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
                    port, body.size(), body);
                while (!crowd.stop) {
                    RawClient guess(port, from.c_str());
                    guess.send(post);
                    (void)guess.read_all();
                    ++answered[static_cast<size_t>(i)];
                }
            });
        for (int round = 0; round < 3; ++round) {
            do create_pair_code(hub());
            while (hub().state.lock()->pair_code->code == "000000");
            // Each neighbour has had more than its tries at this code: one
            // answer may have been to a guess read before the code was made.
            std::vector<size_t> from;
            for (const auto& n : answered) from.push_back(n.load());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (size_t i = 0; i < answered.size(); ++i)
                while (answered[i].load() < from[i] + kMaxWrongCodes + 2) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neighbour " << i;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            const HttpReply paired = pair_from_lan("192.168.7.50");
            EXPECT_EQ(paired.status, 200) << "round " << round << ": " << paired.body;
        }
    }
}

}  // namespace tq::companion::test

namespace tq::companion::test {

// LAN hosts `from` each holding one connection that sends `head` and waits;
// once the gateway answers or drops it, the host opens the next at once.
// `reopened` counts the connections that ended so.
void churn_from(const std::vector<std::string>& from, uint16_t port, const std::string& head,
                const std::atomic<bool>& stop, std::atomic<size_t>& reopened) {
    std::vector<pollfd> open(from.size(), pollfd{-1, POLLIN, 0});
    while (!stop) {
        for (size_t i = 0; i < from.size(); ++i) {
            if (open[i].fd >= 0) continue;
            open[i].fd = connect_from_lan(from[i], port);
            if (open[i].fd >= 0)
                (void)::send(open[i].fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (::poll(open.data(), open.size(), 50) <= 0) continue;
        for (auto& p : open) {
            if (p.fd < 0 || p.revents == 0) continue;
            ::close(p.fd);
            p.fd = -1;
            ++reopened;
        }
    }
    for (const auto& p : open)
        if (p.fd >= 0) ::close(p.fd);
}

// While a code is shown, 240 LAN hosts (more than the room not kept for
// devices) each keep an unfinished pairing request open and reopen it as
// soon as it is dropped: each reopening is a newcomer that makes room, yet
// the paired phone's fresh connections and a new pairing are served.
TEST_F(GatewayNamespace, AChurningCrowdOfPairingHeadsLeavesPhonesServed) {
    const std::string token = pair_phone();
    create_pair_code(hub());
    const std::string pair_head = fmt::format(
        "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
    const std::string hello = fmt::format(
        "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
        token);
    constexpr int kHosts = 240;
    constexpr int kThreads = 4;
    static_assert(kHosts > static_cast<int>(kMaxConnections - kReservedForDevices));
    std::atomic<size_t> reopened{0};
    Crowd crowd;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> from;
        for (int i = t; i < kHosts; i += kThreads) from.push_back(fmt::format("192.168.7.{}", 10 + i));
        crowd.threads.emplace_back([&, from] { churn_from(from, port, pair_head, crowd.stop, reopened); });
    }
    // The crowd churns before the phone comes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reopened < 2 * kHosts && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(reopened.load(), size_t{2 * kHosts});

    const size_t before = reopened;
    std::vector<int> statuses;
    for (int i = 0; i < 20; ++i) {
        RawClient phone(port, "192.168.7.5");
        phone.send(hello);
        statuses.push_back(parse_reply(phone.read_all()).status);
    }
    EXPECT_EQ(statuses, std::vector<int>(20, 200));
    const HttpReply paired = pair_from_lan("192.168.7.6");
    EXPECT_EQ(paired.status, 200) << paired.body;
    // The crowd was still churning all along.
    EXPECT_GT(reopened.load(), before);
}

}  // namespace tq::companion::test
