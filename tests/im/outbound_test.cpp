// Outbound posts to loopback stand-ins of the platforms, in each one's wire
// form, with their signatures checked against openssl.
#include "im/outbound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "fixture.hpp"
#include "support/test_ca.hpp"
#include "util/outbound_guard.hpp"
#include "util/url.hpp"

using namespace tq;
using json::Json;

namespace {

// Each test builds a channel, stores its secret where one is needed, sends, then reads the request
// back from capture_. Stored secrets are found again because channel() gives the same kind the
// same id each time.
class Outbound : public test::ImTest {
  protected:
    void SetUp() override {
        ImTest::SetUp();
        // WeCom and DingTalk report failures through a nonzero errcode inside an HTTP 200, so the
        // default reply carries a zero one.
        capture_.on_any([](test::HttpExchange& ex) { ex.respond(200, R"({"errcode":0})"); });
    }

    // The id comes from the kind, so a second call for one kind replaces the earlier list entry,
    // URL included, instead of adding another.
    im::ImChannelConfig channel(const std::string& kind, const std::string& url) {
        im::ImChannelConfig c;
        c.id = "ch_" + kind;
        c.name = "渠道";
        c.kind = kind;
        c.outbound_webhook_url = url;
        c.target_chat_id = "-42";
        return keep(c);
    }

    // The sender posts only for a channel the list holds as given.
    im::ImChannelConfig keep(im::ImChannelConfig c) {
        // The guard is held from the read to the write-back, so no other change to the list can
        // slip in between and be lost.
        auto g = state().im_channels.lock();
        auto list = im::read_im_channels_value(*g).value_or(im::ImChannelList{});
        // Dropping the old entry first keeps one record per id; a stale one would no longer match
        // the config being sent.
        std::erase_if(list, [&](const im::ImChannelConfig& x) { return x.id == c.id; });
        list.push_back(c);
        *g = json::write_value(list);
        return c;
    }

    // With no request captured this records a failure and returns a null Json, so the caller's
    // comparisons fail instead of reading past an empty list.
    Json last_body() {
        auto reqs = capture_.requests();
        EXPECT_FALSE(reqs.empty());
        return reqs.empty() ? Json() : *json::parse(reqs.back().body);
    }

    // The MAC is taken as raw bytes and then encoded, since the platforms expect base64 of the
    // digest and not of its hex text; -A keeps it on one line.
    static std::string openssl_hmac_b64(const std::string& key, const std::string& message) {
        auto mac = test::openssl({"dgst", "-sha256", "-hmac", key, "-binary"}, message);
        return test::openssl({"base64", "-A"}, mac);
    }
};

// Returns the value still percent-encoded, or empty if absent. For
// "/ding?access_token=x&timestamp=5" and "access_token", pos is 6 and the "&" is at 20, so the
// length is 20 - 6 - 12 - 1 = 1, giving "x".
std::string query_value(const std::string& target, const std::string& name) {
    auto pos = target.find(name + "=");
    if (pos == std::string::npos) return {};
    auto end = target.find('&', pos);
    return target.substr(pos + name.size() + 1, end == std::string::npos ? std::string::npos : end - pos - name.size() - 1);
}

}  // namespace

TEST_F(Outbound, EachKindPostsItsBodyAndSignsWithTheOutboundKey) {
    // The padded key must sign as "ding-secret", which the HMAC check below proves.
    ASSERT_TRUE(core::store_key(
        state().secrets,
        core::im_secret_slot(channel("dingtalk", capture_.url("/ding?access_token=x"))),
        " ding-secret "));
    ASSERT_TRUE(core::store_key(state().secrets,
                                core::im_secret_slot(channel("feishu", capture_.url("/fs"))),
                                "token=t;sign=fs-secret"));

    auto r = im::send_im_text(state(), channel("wecom", capture_.url("/wecom")), "hello Bearer abcdefghijklmnop1234");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "HTTP 200 OK");
    EXPECT_EQ(last_body()["msgtype"], "markdown");
    // The token in the message text must not leave the process, so it is looked for in what was
    // posted.
    EXPECT_EQ(last_body()["markdown"]["content"].get<std::string>().find("abcdefghijklmnop1234"), std::string::npos);
    EXPECT_EQ(capture_.requests().back().header("content-type"), "application/json");
    EXPECT_FALSE(capture_.requests().back().header("user-agent"));

    ASSERT_TRUE(im::send_im_text(state(), channel("dingtalk", capture_.url("/ding?access_token=x")), "hi"));
    // A copy, because last_body() and later sends look at the newest request.
    const auto ding = capture_.requests().back();
    EXPECT_EQ(query_value(ding.target, "access_token"), "x");
    const std::string ts = query_value(ding.target, "timestamp");
    ASSERT_FALSE(ts.empty());
    // Base64 may hold "+", "/" and "=", which are escaped in a query, so the value is decoded
    // before comparing.
    EXPECT_EQ(util::percent_decode(query_value(ding.target, "sign")),
              openssl_hmac_b64("ding-secret", ts + "\nding-secret"));
    EXPECT_EQ(last_body()["markdown"]["title"], "Tavro专岗回执");

    ASSERT_TRUE(im::send_im_text(state(), channel("feishu", capture_.url("/fs")), "hi"));
    const Json fs_body = last_body();
    EXPECT_EQ(fs_body["content"]["text"], "hi");
    // Feishu swaps the roles: timestamp, newline and secret form the HMAC key, and the message is
    // empty.
    EXPECT_EQ(fs_body["sign"], openssl_hmac_b64(fs_body["timestamp"].get<std::string>() + "\nfs-secret", ""));

    ASSERT_TRUE(im::send_im_text(state(), channel("custom", capture_.url("/g")), "hi"));
    EXPECT_EQ(last_body()["source"], "tavro-qenta");
    EXPECT_EQ(last_body()["channel"], "渠道");
    EXPECT_TRUE(last_body()["at"].get<std::string>().ends_with("+00:00"));

    // Unsigned without a secret; a split secret without an outbound key too.
    ASSERT_TRUE(core::store_key(state().secrets,
                                core::im_secret_slot(channel("dingtalk", capture_.url("/ding"))),
                                "token=only-inbound"));
    ASSERT_TRUE(im::send_im_text(state(), channel("dingtalk", capture_.url("/ding")), "hi"));
    // An exact match shows that neither timestamp nor sign was appended.
    EXPECT_EQ(capture_.requests().back().target, "/ding");
}

TEST_F(Outbound, UrlRulesAndPlatformFailures) {
    capture_.on("/moved", [](test::HttpExchange& ex) { ex.respond(302, "see elsewhere", {{"Location", "/x"}}); });
    // 300 bytes of body, of which the error keeps the first 160: all 100 "a" and 60 of the "b".
    capture_.on("/boom", [](test::HttpExchange& ex) { ex.respond(500, std::string(100, 'a') + std::string(200, 'b')); });
    const std::string port = std::to_string(capture_.port());
    struct Case {
        std::string url;
        std::string error;
    };
    // Plain http to loopback is refused without a port or with port 80, while the capture server's
    // port gets through. The 302 row also shows that a redirect is reported, not followed.
    const Case cases[] = {
        {"  ", "出站 Webhook URL 不能为空"},
        {"https://user:pw@example.com/x", "安全红线：禁止 Webhook URL 携带 userinfo 凭据段"},
        {"http://127.0.0.1/x", "安全红线：外部 IM Webhook 仅允许 https://（或本机回环调试地址）"},
        {"http://127.0.0.1:80/x", "安全红线：外部 IM Webhook 仅允许 https://（或本机回环调试地址）"},
        {"http://example.com:8080/x", "安全红线：外部 IM Webhook 仅允许 https://（或本机回环调试地址）"},
        {"ftp://127.0.0.1:21/x", "安全红线：外部 IM Webhook 仅允许 https://（或本机回环调试地址）"},
        {"http://127.0.0.1:" + port + "/moved", "IM 平台返回 HTTP 302: see elsewhere"},
        {"http://localhost:" + port + "/boom", "IM 平台返回 HTTP 500: " + std::string(100, 'a') + std::string(60, 'b')},
    };
    for (const auto& c : cases) {
        auto r = im::post_im_webhook(c.url, Json::object());
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error) << c.url;
    }
    // An https URL passes the scheme rule, so the refusal of this private address comes from the
    // guard; only its prefix is compared.
    auto guarded = im::post_im_webhook("https://10.0.0.1/hook", Json::object());
    ASSERT_FALSE(guarded);
    EXPECT_TRUE(guarded.error().starts_with("SSRF")) << guarded.error();

    // Neither a URL nor a stored token exists for this id, so there is nowhere to post.
    im::ImChannelConfig tg;
    tg.id = "tg_none";
    tg.kind = "telegram";
    EXPECT_EQ(im::send_im_text(state(), keep(tg), "x").error(), im::kTelegramNeedsTokenText);
}

// The Bot API constant points at an https stand-in with a test CA, reached
// through the guard's pinned connection.
TEST_F(Outbound, TelegramWithoutUrlPostsToTheBotApiWithTheToken) {
    auto certs = test::make_test_certificates({"api.telegram.test"});
    test::HttpTestServer api("127.0.0.1", test::TlsConfig{certs.cert_pem, certs.key_pem});
    api.on_any([](test::HttpExchange& ex) { ex.respond(200, R"({"ok":true})"); });
    util::set_guarded_ca_bundle(test::write_ca_file(certs, h_.root()).string());
    // The resolver below sends every host to loopback, which the guard must be told to accept as
    // public.
    util::set_guard_public_addresses({"127.0.0.1"});
    util::set_guard_resolver([](const std::string&, uint16_t) -> Result<std::vector<util::IpAddress>> {
        return std::vector<util::IpAddress>{*util::parse_ip_literal("127.0.0.1")};
    });
    // The host name has to be the one in the certificate, or the TLS check fails.
    im::set_telegram_api_base(fmt::format("https://api.telegram.test:{}", api.port()));

    im::ImChannelConfig tg;
    tg.id = "tg";
    tg.kind = "telegram";
    tg.target_chat_id = "-42";
    ASSERT_TRUE(core::store_key(state().secrets, core::im_secret_slot(tg), "123:abc"));
    auto r = im::send_im_text(state(), keep(tg), "hi");
    EXPECT_TRUE(r) << r.error();
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/bot123:abc/sendMessage");
    EXPECT_EQ(*json::parse(reqs[0].body), (Json{{"chat_id", "-42"}, {"text", "hi"}}));

    // These overrides are set through free functions, not the fixture, so they are undone here
    // before another test sends.
    im::set_telegram_api_base(std::nullopt);
    util::set_guard_resolver({});
    util::set_guard_public_addresses({});
    util::set_guarded_ca_bundle(std::nullopt);
}
