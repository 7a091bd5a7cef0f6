// Streamed model answers: decoding throughput per wire shape on a generated
// 10 MB event stream, beside its baseline in the same iteration (memchr line
// split + nlohmann parse of the same data lines), and the latency a delta adds on its way from the
// socket to the delta callback (through the shared client and the sender).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_once.hpp"
#include "gateway/bot_stream.hpp"
#include "gateway/sender.hpp"
#include "gateway/stream_decode.hpp"

namespace {

using namespace tq::gateway;

// Builds event streams in three wire shapes and times StreamDecoder on them against a plain
// line-and-parse pass, then measures how long one delta takes to reach a callback. The decode runs
// feed one prebuilt string in pieces and compare CPU time. The latency runs start a TimestampPeer,
// whose thread sends its own steady-clock reading as the text of each chat event; the callback
// subtracts that text from the clock it reads on arrival. This works because both ends share one
// process and one clock, and because the text arrives as a bare decimal number.
constexpr size_t kStreamBytes = 10u << 20;

// The text goes into the JSON string unescaped, so it must hold no quote, backslash or control
// character. The doubled braces are fmt's escape for literal ones, and the closing blank line ends
// the event.
std::string chat_event(std::string_view text) {
    return fmt::format(
        "data: {{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
        "\"model\":\"m\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},"
        "\"finish_reason\":null}}]}}\n\n",
        text);
}

// The type stands both on the event line and in the JSON; the baseline passes over the event line,
// as it does not begin with "data: ".
std::string messages_event(std::string_view text) {
    return fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"{}\"}}}}\n\n",
        text);
}

std::string responses_event(std::string_view text) {
    return fmt::format(
        "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\","
        "\"sequence_number\":7,\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
        "\"delta\":\"{}\",\"logprobs\":[]}}\n\n",
        text);
}

std::string make_stream(WireShape shape) {
    std::string out;
    const std::string piece = "token 你好 ";
    // Only whole events are appended, so the stream passes 10,485,760 bytes by less than one
    // event. No [DONE] line is added: the baseline parses every data line as JSON and would throw
    // on it.
    while (out.size() < kStreamBytes) {
        out += shape == WireShape::chat_completions ? chat_event(piece)
               : shape == WireShape::messages       ? messages_event(piece)
                                                    : responses_event(piece);
    }
    return out;
}

// Both sides run on this thread: its CPU time keeps the ratio steady on a
// loaded machine.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The baseline: every line found with memchr, every data line's JSON parsed.
size_t memchr_and_parse(std::string_view stream) {
    // The sum of top-level member counts, five for each chat event, gives the parsing a result the
    // caller can keep alive.
    size_t values = 0;
    for (size_t pos = 0; pos < stream.size();) {
        const auto* lf = static_cast<const char*>(std::memchr(stream.data() + pos, '\n', stream.size() - pos));
        // A last line without a line feed runs to the end of the stream; pos then lands one past
        // the size and the loop stops.
        const size_t end = lf ? static_cast<size_t>(lf - stream.data()) : stream.size();
        const std::string_view line = stream.substr(pos, end - pos);
        if (line.starts_with("data: ")) values += nlohmann::json::parse(line.substr(6)).size();
        pos = end + 1;
    }
    return values;
}

void BM_DecodeStream(benchmark::State& state) {
    // The arguments 0, 1 and 2 are cast straight to the enum, so its numeric values decide which
    // shape a run uses. The label is chosen from the shape, not from the number.
    const auto shape = static_cast<WireShape>(state.range(0));
    const std::string stream = make_stream(shape);
    constexpr size_t kChunk = 16u << 10;  // a typical socket read
    double ours_total = 0, base_total = 0;
    for (auto _ : state) {
        double t = thread_seconds();
        StreamDecoder d(shape);
        size_t chars = 0;
        // The 16 KiB cuts fall anywhere, even inside a JSON string or a multi-byte character, so
        // one decoder must take all the chunks of a pass in order. The last substr is clamped to
        // what is left.
        for (size_t i = 0; i < stream.size(); i += kChunk)
            d.feed(std::string_view(stream).substr(i, kChunk),
                   [&](StreamEvent& e) { chars += e.text.size(); });
        benchmark::DoNotOptimize(chars);
        const double ours = thread_seconds() - t;
        // Only the decoder's time becomes the iteration time; the baseline below shows up in the
        // counters alone.
        state.SetIterationTime(ours);
        ours_total += ours;
        t = thread_seconds();
        benchmark::DoNotOptimize(memchr_and_parse(stream));
        base_total += thread_seconds() - t;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    const double mib = static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / (1 << 20);
    state.counters["baseline_MiB/s"] = base_total > 0 ? mib / base_total : 0;
    // Above 1 the decoder is faster: 0.08 s of baseline over 0.04 s of decoding gives 2.
    state.counters["speed_vs_baseline"] = ours_total > 0 ? base_total / ours_total : 0;
    state.SetLabel(shape == WireShape::chat_completions ? "chat"
                   : shape == WireShape::messages       ? "messages"
                                                        : "responses");
}
BENCHMARK(BM_DecodeStream)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// A loopback peer that answers one streamed request per connection with
// `deltas` events, each carrying the steady-clock time it was written.
class TimestampPeer {
  public:
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. Listening starts before the constructor returns, so a client may connect at once and
    // wait in the backlog.
    explicit TimestampPeer(int deltas) : deltas_(deltas) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TimestampPeer() {
        stop_ = true;
        // Shutting the socket down wakes a blocked accept, which then fails and ends serve(). With
        // stop_ already set, a thread busy with a connection leaves after finishing it. The join
        // must come before the members go away.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const {
        return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port_);
    }

  private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[8192];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // Wait for the small body too (Content-Length is tiny here).
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // No length is announced, so the body ends when the connection is closed.
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
            (void)!write(c, head.data(), head.size());
            for (int i = 0; i < deltas_; ++i) {
                auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
                // Digits need no JSON escaping, which chat_event relies on.
                std::string ev = chat_event(std::to_string(ns));
                (void)!write(c, ev.data(), ev.size());
                // The pause keeps events from piling up behind each other; 200 of them make a
                // stream last at least 40 ms, so the iteration time says little and us_per_delta
                // is the figure to read.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // The array's size counts the closing NUL, which must not go out on the wire.
            const char done[] = "data: [DONE]\n\n";
            (void)!write(c, done, sizeof done - 1);
            close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    int deltas_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_DeltaLatency(benchmark::State& state) {
    constexpr int kDeltas = 200;
    TimestampPeer peer(kDeltas);
    tq::util::HttpClient client;
    ModelRequest req;
    req.url = peer.url();
    req.body = Json{{"model", "m"}, {"stream", true}, {"messages", Json::array()}};
    double total_us = 0;
    int64_t count = 0;
    for (auto _ : state) {
        // Each response gets its own decoder, so nothing of the previous stream carries over.
        StreamDecoder d(WireShape::chat_completions);
        SendOptions opt;
        opt.on_body = [&](std::string_view chunk) {
            return d.feed(chunk, [&](StreamEvent& e) {
                auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                // Clock ticks are nanoseconds here: a difference of 250,000 adds 250 microseconds.
                total_us += static_cast<double>(now - std::stoll(e.text)) / 1000.0;
                ++count;
            });
        };
        SendOutcome out = send_with_retry(client, req, std::nullopt, opt);
        benchmark::DoNotOptimize(out.status);
    }
    state.counters["us_per_delta"] = count ? total_us / static_cast<double>(count) : 0;
}
BENCHMARK(BM_DeltaLatency)->Unit(benchmark::kMillisecond)->Iterations(tq::bench::runs(5));

// The same, through the whole bot-run call: routing, request shape, sender,
// decoder and delta forwarding up to the caller's callback.
void BM_BotStreamDeltaLatency(benchmark::State& state) {
    constexpr int kDeltas = 200;
    TimestampPeer peer(kDeltas);
    tq::util::HttpClient client;
    ModelProfile p;
    p.id = "bench";
    p.name = "bench";
    p.kind = "openai";
    // Cuts the 17 characters of "/chat/completions", leaving a base that ends in /v1.
    p.base_url = peer.url().substr(0, peer.url().size() - std::string("/chat/completions").size());
    p.model = "m";
    p.active = true;
    ModelCall call;
    call.profiles = {p};
    call.messages = {Json{{"role", "user"}, {"content", "go"}}};
    const ModelKeyReader keys = [](const ModelProfile&) { return std::optional<std::string>("k"); };
    double total_us = 0;
    int64_t count = 0;
    for (auto _ : state) {
        auto reply = stream_bot_completion(client, keys, call, [&](std::string_view t, std::string_view) {
            // An empty text carries no timestamp, and std::stoll would throw on it.
            if (t.empty()) return;
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            total_us += static_cast<double>(now - std::stoll(std::string(t))) / 1000.0;
            ++count;
        });
        benchmark::DoNotOptimize(reply);
    }
    state.counters["us_per_delta"] = count ? total_us / static_cast<double>(count) : 0;
}
BENCHMARK(BM_BotStreamDeltaLatency)->Unit(benchmark::kMillisecond)->Iterations(tq::bench::runs(5));

}  // namespace

BENCHMARK_MAIN();
