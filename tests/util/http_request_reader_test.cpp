// The request reader of the program's own servers: framing, raw bytes,
// limits and the deadline, over real socket pairs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "support/http_test_server.hpp"
#include "util/http_request_reader.hpp"
#include "util/unique_fd.hpp"

using namespace tq;
using util::HttpReadErrorKind;

namespace {

struct SocketPair {
    util::UniqueFd server, client;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
    }
    void send(std::string_view bytes) { ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
};

}  // namespace

TEST(HttpRequestReader, FramesOneRequestFedInPieces) {
    const std::string head =
        "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sig: abc\r\nContent-Length: 11\r\n\r\n";
    const std::string bytes = head + "{\"a\": 1 }\n" + "\nGET / HTTP/1.1\r\n";
    util::HttpRequestParser parser;
    // One byte at a time: the head is never cut, the body is kept byte for byte.
    size_t i = 0;
    bool done = false;
    for (; i < bytes.size() && !done; ++i) {
        auto r = parser.feed(bytes.substr(i, 1));
        ASSERT_TRUE(r) << r.error().message;
        done = *r;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(parser.leftover() + bytes.substr(i), "GET / HTTP/1.1\r\n");
    auto req = parser.take();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/hook?x=1");
    EXPECT_EQ(req.version, 11);
    EXPECT_EQ(req.raw_head, head);
    EXPECT_EQ(req.body, "{\"a\": 1 }\n\n");
    EXPECT_EQ(req.header("x-sig"), "abc");
    EXPECT_EQ(req.headers.front().first, "Host");
    EXPECT_TRUE(req.keep_alive);

    // A first piece holding the request line but not the whole head: the
    // parser takes the line at once, and the raw head must still start there.
    util::HttpRequestParser split;
    ASSERT_TRUE(split.feed(bytes.substr(0, 30)));
    auto rest = split.feed(bytes.substr(30));
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(split.take().raw_head, head);
    // The head's limit counts the request line taken earlier.
    util::HttpRequestParser capped(util::HttpRequestLimits{.max_head_bytes = 64});
    ASSERT_TRUE(capped.feed("GET /" + std::string(20, 'p') + " HTTP/1.1\r\nX"));
    auto over = capped.feed(": " + std::string(40, 'a'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpReadErrorKind::HeadTooLarge);

    util::HttpRequestParser chunked;
    auto r = chunked.feed("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(chunked.take().body, "abcde");
}

TEST(HttpRequestReader, LimitsAndBrokenRequests) {
    util::HttpRequestLimits small;
    small.max_head_bytes = 64;
    small.max_body_bytes = 4;
    small.max_total_bytes = 40;
    struct Case {
        std::string name;
        std::string bytes;
        HttpReadErrorKind kind;
        int status;
    };
    const std::vector<Case> cases = {
        {"head over the limit, unfinished", "GET / HTTP/1.1\r\nX: " + std::string(80, 'a'), HttpReadErrorKind::HeadTooLarge, 431},
        {"head over the limit, finished", "GET / HTTP/1.1\r\nX: " + std::string(80, 'a') + "\r\n\r\n", HttpReadErrorKind::HeadTooLarge, 431},
        {"head over the limit by its request line", "GET / HTTP/1.1\r\nX: " + std::string(44, 'a') + "\r\n\r\n", HttpReadErrorKind::HeadTooLarge, 431},
        {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HttpReadErrorKind::BodyTooLarge, 413},
        {"chunked body too large", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n", HttpReadErrorKind::BodyTooLarge, 413},
        {"not HTTP", "hello there\r\n\r\n", HttpReadErrorKind::Malformed, 400},
        {"head and body over their total", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", HttpReadErrorKind::BodyTooLarge, 413},
    };
    for (const auto& c : cases) {
        util::HttpRequestParser parser(small);
        auto r = parser.feed(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
        EXPECT_EQ(r.error().status(), c.status) << c.name;
    }
}

// Content-Length as every listener reads it: digits between spaces or tabs,
// repeated lines only when they agree; the raw head stays as sent. Blanks of
// any other kind, a blank before the colon and a folded line are refused,
// on any field: a hop that reads them another way frames another body.
TEST(HttpRequestReader, ContentLengthFormsAndCutBodies) {
    struct Case {
        std::string lines;
        std::string body;  // empty: refused
        HttpReadErrorKind kind = HttpReadErrorKind::Malformed;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 003\r\ncontent-length: 3\r\n", "abc"},
        {"Content-Length:  3 \r\n", "abc"},
        {"Content-Length:\t3\t\r\n", "abc"},
        {"X-Name: \xC2\xA0\xE5\xBC\xA0\r\nContent-Length: 3\r\n", "abc"},
        {"Content-Length: +3\r\n", ""},
        {"Content-Length : 3\r\n", ""},
        {"Content-Length\t: 3\r\n", ""},
        {"Content-Length:\xC2\xA0"
         "3\r\n",
         ""},
        {"Content-Length: 3\xE3\x80\x80\r\n", ""},
        {"\xC2\xA0"
         "Content-Length: 3\r\n",
         ""},
        {"Content-Length\xE3\x80\x80: 3\r\n", ""},
        {"X-Pad: a\r\n Content-Length: 3\r\n", ""},
        {"X-Pad: a\r\n\tb\r\nContent-Length: 3\r\n", ""},
        {"Content-Length:\r\n 3\r\n", ""},
        {"No colon here\r\nContent-Length: 3\r\n", ""},
        {"Content-Length: 3x\r\n", ""},
        {"Content-Length: -3\r\n", ""},
        {"Content-Length: 3, 3\r\n", ""},
        {"Content-Length: +\r\n", ""},
        {"Content-Length: 5\r\ncontent-length: 3\r\n", ""},
        {"Content-Length: 1180591620717411303424\r\n", "", HttpReadErrorKind::BodyTooLarge},
    };
    for (const auto& c : cases) {
        const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n" + c.lines + "\r\n";
        util::HttpRequestParser parser;
        auto r = parser.feed(head + "abcdef");
        if (c.body.empty()) {
            ASSERT_FALSE(r) << c.lines;
            EXPECT_EQ(r.error().kind, c.kind) << c.lines;
            continue;
        }
        ASSERT_TRUE(r && *r) << c.lines << (r ? "" : r.error().message);
        auto req = parser.take();
        EXPECT_EQ(req.body, c.body) << c.lines;
        EXPECT_EQ(req.raw_head, head) << c.lines;
    }
    // Cut inside the body: a fault the peer can be told of; cut inside the
    // head: nothing to answer.
    util::HttpRequestParser body_cut;
    ASSERT_TRUE(body_cut.feed("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":1}"));
    ASSERT_NE(body_cut.head(), nullptr);
    EXPECT_EQ(body_cut.head()->target, "/");
    EXPECT_EQ(body_cut.closed().kind, HttpReadErrorKind::Incomplete);
    EXPECT_EQ(body_cut.closed().status(), 400);
    util::HttpRequestParser head_cut;
    ASSERT_TRUE(head_cut.feed("POST / HTTP/1.1\r\nContent-Le"));
    EXPECT_EQ(head_cut.head(), nullptr);
    EXPECT_EQ(head_cut.closed().status(), 0);
}

// Only chunked framing is read. Any other coding, alone or in a list, is
// not implemented: read as plain, its bytes would reach the handler as
// something they are not.
TEST(HttpRequestReader, TransferCodingsOtherThanChunkedAreNotImplemented) {
    struct Case {
        std::string lines;
        std::string body;  // empty: refused with `kind`
        HttpReadErrorKind kind = HttpReadErrorKind::UnsupportedCoding;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", "abc"},
        {"Transfer-Encoding:  Chunked \r\n", "abc"},
        {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", ""},
        {"Transfer-Encoding: gzip, chunked\r\n", ""},
        {"Transfer-Encoding: chunked, gzip\r\n", ""},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", ""},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ""},
        {"Transfer-Encoding: chunked, chunked\r\n", "", HttpReadErrorKind::Malformed},
        {"Transfer-Encoding: ,\r\n", "", HttpReadErrorKind::Malformed},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "", HttpReadErrorKind::Malformed},
    };
    for (const auto& c : cases) {
        util::HttpRequestParser parser;
        auto r =
            parser.feed("POST /x HTTP/1.1\r\nHost: h\r\n" + c.lines + "\r\n3\r\nabc\r\n0\r\n\r\n");
        if (c.body.empty()) {
            ASSERT_FALSE(r) << c.lines;
            EXPECT_EQ(r.error().kind, c.kind) << c.lines << r.error().message;
            EXPECT_EQ(r.error().status(),
                      c.kind == HttpReadErrorKind::UnsupportedCoding ? 501 : 400);
            continue;
        }
        ASSERT_TRUE(r && *r) << c.lines << (r ? "" : r.error().message);
        EXPECT_EQ(parser.take().body, c.body) << c.lines;
    }
}

TEST(HttpRequestReader, ReadsFromASocketUntilTheDeadline) {
    util::HttpRequestLimits limits;
    limits.timeout = std::chrono::milliseconds(300);
    {
        SocketPair p;
        std::jthread writer([&] {
            p.send("GET /callback?code=1 HTTP/1.1\r\nHo");
            p.send("st: x\r\n\r\n");
        });
        writer.join();
        auto req = util::read_http_request(p.server.get(), limits);
        ASSERT_TRUE(req) << req.error().message;
        EXPECT_EQ(req->target, "/callback?code=1");
        EXPECT_EQ(req->raw_head, "GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(util::write_all_before(p.server.get(), "HTTP/1.1 204 No Content\r\n\r\n", limits.timeout));
        char buf[64] = {};
        EXPECT_GT(::recv(p.client.get(), buf, sizeof buf, 0), 0);
    }
    {
        // A client that says half a request and then nothing is dropped at the deadline.
        SocketPair p;
        p.send("GET / HTTP/1.1\r\n");
        auto req = util::read_http_request(p.server.get(), limits);
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error().kind, HttpReadErrorKind::Timeout);
        EXPECT_EQ(req.error().status(), 408);
    }
    {
        SocketPair p;
        p.send("GET / HTTP/1.1\r\n");
        p.client.reset();
        auto req = util::read_http_request(p.server.get(), limits);
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error().kind, HttpReadErrorKind::Closed);
    }
}

// On a kept-alive connection a head written apart from its body would sit
// out the peer's delayed acknowledgement: the stand-in's answer arrives whole.
TEST(HttpTestServer, AnAnswerArrivesInOneWrite) {
    test::HttpTestServer server;
    server.on("/x", [](test::HttpExchange& ex) { ex.respond(200, "{\"ok\":true}", {{"Content-Type", "application/json"}}); });
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char buf[4096];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).ends_with("\r\n\r\n{\"ok\":true}")) << round;
    }
}
