// Reading and answering requests, with raw sockets against a real gateway.
#include "companion/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "companion/pairing.hpp"
#include "companion/routes.hpp"
#include "companion/status.hpp"
#include "gateway_fixture.hpp"
#include "util/text.hpp"

namespace tq::companion::test {
namespace {

TEST_F(GatewayTest, AHeadUpToTheLimitIsReadAndALargerOneIsRefused) {
    // 65,000 bytes of head, ending in the blank line: answered.
    std::string filler = "X-Pad: " + std::string(65000 - 64, 'a') + "\r\n";
    auto ok = request("GET", "/api/ping", {}, {filler});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json()["service"], "tavro-companion");

    // The whole head is sent before anything is read: the answer must not be
    // lost to a reset.
    RawClient c(port);
    c.send("GET /api/ping HTTP/1.1\r\n");
    for (int i = 0; i < 70; ++i) c.send("X-Pad: " + std::string(1000, 'b') + "\r\n");
    c.send("\r\n");
    auto refused = parse_reply(c.read_all());
    EXPECT_EQ(refused.status, 431);
    EXPECT_EQ(refused.json(), (json::Json{{"error", kHeadTooLarge}, {"ok", false}}));
}

TEST_F(GatewayTest, ABodyOverOneMebibyteIsRefusedUnread) {
    const std::string token = pair_phone();
    const std::string json_part = R"({"title":"big"})";
    for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, size_t{1258291}}) {
        SCOPED_TRACE(size);
        const std::string body = json_part + std::string(size - json_part.size(), ' ');
        RawClient c(port);
        c.send(fmt::format(
            "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
            "Content-Length: {}\r\n\r\n",
            token, body.size()));
        c.send(body);
        auto reply = parse_reply(c.read_all());
        if (size == size_t{1} << 20) {
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 413);
            EXPECT_EQ(reply.json(), (json::Json{{"error", kBodyTooLarge}, {"ok", false}}));
        }
    }
    std::lock_guard lock(backend->mu);
    EXPECT_EQ(backend->sessions_made, 1);
}

// A page whose name was pointed at this machine sends its own name as Host.
TEST_F(GatewayTest, OnlyHostValuesNamingThisMachineAreServed) {
    const std::string token = pair_phone();
    struct Case {
        std::optional<std::string> host;
        int status;
    };
    const std::vector<Case> cases = {
        {fmt::format("127.0.0.1:{}", port), 200},
        {fmt::format("LOCALHOST:{}", port), 200},
        {"localhost.", 200},
        {fmt::format("[::1]:{}", port), 200},
        {fmt::format("127.8.9.10:{}", port), 200},
        {fmt::format("rebind.example:{}", port), 403},
        {"127.0.0.1.rebind.example", 403},
        {"0x7f.0.0.1", 403},
        // A port is digits, and nothing follows it or a bracketed address.
        {std::nullopt, 400},
        {"localhost:evil", 400},
        {"127.0.0.1:19926@evil", 400},
        {"[::1]evil", 400},
        {"[::1", 400},
        {"localhost:", 400},
        {"127.0.0.1:99999", 400},
        {"127.0.0.1:65536", 400},
        {"127.0.0.1:0", 400},
        {"\xC2\xA0"
         "127.0.0.1",
         400},
        // A name is letters, digits, '-', '.' and '_'.
        {"local host", 400},
        {"localhost\t.evil", 400},
        {"evil/localhost", 400},
        {"user@localhost", 400},
        {"[::1 ]", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        RawClient client(port);
        std::string raw = "GET /api/hello HTTP/1.1\r\n";
        if (c.host) raw += "Host: " + *c.host + "\r\n";
        client.send(raw + "Authorization: Bearer " + token + "\r\n\r\n");
        auto reply = parse_reply(client.read_all());
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(reply.json()["error"], "拒绝未知主机名的请求：" + *c.host);
        }
        if (c.status == 400) {
            EXPECT_EQ(reply.json()["error"], kBadHostHeader);
        }
    }
    // Two Host lines, whichever comes last, are refused.
    RawClient twice(port);
    twice.send(
        fmt::format("GET /api/hello HTTP/1.1\r\nHost: rebind.example\r\nHost: 127.0.0.1:{}\r\n"
                    "Authorization: Bearer {}\r\n\r\n",
                    port, token));
    EXPECT_EQ(parse_reply(twice.read_all()).status, 400);
    // The LAN address the phone page advertises is this machine's own.
    if (auto lan = probe_lan_address()) {
        GatewayRequest req;
        req.headers["host"] = *lan + ":9926";
        EXPECT_FALSE(check_request_host(req));
    }
}

// Slow clients from four addresses fill every connection slot; a paired
// phone, a pairing phone and a local client are still served, and a client
// trickling its request is cut at the whole request's deadline.
TEST_F(GatewayTest, SlowClientsFromFourAddressesLeaveRoomForPhones) {
    const std::string token = pair_phone();
    const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<RawClient>> slow;
    for (size_t i = 0; i < kMaxConnections; ++i) {
        slow.push_back(std::make_unique<RawClient>(port, hosts[i % 4]));
        slow.back()->send(fmt::format(
            "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{",
            port));
    }
    RawClient phone(port, "127.0.0.6");
    phone.send(fmt::format(
        "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
        token));
    EXPECT_EQ(parse_reply(phone.read_all()).status, 200);
    create_pair_code(hub());
    const std::string code = hub().state.lock()->pair_code->code;
    EXPECT_EQ(post("/api/pair", {{"code", code}, {"deviceName", "Second"}}).status, 200);
    EXPECT_EQ(get("/api/ping").status, 200);

    // One of the slow ones, still sending: answered 408 at the deadline.
    const auto began = std::chrono::steady_clock::now();
    RawClient trickle(port, "127.0.0.7");
    trickle.send(fmt::format(
        "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n", port));
    HttpReply cut;
    while (std::chrono::steady_clock::now() - began < kRequestTimeout + std::chrono::seconds(3)) {
        pollfd p{trickle.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            cut = parse_reply(trickle.read_all());
            break;
        }
        if (!trickle.send("a")) break;
    }
    EXPECT_EQ(cut.status, 408);
    EXPECT_EQ(cut.json(), (json::Json{{"error", kRequestTimedOut}, {"ok", false}}));
    // Their deadlines fell together, and each slow client was still told
    // why: dropped for a newcomer (503) or cut at its deadline (408).
    size_t untold = 0;
    for (auto& c : slow) {
        const int status = parse_reply(c->read_all()).status;
        untold += status != 408 && status != 503;
    }
    EXPECT_EQ(untold, 0u);
}

// A body that ends before its declared length is refused, never handled.
TEST_F(GatewayTest, ABodyCutShortIsRefused) {
    const std::string token = pair_phone();
    RawClient c(port);
    c.send(
        fmt::format("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                    "Content-Length: 100\r\n\r\n{{\"title\":\"short\"}}",
                    token));
    ::shutdown(c.fd(), SHUT_WR);
    auto reply = parse_reply(c.read_all());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json(), (json::Json{{"error", kBadRequest}, {"ok", false}}));
    std::lock_guard lock(backend->mu);
    EXPECT_EQ(backend->sessions_made, 0);
}

// A length framed one way here and another by whatever carried the request
// could hide a second request in the first: anything but one clear length
// is refused at once, never read as 0.
TEST_F(GatewayTest, ContentLengthForms) {
    // "{}" stands for the body's real length; "|" separates header lines.
    struct Case {
        const char* header;
        int status;
    };
    for (const Case& c :
         {Case{"Content-Length: {}", 200}, Case{"Content-Length: +{}", 400},
          Case{"Content-Length : {}", 400}, Case{"Content-Length:\xC2\xA0{}", 400},
          Case{"Content-Length: {}\xE3\x80\x80", 400}, Case{"X-A: b| Content-Length: {}", 400},
          Case{"Content-Length: 000{}", 200}, Case{"Content-Length: {}|content-length: {}", 200},
          Case{"X-None: {}", 401}, Case{"Content-Length: {}x", 400},
          Case{"Content-Length: -{}", 400}, Case{"Content-Length: -1", 400},
          Case{"Content-Length: 1e6", 400}, Case{"Content-Length: 0x10", 400},
          Case{"Content-Length: {}, {}", 400}, Case{"Content-Length:", 400},
          Case{"Content-Length: {}|Content-Length: 1{}", 400},
          Case{"Content-Length: 1180591620717411303424", 413},
          Case{"Content-Length: 1000000000000000000", 413}}) {
        SCOPED_TRACE(c.header);
        create_pair_code(hub());
        const std::string body =
            json::write_compact(json::Json{{"code", hub().state.lock()->pair_code->code}});
        std::string lines = fmt::format(fmt::runtime(c.header), body.size(), body.size());
        for (size_t bar; (bar = lines.find('|')) != std::string::npos;)
            lines.replace(bar, 1, "\r\n");
        RawClient client(port);
        // The body is sent only for lengths that are read: a refused one is
        // answered without waiting for it.
        client.send(fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n\r\n{}", lines,
                                c.status == 200 || c.status == 401 ? body : ""));
        auto reply = parse_reply(client.read_all());
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.json()["error"], kBadRequest);
        }
        if (c.status == 413) {
            EXPECT_EQ(reply.json()["error"], kBodyTooLarge);
        }
    }
    EXPECT_EQ(hub().state.lock()->devices.size(), 3u);
}

// A transfer coding other than chunked is not implemented: the gateway
// does not read such a body as plain.
TEST_F(GatewayTest, TransferCodingsOtherThanChunkedAreRefused) {
    create_pair_code(hub());
    const std::string body =
        json::write_compact(json::Json{{"code", hub().state.lock()->pair_code->code}});
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    for (const std::string& lines :
         {fmt::format("Transfer-Encoding: identity\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                      body),
          "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk}) {
        RawClient client(port);
        client.send("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines);
        const HttpReply reply = parse_reply(client.read_all());
        EXPECT_EQ(reply.status, 501) << lines;
        EXPECT_EQ(reply.json()["error"], kUnsupportedCoding) << lines;
    }
    EXPECT_TRUE(hub().state.lock()->pair_code.has_value());
}

// A chunk line or a trailer is held whole before the parser takes it: they
// count with the head against its limit. A trailer field past what the
// parser can store once ended the whole program.
TEST_F(GatewayTest, ChunkLinesAndTrailersCountAgainstTheHeadLimit) {
    const std::string head =
        "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string rest;
    };
    const Case cases[] = {
        {"one trailer field over 64 KiB",
         "2\r\n{}\r\n0\r\nX: " + std::string(65600, 'a') + "\r\n\r\n"},
        {"many trailer fields", "2\r\n{}\r\n0\r\n" +
                                    [] {
                                        std::string t;
                                        for (int i = 0; i < 70; ++i)
                                            t += fmt::format("X-{}: {}\r\n", i,
                                                             std::string(1000, 'b'));
                                        return t + "\r\n";
                                    }()},
        {"a chunk extension", "2;ext=" + std::string(70000, 'c') + "\r\n{}\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(head);
        client.send(c.rest);
        auto reply = parse_reply(client.read_all());
        EXPECT_EQ(reply.status, 431);
        EXPECT_EQ(reply.json(), (json::Json{{"error", kHeadTooLarge}, {"ok", false}}));
    }
    // A last chunk whose trailer comes in a later segment.
    RawClient trickled(port);
    trickled.send(head + "0\r\n");
    ::poll(nullptr, 0, 50);
    trickled.send("X-Sum: 1\r\n\r\n");
    EXPECT_EQ(parse_reply(trickled.read_all()).json()["error"], kNoPairCode);
    // A short trailer is read (a chunked body counts as empty), and the
    // gateway still answers.
    RawClient small(port);
    small.send(head + "2\r\n{}\r\n0\r\nX-Sum: 1\r\n\r\n");
    EXPECT_EQ(parse_reply(small.read_all()).json()["error"], kNoPairCode);
    EXPECT_EQ(get("/api/ping").status, 200);
}

TEST(FormDecode, DecodesEscapesAndKeepsBrokenOnes) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"a%20b", "a b"}, Case{"a+b", "a b"}, Case{"%e4%BD%a0", "你"},
                          Case{"100%zz", "100%zz"}, Case{"end%4", "end%4"}, Case{"%", "%"},
                          Case{"%ff", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(form_decode(c.in), c.out) << c.in;
    }
}

TEST_F(GatewayTest, PathsAndQueriesAreFormDecoded) {
    const std::string token = pair_phone();
    auto reply = post("/api/confirms/a%20b+c", {{"approve", true}}, token);
    EXPECT_EQ(reply.status, 200);
    reply = request("POST", "/api/confirms/?bare&x=%zz&token=" + token,
                    R"({"allow":"yes","approve":true})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    reply = post("/api/confirms/missing", json::Json::object(), token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json(), (json::Json{{"error", "审批单不存在"}, {"ok", false}}));
    std::lock_guard lock(backend->mu);
    ASSERT_EQ(backend->decided.size(), 3u);
    EXPECT_EQ(backend->decided[0], (std::pair<std::string, bool>{"a b c", true}));
    // "allow" wins over "approve", and a text is no approval.
    EXPECT_EQ(backend->decided[1], (std::pair<std::string, bool>{"", false}));
}

TEST_F(GatewayTest, TokenSpellings) {
    const std::string token = pair_phone();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string query;
        int status;
    };
    const std::vector<Case> cases = {
        {"Bearer", {"Authorization: Bearer " + token}, "", 200},
        {"bearer", {"Authorization: bearer   " + token + "  "}, "", 200},
        {"BEARER", {"Authorization: BEARER " + token}, "", 401},
        {"Basic with query", {"Authorization: Basic " + token}, "?token=" + token, 200},
        {"query only", {}, "?token=" + token, 200},
        {"nothing", {}, "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = request("GET", "/api/hello" + c.query, {}, c.headers);
        EXPECT_EQ(reply.status, c.status);
    }
    auto hello = get("/api/hello", token).json();
    EXPECT_EQ(hello["device"]["name"], "Phone");
    EXPECT_EQ(hello["via"], "lan");
    EXPECT_EQ(get("/api/nothing-here", token).status, 404);
    EXPECT_EQ(request("HEAD", "/").status, 401);
}

TEST(OriginRule, ComparesTheOriginsHostWithTheHostHeader) {
    struct Case {
        std::optional<std::string> origin;
        std::string host;
        bool allowed;
    };
    for (const Case& c :
         {Case{std::nullopt, "pc:9926", true}, Case{"  ", "pc:9926", true},
          Case{"null", "pc:9926", false}, Case{"http://evil:9926", "pc:9926", false},
          Case{"http://pc", "pc:9926", false}, Case{"http://PC:9926/m/", "pc:9926", true},
          Case{"https://relay.example", "127.0.0.1:9926", false},
          Case{"ftp://pc:9926", "pc:9926", false}}) {
        GatewayRequest req;
        if (c.origin) req.headers["origin"] = *c.origin;
        req.headers["host"] = c.host;
        auto refused = check_request_origin(req);
        EXPECT_EQ(!refused, c.allowed) << c.origin.value_or("(none)");
        if (refused) {
            EXPECT_EQ(*refused, fmt::format("跨站 CSRF 拦截：拒绝来自 {} 的跨源写请求",
                                            util::trim(*c.origin)));
        }
    }
}

}  // namespace
}  // namespace tq::companion::test
