/*
 * Drives the outbound check through its stages: reading an address literal, splitting a URL,
 * refusing a name or address, resolving a name, and sending the request. The later tests take the
 * target that check_web_watch_ssrf returns and hand it to send_guarded with a request, against
 * local HTTP servers that show where the connection really went. Resolver, public-address list,
 * proxy resolver and CA bundle are settings shared by the tests, so one that changes them must put
 * them back. ScriptedNames does so for the first two; the other two are reset by hand.
 */
#include "util/outbound_guard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace tq;
using util::check_web_watch_ssrf;
using util::IpAddress;
using util::is_private_ip;
using util::parse_ip_literal;
using util::validate_web_watch_url;

// A text that does not parse marks the test as failed but still yields a default address, so a
// table loop goes on to its other rows. ASSERT_TRUE would not compile here, as it returns without
// a value.
IpAddress ip(std::string_view text) {
    auto a = parse_ip_literal(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

// Scripted name answers for one test; the system resolver comes back after.
using Answers = std::map<std::string, std::vector<std::string>>;

// Keep the object alive for as long as its answers are needed. Its destructor also clears the
// public-address list, so a test may set that list after building this and leave the cleanup to
// it, even if an assertion returns early.
struct ScriptedNames {
    explicit ScriptedNames(Answers answers) {
        // The map is captured by value because the constructor's argument is gone by the time a
        // lookup runs.
        util::set_guard_resolver([answers](const std::string& host, uint16_t) -> Result<std::vector<IpAddress>> {
            auto it = answers.find(host);
            // An unlisted name is a failed lookup, while a name listed with no addresses is a
            // successful empty one. The check reports the two with different messages.
            if (it == answers.end()) return fail("Name or service not known");
            std::vector<IpAddress> out;
            // Each scripted text must be a valid address literal, since the parse result is
            // dereferenced directly.
            for (const auto& a : it->second) out.push_back(*parse_ip_literal(a));
            return out;
        });
    }
    // A copy's destructor would clear the shared resolver while the first object was still in use.
    ScriptedNames(const ScriptedNames&) = delete;
    ~ScriptedNames() {
        util::set_guard_resolver(nullptr);
        // With an empty list loopback is refused again, which later tests count on.
        util::set_guard_public_addresses({});
    }
};

TEST(OutboundGuard, AddressTable) {
    struct Case {
        const char* address;
        bool blocked;
    };
    const Case cases[] = {
        {"0.0.0.0", true},          {"0.1.2.3", true},           {"9.255.255.255", false},
        {"10.0.0.0", true},         {"10.255.255.255", true},    {"11.0.0.0", false},
        {"100.63.255.255", false},  {"100.64.0.0", true},        {"100.127.255.255", true},
        {"100.128.0.0", false},     {"126.255.255.255", false},  {"127.0.0.1", true},
        {"127.255.255.255", true},  {"169.253.255.255", false},  {"169.254.169.254", true},
        {"169.255.0.0", false},     {"172.15.255.255", false},   {"172.16.0.0", true},
        {"172.31.255.255", true},   {"172.32.0.0", false},       {"192.0.1.255", false},
        {"192.0.2.1", true},        {"192.0.3.0", false},        {"192.167.255.255", false},
        {"192.168.1.1", true},      {"192.169.0.0", false},      {"198.17.255.255", false},
        {"198.18.0.1", true},       {"198.19.255.255", true},    {"198.20.0.0", false},
        {"198.51.99.255", false},   {"198.51.100.7", true},      {"198.51.101.0", false},
        {"203.0.112.255", false},   {"203.0.113.9", true},       {"203.0.114.0", false},
        {"223.255.255.255", false}, {"224.0.0.1", true},         {"239.255.255.255", true},
        {"240.0.0.1", true},        {"255.255.255.254", true},   {"255.255.255.255", true},
        {"8.8.8.8", false},         {"::", true},                {"::1", true},
        {"::2", true},              {"fbff::1", false},
        {"fc00::1", true},          {"fdff:ffff::1", true},      {"fe7f::1", false},
        {"fe80::1", true},          {"febf::1", true},           {"fec0::1", true},
        {"feff::1", true},          {"ff02::1", true},
        // Protocol assignments, the 6to4 relay, Teredo, documentation, discard.
        {"192.0.0.1", true},        {"192.0.0.255", true},       {"192.88.98.255", false},
        {"192.88.99.1", true},      {"192.88.100.0", false},     {"2001::1", true},
        {"2001:0:ffff::1", true},   {"2001:1::1", false},        {"2001:db8::1", true},
        {"2001:db9::1", false},     {"2001:4860::8888", false},  {"100::1", true},
        {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", false}, {"101::1", false},
        // IPv6 forms carrying an IPv4 address are judged by that address.
        {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true},   {"::ffff:8.8.8.8", false},
        {"::ffff:0.0.0.0", true},   {"::ffff:198.18.0.1", true}, {"::127.0.0.1", true},
        {"::ffff:0:127.0.0.1", true}, {"::ffff:0:10.1.2.3", true}, {"::ffff:0:8.8.8.8", false},
        {"::ffff:1:127.0.0.1", false},
        {"::10.0.0.1", true},       {"::8.8.8.8", false},        {"::1:0:0:1", false},
        {"64:ff9b::127.0.0.1", true}, {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::8.8.8.8", false},
        {"64:ff9b:0:0:1::1", false}, {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1:ffff::1", true},
        {"64:ff9b:2::1", false},    {"2002:7f00:1::", true},     {"2002:a9fe:a9fe::1", true},
        {"2002:c0a8:101::", true},  {"2002:808:808::1", false},  {"2003::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_ip(ip(c.address)), c.blocked) << c.address;
}

// Splitting does not judge the host: [::1] passes here and is refused only by
// check_web_watch_ssrf. The host comes back as written, with upper case, a trailing dot or a user
// part kept, but without the brackets of an IPv6 literal.
TEST(OutboundGuard, SplitterTable) {
    struct Case {
        const char* url;
        const char* host;  // null: refused with `error`
        // Compared only when a host is expected; 0 is also a port the splitter accepts.
        uint16_t port;
        const char* error;
    };
    // A port may have a leading plus, so +81 gives 81, but a lone sign, an empty text, a minus or
    // a trailing letter is refused, and 65535 is the largest accepted. Text between the closing
    // bracket and the slash is ignored, which leaves port 80. The host part ends at a question
    // mark, so the colon in ?q=a:b starts no port.
    const Case cases[] = {
        {"https://example.com", "example.com", 443, nullptr},
        {"  http://example.com/a?b#c  ", "example.com", 80, nullptr},
        {"http://example.com:8080/x", "example.com", 8080, nullptr},
        {"http://example.com:+81", "example.com", 81, nullptr},
        {"http://example.com:0", "example.com", 0, nullptr},
        {"http://example.com:65535", "example.com", 65535, nullptr},
        {"http://[::1]:8080/", "::1", 8080, nullptr},
        {"http://[2001:db8::1]x/", "2001:db8::1", 80, nullptr},
        {"http://user@example.com/", "user@example.com", 80, nullptr},
        {"http://example.com?q=a:b", "example.com", 80, nullptr},
        {"http://EXAMPLE.com./", "EXAMPLE.com.", 80, nullptr},
        {"HTTP://example.com", nullptr, 0, "web_watch 目标必须为 http:// 或 https:// URL"},
        {"ftp://example.com", nullptr, 0, "web_watch 目标必须为 http:// 或 https:// URL"},
        {"example.com", nullptr, 0, "web_watch 目标必须为 http:// 或 https:// URL"},
        {"http://[::1/", nullptr, 0, "URL IPv6 地址格式错误"},
        {"http://example.com:65536/", nullptr, 0, "URL 端口非法"},
        {"http://example.com:/", nullptr, 0, "URL 端口非法"},
        {"http://example.com:+/", nullptr, 0, "URL 端口非法"},
        {"http://example.com:8a/", nullptr, 0, "URL 端口非法"},
        {"http://example.com:-1/", nullptr, 0, "URL 端口非法"},
        {"http://[::1]:99999/", nullptr, 0, "URL 端口非法"},
        {"http:///path", nullptr, 0, "URL 缺少主机名"},
        {"http://:80/", nullptr, 0, "URL 缺少主机名"},
        {"http://[]/", nullptr, 0, "URL 缺少主机名"},
    };
    for (const auto& c : cases) {
        auto r = validate_web_watch_url(c.url);
        if (c.host) {
            // Stops the test here, because the lines below read the value and that needs a
            // successful result.
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(r->host, c.host) << c.url;
            EXPECT_EQ(r->port, c.port) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
        }
    }
}

// The resolver answers with a public address, so a host that slipped past the name and literal
// rules would be accepted and fail the test, besides raising the counter.
TEST(OutboundGuard, NamesAndLiteralsAreRefusedBeforeAnyLookup) {
    // Atomic because a lookup can run on another thread: the check is able to return while its
    // resolver is still blocked.
    std::atomic<int> lookups{0};
    util::set_guard_resolver([&](const std::string&, uint16_t) -> Result<std::vector<IpAddress>> {
        ++lookups;
        return std::vector<IpAddress>{*parse_ip_literal("93.184.216.34")};
    });
    // The message shows the parsed address, not the URL's spelling: 0:0:0:0:0:0:0:1 is reported as
    // ::1. A mapped address keeps its IPv6 form, and a port in the URL changes nothing.
    const std::pair<const char*, const char*> refused[] = {
        {"http://localhost/", "SSRF 防护拦截：禁止监控本地或内网域名 (localhost)"},
        {"http://localhost:8080/", "SSRF 防护拦截：禁止监控本地或内网域名 (localhost)"},
        {"http://printer.local/", "SSRF 防护拦截：禁止监控本地或内网域名 (printer.local)"},
        {"http://metadata.google.internal/x", "SSRF 防护拦截：禁止监控本地或内网域名 (metadata.google.internal)"},
        {"http://169.254.169.254/latest/meta-data/", "SSRF 防护拦截：禁止监控内网/元数据 IP (169.254.169.254)"},
        {"http://0.0.0.0/", "SSRF 防护拦截：禁止监控内网/元数据 IP (0.0.0.0)"},
        {"http://[::ffff:127.0.0.1]/", "SSRF 防护拦截：禁止监控内网/元数据 IP (::ffff:127.0.0.1)"},
        {"http://[0:0:0:0:0:0:0:1]:81/", "SSRF 防护拦截：禁止监控内网/元数据 IP (::1)"},
    };
    for (const auto& [url, message] : refused) {
        auto r = check_web_watch_ssrf(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), message);
    }
    EXPECT_EQ(lookups, 0);

    // Public literals pass, unlooked-up, with the URL's port or the scheme's.
    auto literal = check_web_watch_ssrf("https://93.184.216.35/x");
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(literal->port, 443);
    auto v6 = check_web_watch_ssrf("http://[2606:4700::1111]:8443/");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->port, 8443);
    EXPECT_EQ(util::ip_to_text(v6->address), "2606:4700::1111");
    EXPECT_EQ(lookups, 0);
    // The lambda refers to the local counter, so it must be taken out before the counter goes out
    // of scope.
    util::set_guard_resolver(nullptr);
}

TEST(OutboundGuard, ResolvedAddressesAreAllChecked) {
    ScriptedNames names(Answers{{"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
                         {"mixed.test", {"93.184.216.34", "10.0.0.5"}},
                         {"mixed-first.test", {"127.0.0.1", "93.184.216.34"}},
                         {"LOCALHOST", {"127.0.0.1"}},
                         {"empty.test", {}}});
    auto ok = check_web_watch_ssrf("http://public.test:8080/page");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->host, "public.test");
    // Of several acceptable answers, the first becomes the target.
    EXPECT_EQ(util::ip_to_text(ok->address), "93.184.216.34");
    EXPECT_EQ(ok->port, 8080);

    const std::pair<const char*, const char*> refused[] = {
        {"http://mixed.test/", "SSRF DNS Rebinding 防护拦截：域名 mixed.test 解析到受限内网/元数据 IP (10.0.0.5)"},
        {"http://mixed-first.test/", "SSRF DNS Rebinding 防护拦截：域名 mixed-first.test 解析到受限内网/元数据 IP (127.0.0.1)"},
        // Letter case passes the name rule and is caught by the address.
        {"http://LOCALHOST/", "SSRF DNS Rebinding 防护拦截：域名 LOCALHOST 解析到受限内网/元数据 IP (127.0.0.1)"},
        {"http://empty.test/", "DNS 未返回有效 IP (empty.test)"},
        {"http://unknown.test/", "DNS 解析失败 (unknown.test): Name or service not known"},
    };
    for (const auto& [url, message] : refused) {
        auto r = check_web_watch_ssrf(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), message);
    }

    // Stand-ins on loopback are let through only when marked public.
    util::set_guard_public_addresses({"127.0.0.1"});
    EXPECT_TRUE(check_web_watch_ssrf("http://mixed-first.test/"));
}

TEST(OutboundGuard, ANonAsciiNameIsJudgedInItsAsciiForm) {
    // The form libcurl looks up leads to loopback; the UTF-8 spelling would not.
    ScriptedNames names(Answers{{"例子.test", {"93.184.216.34"}},
                                {"xn--fsqu00a.test", {"127.0.0.1"}},
                                {"xn--bcher-kva.test", {"93.184.216.34"}}});
    // Conversion comes before the name rule, so the full-width letters turn into localhost and are
    // refused as that name. The byte 0xff cannot occur in UTF-8, so the last host has no ASCII
    // form to look up.
    const std::pair<const char*, const char*> refused[] = {
        {"http://例子.test/",
         "SSRF DNS Rebinding 防护拦截：域名 xn--fsqu00a.test 解析到受限内网/元数据 IP (127.0.0.1)"},
        {"http://ｌｏｃａｌｈｏｓｔ:81/", "SSRF 防护拦截：禁止监控本地或内网域名 (localhost)"},
        {"http://a\xff.test/", "URL 主机名无法转换为 ASCII 形式 (a\xff.test)"},
    };
    for (const auto& [url, message] : refused) {
        auto r = check_web_watch_ssrf(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), message);
    }
    // Conversion also folds case: the capital B and Ü end up as in bücher. A plain ASCII name such
    // as LOCALHOST keeps its case, as the test above shows.
    auto ok = check_web_watch_ssrf("https://BÜcher.test/");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->host, "xn--bcher-kva.test");
}

TEST(OutboundGuard, TheSystemResolverAnswersNumericForms) {
    // getaddrinfo reads these without a name server; each lands on loopback.
    for (const char* url : {"http://2130706433/", "http://0x7f.1/", "http://127.1:8080/"}) {
        auto r = check_web_watch_ssrf(url);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("SSRF DNS Rebinding 防护拦截：")) << r.error();
    }
}

TEST(OutboundGuard, ASilentNameServerEndsTheCheckAfterTheLimit) {
    // One condition variable serves both directions: open releases the lookup, answered tells the
    // test that it got through. Both flags are read and written under the mutex.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool answered = false;
    };
    // Shared ownership, because the lookup is still waiting on the gate after the check has given
    // up.
    auto gate = std::make_shared<Gate>();
    util::set_guard_resolver([gate](const std::string&, uint16_t) -> Result<std::vector<IpAddress>> {
        std::unique_lock lock(gate->m);
        // The predicate covers a gate opened before this wait began, and spurious wakeups.
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->answered = true;
        gate->cv.notify_all();
        // A late answer that would have been refused: it must go nowhere.
        return std::vector<IpAddress>{*parse_ip_literal("93.184.216.34")};
    });
    auto r = check_web_watch_ssrf("http://slow.test/");
    // Reset ahead of the assertions, so a failed one does not leave the blocking resolver to later
    // tests.
    util::set_guard_resolver(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DNS 解析失败 (slow.test): 解析超时");
    // Let the stalled lookup finish so its thread ends before the process does.
    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, which the lookup needs before it can see open and set answered.
    gate->cv.wait(lock, [&] { return gate->answered; });
}

// The body tells which server replied: "checked" comes from the page, "proxied" from the proxy,
// which answers any path.
TEST(OutboundGuard, GuardedRequestGoesToTheCheckedAddressDirectly) {
    test::HttpTestServer page;
    page.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "checked"); });
    page.on("/moved", [](test::HttpExchange& ex) { ex.respond(301, "", {{"Location", "/p"}}); });
    test::HttpTestServer proxy;
    proxy.on_any([](test::HttpExchange& ex) { ex.respond(200, "proxied"); });
    ScriptedNames names(Answers{{"page.test", {"127.0.0.1"}}});
    util::set_guard_public_addresses({"127.0.0.1"});
    // This would send a request through the proxy if send_guarded consulted the shared setting.
    util::set_proxy_resolver([&](const std::string&) { return util::ProxyChoice::via(proxy.url("")); });

    const auto url = fmt::format("http://page.test:{}/p", page.port());
    auto target = check_web_watch_ssrf(url);
    ASSERT_TRUE(target) << target.error();
    // The name now answers elsewhere; the request keeps the checked address.
    util::set_guard_resolver([](const std::string&, uint16_t) -> Result<std::vector<IpAddress>> {
        // This address is in a blocked documentation range and is not the page server, so a second
        // lookup could not end in the expected body.
        return std::vector<IpAddress>{*parse_ip_literal("203.0.113.1")};
    });
    util::HttpRequest req;
    req.url = url;
    req.total_timeout = std::chrono::seconds(20);
    req.follow_redirects = true;
    auto res = util::send_guarded(util::HttpClient(), req, *target);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "checked");
    // The Host header keeps the URL's name and port although the connection goes to 127.0.0.1.
    EXPECT_EQ(page.requests().back().header("host"), fmt::format("page.test:{}", page.port()));
    EXPECT_TRUE(proxy.requests().empty());

    // Redirects are never followed, whatever the caller asked.
    req.url = fmt::format("http://page.test:{}/moved", page.port());
    // The earlier target still fits, because only the path of the URL has changed.
    auto moved = util::send_guarded(util::HttpClient(), req, *target);
    ASSERT_TRUE(moved) << moved.error().message;
    // Following the Location header would have ended at /p with status 200.
    EXPECT_EQ(moved->status, 301);

    // A caller that names a proxy (the IM post) gets it.
    req.url = url;
    req.proxy = util::ProxyChoice::via(proxy.url(""));
    auto via = util::send_guarded(util::HttpClient(), req, *target);
    // Cleared before the assertions, since the resolver refers to the proxy object local to this
    // test.
    util::set_proxy_resolver(nullptr);
    ASSERT_TRUE(via) << via.error().message;
    EXPECT_EQ(via->body, "proxied");
}

TEST(OutboundGuard, GuardedRequestReachesAnIpv6Literal) {
    test::HttpTestServer page("::1");
    page.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "v6"); });
    // No name is scripted, so any lookup would fail; the object also clears the public-address
    // list at the end.
    ScriptedNames names(Answers{});
    util::set_guard_public_addresses({"::1"});
    const auto url = fmt::format("http://[::1]:{}/p", page.port());
    auto target = check_web_watch_ssrf(url);
    ASSERT_TRUE(target) << target.error();
    util::HttpRequest req;
    req.url = url;
    req.total_timeout = std::chrono::seconds(20);
    auto res = util::send_guarded(util::HttpClient(), req, *target);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "v6");
    // The brackets stay in the Host header, where they keep the address's colons apart from the
    // port's.
    EXPECT_EQ(page.requests().back().header("host"), fmt::format("[::1]:{}", page.port()));
    // A pin that is not the literal's own address is refused, not ignored.
    req.pin_address = "::2";
    req.reach = util::Reach::ThisMachine;  // past the guard, to the client's own check
    // Sent by the plain client, because send_guarded would work from the target and not from the
    // mismatched pin.
    auto other = util::HttpClient().send(req);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, util::HttpErrorKind::InvalidRequest);
    // Still only the first request: the mismatch was refused before anything reached the server.
    EXPECT_EQ(page.requests().size(), 1u);
}

// Both names resolve to the same server, but its certificate covers page.test alone. The
// connection to other.test therefore gets there and fails on the name, as a TLS error.
TEST(OutboundGuard, GuardedTlsSpeaksToTheUrlsName) {
    test::TempDir dir;
    auto certs = test::make_test_certificates({"page.test"});
    test::HttpTestServer page("127.0.0.1", test::TlsConfig{certs.cert_pem, certs.key_pem});
    page.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "secure"); });
    ScriptedNames names(Answers{{"page.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}});
    util::set_guard_public_addresses({"127.0.0.1"});
    // The CA file lives in the temporary folder, which must outlast the sends that use the bundle.
    util::set_guarded_ca_bundle(test::write_ca_file(certs, dir.path()).string());

    auto send = [&](const std::string& host) -> util::HttpResult {
        util::HttpRequest req;
        req.url = fmt::format("https://{}:{}/p", host, page.port());
        req.total_timeout = std::chrono::seconds(20);
        auto target = check_web_watch_ssrf(req.url);
        EXPECT_TRUE(target) << target.error();
        return util::send_guarded(util::HttpClient(), req, *target);
    };
    auto ok = send("page.test");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secure");
    // The pin decides where the connection goes, not whom it trusts there.
    auto other = send("other.test");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, util::HttpErrorKind::Tls) << other.error().message;
    // Without the test CA the request that just succeeded fails, which shows that its success
    // rested on the bundle.
    util::set_guarded_ca_bundle(std::nullopt);
    auto untrusted = send("page.test");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, util::HttpErrorKind::Tls) << untrusted.error().message;
}

}  // namespace
