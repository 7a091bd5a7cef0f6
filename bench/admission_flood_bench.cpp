// The gateway's admission under floods from LAN hosts. The program re-runs
// itself inside a private network namespace with 192.168.7.0/24 on the
// loopback device, so the LAN hosts are addresses of its own.
// Four hosts opening connections as fast as they can while the program saves
// files (the gateway's peak descriptors, saves failed); eight hosts holding
// every slot with pairing-request heads, with and without a code shown (a
// paired phone's and a pairing phone's answers); one host sending cheap
// whole requests and never closing (another host's and a local client's);
// 1, 4 or 8 hosts holding handlers while two flood connects (a paired
// phone's answers and their times, a pairing phone's).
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
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_namespace.hpp"
#include "bench_temp_dir.hpp"
#include "companion/status.hpp"
#include "companion_bench_support.hpp"
#include "core/store_files.hpp"

namespace {

using namespace tq;
using namespace tq::companion;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'c');

// A blocking connection from `from` with 2 s limits on connect and reads; -1
// when it could not be made.
int connect_from(const std::string& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool lan_available() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.168.7.9", &src.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
    ::close(fd);
    return ok;
}

// Sends `request` and reads until the server closes or shuts its side.
std::string exchange(int fd, const std::string& request) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

int status_of(const std::string& from, uint16_t port, const std::string& request) {
    const int fd = connect_from(from, port);
    if (fd < 0) return 0;
    const std::string got = exchange(fd, request);
    ::close(fd);
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return std::atoi(got.c_str() + 9);
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void BM_FourHostsFloodWhileSaving(benchmark::State& state) {
    if (!lan_available()) return state.SkipWithError("192.168.7.0/24 is not on the loopback device");
    for (auto _ : state) {
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) return state.SkipWithError(gateway.error().c_str());
        const uint16_t port = gateway->port;
        tq::bench::BenchTempDir dir("tq-admission-flood");
        const std::string head = fmt::format(
            "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
        const size_t before = open_descriptors();
        std::atomic<size_t> held{0};
        std::atomic<long> opened{0};
        const auto until = Clock::now() + std::chrono::seconds(10);
        std::vector<std::jthread> hosts;
        for (int h = 0; h < 4; ++h) {
            hosts.emplace_back([&, h] {
                const std::string from = fmt::format("192.168.7.{}", 10 + h);
                std::deque<int> open;
                while (Clock::now() < until) {
                    ++held;
                    const int fd = connect_from(from, port);
                    if (fd < 0) {
                        --held;
                        continue;
                    }
                    ++opened;
                    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    open.push_back(fd);
                    if (open.size() > 120) {
                        ::close(open.front());
                        open.pop_front();
                        --held;
                    }
                }
                for (int fd : open) ::close(fd);
                held -= open.size();
            });
        }
        size_t peak = 0;
        int saves = 0, failed = 0;
        while (Clock::now() < until) {
            const size_t clients = held.load();
            const size_t now_open = open_descriptors();
            peak = std::max(peak, now_open > before + clients ? now_open - before - clients : 0);
            failed += !core::write_file_atomic(dir.path() / fmt::format("s{}.json", saves % 8), R"({"turns":[]})");
            ++saves;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        hosts.clear();
        state.counters["gateway_peak_fds"] = static_cast<double>(peak);
        state.counters["saves"] = saves;
        state.counters["saves_failed"] = failed;
        state.counters["flood_connections"] = static_cast<double>(opened.load());
        (void)stop_companion_gateway(*gateway->hub);
        wait_for_connections(*gateway->hub);
    }
}
BENCHMARK(BM_FourHostsFloodWhileSaving)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight hosts each hold their share of the slots with the head of a pairing
// request whose body never comes; a paired phone then tries 80 times, and
// with a code shown a ninth host pairs.
void BM_PairingHeadsFlood(benchmark::State& state) {
    if (!lan_available()) return state.SkipWithError("192.168.7.0/24 is not on the loopback device");
    for (auto _ : state) {
        for (const bool code_shown : {false, true}) {
            auto gateway = companion::bench::start_bench_gateway(kToken);
            if (!gateway) return state.SkipWithError(gateway.error().c_str());
            const uint16_t port = gateway->port;
            if (code_shown) create_pair_code(*gateway->hub);
            const std::string head =
                fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
            std::vector<int> flood;
            for (int h = 0; h < 8; ++h)
                for (size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
                    const int fd = connect_from(fmt::format("192.168.7.{}", 30 + h), port);
                    if (fd < 0) continue;
                    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                    flood.push_back(fd);
                }
            const std::string hello = fmt::format(
                "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, kToken);
            int served = 0;
            for (int i = 0; i < 80; ++i) served += status_of("192.168.7.5", port, hello) == 200;
            state.counters[code_shown ? "phone_served_of_80_code_shown" : "phone_served_of_80_no_code"] = served;
            if (code_shown) {
                const std::string body = fmt::format(R"({{"code":"{}","deviceName":"Pad"}})",
                                                     gateway->hub->state.lock()->pair_code->code);
                state.counters["pairing_status"] = status_of(
                    "192.168.7.6", port,
                    fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}",
                                port, body.size(), body));
            }
            for (int fd : flood) ::close(fd);
            (void)stop_companion_gateway(*gateway->hub);
            wait_for_connections(*gateway->hub);
        }
    }
}
BENCHMARK(BM_PairingHeadsFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// One host sends cheap whole requests and never closes, keeping 64 open and
// replacing each the gateway ends; another host and a local client each try
// 79 times meanwhile.
void BM_OneHostHoldsHandlers(benchmark::State& state) {
    if (!lan_available()) return state.SkipWithError("192.168.7.0/24 is not on the loopback device");
    for (auto _ : state) {
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) return state.SkipWithError(gateway.error().c_str());
        const uint16_t port = gateway->port;
        const std::string ping = fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
        std::atomic<bool> done{false};
        std::jthread holder([&] {
            std::deque<int> open;
            while (!done) {
                const int fd = connect_from("192.168.7.20", port);
                if (fd < 0) continue;
                (void)exchange(fd, ping);  // answered; this end stays open
                open.push_back(fd);
                if (open.size() > 64) {
                    ::close(open.front());
                    open.pop_front();
                }
            }
            for (int fd : open) ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int lan = 0, local = 0;
        for (int i = 0; i < 79; ++i) {
            lan += status_of("192.168.7.21", port, ping) == 200;
            local += status_of("127.0.0.1", port, ping) == 200;
        }
        done = true;
        holder.join();
        state.counters["other_host_served_of_79"] = lan;
        state.counters["local_served_of_79"] = local;
        (void)stop_companion_gateway(*gateway->hub);
        wait_for_connections(*gateway->hub);
    }
}
BENCHMARK(BM_OneHostHoldsHandlers)->Iterations(1)->Unit(benchmark::kMillisecond);

// `holders` hosts each send cheap whole requests as fast as they are
// answered and leave every connection open (up to their share of 32), while
// two more open connections as fast as they can, keeping their share of heads
// whose body never comes; a paired phone then polls 60 times (each poll from
// its connect to the end of its answer, 2 s limits) and a pairing phone pairs.
void BM_HeldHandlersAndConnectFlood(benchmark::State& state) {
    if (!lan_available()) return state.SkipWithError("192.168.7.0/24 is not on the loopback device");
    const int holders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto gateway = companion::bench::start_bench_gateway(kToken);
        if (!gateway) return state.SkipWithError(gateway.error().c_str());
        const uint16_t port = gateway->port;
        create_pair_code(*gateway->hub);
        const std::string ping = fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
        const std::string head =
            fmt::format("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port);
        std::atomic<bool> done{false};
        std::atomic<long> answered{0}, flooded{0};
        std::vector<std::jthread> crowd;
        for (int h = 0; h < holders; ++h)
            crowd.emplace_back([&, h] {
                const std::string from = fmt::format("192.168.7.{}", 40 + h);
                std::deque<int> open;
                while (!done) {
                    const int fd = connect_from(from, port);
                    if (fd < 0) continue;
                    (void)exchange(fd, ping);  // answered; this end stays open
                    ++answered;
                    open.push_back(fd);
                    if (open.size() > kMaxConnectionsPerAddress) {
                        ::close(open.front());
                        open.pop_front();
                    }
                }
                for (int fd : open) ::close(fd);
            });
        for (int h = 0; h < 2; ++h)
            crowd.emplace_back([&, h] {
                const std::string from = fmt::format("192.168.7.{}", 50 + h);
                std::deque<int> open;
                while (!done) {
                    const int fd = connect_from(from, port);
                    if (fd < 0) continue;
                    ++flooded;
                    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    open.push_back(fd);
                    if (open.size() > kMaxConnectionsPerAddress) {
                        ::close(open.front());
                        open.pop_front();
                    }
                }
                for (int fd : open) ::close(fd);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string hello =
            fmt::format("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, kToken);
        constexpr int kPolls = 60;
        std::vector<double> ms;
        int served = 0;
        for (int i = 0; i < kPolls; ++i) {
            const auto began = Clock::now();
            served += status_of("192.168.7.5", port, hello) == 200;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        }
        const std::string body =
            fmt::format(R"({{"code":"{}","deviceName":"Pad"}})", gateway->hub->state.lock()->pair_code->code);
        const int pairing = status_of(
            "192.168.7.6", port,
            fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port,
                        body.size(), body));
        done = true;
        crowd.clear();
        std::sort(ms.begin(), ms.end());
        state.counters["phone_served_of_60"] = served;
        state.counters["phone_p50_ms"] = ms[ms.size() / 2];
        state.counters["phone_p95_ms"] = ms[ms.size() * 95 / 100];
        state.counters["pairing_status"] = pairing;
        state.counters["holder_answers"] = static_cast<double>(answered.load());
        state.counters["flood_connections"] = static_cast<double>(flooded.load());
        (void)stop_companion_gateway(*gateway->hub);
        wait_for_connections(*gateway->hub);
    }
}
BENCHMARK(BM_HeldHandlersAndConnectFlood)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kInnerFlag = "TQ_ADMISSION_BENCH_INNER";
    if (!std::getenv(kInnerFlag))
        return tq::bench::rerun_in_private_network(argc, argv, kInnerFlag, {"192.168.7.1/24"});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
