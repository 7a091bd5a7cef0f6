// A phone's GET "/api/hello" relayed through a loopback relay stand-in
// (queued -> pulled -> replayed on the gateway -> pushed back as head, data
// and end), against the same call made directly on the LAN address, in the
// same run (medians over kCalls round trips each), with a relay that answers
// in one write and one that writes each answer's head and body apart (as
// many servers do, on kept-alive connections). Then a hostile relay's
// flood: 2,500 request frames whose answers it never takes, with the
// highest thread count and resident size it drives this process to. Then
// the stop's time while the relay holds every push answer, and who is still
// served while slow clients from four LAN addresses keep reconnecting.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion_bench_support.hpp"
#include "relay_flood.hpp"
#include "companion/gateway.hpp"
#include "companion/hub.hpp"
#include "companion/relay.hpp"
#include "support/http_test_server.hpp"

namespace {

using namespace tq;
using namespace tq::companion;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 300;
const std::string kToken(64, 'b');

// The relay's side: hands a queued request to the next pull at once (a pull
// with nothing queued waits briefly, as a long poll does) and tells when the
// answer's "end" frame has been pushed.
class Relay {
  public:
    explicit Relay(bool two_writes = false) {
        auto answer = [two_writes](test::HttpExchange& ex, const std::string& body) {
            if (two_writes)
                ex.respond_in_two_writes(200, body, {{"Content-Type", "application/json"}});
            else
                ex.respond(200, body, {{"Content-Type", "application/json"}});
        };
        server.on("/api/vz/pull", [this, answer](test::HttpExchange& ex) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !queued_.empty(); });
            json::Json frames = json::Json::array();
            while (!queued_.empty()) {
                frames.push_back(std::move(queued_.front()));
                queued_.pop_front();
            }
            lock.unlock();
            answer(ex, json::write_compact(json::Json{{"frames", frames}}));
        });
        server.on("/api/vz/push", [this, answer](test::HttpExchange& ex) {
            auto body = json::parse(ex.request().body);
            {
                std::lock_guard lock(mu_);
                if (body && (*body)["frames"][0]["t"] == "end") ++ended_;
            }
            cv_.notify_all();
            answer(ex, R"({"gone":[]})");
        });
    }
    // One relayed call: queued now, done when its "end" is pushed.
    void call(int n) {
        std::unique_lock lock(mu_);
        queued_.push_back({{"t", "req"},
                           {"rid", fmt::format("r{}", n)},
                           {"path", "/api/hello"},
                           {"headers", {{"Authorization", "Bearer " + kToken}}}});
        const int want = ended_ + 1;
        cv_.notify_all();
        cv_.wait(lock, [&] { return ended_ >= want; });
    }

    test::HttpTestServer server;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<json::Json> queued_;
    int ended_ = 0;
};

// A plain LAN call: one connection, one request, read until the gateway closes.
void direct_hello(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            fmt::format("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", kToken);
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
}

template <class F>
double median_us(F&& call) {
    std::vector<double> micros;
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        call(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

void BM_RelayedHelloAgainstDirect(benchmark::State& state) {
    for (auto _ : state) {
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) {
            state.SkipWithError(gateway.error().c_str());
            return;
        }
        auto& hub = gateway->hub;
        const uint16_t port = gateway->port;
        state.counters["direct_median_us"] = median_us([&](int) { direct_hello(port); });
        for (const bool two_writes : {false, true}) {
            Relay relay(two_writes);
            util::CancelHandle stop;
            auto online = std::make_shared<std::atomic<bool>>(false);
            std::thread loop([&] {
                relay_loop({"bench", "secret", relay.server.url("/"), port, ""}, stop, online);
            });
            state.counters[two_writes ? "relayed_two_writes_median_us" : "relayed_median_us"] =
                median_us([&](int n) { relay.call(n); });
            stop.cancel();
            loop.join();
        }
        (void)stop_companion_gateway(*hub);
        wait_for_connections(*hub);
    }
}
BENCHMARK(BM_RelayedHelloAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RelayFlood(benchmark::State& state) {
    for (auto _ : state) {
        const auto figures = tq::bench::run_relay_flood(2500, 250, std::chrono::seconds(25));
        state.counters["threads_before"] = static_cast<double>(figures.threads_before);
        state.counters["peak_threads"] = static_cast<double>(figures.peak_threads);
        state.counters["rss_before_mib"] = figures.rss_before_mib;
        state.counters["peak_rss_mib"] = figures.peak_rss_mib;
        state.counters["local_answered"] = figures.local_answered ? 1 : 0;
    }
}
BENCHMARK(BM_RelayFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// A relay that hands two requests to the first pull and then never answers a
// push: how long the loop's stop takes with both answers held.
void BM_RelayStopWithHeldPushes(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mu;
        std::condition_variable cv;
        int held = 0;
        bool served = false;
        test::HttpTestServer relay;
        relay.on("/api/vz/pull", [&](test::HttpExchange& ex) {
            {
                std::lock_guard lock(mu);
                if (!std::exchange(served, true)) {
                    json::Json frames = json::Json::array();
                    for (int i = 0; i < 2; ++i)
                        frames.push_back({{"t", "req"},
                                          {"rid", fmt::format("h{}", i)},
                                          {"path", "/api/hello"},
                                          {"headers", {{"Authorization", "Bearer " + kToken}}}});
                    return ex.respond(200, json::write_compact(json::Json{{"frames", frames}}));
                }
            }
            ex.pause(std::chrono::milliseconds(20));
            ex.respond(200, R"({"frames":[]})");
        });
        relay.on("/api/vz/push", [&](test::HttpExchange& ex) {
            {
                std::lock_guard lock(mu);
                ++held;
            }
            cv.notify_all();
            ex.stall();
        });
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) {
            state.SkipWithError(gateway.error().c_str());
            return;
        }
        util::CancelHandle stop;
        auto online = std::make_shared<std::atomic<bool>>(false);
        auto loop = std::async(std::launch::async, [&] {
            relay_loop({"bench", "secret", relay.url("/"), gateway->port, ""}, stop, online);
        });
        {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return held >= 2; })) {
                state.SkipWithError("the relay never saw both answers");
            }
        }
        const auto t0 = Clock::now();
        stop.cancel();
        loop.wait();
        state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        relay.stop();
        (void)stop_companion_gateway(*gateway->hub);
        wait_for_connections(*gateway->hub);
    }
}
BENCHMARK(BM_RelayStopWithHeldPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

// A non-blocking connection from a chosen loopback address.
int connect_from(const char* from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    return fd;
}

// One request on a fresh connection; the status, or 0 when the connection was
// reset or closed without an answer or nothing came within 5 s.
int status_of(const char* from, uint16_t port, const std::string& request) {
    int fd = connect_from(from, port);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) return ::close(fd), 0;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (Clock::now() < until && got.find("\r\n") == std::string::npos) {
        p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return std::atoi(got.c_str() + 9);
}

// 64 slow clients from each of 127.0.0.2-.5 (a head, then a body byte every
// 2 s; reconnecting at once when cut), for 30 s. Meanwhile a paired phone
// (127.0.0.6) and a local client (127.0.0.1) each try once a second; the
// counters say how many of their tries were answered 200.
void BM_FourAddressFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) {
            state.SkipWithError(gateway.error().c_str());
            return;
        }
        const uint16_t port = gateway->port;
        const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        const std::string head = fmt::format(
            "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
        std::atomic<bool> done{false};
        std::atomic<int> reconnects{0};
        std::thread flood([&] {
            struct Slow {
                int fd = -1;
                const char* from = nullptr;
                Clock::time_point next{};
                bool sent_head = false;
            };
            std::vector<Slow> slow(256);
            for (size_t i = 0; i < slow.size(); ++i) slow[i].from = hosts[i % 4];
            char buf[4096];
            while (!done) {
                const auto now = Clock::now();
                for (auto& s : slow) {
                    if (s.fd < 0) {
                        s.fd = connect_from(s.from, port);
                        s.sent_head = false;
                        s.next = now;
                    }
                    // A closed or answered connection is opened again at once.
                    const auto n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) ||
                        n > 0) {
                        ::close(s.fd);
                        s.fd = -1;
                        ++reconnects;
                        continue;
                    }
                    if (now < s.next) continue;
                    if (!s.sent_head) {
                        if (::send(s.fd, head.data(), head.size(), MSG_NOSIGNAL) > 0) s.sent_head = true;
                        s.next = now + std::chrono::seconds(2);
                    } else if (::send(s.fd, "a", 1, MSG_NOSIGNAL) == 1) {
                        s.next = now + std::chrono::seconds(2);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (auto& s : slow)
                if (s.fd >= 0) ::close(s.fd);
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood takes its places first
        int phone = 0, local = 0, tries = 0;
        const std::string hello = fmt::format(
            "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, kToken);
        const std::string ping = fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
        for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until; ++tries) {
            const auto t0 = Clock::now();
            phone += status_of("127.0.0.6", port, hello) == 200;
            local += status_of("127.0.0.1", port, ping) == 200;
            std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
        }
        done = true;
        flood.join();
        state.counters["tries"] = tries;
        state.counters["phone_served"] = phone;
        state.counters["local_served"] = local;
        state.counters["flood_reconnects"] = reconnects.load();
        (void)stop_companion_gateway(*gateway->hub);
        wait_for_connections(*gateway->hub);
    }
}
BENCHMARK(BM_FourAddressFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
