#include "shell/headless_host.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "shell/assets.hpp"
#include "util/http_request_reader.hpp"

namespace tq::shell {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// 8u << 20 is 8,388,608 bytes. A body above it makes the parser fail with an error of its own
// category, so serve_reading answers 400.
constexpr size_t kMaxBody = 8u << 20;
constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr int kReadTimeoutSecs = 30;
constexpr std::string_view kKeyHeader = "X-Tavro-Key";

// One open event stream. mu guards queue and closed; only the connection thread that created the
// subscriber waits on cv, so notify_one is enough.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
};

}  // namespace

// Must be owned by a shared_ptr, because accept_loop calls shared_from_this to keep the object
// alive for each connection thread.
struct HeadlessHost::Impl : core::EventSink, std::enable_shared_from_this<HeadlessHost::Impl> {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    AppContext context;
    std::unique_ptr<CommandRouter> router;
    // Declared after router, which it is built from, so it is destroyed first.
    std::unique_ptr<Bridge> bridge;
    // Read without a lock by the accept loop and the event streams, hence atomic. It goes from
    // false to true once, in the destructor.
    std::atomic<bool> stopping{false};
    std::atomic<size_t> live_connections{0};
    std::jthread accept_thread;

    // Guards subs. Where both locks are held, subs_mu is taken before a subscriber's mu; keep that
    // order or two threads can deadlock.
    std::mutex subs_mu;
    std::list<std::shared_ptr<Subscriber>> subs;

    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        broadcast(name, core::reply_text(payload));
    }

    // payload_json is pasted in as it stands, so it must already be valid JSON. Neither it nor
    // name may hold a line break, since a newline ends a field in the event stream format. Name
    // "tick" with payload 3 gives the data line {"event":"tick","payload":3}.
    void broadcast(std::string_view name, const std::string& payload_json) {
        std::string data = fmt::format("{{\"event\":{},\"payload\":{}}}",
                                       core::reply_text(core::Json(std::string(name))), payload_json);
        // The blank line made by the second newline is what tells the client that the event is
        // complete.
        std::string frame = fmt::format("event: {}\ndata: {}\n\n", name, data);
        std::lock_guard lock(subs_mu);
        for (auto& s : subs) {
            std::lock_guard sl(s->mu);
            s->queue.push_back(frame);
            s->cv.notify_one();
        }
    }

    bool host_ok(const http::request<http::string_body>& req) const {
        auto host = std::string(req[http::field::host]);
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
    }

    // A request with an Origin must come from this host's own page.
    bool origin_ok(const http::request<http::string_body>& req, bool required) const {
        auto it = req.find(http::field::origin);
        // Browsers usually leave Origin out of same-origin GETs, so the event stream accepts its
        // absence, while serve_invoke requires it.
        if (it == req.end()) return !required;
        return std::string(it->value()) == origin();
    }

    template <class Body>
    static void send(tcp::socket& sock, http::response<Body>& res) {
        boost::system::error_code ec;
        // Sets Content-Length from the body, so the body must be complete by now. A write error is
        // dropped because the connection ends after the answer either way.
        res.prepare_payload();
        http::write(sock, res, ec);
    }

    static http::response<http::string_body> plain(unsigned status, std::string body,
                                                   std::string type = "text/plain; charset=utf-8") {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        // Each connection carries one request; this tells the client not to send another on it.
        res.keep_alive(false);
        res.body() = std::move(body);
        return res;
    }

    void serve_events(tcp::socket& sock) {
        auto sub = std::make_shared<Subscriber>();
        {
            // Registering before the head is written means an event emitted in between waits in
            // the queue instead of being lost.
            std::lock_guard lock(subs_mu);
            subs.push_back(sub);
        }
        boost::system::error_code ec;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n: open\n\n";
        asio::write(sock, asio::buffer(head), ec);
        // A subscriber added after the destructor has walked the list never gets closed set. The
        // destructor sets stopping before that walk, so this test ends such a stream.
        while (!ec && !stopping) {
            std::string frame;
            {
                std::unique_lock lock(sub->mu);
                if (!sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !sub->queue.empty() || sub->closed; }))
                    frame = ": ping\n\n";  // finds a closed peer
                else if (sub->closed)
                    break;
                else {
                    // The frame is moved out under the lock but written after it is released, so a
                    // slow client does not hold up broadcast. Closing is tested first, so frames
                    // still queued at shutdown are dropped.
                    frame = std::move(sub->queue.front());
                    sub->queue.pop_front();
                }
            }
            asio::write(sock, asio::buffer(frame), ec);
        }
        std::lock_guard lock(subs_mu);
        subs.remove(sub);
    }

    void serve_invoke(tcp::socket& sock, const http::request<http::string_body>& req) {
        struct Answer {
            bool ok;
            std::string json;
        };
        // A promise cannot be copied, so the callback shares it through a pointer, which also
        // keeps it valid if the callback outlives this call. A second call of the callback would
        // throw from set_value.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto outcome = bridge->handle(req.body(), origin_ok(req, true), [promise](uint64_t, bool ok, std::string json) {
            promise->set_value(Answer{ok, std::move(json)});
        });
        if (outcome == Bridge::Outcome::refused) {
            auto res = plain(403, R"({"ok":false,"value":"refused"})", "application/json");
            return send(sock, res);
        }
        if (outcome == Bridge::Outcome::malformed) {
            auto res = plain(400, R"({"ok":false,"value":"malformed call"})", "application/json");
            return send(sock, res);
        }
        // Blocks this thread, and its connection slot, until the callback runs. If the callback is
        // destroyed without being called, get throws broken_promise and serve_guarded closes the
        // connection. a.json is inserted unquoted, so it must be JSON text.
        Answer a = future.get();
        auto res = plain(200, fmt::format("{{\"ok\":{},\"value\":{}}}", a.ok ? "true" : "false", a.json),
                         "application/json");
        send(sock, res);
    }

    void serve_reading(tcp::socket& sock) {
        timeval tv{kReadTimeoutSecs, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The parser holds a chunk line or the trailer in the buffer until it
        // is whole: the buffer's cap bounds them as the header limit bounds
        // the head.
        boost::beast::flat_buffer buffer(kMaxHeadBytes);
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxBody);
        parser.header_limit(kMaxHeadBytes);
        boost::system::error_code ec;
        // The head first: a transfer coding the program does not read is
        // refused before any of the body is, as on every other listener.
        http::read_header(sock, buffer, parser, ec);
        if (!ec) {
            // Declared outside the loop so that one variable is passed along for all
            // Transfer-Encoding lines of the request.
            bool chunked = false;
            const auto [first, last] = parser.get().equal_range(http::field::transfer_encoding);
            for (auto field = first; field != last; ++field) {
                const int status = util::transfer_coding_status(field->value(), chunked);
                // Zero lets the field pass; 501 is answered as such and any other value becomes
                // 400.
                if (status == 0) continue;
                auto res = status == 501 ? plain(501, "unsupported transfer coding")
                                         : plain(400, "malformed Transfer-Encoding");
                send(sock, res);
                return util::close_gracefully(sock.native_handle(), std::chrono::seconds(1));
            }
            http::read(sock, buffer, parser, ec);
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            auto res = plain(431, "request head too large");
            send(sock, res);
            // Closing with the rest of the request unread would reset the
            // connection and lose the answer.
            return util::close_gracefully(sock.native_handle(), std::chrono::seconds(1));
        }
        // A head the parser refuses (a coding applied twice, a bad field) is
        // answered 400 as on every other listener; a peer that went away or
        // fell silent gets nothing.
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message &&
            ec != http::error::need_more) {
            auto res = plain(400, "malformed request");
            send(sock, res);
            return util::close_gracefully(sock.native_handle(), std::chrono::seconds(1));
        }
        if (ec) return;
        auto req = parser.release();
        // Comes before routing, so every path below, static pages included, is reached only with
        // an accepted Host.
        if (!host_ok(req)) {
            auto res = plain(421, "wrong host");
            return send(sock, res);
        }
        std::string target(req.target());
        // "/app.js?v=2" becomes "/app.js". Without a question mark find returns npos and substr
        // keeps the whole target.
        std::string path = target.substr(0, target.find('?'));
        bool keyed = bridge->key_matches(std::string(req[kKeyHeader]));

        if (path == "/__shell/invoke") {
            if (req.method() != http::verb::post) {
                auto res = plain(405, "POST only");
                return send(sock, res);
            }
            return serve_invoke(sock, req);
        }
        if (path == "/__shell/events") {
            if (!keyed || !origin_ok(req, false)) {
                auto res = plain(403, "refused");
                return send(sock, res);
            }
            return serve_events(sock);
        }
        // The script is built from the invoke key, so the caller must already hold that key, and a
        // request with any Origin header is refused, even this host's own.
        if (path == "/__shell/bridge.js") {
            // The test asks for the script with the key it was given.
            if (!keyed || req.find(http::field::origin) != req.end()) {
                auto res = plain(403, "refused");
                return send(sock, res);
            }
            auto res = plain(200, bridge_script(options.invoke_key, BridgeTransport::http), "text/javascript");
            return send(sock, res);
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = plain(405, "GET only");
            return send(sock, res);
        }
        auto answer = context.serve(path);
        if (!answer) {
            auto res = plain(500, answer.error());
            return send(sock, res);
        }
        auto res = plain(200, std::move(answer->body), answer->content_type);
        if (!answer->policy.empty()) res.set("Content-Security-Policy", answer->policy);
        send(sock, res);
    }

    // The connection thread's edge: a request the parser cannot hold (a
    // field past its 64 KiB) is answered 431, any other failure closes the
    // connection; either is logged and ends this connection only.
    void serve_guarded(tcp::socket sock) {
        std::string failure;
        try {
            serve_reading(sock);
            // The socket is a by-value parameter, so returning closes it. Nothing may escape this
            // function's handlers on the way: an exception leaving a detached thread ends the
            // whole process.
            return;
        } catch (const std::length_error& e) {
            failure = e.what();
            auto res = plain(431, "request head too large");
            // The peer may be gone or the send may fail; that must not replace the failure about
            // to be logged.
            try {
                send(sock, res);
            } catch (...) {
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        boost::system::error_code ignored;
        sock.close(ignored);
        core::write_log_line(options.log_dir, "WARN",
                             fmt::format("Headless bridge request failed: {}", failure));
    }

    void accept_loop(std::stop_token st) {
        while (!st.stop_requested()) {
            boost::system::error_code ec;
            tcp::socket sock(io);
            acceptor.accept(sock, ec);
            if (ec) {
                // The destructor sets stopping before it disturbs the acceptor, so an accept error
                // caused by shutdown ends the loop while other errors are retried.
                if (stopping) return;
                continue;
            }
            // One thread per connection, so their number is capped.
            if (live_connections.fetch_add(1) >= options.max_connections) {
                live_connections.fetch_sub(1);
                sock.close(ec);
                continue;
            }
            std::thread([self = shared_from_this(), s = std::move(sock)]() mutable {
                self->serve_guarded(std::move(s));
                self->live_connections.fetch_sub(1);
            }).detach();
        }
    }
};

HeadlessHost::HeadlessHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HeadlessHost>> HeadlessHost::start(Options options, CommandRouter::Dispatch dispatch) {
    // Shared so connection threads outlive a host that is torn down first.
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl->options.port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(64, ec);
    if (ec) return fail(fmt::format("无法在 127.0.0.1 上监听: {}", ec.message()));
    // Asks the socket rather than the options, because port 0 makes the system choose one. host_ok
    // and origin depend on the real number.
    impl->port = impl->acceptor.local_endpoint().port();
    impl->context = build_app_context();
    impl->context.saved_theme = impl->options.saved_theme;
    impl->router = std::make_unique<CommandRouter>(std::move(dispatch));
    impl->bridge = std::make_unique<Bridge>(impl->options.invoke_key, *impl->router, impl->options.log_dir);
    core::install_event_sink(impl);
    // Started last: connection threads use port, context, router and bridge without a lock, so
    // these must be set by now. The raw pointer is enough because the destructor joins this thread
    // before letting go of impl_.
    impl->accept_thread = std::jthread([raw = impl.get()](std::stop_token st) { raw->accept_loop(st); });
    return std::unique_ptr<HeadlessHost>(new HeadlessHost(std::move(impl)));
}

HeadlessHost::~HeadlessHost() {
    impl_->stopping = true;
    core::install_event_sink(nullptr);
    boost::system::error_code ec;
    // cancel reaches only asynchronous operations. The accept loop sits in a blocking accept,
    // which on Linux the shutdown of the listening socket wakes with an error.
    impl_->acceptor.cancel(ec);
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->acceptor.close(ec);
    impl_->accept_thread.request_stop();
    // After the join no new connection can start; detached connection threads may still be running
    // and keep Impl alive themselves.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    std::lock_guard lock(impl_->subs_mu);
    for (auto& s : impl_->subs) {
        std::lock_guard sl(s->mu);
        // Set under the subscriber's mutex so that its thread cannot miss the change between
        // testing the condition and going to sleep.
        s->closed = true;
        s->cv.notify_one();
    }
}

uint16_t HeadlessHost::port() const { return impl_->port; }
std::string HeadlessHost::origin() const { return impl_->origin(); }
// Takes payload already serialized, unlike Impl::emit, which serializes first; both end in
// broadcast.
void HeadlessHost::emit(std::string_view name, const std::string& payload_json) {
    impl_->broadcast(name, payload_json);
}

}  // namespace tq::shell
