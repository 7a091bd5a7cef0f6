#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 at a random port, for tests.
//
//   tq::test::HttpTestServer server;
//   server.on("/v1/chat", [](tq::test::HttpExchange& ex) {
//       ex.begin_stream(200, {{"Content-Type", "text/event-stream"}});
//       ex.write_raw("data: one\n\n");
//       ex.pause(50ms);
//       ex.write_raw("data: two\n\n");
//   });
//   client.send({.url = server.url("/v1/chat")});
//   server.requests();  // what the client sent
//
// Every connection runs on its own thread, so a handler may block, pause or
// stall as a misbehaving peer would. A handler answers once per request; when
// it returns without answering, the connection is closed. Paths match
// exactly (query excluded); an unrouted path goes to the fallback handler,
// else answers 404.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::test {

// The name of the threads that serve the stand-in's connections.
inline constexpr const char* kStandinThreadName = "tq-standin";

namespace detail {
struct HttpConn;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A server certificate and its key (PEM), e.g. from make_test_certificates.
struct TlsConfig {
    std::string cert_pem;
    std::string key_pem;
};

struct RecordedRequest {
    std::string method;
    std::string target;                               // as sent: path and query
    std::string path;                                 // without the query
    std::multimap<std::string, std::string> headers;  // lower-cased names
    HeaderList header_lines;                          // as sent, in order
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

class HttpExchange {
  public:
    const RecordedRequest& request() const { return request_; }

    // A complete answer with Content-Length; the connection stays open.
    void respond(int status, std::string_view body = {}, const HeaderList& headers = {});
    // The same answer with its head and body in two writes, as many servers
    // send them: the body waits for the client's acknowledgement of the head.
    void respond_in_two_writes(int status, std::string_view body, const HeaderList& headers = {});
    // A chunked answer, written piece by piece.
    void begin_chunked(int status, const HeaderList& headers = {});
    void chunk(std::string_view bytes);
    void end_chunked();
    // An answer without length, ended by closing the connection.
    void begin_stream(int status, const HeaderList& headers = {});
    // Bytes as they stand: a hand-made head, half a line, garbage.
    void write_raw(std::string_view bytes);
    // Waits; returns early (false) when the server stops.
    bool pause(std::chrono::milliseconds d);
    // Says nothing until the client hangs up or the server stops.
    void stall();
    // Drops the connection at once.
    void close();
    // True once a write failed: the client has gone.
    bool client_gone() const { return gone_; }

  private:
    friend class HttpTestServer;
    HttpExchange(detail::HttpConn& conn, RecordedRequest request)
        : conn_(conn), request_(std::move(request)) {}
    void write_head(int status, const HeaderList& headers, std::string_view framing,
                    std::string_view body = {});
    detail::HttpConn& conn_;
    RecordedRequest request_;
    bool answered_ = false;
    bool keep_alive_ = false;
    bool gone_ = false;
};

using Handler = std::function<void(HttpExchange&)>;

class HttpTestServer {
  public:
    // Listening once constructed, on 127.0.0.1 unless another address is
    // named, on a free port unless one is named; with `tls`, every
    // connection speaks TLS first.
    explicit HttpTestServer(std::string_view address = "127.0.0.1",
                            std::optional<TlsConfig> tls = std::nullopt, uint16_t port = 0);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void on(std::string path, Handler handler);
    // For every path without a route of its own.
    void on_any(Handler handler);
    // Drops every route: from now on the fallback answers every path.
    void clear_routes();
    uint16_t port() const;
    // "http://ADDRESS:PORT" + path ("https://" with TLS)
    std::string url(std::string_view path = "/") const;
    // Requests received so far, in order.
    std::vector<RecordedRequest> requests() const;
    // Stops listening, wakes paused handlers, drops connections, joins threads.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::test
