#pragma once
// A loopback chat-completions provider that answers every request at once
// with a short stream, for the turn benchmarks; it records when it wrote its
// last byte. first_byte_us() times a bare client against it: connect, send
// a request, first response byte, which is the floor a turn's first delta is
// measured against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_state.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"

namespace tq::bench {

using Clock = std::chrono::steady_clock;

// Answers every request with a short chat-completions stream, then closes.
// Where the process's own CPU time is the figure, it answers from a child
// process of its own (last_byte() then stays unset): a provider's work is
// not the program's.
class InstantProvider {
  public:
    enum class Where { thread, own_process };
    explicit InstantProvider(Where where = Where::thread) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        if (where == Where::own_process) {
            child_ = ::fork();
            if (child_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                serve();
                ::_exit(0);
            }
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantProvider() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            return;
        }
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    Clock::time_point last_byte() const { return Clock::time_point(Clock::duration(last_byte_.load())); }

  private:
    void serve() {
        const std::string body =
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello\"}}]}\n\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"}}]}\n\n"
            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"
            "data: [DONE]\n\n";
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string json_body =
            "{\"id\":\"c1\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
            "\"message\":{\"role\":\"assistant\",\"content\":\"Hello there\"},\"finish_reason\":\"stop\"}],"
            "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}";
        const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(json_body.size()) + "\r\nConnection: close\r\n\r\n";
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[8192];
            // Read the head and the body its Content-Length announces.
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                auto end = req.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = req.find("Content-Length: ");
                if (cl == std::string::npos) cl = req.find("content-length: ");
                size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                if (req.size() >= end + 4 + want) break;
            }
            // The agent's rounds ask without streaming.
            const bool streamed = req.find("\"stream\":true") != std::string::npos;
            std::string out = streamed ? head + body : json_head + json_body;
            (void)!::write(c, out.data(), out.size());
            last_byte_ = Clock::now().time_since_epoch().count();
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    pid_t child_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_byte_{0};
    std::thread thread_;
};

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median microseconds from connect to the first response byte, over `n`
// bare requests shaped like a turn's.
inline double first_byte_us(int port, int n) {
    const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hello"}]})";
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            (void)!::write(fd, req.data(), req.size());
            char c = 0;
            if (::read(fd, &c, 1) == 1)
                times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        ::close(fd);
    }
    return median_of(times);
}

// The program's state on `dir` with one active local profile on the
// provider at `port` (no key, no masking) and no embedding engine.
inline std::shared_ptr<core::AppState> instant_app(const std::filesystem::path& dir, int port) {
    auto app = load_bench_state(dir);
    gateway::ModelProfile p;
    p.id = "bench";
    p.name = "Bench";
    p.kind = "ollama";
    p.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    p.model = "m";
    p.active = true;
    *app->models.lock() = {p};
    auto s = app->settings.lock();
    s->ollama_url = "http://127.0.0.1:1";
    s->workspace_root = (dir / "ws").string();
    return app;
}

}  // namespace tq::bench
