#pragma once
// A hostile relay for the relay client: pulls that each carry hundreds of
// request frames, and pushes of answers that never get a reply. The relay
// stand-in runs in a child process, so its own threads are not counted; the
// local endpoint the requests are replayed on answers one connection at a
// time on a single thread. The run reports the highest thread count and
// resident size of this process while the flood lasts, and whether the
// local endpoint still answered a plain request at its end.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_memory.hpp"
#include "companion/relay.hpp"
#include "support/http_test_server.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tq::bench {

struct RelayFloodFigures {
    size_t threads_before = 0;
    size_t peak_threads = 0;
    double rss_before_mib = 0;
    double peak_rss_mib = 0;
    bool local_answered = false;
};

inline size_t process_threads() {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// Answers every connection with a small JSON body, one after another.
class SerialServer {
  public:
    SerialServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::listen(fd_, 4096);
        socklen_t len = sizeof a;
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SerialServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 1000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            constexpr std::string_view reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                "11\r\nConnection: close\r\n\r\n"
                "{\"ok\":true}";
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The relay stand-in, in a child: `flood_pulls` pulls of `per_pull` request
// frames, then quiet long polls; pushes are held unanswered until the child
// is killed. The child's port comes back through a pipe.
inline pid_t start_flooding_relay(int flood_pulls, int per_pull, uint16_t& port) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        {
            std::atomic<int> pulls{0};
            test::HttpTestServer server;
            server.on("/api/vz/pull", [&](test::HttpExchange& ex) {
                const int n = pulls++;
                if (n >= flood_pulls) {
                    ex.pause(std::chrono::milliseconds(20));
                    return ex.respond(200, R"({"frames":[]})");
                }
                json::Json frames = json::Json::array();
                for (int i = 0; i < per_pull; ++i)
                    frames.push_back({{"t", "req"},
                                      {"rid", fmt::format("f{}-{}", n, i)},
                                      {"path", "/api/ping"}});
                ex.respond(200, json::write_compact(json::Json{{"frames", frames}}));
            });
            server.on("/api/vz/push", [](test::HttpExchange& ex) { ex.stall(); });
            const uint16_t p = server.port();
            (void)::write(pipefd[1], &p, sizeof p);
            for (;;) ::pause();
        }
    }
    ::close(pipefd[1]);
    if (pid < 0 || ::read(pipefd[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(pipefd[0]);
    return pid;
}

// `frames` request frames in pulls of `per_pull`, watched for `duration`.
inline RelayFloodFigures run_relay_flood(int frames, int per_pull, std::chrono::seconds duration) {
    RelayFloodFigures out;
    uint16_t relay_port = 0;
    const pid_t child =
        start_flooding_relay((frames + per_pull - 1) / per_pull, per_pull, relay_port);
    if (child <= 0 || relay_port == 0) return out;
    SerialServer local;
    out.threads_before = process_threads();
    out.rss_before_mib = rss_mib();
    out.peak_threads = out.threads_before;
    out.peak_rss_mib = out.rss_before_mib;

    util::CancelHandle stop;
    auto online = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] {
        companion::RelayConfig config;
        config.link_id = "bench";
        config.secret = "secret";
        config.origin = fmt::format("http://127.0.0.1:{}", relay_port);
        config.port = local.port();
        companion::relay_loop(config, stop, online);
    });
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        out.peak_threads = std::max(out.peak_threads, process_threads());
        out.peak_rss_mib = std::max(out.peak_rss_mib, rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    util::HttpRequest probe;
    probe.url = fmt::format("http://127.0.0.1:{}/api/ping", local.port());
    probe.connect_timeout = std::chrono::seconds(3);
    probe.total_timeout = std::chrono::seconds(10);
    probe.proxy = util::ProxyChoice::direct();
    const util::HttpClient client;
    auto answer = client.send(probe);
    out.local_answered = answer && answer->status == 200;

    // The relay goes away: every held push fails and its task ends.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    stop.cancel();
    loop.join();
    return out;
}

}  // namespace tq::bench
