// The outbound URL guard end to end with no seam: the test re-runs itself
// inside a private user, network and mount namespace, where an address of
// a public range (one the guard lets pass) sits on the loopback device, a
// hosts file of the test's own is bound over /etc/hosts and the stand-ins
// listen there. Nothing leaves the namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include <fstream>

#include "support/private_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/web_standins.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/http_tool_exec.hpp"
#include "tools/net_proxy.hpp"
#include "util/outbound_guard.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"

using namespace tq;
using json::Json;

namespace {

constexpr const char* kInnerFlag = "TQ_GUARD_NAMESPACE_INNER";
constexpr const char* kPageAddress = "11.0.0.1";

bool inside() { return test::inside_private_namespace(kInnerFlag); }


class GuardNamespace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!inside()) return;
        test::bring_up_loopback({"11.0.0.1/32"});
        if (HasFatalFailure()) return;
        hosts = new test::BoundHostsFile();
        ASSERT_TRUE(hosts->bound()) << hosts->error();
    }
    static void TearDownTestSuite() {
        delete hosts;
        hosts = nullptr;
    }
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    }

    static void write_hosts(const std::string& lines) { hosts->write(lines); }
    static Json read_url(const std::string& url) {
        return tools::dispatch_builtin_tool("web.read_url", Json{{"url", url}}, ".", util::HttpClient(), nullptr);
    }

    static inline test::BoundHostsFile* hosts = nullptr;
};

}  // namespace

[[maybe_unused]] const bool kGuardStepsRun = test::run_each_in_namespace(kInnerFlag, "-Urnm", "GuardNamespace");

TEST_F(GuardNamespace, APageIsReadDirectly) {
    test::WebServiceStandins web;
    util::set_guard_public_addresses({});  // here loopback is what the guard must refuse
    test::answer_status(web.jina_reader, 503);
    test::HttpTestServer page(kPageAddress);
    page.on("/article", [](test::HttpExchange& ex) { ex.respond(200, "<h1>公开页面</h1><p>正文</p>"); });
    write_hosts(fmt::format("{} page.test\n", kPageAddress));
    auto r = read_url(fmt::format("http://page.test:{}/article", page.port()));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["source"], "direct");
    EXPECT_EQ(r["markdown"], "公开页面 正文");
}

TEST_F(GuardNamespace, ANameWithALoopbackAnswerIsRefused) {
    test::WebServiceStandins web;
    util::set_guard_public_addresses({});  // here loopback is what the guard must refuse
    test::HttpTestServer page(kPageAddress);
    write_hosts(fmt::format("{} mixed.test\n127.0.0.1 mixed.test\n", kPageAddress));
    EXPECT_EQ(read_url(fmt::format("http://mixed.test:{}/", page.port()))["error"],
              "SSRF DNS Rebinding 防护拦截：域名 mixed.test 解析到受限内网/元数据 IP (127.0.0.1)");
    EXPECT_TRUE(page.requests().empty());
    EXPECT_TRUE(web.jina_reader.requests().empty());
}

TEST_F(GuardNamespace, ARedirectIsRefused) {
    test::WebServiceStandins web;
    util::set_guard_public_addresses({});  // here loopback is what the guard must refuse
    test::answer_status(web.jina_reader, 503);
    test::HttpTestServer page(kPageAddress);
    page.on("/moved", [](test::HttpExchange& ex) { ex.respond(301, "", {{"Location", "http://127.0.0.1/"}}); });
    write_hosts(fmt::format("{} page.test\n", kPageAddress));
    EXPECT_EQ(read_url(fmt::format("http://page.test:{}/moved", page.port()))["error"],
              "SSRF 防护：拒绝网页重定向 HTTP 301");
}

TEST_F(GuardNamespace, AHostsFileRewrittenAfterTheCheckDoesNotMoveTheRequest) {
    test::HttpTestServer page(kPageAddress);
    page.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "checked address"); });
    write_hosts(fmt::format("{} swap.test\n", kPageAddress));
    const auto url = fmt::format("http://swap.test:{}/p", page.port());
    auto target = util::check_web_watch_ssrf(url);
    ASSERT_TRUE(target) << target.error();
    write_hosts("127.0.0.1 swap.test\n");

    util::HttpRequest req;
    req.url = url;
    req.total_timeout = std::chrono::seconds(20);
    // Without the pin the name now leads elsewhere ...
    auto unpinned = util::HttpClient().send(req);
    EXPECT_TRUE(!unpinned || unpinned->body != "checked address");
    // ... with it the request reaches the address that was checked.
    auto pinned = util::send_guarded(util::HttpClient(), req, *target);
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(pinned->body, "checked address");
}

TEST_F(GuardNamespace, TheGuardedRequestUsesNoProxy) {
    test::WebServiceStandins web;
    util::set_guard_public_addresses({});  // here loopback is what the guard must refuse
    test::answer_status(web.jina_reader, 503);
    test::HttpTestServer proxy;
    proxy.on_any([](test::HttpExchange& ex) { ex.respond(502, "proxy"); });
    test::HttpTestServer page(kPageAddress);
    page.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "direct"); });
    write_hosts(fmt::format("{} page.test\n", kPageAddress));
    test::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) env.set(name, proxy.url(""));
    env.set("no_proxy", "");
    tools::install_system_proxy_resolver();
    auto r = read_url(fmt::format("http://page.test:{}/p", page.port()));
    util::set_proxy_resolver(nullptr);
    EXPECT_EQ(r["markdown"], "direct") << r.dump();
    for (const auto& seen : proxy.requests()) EXPECT_EQ(seen.target.find("page.test"), std::string::npos) << seen.target;
    EXPECT_EQ(page.requests().size(), 1u);
}

TEST_F(GuardNamespace, AUserHttpToolReachesThePublicAddressOverTls) {
    test::TempDir dir;
    auto certs = test::make_test_certificates({"api.test"});
    test::HttpTestServer api(kPageAddress, test::TlsConfig{certs.cert_pem, certs.key_pem});
    api.on("/v1/items", [](test::HttpExchange& ex) { ex.respond(200, ex.request().target); });
    write_hosts(fmt::format("{} api.test\n", kPageAddress));
    util::set_guarded_ca_bundle(test::write_ca_file(certs, dir.path()).string());
    tools::HttpToolSpec spec;
    spec.name = "http_items";
    spec.url = fmt::format("https://api.test:{}/v1/items", api.port());
    spec.params = {{"q", "query", "", false}};
    auto r = tools::execute_http_tool(spec, Json{{"q", "a b"}}, nullptr, util::HttpClient());
    util::set_guarded_ca_bundle(std::nullopt);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.body, "/v1/items?q=a%20b");
    // A name that leads to loopback is refused before anything is sent.
    write_hosts("127.0.0.1 api.test\n");
    auto refused = tools::execute_http_tool(spec, Json::object(), nullptr, util::HttpClient());
    EXPECT_EQ(refused.error, "SSRF DNS Rebinding 防护拦截：域名 api.test 解析到受限内网/元数据 IP (127.0.0.1)");
    EXPECT_EQ(api.requests().size(), 1u);
}

// The window runs in the user's (UTF-8) locale, where libcurl looks a
// non-ASCII name up in its punycode form. Here the UTF-8 spelling leads to
// the public address and the punycode one to loopback, where a stand-in
// listens on the same port.
TEST_F(GuardNamespace, ANonAsciiNameCannotLeadAroundThePin) {
    test::ScopedEnv env;
    env.set("LC_ALL", "C.UTF-8");
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the C.UTF-8 locale is missing";
    struct LocaleBack {
        ~LocaleBack() { std::setlocale(LC_ALL, "C"); }
    } back;
    test::WebServiceStandins web;
    util::set_guard_public_addresses({});  // here loopback is what the guard must refuse
    test::answer_status(web.jina_reader, 503);
    test::HttpTestServer page(kPageAddress);
    page.on_any([](test::HttpExchange& ex) { ex.respond(200, "public page"); });
    test::HttpTestServer loopback("127.0.0.1", std::nullopt, page.port());
    loopback.on_any([](test::HttpExchange& ex) { ex.respond(200, "loopback secret"); });

    write_hosts(fmt::format("{} 例子.test\n127.0.0.1 xn--fsqu00a.test\n", kPageAddress));
    auto r = read_url(fmt::format("http://例子.test:{}/p", page.port()));
    EXPECT_EQ(
        r["error"],
        "SSRF DNS Rebinding 防护拦截：域名 xn--fsqu00a.test 解析到受限内网/元数据 IP (127.0.0.1)")
        << r.dump();

    // Checked while both spellings led to the public address, the request
    // stays there after the name moves, whatever spelling libcurl uses.
    write_hosts(fmt::format("{0} 例子.test\n{0} xn--fsqu00a.test\n", kPageAddress));
    const auto url = fmt::format("http://例子.test:{}/q", page.port());
    auto target = util::check_web_watch_ssrf(url);
    ASSERT_TRUE(target) << target.error();
    write_hosts("127.0.0.1 例子.test\n127.0.0.1 xn--fsqu00a.test\n");
    util::HttpRequest req;
    req.url = url;
    req.total_timeout = std::chrono::seconds(20);
    for (int i = 0; i < 5; ++i) {
        auto sent = util::send_guarded(util::HttpClient(), req, *target);
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ(sent->body, "public page");
    }
    EXPECT_TRUE(loopback.requests().empty());
}
