/*
 * Drives HttpClient over real loopback sockets and checks both ends of an exchange: the result or
 * error kind that send() returns, and the requests an HttpTestServer recorded. The usual course is
 * to register handlers by path, build a request with get(), adjust its fields, send it and
 * compare. Tests on the HttpClientTest fixture treat loopback as public, while the HttpClientReach
 * tests start with the address rules in force. The proxy resolver and the environment are
 * process-wide, so the test that changes them has to put them back.
 */
#include "util/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/http_test_server.hpp"
#include "support/loopback_port.hpp"
#include "support/public_loopback.hpp"
#include "util/sse.hpp"

namespace {

using namespace std::chrono_literals;
using tq::test::HttpExchange;
using tq::test::HttpTestServer;
using tq::util::HttpClient;
using tq::util::HttpErrorKind;
using tq::util::HttpRequest;

// The client's workings against loopback stand-ins that play public hosts.
class HttpClientTest : public ::testing::Test {
    tq::test::PublicLoopback public_loopback_;
};

// Leaves the method, headers and redirect settings at their defaults, so a test sets just what it
// is about.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.total_timeout = 20s;  // keeps a broken test from hanging the suite
    return r;
}

TEST_F(HttpClientTest, GetSendsOnlyWhatTheCallerGave) {
    HttpTestServer server;
    server.on("/hello", [](HttpExchange& ex) {
        ex.respond(200, "hi", {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}});
    });
    HttpRequest req = get(server.url("/hello?q=1"));
    // libcurl reads "Name:" with nothing after it as an order to drop that header, so an empty
    // value needs special handling to reach the server.
    req.headers = {{"X-Custom", "yes"}, {"X-Empty", ""}};
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi");
    // Lookup ignores case; the server sent the name as X-One.
    EXPECT_EQ(res->header("x-one"), "1");
    EXPECT_EQ(res->header("X-ONE"), "1");
    // Repeated headers stay separate entries. Set-Cookie in particular cannot be joined into one
    // line, since cookie dates may contain commas.
    EXPECT_EQ(res->headers.count("set-cookie"), 2u);
    EXPECT_EQ(res->effective_url, server.url("/hello?q=1"));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello?q=1");
    EXPECT_EQ(seen[0].header("x-custom"), "yes");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_FALSE(seen[0].header("user-agent"));
    EXPECT_FALSE(seen[0].header("accept"));
}

TEST_F(HttpClientTest, PostAndOtherMethodsCarryTheBodyAsGiven) {
    HttpTestServer server;
    // Sends the received body back, so the response shows what arrived; 201 tells this handler's
    // answer from a default 200.
    server.on("/echo", [](HttpExchange& ex) { ex.respond(201, ex.request().body); });
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpRequest req = get(server.url("/echo"));
        req.method = method;
        req.body = R"({"a":1})";
        auto res = HttpClient().send(req);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->body, req.body);
        auto last = server.requests().back();
        EXPECT_EQ(last.method, method);
        // libcurl's form content type must not slip in.
        EXPECT_FALSE(last.header("content-type"));
        // libcurl may add "Expect: 100-continue" to an upload and then hold the body back while it
        // waits for the server's go-ahead.
        EXPECT_FALSE(last.header("expect"));
    }
    // The suppressed content type must not take the caller's own one with it.
    HttpRequest typed = get(server.url("/echo"));
    typed.method = "POST";
    typed.body = "{}";
    typed.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(HttpClient().send(typed));
    EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
}

TEST_F(HttpClientTest, InvalidRequestsAreRefused) {
    HttpTestServer server;
    HttpRequest injected = get(server.url("/"));
    // Written out as it stands, this value would end its line and add a second header, X-Evil, to
    // the request.
    injected.headers = {{"X-A", "v\r\nX-Evil: 1"}};
    auto res = HttpClient().send(injected);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest);

    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        auto r = HttpClient().send(get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpErrorKind::UnsupportedProtocol);
    }
    // The error passes through TRY as its message.
    auto through_try = [&]() -> tq::Result<int> {
        // On failure TRY returns from the lambda, which is why it sits in one. The error kind is
        // lost on the way and the message text remains, so that text has to name the scheme.
        auto r = TRY(HttpClient().send(get("file:///etc/passwd")));
        return r.status;
    }();
    ASSERT_FALSE(through_try);
    EXPECT_NE(through_try.error().find("file"), std::string::npos);

    // The scheme is allowed but there is no host, so this counts as a bad request and not as an
    // unsupported protocol.
    auto malformed = HttpClient().send(get("http://"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, HttpErrorKind::InvalidRequest);
    // The server was listening all along, so its empty log shows that the injected header was
    // refused before the request went out.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAskedAndNeverLeakCredentials) {
    HttpTestServer other;
    other.on("/landing", [](HttpExchange& ex) { ex.respond(200, "landed"); });
    HttpTestServer server;
    // Same address but another port, which makes it another origin. That alone must be enough to
    // drop the credentials.
    const std::string away = fmt::format("http://127.0.0.1:{}/landing", other.port());
    server.on("/away", [&](HttpExchange& ex) { ex.respond(302, "moved", {{"Location", away}}); });
    server.on("/here", [](HttpExchange& ex) { ex.respond(307, "", {{"Location", "/final"}}); });
    server.on("/final", [](HttpExchange& ex) { ex.respond(200, ex.request().method); });
    server.on("/file", [](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", "file:///etc/passwd"}});
    });
    server.on("/loop", [](HttpExchange& ex) { ex.respond(302, "", {{"Location", "/loop"}}); });

    HttpRequest req = get(server.url("/away"));
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "1"}};
    // Without follow_redirects a 302 is an ordinary result: status, body and Location reach the
    // caller, and the target is not contacted.
    auto plain = HttpClient().send(req);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->body, "moved");
    EXPECT_EQ(plain->header("location"), away);
    EXPECT_TRUE(other.requests().empty());

    req.follow_redirects = true;
    auto followed = HttpClient().send(req);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "landed");
    EXPECT_EQ(followed->effective_url, away);
    ASSERT_EQ(other.requests().size(), 1u);
    // Authorization and Cookie are dropped on the way to the other origin, while a header that
    // carries no credentials, X-Keep, travels on.
    const auto hop = other.requests()[0];
    EXPECT_FALSE(hop.header("authorization"));
    EXPECT_FALSE(hop.header("cookie"));
    EXPECT_EQ(hop.header("x-keep"), "1");

    // Same origin keeps the credentials; 307 keeps the method and body.
    HttpRequest same = get(server.url("/here"));
    same.method = "POST";
    same.body = "payload";
    same.headers = {{"Authorization", "Bearer secret"}};
    same.follow_redirects = true;
    auto kept = HttpClient().send(same);
    ASSERT_TRUE(kept);
    // /final answers with the method it saw, so this body shows that the second request was still
    // a POST.
    EXPECT_EQ(kept->body, "POST");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer secret");
    EXPECT_EQ(server.requests().back().body, "payload");

    // The scheme check covers redirect targets too; otherwise a server could point the client at a
    // local file.
    HttpRequest to_file = get(server.url("/file"));
    to_file.follow_redirects = true;
    auto refused = HttpClient().send(to_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::UnsupportedProtocol);

    HttpRequest loop = get(server.url("/loop"));
    loop.follow_redirects = true;
    // /loop redirects to itself, so only this limit ends the chain. Running into it is an error,
    // not a success carrying the last 302.
    loop.max_redirects = 3;
    auto looped = HttpClient().send(loop);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind, HttpErrorKind::TooManyRedirects);
}

TEST_F(HttpClientTest, SeeOtherTurnsPostIntoGet) {
    HttpTestServer server;
    server.on("/form", [](HttpExchange& ex) { ex.respond(303, "", {{"Location", "/result"}}); });
    server.on("/result", [](HttpExchange& ex) { ex.respond(200, ex.request().method); });
    HttpRequest req = get(server.url("/form"));
    req.method = "POST";
    req.body = "x=1";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.follow_redirects = true;
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET");
    auto last = server.requests().back();
    // The 303 hop goes out as GET without the body, so the Content-Type that described the body
    // has to go as well.
    EXPECT_TRUE(last.body.empty());
    EXPECT_FALSE(last.header("content-type"));
}

// Puts an environment variable back when the test ends.
struct EnvGuard {
    std::string name;
    // Empty means the variable was not set before. The destructor then removes it, since set to ""
    // and not set are different states.
    std::optional<std::string> old;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        // Copied before setenv runs, because the pointer from getenv may stop being valid once the
        // environment changes.
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value, 1);
    }
    ~EnvGuard() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST_F(HttpClientTest, ProxyComesFromTheResolverNotTheEnvironment) {
    HttpTestServer server;
    server.on("/p", [](HttpExchange& ex) { ex.respond(200, "direct"); });
    HttpTestServer proxy;
    // A plain HTTP request through a proxy carries the whole URL as its target, hence a handler
    // keyed by URL and not by path.
    proxy.on("http://upstream.invalid/p", [](HttpExchange& ex) { ex.respond(200, "proxied"); });

    // A proxy named in the environment is never used behind the caller's back
    // (a made-up host name, so no built-in localhost bypass can hide it).
    const std::string env_proxy = proxy.url("");
    // libcurl looks at such variables by itself. The guards live to the end of the test, so the
    // resolver part below runs with them set too.
    EnvGuard env1("http_proxy", env_proxy.c_str());
    EnvGuard env2("HTTP_PROXY", env_proxy.c_str());
    EnvGuard env3("ALL_PROXY", env_proxy.c_str());
    HttpRequest plain = get(fmt::format("http://direct.invalid:{}/p", server.port()));
    // Names under .invalid do not resolve, so the pin supplies the address to connect to.
    plain.pin_address = "127.0.0.1";
    auto direct = HttpClient().send(plain);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
    // Once more without a pin, so that pinning cannot be what kept the proxy out.
    HttpRequest unpinned = get(server.url("/p"));
    ASSERT_TRUE(HttpClient().send(unpinned));
    EXPECT_TRUE(proxy.requests().empty());

    std::vector<std::string> asked;
    // The resolver is process-wide and this one holds references to locals of the test.
    tq::util::set_proxy_resolver([&](const std::string& url) {
        asked.push_back(url);
        return tq::util::ProxyChoice::via(proxy.url(""));
    });
    auto via = HttpClient().send(get("http://upstream.invalid/p"));
    // Removed before the assertions: a failing ASSERT_TRUE returns at once and would leave later
    // tests a resolver that refers to destroyed locals.
    tq::util::set_proxy_resolver(nullptr);
    ASSERT_TRUE(via) << via.error().message;
    EXPECT_EQ(via->body, "proxied");
    // Asked once, with the full URL of the request.
    EXPECT_EQ(asked, std::vector<std::string>{"http://upstream.invalid/p"});
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Host names the upstream, not the proxy. The made-up name needs no pin here, as the client
    // leaves resolving it to the proxy.
    EXPECT_EQ(proxy.requests()[0].header("host"), "upstream.invalid");
}

TEST_F(HttpClientTest, PinnedAddressServesAMadeUpHostName) {
    HttpTestServer server;
    server.on("/pin", [](HttpExchange& ex) { ex.respond(200, "pinned"); });
    server.on("/bounce", [](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", "http://elsewhere.invalid/"}});
    });
    // The name cannot be resolved, so an answer proves that the pinned address was used. The port
    // belongs to the string because a Host header must carry a port other than the default.
    const std::string host = fmt::format("api.example.invalid:{}", server.port());
    HttpRequest req = get(fmt::format("http://{}/pin", host));
    req.pin_address = "127.0.0.1";
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "pinned");
    // The pin changes where the connection goes, not what the server is told: Host is still the
    // made-up name and its port.
    EXPECT_EQ(server.requests().back().header("host"), host);

    // The pin was approved for one host; a hop to another is not taken unchecked.
    HttpRequest bounce = get(fmt::format("http://{}/bounce", host));
    bounce.pin_address = "127.0.0.1";
    bounce.follow_redirects = true;
    // With no redirect_check set, the hop to elsewhere.invalid is refused, which has its own error
    // kind.
    auto refused = HttpClient().send(bounce);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::RedirectRefused);

    // Called with the target URL of the hop. Returning an error stops the request, and its text
    // becomes the message the caller sees.
    bounce.redirect_check = [](const std::string& next) -> tq::Result<std::optional<std::string>> {
        return tq::fail("blocked " + next);
    };
    auto vetoed = HttpClient().send(bounce);
    ASSERT_FALSE(vetoed);
    EXPECT_EQ(vetoed.error().message, "blocked http://elsewhere.invalid/");
}

TEST_F(HttpClientTest, FailuresAreToldApart) {
    HttpTestServer server;
    server.on("/silent", [](HttpExchange& ex) { ex.stall(); });
    server.on("/trickle", [](HttpExchange& ex) {
        ex.begin_chunked(200);
        ex.chunk("first");
        ex.stall();
    });
    // Ten chunks with 60 ms after each take about 600 ms, longer than the 400 ms idle limit used
    // below, though each pause is far shorter. It passes only if arriving data restarts the idle
    // clock.
    server.on("/slow-but-alive", [](HttpExchange& ex) {
        ex.begin_chunked(200);
        for (int i = 0; i < 10; ++i) {
            ex.chunk("x");
            ex.pause(60ms);
        }
        ex.end_chunked();
    });
    // Promises 100 bytes, sends 5 and closes, so the body ends early without any timer being
    // involved.
    server.on("/half", [](HttpExchange& ex) {
        ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
        ex.close();
    });

    struct Case {
        const char* name;
        std::string path;
        // These replace the request's own values, including the 20 s total from get(); nullopt
        // leaves that limit unset for the case.
        std::optional<std::chrono::milliseconds> total, headers, idle;
        std::optional<HttpErrorKind> kind;  // nullopt: success
    };
    // In the timeout cases just one limit is short, 300 ms, and the others are seconds away or
    // unset. The error kind therefore shows which limit fired.
    const std::vector<Case> cases = {
        {"total", "/silent", 300ms, std::nullopt, std::nullopt, HttpErrorKind::Timeout},
        {"headers", "/silent", 20s, 300ms, std::nullopt, HttpErrorKind::HeadersTimeout},
        {"idle mid body", "/trickle", 20s, 5s, 300ms, HttpErrorKind::IdleTimeout},
        // Idle counts silence between bytes, not the whole body.
        {"idle resets on data", "/slow-but-alive", 20s, 5s, 400ms, std::nullopt},
        {"cut short", "/half", 20s, std::nullopt, std::nullopt, HttpErrorKind::Transfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req = get(server.url(c.path));
        req.total_timeout = c.total;
        req.headers_timeout = c.headers;
        req.idle_timeout = c.idle;
        auto res = HttpClient().send(req);
        if (!c.kind) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body, std::string(10, 'x'));
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().kind, *c.kind) << res.error().message;
        }
    }

    // Nothing listens on this port, so the connection itself fails, before any of the limits above
    // could matter.
    auto refused = HttpClient().send(get(fmt::format("http://127.0.0.1:{}/", tq::test::unused_loopback_port())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
}

TEST_F(HttpClientTest, MaxBodySize) {
    HttpTestServer server;
    server.on("/ten", [](HttpExchange& ex) { ex.respond(200, "0123456789"); });
    HttpRequest req = get(server.url("/ten"));
    // The limit is inclusive: a body of 10 bytes passes at 10 and is refused at 9, with an error
    // and not a shortened body.
    req.max_body_bytes = 10;
    ASSERT_TRUE(HttpClient().send(req));
    req.max_body_bytes = 9;
    auto res = HttpClient().send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::TooLarge);
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArriveAndStopsOnRequest) {
    HttpTestServer server;
    server.on("/stream", [](HttpExchange& ex) {
        ex.begin_chunked(200, {{"Content-Type", "text/plain"}});
        // The pauses keep the parts from arriving in one read, which the exact chunk comparison
        // below depends on.
        for (const char* part : {"one", "two", "three"}) {
            ex.chunk(part);
            ex.pause(30ms);
        }
        ex.end_chunked();
    });
    std::vector<std::string> chunks;
    int status_seen = 0;
    HttpRequest req = get(server.url("/stream"));
    // Has to run before the first on_body call, which the empty chunks list confirms. Returning
    // true lets the transfer go on.
    req.on_headers = [&](int status, const tq::util::HttpHeaders& h) {
        status_seen = status;
        EXPECT_EQ(h.find("content-type")->second, "text/plain");
        EXPECT_TRUE(chunks.empty());
        return true;
    };
    req.on_body = [&](std::string_view c) {
        // Copied into a string, since a string_view does not own the bytes it shows.
        chunks.emplace_back(c);
        return true;
    };
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(status_seen, 200);
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two", "three"}));
    // With on_body set the data goes to the callback alone, and the result's body stays empty.
    EXPECT_TRUE(res->body.empty());
    EXPECT_FALSE(res->stopped);

    // Needed before the request is reused: its on_headers callback still expects the list to be
    // empty.
    chunks.clear();
    req.on_body = [&](std::string_view c) {
        chunks.emplace_back(c);
        // Returning false ends the transfer after this chunk. That counts as success with
        // `stopped` set, not as an error.
        return false;
    };
    auto stopped = HttpClient().send(req);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(stopped->stopped);
    EXPECT_EQ(chunks.size(), 1u);
}

TEST_F(HttpClientTest, CancelAbortsAStalledStream) {
    HttpTestServer server;
    server.on("/hang", [](HttpExchange& ex) {
        ex.begin_chunked(200);
        ex.chunk("a");
        ex.stall();
    });
    tq::util::CancelHandle cancel;
    // Set by the body callback and polled by the canceller thread, hence atomic.
    std::atomic<bool> got_first{false};
    HttpRequest req = get(server.url("/hang"));
    // The request's copy shares its state with `cancel`, so calling cancel() on the local handle
    // reaches a transfer that is already running.
    req.cancel = cancel;
    req.on_body = [&](std::string_view) {
        got_first = true;
        return true;
    };
    // Waits for the first chunk, so that the cancel lands in the middle of the body and not before
    // the request is sent. As a jthread it is joined at the end of the scope, before the flag and
    // the handle it refers to are destroyed.
    std::jthread canceller([&] {
        while (!got_first) std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    auto res = HttpClient().send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);

    // A handle cancelled beforehand sends nothing.
    auto again = HttpClient().send(req);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
    // Only the first send reached the server. Cancelling is permanent for this handle, so the
    // request cannot be sent again with it.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, EventStreamEndToEnd) {
    HttpTestServer server;
    server.on("/events", [](HttpExchange& ex) {
        ex.begin_stream(200, {{"Content-Type", "text/event-stream"}});
        // A line starting with a colon is a comment and makes no event. The write stops inside the
        // JSON string, so the reader has to keep the unfinished line until the next chunk.
        ex.write_raw(": hello\r\nevent: delta\r\ndata: {\"t\":\"He");
        ex.pause(20ms);
        // Completes "Hello" and switches from CRLF to bare LF, both valid line ends. The tail has
        // no blank line after it, so it never becomes an event and the count stays at two.
        ex.write_raw("llo\"}\r\n\r\ndata: [DONE]\n\ndata: tail-without-end");
    });
    tq::util::SseReader reader;
    std::vector<tq::util::SseEvent> events;
    HttpRequest req = get(server.url("/events"));
    req.on_body = [&](std::string_view chunk) {
        auto got = reader.feed(chunk);
        // A parse error stops the transfer through the false return; the events gathered so far
        // remain.
        if (!got) return false;
        for (auto& e : *got) events.push_back(std::move(e));
        return true;
    };
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res) << res.error().message;
    reader.finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, R"({"t":"Hello"})");
    EXPECT_EQ(events[1].data, "[DONE]");
}

}  // namespace

namespace {

// By default a request reaches public addresses only; a caller that names
// this machine or its network says so, and that covers its own origin only.
TEST(HttpClientReach, LocalAndPrivateAddressesNeedTheCallersWord) {
    HttpTestServer server;
    // Answers any path, so a request that slipped past the address check would come back as a
    // success and fail the test.
    server.on_any([](HttpExchange& ex) { ex.respond(200, "reached"); });
    const std::string port = std::to_string(server.port());
    for (const std::string& url : std::vector<std::string>{
             server.url("/x"), "http://localhost:" + port + "/x",
             "http://LOCALHOST.:" + port + "/x", "http://[::1]:" + port + "/x",
             "http://[::ffff:127.0.0.1]:" + port + "/x", "http://0x7f000001:" + port + "/x",
             "http://10.255.0.1/x", "http://169.254.169.254/latest", "http://printer.local/x"}) {
        auto refused = HttpClient().send(get(url));
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().kind, HttpErrorKind::Blocked)
            << url << ": " << refused.error().message;
    }
    // A pin is judged as the address it is.
    HttpRequest pinned = get(fmt::format("http://api.example.invalid:{}/x", port));
    pinned.pin_address = "127.0.0.1";
    EXPECT_EQ(HttpClient().send(pinned).error().kind, HttpErrorKind::Blocked);
    // Through a proxy, which resolves names itself, the name is judged as written.
    HttpTestServer proxy;
    proxy.on_any([](HttpExchange& ex) { ex.respond(200, "proxied"); });
    HttpRequest via = get("http://127.0.0.1:" + port + "/x");
    via.proxy = tq::util::ProxyChoice::via(proxy.url(""));
    EXPECT_EQ(HttpClient().send(via).error().kind, HttpErrorKind::Blocked);
    // Neither the proxy nor the server saw a request, so refusal comes before sending and not
    // after an answer.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(server.requests().empty());

    // Either setting is enough for a loopback address that the caller named itself.
    for (auto reach : {tq::util::Reach::UserConfigured, tq::util::Reach::ThisMachine}) {
        HttpRequest named = get(server.url("/x"));
        named.reach = reach;
        auto res = HttpClient().send(named);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "reached");
    }
}

TEST(HttpClientReach, ARedirectAwayFromTheNamedOriginIsHeldToPublicAddresses) {
    HttpTestServer other;
    other.on_any([](HttpExchange& ex) { ex.respond(200, "other"); });
    HttpTestServer server;
    server.on("/final", [](HttpExchange& ex) {
        ex.respond(200, ex.request().method + " " + ex.request().body);
    });
    server.on("/same", [](HttpExchange& ex) { ex.respond(307, "", {{"Location", "/final"}}); });
    // Each target leaves the origin the caller named: another port, another name for the same
    // machine, a private IPv4 address and a private IPv6 one.
    const std::map<std::string, std::string> away = {
        {"/port", other.url("/mcp")},
        {"/name", fmt::format("http://localhost:{}/mcp", other.port())},
        {"/private", "http://192.168.0.1/mcp"},
        {"/metadata", "http://[fd00::1]/mcp"}};
    for (const auto& [path, location] : away) {
        // Captured by value, because the handler runs long after this loop step is over.
        const std::string to = location;
        server.on(path, [to](HttpExchange& ex) { ex.respond(307, "", {{"Location", to}}); });
    }
    auto post = [&](const std::string& path) {
        HttpRequest req = get(server.url(path));
        req.method = "POST";
        req.body = R"({"method":"initialize"})";
        // Covers the first URL and hops that stay on its origin.
        req.reach = tq::util::Reach::UserConfigured;
        req.follow_redirects = true;
        return HttpClient().send(req);
    };
    auto same = post("/same");
    ASSERT_TRUE(same) << same.error().message;
    // A 307 repeats the method and the body, and on the same origin the wider reach still holds.
    EXPECT_EQ(same->body, R"(POST {"method":"initialize"})");
    for (const auto& [path, location] : away) {
        auto refused = post(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind, HttpErrorKind::Blocked) << path;
        // The prefix tells the caller that a hop was refused and not the address it had
        // configured.
        EXPECT_TRUE(refused.error().message.starts_with("redirect refused: "))
            << refused.error().message;
    }
    EXPECT_TRUE(other.requests().empty());

    // A public request's hops are each judged: a stand-in playing a public
    // host cannot send the request on to a private one.
    tq::test::PublicLoopback public_loopback;
    HttpRequest pub = get(server.url("/private"));
    pub.follow_redirects = true;
    auto held = HttpClient().send(pub);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, HttpErrorKind::Blocked);
}

}  // namespace
