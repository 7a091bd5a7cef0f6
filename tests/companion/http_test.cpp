// Reading and answering requests, with raw sockets against a real gateway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "companion/http.hpp"
#include "companion/pairing.hpp"
#include "companion/routes.hpp"
#include "companion/status.hpp"
#include "gateway_fixture.hpp"
#include "util/text.hpp"

namespace tq::companion::test {
namespace {

TEST_F(GatewayTest, AHeadUpToTheLimitIsReadAndALargerOneIsDroppedUnanswered) {
    // 65,000 bytes of head, ending in the blank line: answered.
    std::string filler = "X-Pad: " + std::string(65000 - 64, 'a') + "\r\n";
    auto ok = request("GET", "/api/ping", {}, {filler});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json()["service"], "tavro-companion");

    RawClient c(port);
    c.send("GET /api/ping HTTP/1.1\r\n");
    for (int i = 0; i < 70; ++i) c.send("X-Pad: " + std::string(1000, 'b') + "\r\n");
    EXPECT_TRUE(c.closed_silently());
}

TEST_F(GatewayTest, ABodyIsCutAtOneMebibyteAndStillAnswered) {
    const std::string json_part = R"({"code":"000000"})";
    std::string body = json_part + std::string((1u << 20) + 1 - json_part.size(), ' ');
    RawClient c(port);
    c.send(fmt::format("POST /api/pair HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
    c.send(body);
    auto reply = parse_reply(c.read_all());
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.json()["error"], kNoPairCode);
}

TEST_F(GatewayTest, ContentLengthForms) {
    // "{}" stands for the body's real length; without a readable length the body is empty.
    struct Case {
        const char* header;
        int status;
    };
    for (const Case& c : {Case{"Content-Length: {}", 200}, Case{"Content-Length: +{}", 200},
                          Case{"X-None: {}", 401}, Case{"Content-Length: {}x", 401},
                          Case{"Content-Length: -{}", 401}}) {
        SCOPED_TRACE(c.header);
        create_pair_code(hub());
        const std::string body = json::write_compact(json::Json{{"code", hub().state.lock()->pair_code->code}});
        RawClient client(port);
        client.send(fmt::format("POST /api/pair HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n{}",
                                fmt::format(fmt::runtime(c.header), body.size()), body));
        auto reply = parse_reply(client.read_all());
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
}

TEST(FormDecode, DecodesEscapesAndKeepsBrokenOnes) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"a%20b", "a b"}, Case{"a+b", "a b"}, Case{"%e4%BD%a0", "你"},
                          Case{"100%zz", "100%zz"}, Case{"end%4", "end%4"}, Case{"%", "%"}, Case{"%ff", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(form_decode(c.in), c.out) << c.in;
    }
}

TEST_F(GatewayTest, PathsAndQueriesAreFormDecoded) {
    const std::string token = pair_phone();
    auto reply = post("/api/confirms/a%20b+c", {{"approve", true}}, token);
    EXPECT_EQ(reply.status, 200);
    reply = request("POST", "/api/confirms/?bare&x=%zz&token=" + token, R"({"allow":"yes","approve":true})");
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
    for (const Case& c : {Case{std::nullopt, "pc:9926", true}, Case{"  ", "pc:9926", true},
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
            EXPECT_EQ(*refused, fmt::format("跨站 CSRF 拦截：拒绝来自 {} 的跨源写请求", util::trim(*c.origin)));
        }
    }
}

}  // namespace
}  // namespace tq::companion::test
