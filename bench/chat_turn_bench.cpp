// The chat turn's own overhead against a provider that answers at once:
// from the start of the turn to its first chat:delta, and from the
// provider's last byte to chat:done. Medians over 50 turns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "chat/chat_events.hpp"
#include "chat/chat_turn.hpp"
#include "core/app_state.hpp"
#include "core/load_state.hpp"
#include "core/secret_store.hpp"
#include "core/shell_hooks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request with a short chat-completions stream, then closes.
class InstantProvider {
  public:
    InstantProvider() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantProvider() {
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
            std::string out = head + body;
            (void)!::write(c, out.data(), out.size());
            last_byte_ = Clock::now().time_since_epoch().count();
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_byte_{0};
    std::thread thread_;
};

struct Timing : tq::core::EventSink {
    std::mutex mu;
    Clock::time_point first_delta{}, done{};
    void emit(std::string_view name, const nlohmann::ordered_json&) override {
        std::lock_guard lock(mu);
        if (name == "chat:delta" && first_delta == Clock::time_point{}) first_delta = Clock::now();
        if (name == "chat:done") done = Clock::now();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ChatTurnOverhead(benchmark::State& state) {
    char tmpl[] = "/tmp/tq-bench-chat-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    InstantProvider provider;
    auto app = tq::core::load_app_state_in(dir);
    {
        tq::gateway::ModelProfile p;
        p.id = "bench";
        p.name = "Bench";
        p.kind = "ollama";  // local: no key, no masking
        p.base_url = "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1";
        p.model = "m";
        p.active = true;
        *app->models.lock() = {p};
        auto s = app->settings.lock();
        s->ollama_url = "http://127.0.0.1:1";
        s->workspace_root = (dir / "ws").string();
    }
    auto timing = std::make_shared<Timing>();
    tq::core::install_event_sink(timing);

    std::vector<double> to_first_delta, to_done;
    int n = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(timing->mu);
            timing->first_delta = {};
            timing->done = {};
        }
        tq::chat::ChatTurnRequest req;
        req.session_id = "bench-" + std::to_string(n++ % 5);
        req.text = "hello";
        req.enable_tools = false;
        auto start = Clock::now();
        auto saved = tq::chat::run_chat_turn(*app, req);
        benchmark::DoNotOptimize(saved);
        std::lock_guard lock(timing->mu);
        to_first_delta.push_back(std::chrono::duration<double, std::micro>(timing->first_delta - start).count());
        to_done.push_back(std::chrono::duration<double, std::micro>(timing->done - provider.last_byte()).count());
    }
    state.counters["first_delta_us_median"] = median(to_first_delta);
    state.counters["last_byte_to_done_us_median"] = median(to_done);
    tq::core::install_event_sink(nullptr);
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_ChatTurnOverhead)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
