// Phone event streams: the time from append_companion_event to the event's
// block arriving on each of 10 open streams, over loopback (median and p99
// across every stream and event).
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion_bench_support.hpp"
#include "companion/gateway.hpp"
#include "companion/hub.hpp"
#include "companion/journal.hpp"

namespace {

using namespace tq;
using namespace tq::companion;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 10;
constexpr int kEvents = 2000;
const std::string kToken(64, 'a');

// Sends the request but reads nothing, so the response waits in the socket until read_stream takes
// it. The caller owns the descriptor; a failed connect gives -1.
int open_stream(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", kToken);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

// Reads blocks and stamps the arrival of every "id: N" event block.
void read_stream(int fd, std::vector<Clock::time_point>& arrived, std::atomic<int>& received) {
    // Carries an incomplete block over to the next recv, since TCP may split or join blocks
    // anywhere.
    std::string buf;
    char chunk[65536];
    int seen = 0;
    while (seen < kEvents) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        // Taken once per recv and before parsing, so blocks that came in one chunk share a stamp
        // and parsing time stays out of it.
        const auto now = Clock::now();
        buf.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buf.find("\n\n")) != std::string::npos) {
            std::string_view block(buf.data(), end);
            if (block.starts_with("id: ") && block.find("event: bench") != std::string_view::npos) {
                // For "id: 17\nevent: bench" the newline is at 6, so two characters from offset 4
                // give 17, stored at index 16. The range check keeps the write inside the vector.
                const int seq = std::stoi(std::string(block.substr(4, block.find('\n') - 4)));
                if (seq >= 1 && seq <= kEvents) arrived[static_cast<size_t>(seq - 1)] = now;
                ++seen;
                received.fetch_add(1);
            }
            buf.erase(0, end + 2);
        }
    }
}

void BM_AppendToStreamBlock(benchmark::State& state) {
    for (auto _ : state) {
        auto gateway = bench::start_bench_gateway(kToken);
        if (!gateway) {
            state.SkipWithError(gateway.error().c_str());
            return;
        }
        auto& hub = gateway->hub;
        const uint16_t port = gateway->port;

        // Sized in full up front, one row per stream: each reader writes only its own row, so no
        // lock is needed, and the rows are read after the join.
        std::vector<std::vector<Clock::time_point>> arrived(kStreams, std::vector<Clock::time_point>(kEvents));
        std::atomic<int> received{0};
        std::vector<int> fds;
        std::vector<std::thread> readers;
        for (int i = 0; i < kStreams; ++i) fds.push_back(open_stream(port));
        // Every stream is subscribed once the hub lists it.
        while (hub->state.lock()->subscribers.size() < kStreams) std::this_thread::yield();
        for (int i = 0; i < kStreams; ++i)
            readers.emplace_back(read_stream, fds[static_cast<size_t>(i)], std::ref(arrived[static_cast<size_t>(i)]),
                                 std::ref(received));

        std::vector<Clock::time_point> appended(kEvents);
        // Event e goes on once the shared count reaches (e + 1) * 10, so the first waits for 10
        // arrivals and the fifth for 50. The hub is new in each iteration, and id N is paired with
        // appended[N - 1].
        for (int e = 0; e < kEvents; ++e) {
            // Stamped before the call, so the cost of the append itself is part of the latency.
            appended[static_cast<size_t>(e)] = Clock::now();
            append_companion_event(*hub, "bench", {{"delta", "token 你好 "}, {"sessionId", "ses_bench"}});
            // One event in flight at a time: the latency, not the queue.
            while (received.load() < (e + 1) * kStreams) std::this_thread::yield();
        }
        // A reader ends by itself after kEvents blocks, so the join comes before its descriptor is
        // closed.
        for (auto& t : readers) t.join();
        (void)stop_companion_gateway(*hub);
        // The client ends are closed before the wait for the gateway's connections to finish.
        for (int fd : fds) ::close(fd);
        wait_for_connections(*hub);

        std::vector<double> micros;
        for (const auto& stream : arrived)
            for (int e = 0; e < kEvents; ++e)
                micros.push_back(std::chrono::duration<double, std::micro>(stream[static_cast<size_t>(e)] -
                                                                           appended[static_cast<size_t>(e)])
                                     .count());
        std::sort(micros.begin(), micros.end());
        // With 10 * 2000 = 20,000 samples this is index 10,000, the upper of the two middle
        // values; p99 is index 19,800.
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}
// One iteration already holds all the events, and the counters are assigned rather than summed, so
// a further one would replace them.
BENCHMARK(BM_AppendToStreamBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
