/*
 * Serves scripted HTTP answers over blocking sockets, with one thread accepting and one more per
 * connection. Each connection thread reads a request, logs it, picks a handler by path and lets it
 * write through an HttpExchange, whose flags then decide whether the connection takes another
 * request. One mutex guards the routes, the log, the connection and thread lists and the stopping
 * flag. Stopping sets that flag, shuts the sockets down to wake blocked threads, and joins them
 * without holding the mutex.
 */
#include "support/http_test_server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace tq::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Taken as unsigned char because tolower is undefined for negative values, which a plain char
    // above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // A header sent several times has several entries, of which this returns one; header_lines
    // keeps them all in order.
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

namespace detail {

// Shared by the server and its connections, so that a pausing handler can wait on the condition
// variable and wake as soon as stopping is set.
struct ServerSync {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
};

struct HttpConn {
    ServerSync& server;
    tcp::socket socket;
    bool open = true;  // guarded by server.mutex
    // Holds a reference to the socket above, so it is created only once the connection sits at its
    // final heap address, and being declared later it is destroyed first.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls{};

    void write(std::string_view bytes, bool& gone) {
        // A failed write is final: every later write on this exchange is skipped, so handlers need
        // not check after each one.
        if (gone) return;
        boost::system::error_code ec;
        if (tls)
            asio::write(*tls, asio::buffer(bytes.data(), bytes.size()), ec);
        else
            asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) gone = true;
    }
};

}  // namespace detail

struct HttpTestServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::string address;
    std::thread accept_thread;
    Handler fallback;
    std::unique_ptr<asio::ssl::context> tls;

    detail::ServerSync sync;
    // A second name for the mutex in sync, not a second lock; sync must be declared before it.
    std::mutex& mutex = sync.mutex;
    std::map<std::string, Handler> routes;
    std::vector<RecordedRequest> log;
    std::list<std::shared_ptr<detail::HttpConn>> conns;
    std::vector<std::thread> threads;

    void accept_loop();
    void serve(const std::shared_ptr<detail::HttpConn>& conn);
};

// --- HttpExchange -------------------------------------------------------------

// A head and a body written apart would wait for the peer's delayed
// acknowledgement on a kept-alive connection: a whole answer goes in one write.
void HttpExchange::write_head(int status, const HeaderList& headers, std::string_view framing,
                              std::string_view body) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += framing;
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    head += body;
    conn_.write(head, gone_);
}

void HttpExchange::respond(int status, std::string_view body, const HeaderList& headers) {
    write_head(status, headers, fmt::format("Content-Length: {}\r\n", body.size()), body);
    answered_ = true;
}

void HttpExchange::respond_in_two_writes(int status, std::string_view body,
                                         const HeaderList& headers) {
    write_head(status, headers, fmt::format("Content-Length: {}\r\n", body.size()));
    conn_.write(body, gone_);
    answered_ = true;
}

// Leaves the request marked unanswered until end_chunked, so a handler that returns in mid-body
// drops the connection and the client sees a cut-off answer.
void HttpExchange::begin_chunked(int status, const HeaderList& headers) {
    write_head(status, headers, "Transfer-Encoding: chunked\r\n");
}

void HttpExchange::chunk(std::string_view bytes) {
    if (bytes.empty()) return;  // an empty chunk would end the body
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    conn_.write(fmt::format("{:x}\r\n", bytes.size()), gone_);
    conn_.write(bytes, gone_);
    conn_.write("\r\n", gone_);
}

void HttpExchange::end_chunked() {
    conn_.write("0\r\n\r\n", gone_);
    answered_ = true;
}

void HttpExchange::begin_stream(int status, const HeaderList& headers) {
    // Cleared before the head is written, so that the head says "Connection: close" and the
    // serving loop ends after the handler.
    keep_alive_ = false;
    write_head(status, headers, "");
    answered_ = true;
}

// Does not mark the request answered: a handler that uses nothing else has its connection closed
// on return.
void HttpExchange::write_raw(std::string_view bytes) { conn_.write(bytes, gone_); }

bool HttpExchange::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(conn_.server.mutex);
    // The predicate covers spurious wake-ups and a stop that came before the wait. wait_for
    // returns its value, so a full wait gives true and a stop gives false. The mutex is released
    // while waiting.
    return !conn_.server.cv.wait_for(lock, d, [&] { return conn_.server.stopping; });
}

void HttpExchange::stall() {
    int fd = conn_.socket.native_handle();
    while (true) {
        pollfd p{fd, POLLRDHUP, 0};
        // A zero timeout only looks at the socket; the waiting is done by pause, which a stop can
        // interrupt. POLLHUP and POLLERR are reported without being asked for.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        if (!pause(std::chrono::milliseconds(20))) break;
    }
    // Makes the serving loop close the connection, whether the client left or the server is
    // stopping.
    gone_ = true;
}

void HttpExchange::close() {
    ::shutdown(conn_.socket.native_handle(), SHUT_RDWR);
    // Only shut down here; the descriptor itself is closed by the connection's thread once the
    // handler returns.
    keep_alive_ = false;
    gone_ = true;
}

// --- HttpTestServer -----------------------------------------------------------

HttpTestServer::HttpTestServer(std::string_view address, std::optional<TlsConfig> tls,
                               uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::string(address);
    if (tls) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(impl_->address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Read back after bind because port 0 lets the system choose one.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, since the thread uses the acceptor and the TLS context set up above.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::Impl::accept_loop() {
    while (true) {
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        std::lock_guard lock(mutex);
        // Checked under the mutex that stop holds while it walks the connections: a new one is
        // either already listed and gets shut down, or is dropped here as its socket goes out of
        // scope.
        if (sync.stopping) return;
        if (ec) continue;
        auto conn = std::make_shared<detail::HttpConn>(detail::HttpConn{sync, std::move(socket)});
        conns.push_back(conn);
        threads.emplace_back([this, conn] {
            // Named, so a test counting the program's own threads can leave the stand-in's out.
            (void)::pthread_setname_np(::pthread_self(), kStandinThreadName);
            serve(conn);
        });
    }
}

void HttpTestServer::Impl::serve(const std::shared_ptr<detail::HttpConn>& conn) {
    // Lives across requests, because a read may take in the start of the next request, which must
    // not be lost. The parser is made anew for each message.
    boost::beast::flat_buffer buffer;
    bool handshaken = true;
    if (tls) {
        conn->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(conn->socket, *tls);
        boost::system::error_code ec;
        conn->tls->handshake(asio::ssl::stream_base::server, ec);
        handshaken = !ec;
    }
    while (handshaken) {
        http::request_parser<http::string_body> parser;
        // 64 << 20 is 67,108,864 bytes (64 MiB), well over Beast's default of 1 MiB for requests.
        parser.body_limit(64u << 20);
        boost::system::error_code ec;
        if (conn->tls)
            http::read(*conn->tls, buffer, parser, ec);
        else
            http::read(conn->socket, buffer, parser, ec);
        // Ends the loop when the client closes, sends something that can't be parsed, or a stop
        // shuts the socket down.
        if (ec) break;
        auto& msg = parser.get();

        RecordedRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // "/a?x=1" has its "?" at index 2, giving "/a"; without one, find returns npos and the
        // whole target is kept.
        req.path = req.target.substr(0, req.target.find('?'));
        for (const auto& field : msg) {
            req.headers.emplace(lower(field.name_string()), std::string(field.value()));
            req.header_lines.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.body = msg.body();

        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Logged before the handler runs, so a client that has its answer will find its
            // request in the log.
            log.push_back(req);
            if (auto it = routes.find(req.path); it != routes.end())
                handler = it->second;
            else
                handler = fallback;
        }
        HttpExchange ex(*conn, std::move(req));
        ex.keep_alive_ = msg.keep_alive();
        if (handler)
            handler(ex);
        else
            ex.respond(404, "not found");
        // Another request is read only after a finished answer on a connection that both sides
        // keep open and no write, stall or close has marked gone.
        if (!ex.answered_ || !ex.keep_alive_ || ex.gone_) break;
    }
    // Closing and clearing open happen under one lock, so stop can't shut down a descriptor number
    // that has since been reused.
    std::lock_guard lock(mutex);
    boost::system::error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
    conn->open = false;
}

void HttpTestServer::on(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

void HttpTestServer::on_any(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void HttpTestServer::clear_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
}

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path) const {
    return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", impl_->address, impl_->port, path);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// A second call returns at once, so the destructor may follow an explicit stop. Call it from
// outside the handlers, as it joins the threads they run on.
void HttpTestServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->sync.stopping) return;
        impl_->sync.stopping = true;
        // shutdown(2) wakes a thread blocked in accept or read on Linux.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (auto& c : impl_->conns)
            if (c->open) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    }
    impl_->sync.cv.notify_all();
    // Joined first, so no connection thread can be added after the list is taken below.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    {
        std::lock_guard lock(impl_->mutex);
        // Moved out so the joins run unlocked: each connection thread needs the mutex to finish.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace tq::test
