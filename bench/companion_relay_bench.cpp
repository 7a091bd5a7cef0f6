// A phone's GET "/api/hello" relayed through a loopback relay stand-in
// (queued -> pulled -> replayed on the gateway -> pushed back as head, data
// and end), against the same call made directly on the LAN address, in the
// same run (medians over kCalls round trips each). Then a hostile relay's
// flood: 2,500 request frames whose answers it never takes, with the
// highest thread count and resident size it drives this process to.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
    Relay() {
        server.on("/api/vz/pull", [this](test::HttpExchange& ex) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !queued_.empty(); });
            json::Json frames = json::Json::array();
            while (!queued_.empty()) {
                frames.push_back(std::move(queued_.front()));
                queued_.pop_front();
            }
            lock.unlock();
            ex.respond(200, json::write_compact(json::Json{{"frames", frames}}), {{"Content-Type", "application/json"}});
        });
        server.on("/api/vz/push", [this](test::HttpExchange& ex) {
            auto body = json::parse(ex.request().body);
            {
                std::lock_guard lock(mu_);
                if (body && (*body)["frames"][0]["t"] == "end") ++ended_;
            }
            cv_.notify_all();
            ex.respond(200, R"({"gone":[]})", {{"Content-Type", "application/json"}});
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
        Relay relay;
        util::CancelHandle stop;
        auto online = std::make_shared<std::atomic<bool>>(false);
        std::thread loop([&] { relay_loop({"bench", "secret", relay.server.url("/"), port, ""}, stop, online); });

        state.counters["direct_median_us"] = median_us([&](int) { direct_hello(port); });
        state.counters["relayed_median_us"] = median_us([&](int n) { relay.call(n); });

        stop.cancel();
        loop.join();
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

}  // namespace

BENCHMARK_MAIN();
