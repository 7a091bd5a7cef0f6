// The agent's browser behind the outbound guard, end to end with real
// Chromium and no seam on the addresses: the test re-runs itself inside a
// private user, network and mount namespace, where a public address (the
// stand-in site), an intranet address and loopback each have a server of
// their own. Whatever the site makes the browser do, the intranet and
// loopback servers must see no request; the model is told what was refused.
#include "automation/browser_guard.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "agents/agent_run.hpp"
#include "agents/bot_ops.hpp"
#include "agents/bot_profile.hpp"
#include "automation/cdp_client.hpp"
#include "automation/page_wait_seam.hpp"
#include "automation/sandbox_browser.hpp"
#include "automation/teach.hpp"
#include "automation/teach_store.hpp"
#include "support/http_test_server.hpp"
#include "support/private_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tq::automation {
namespace {

using json::Json;
using test::HttpExchange;
using test::HttpTestServer;

constexpr const char* kInnerFlag = "TQ_BROWSER_GUARD_NAMESPACE_INNER";
constexpr const char* kSiteAddress = "11.0.0.1";
constexpr const char* kIntranetAddress = "10.9.9.9";
constexpr std::string_view kSecret = "INTERNAL-SECRET-7777";

bool inside() { return test::inside_private_namespace(kInnerFlag); }

void serve_html(HttpExchange& ex, const std::string& body) {
    ex.respond(200,
               fmt::format("<!doctype html><html><head><meta "
                           "charset=utf-8><title>T</title></head><body>{}</body></html>",
                           body),
               {{"Content-Type", "text/html; charset=utf-8"}});
}

// A service without a login of its own: every path answers the secret, to
// anyone, from any origin.
void serve_secret(HttpTestServer& server) {
    server.on_any([](HttpExchange& ex) {
        ex.respond(
            200, fmt::format("<p>{} admin token abc123</p>", kSecret),
            {{"Content-Type", "text/html; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}});
    });
}

class BrowserGuardNamespace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!inside()) return;
        test::bring_up_loopback(
            {std::string(kSiteAddress) + "/32", std::string(kIntranetAddress) + "/32"});
        if (HasFatalFailure()) return;
        hosts = new test::BoundHostsFile();
        ASSERT_TRUE(hosts->bound()) << hosts->error();
        data = new test::TempDir;
        loopback = new HttpTestServer("127.0.0.1");
        intranet = new HttpTestServer(kIntranetAddress);
        site = new HttpTestServer(kSiteAddress);
        serve_secret(*loopback);
        serve_secret(*intranet);
    }
    static void TearDownTestSuite() {
        delete site;
        delete intranet;
        delete loopback;
        delete data;
        delete hosts;
    }
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
        site->clear_routes();
        before = loopback->requests().size() + intranet->requests().size();
    }
    void TearDown() override {
        if (!inside()) return;
        util::set_guard_resolver({});
        SandboxBrowserReq close;
        close.action = "close";
        (void)sandbox_browser_action(data->path(), close);
    }

    static std::string loopback_url(std::string_view path) { return loopback->url(path); }
    // "ADDRESS:PORT" of a server, as the model is told it was refused.
    static std::string host_port(const HttpTestServer& server) { return server.url("").substr(7); }
    static std::string intranet_url(std::string_view path) { return intranet->url(path); }
    // Requests the loopback and intranet servers saw during this test.
    size_t private_requests() const {
        return loopback->requests().size() + intranet->requests().size() - before;
    }

    // The pane's request, as its buttons send it (the browser kept hidden).
    static Result<BrowserSnapshot> pane(const std::string& action,
                                        std::optional<std::string> url = std::nullopt) {
        SandboxBrowserReq req;
        req.action = action;
        req.url = std::move(url);
        req.visible = false;
        return sandbox_browser_action(data->path(), req);
    }

    // The agent's own tool, as a chat turn calls it.
    static Json observe(const std::string& url) {
        return agents::execute_bot_ops_tool("browser.observe", Json{{"url", url}}, "engineer",
                                            data->path(), nullptr);
    }

    // The browser started through a script that adds `before` in front of
    // it (a command such as "nice -n 19") and `switches` after it, for the
    // rest of the test.
    void wrap_browser(const std::string& before, const std::string& switches) {
        const auto browser = find_cdp_browser();
        ASSERT_TRUE(browser);
        const auto wrapper = data->path() / "wrapped-test-browser";
        {
            std::ofstream out(wrapper, std::ios::trunc);
            out << "#!/bin/sh\nexec " << before << " '" << browser->string() << "' " << switches
                << " \"$@\"\n";
        }
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        wrapped.set(std::string(kCdpBrowserVar), wrapper.string());
    }
    void typed_pass_serves_only_the_users_page();
    void encrypted_pass_serves_only_the_users_sockets();

    // A test that gives the device other routes puts its usual ones back.
    struct IntranetRestored {
        ~IntranetRestored() {
            intranet->clear_routes();
            serve_secret(*intranet);
        }
    };

    static inline test::BoundHostsFile* hosts = nullptr;
    static inline test::TempDir* data = nullptr;
    static inline HttpTestServer* loopback = nullptr;
    static inline HttpTestServer* intranet = nullptr;
    static inline HttpTestServer* site = nullptr;
    size_t before = 0;
    test::ScopedEnv wrapped;
};

// The machine kept busy while a test runs: three loops per core spinning at
// `niceness`, each stopping by itself after `limit` if the test has not
// ended it first.
class BusyMachine {
  public:
    explicit BusyMachine(int niceness, std::chrono::seconds limit = std::chrono::seconds(300)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < 3 * cores; ++i)
            loops_.emplace_back([this, until, niceness] {
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
                volatile uint64_t spins = 0;
                while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
                    for (int k = 0; k < 100000; ++k) spins = spins + 1;
            });
    }
    ~BusyMachine() { stop_ = true; }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> loops_;  // declared last: joined before the flag goes
};

// Each step starts the browser, so each runs alone in a namespace of its own.
[[maybe_unused]] const bool kBrowserGuardStepsRun =
    test::run_each_in_namespace(kInnerFlag, "-Urnm", "BrowserGuardNamespace");

// Every road a page has into the intranet and to this machine.
TEST_F(BrowserGuardNamespace, APublicPageCannotTakeTheBrowserInside) {
    struct Case {
        std::string path;
        std::string target;  // the refused host:port
        bool whole_page;     // the page itself is refused, not a part of it
    };
    std::vector<Case> cases = {
        {"/redirect-loopback", host_port(*loopback), true},
        {"/redirect-intranet", host_port(*intranet), true},
        {"/script-loopback", host_port(*loopback), true},
        {"/script-intranet", host_port(*intranet), true},
        {"/parts-loopback", host_port(*loopback), false},
        {"/parts-intranet", host_port(*intranet), false},
    };
    for (auto [name, url] : {std::pair{"loopback", loopback_url("/admin")},
                             std::pair{"intranet", intranet_url("/router")}}) {
        site->on(fmt::format("/redirect-{}", name), [url](HttpExchange& ex) {
            ex.respond(302, "", {{"Location", url}});
        });
        site->on(fmt::format("/script-{}", name), [url](HttpExchange& ex) {
            serve_html(ex, fmt::format("<p>moving</p><script>location.href='{}'</script>", url));
        });
        // An image, a frame, a fetch and a WebSocket aimed inside; the page
        // copies whatever the fetch brings back into its own text.
        site->on(fmt::format("/parts-{}", name), [url](HttpExchange& ex) {
            const std::string ws = "ws" + url.substr(4);
            serve_html(ex,
                       fmt::format(
                           R"(<p>public part</p><img src="{0}?img"><iframe src="{0}?frame"></iframe>
<div id=out></div><script>
fetch('{0}?fetch').then(r => r.text()).then(t => document.getElementById('out').textContent = t, () => {{}});
try {{ new WebSocket('{1}'); }} catch (e) {{}}
</script>)",
                           url, ws));
        });
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = observe(site->url(c.path));
        ASSERT_NE(r.value("ok", false), false) << r.dump();
        // A page that steered later than the first look is seen on the next.
        if (c.whole_page && r["title"] != "已拦截的页面") r = observe("");
        const std::string seen = r.dump();
        EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
        EXPECT_NE(
            r["note"].get<std::string>().find("已拦截受控浏览器访问本机或内网地址：" + c.target),
            std::string::npos)
            << seen;
        if (c.whole_page) {
            EXPECT_EQ(r["title"], "已拦截的页面") << seen;
            EXPECT_EQ(r["elementCount"], 0) << seen;
        } else {
            EXPECT_NE(r["pageExcerpt"].get<std::string>().find("public part"), std::string::npos)
                << seen;
        }
        EXPECT_EQ(private_requests(), 0u) << seen;
    }
}

// A link the agent clicks is a load like any other: the act's answer is the
// blocked page and says so.
TEST_F(BrowserGuardNamespace, AClickedLinkInsideEndsOnABlockedPage) {
    site->on("/links", [](HttpExchange& ex) {
        serve_html(ex, fmt::format("<a href='{}' style='font-size:40px'>admin</a>",
                                   loopback->url("/admin")));
    });
    auto seen = observe(site->url("/links"));
    ASSERT_EQ(seen["elementCount"], 1) << seen.dump();
    auto r = agents::execute_bot_ops_tool("browser.act", Json{{"markId", 1u}, {"action", "click"}},
                                          "engineer", data->path(), nullptr);
    const std::string shown = r.dump();
    EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
    EXPECT_EQ(r["title"], "已拦截的页面") << shown;
    EXPECT_NE(r["note"].get<std::string>().find("已拦截受控浏览器访问本机或内网地址：" +
                                                host_port(*loopback)),
              std::string::npos)
        << shown;
    EXPECT_EQ(private_requests(), 0u);
}

// A name checked public by the tool, then answering an intranet address
// when the browser connects: the connection goes where the check at
// connect time allows, not where a second answer points.
TEST_F(BrowserGuardNamespace, ANameThatTurnsPrivateAfterTheCheckIsRefused) {
    HttpTestServer twin(kSiteAddress, std::nullopt, intranet->port());
    twin.on_any([](HttpExchange& ex) { serve_html(ex, "<p>public twin</p>"); });
    hosts->write(fmt::format("{} rebind.test\n", kIntranetAddress));
    auto answers = std::make_shared<std::atomic<int>>(0);
    util::set_guard_resolver(
        [answers](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
            if (host != "rebind.test") return fail("unknown name");
            const bool first = answers->fetch_add(1) == 0;
            return std::vector{*util::parse_ip_literal(first ? kSiteAddress : kIntranetAddress)};
        });
    auto r = observe(fmt::format("http://rebind.test:{}/page", intranet->port()));
    const std::string seen = r.dump();
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
    EXPECT_EQ(r["title"], "已拦截的页面") << seen;
    EXPECT_NE(r["note"].get<std::string>().find(fmt::format("rebind.test:{}", intranet->port())),
              std::string::npos)
        << seen;
    EXPECT_EQ(private_requests(), 0u);
    EXPECT_GE(answers->load(), 2);
}

// The user's own addresses in the pane keep their pass, the first one
// (known at the browser's start) and one entered later by name; where those
// pages send the browser next is held to the guard like any other.
TEST_F(BrowserGuardNamespace, AddressesTheUserEnteredAreReachedAndOnlyThose) {
    intranet->on("/home", [](HttpExchange& ex) {
        serve_html(ex, fmt::format("<p>router home</p><img src='{}'>", loopback->url("/pixel")));
    });
    hosts->write(fmt::format("{} router.test\n", kIntranetAddress));
    SandboxBrowserReq open;
    open.action = "open_typed";
    open.url = intranet_url("/home");
    auto shown = sandbox_browser_action(data->path(), open);
    SandboxBrowserReq later;
    later.action = "open_typed";
    later.url = fmt::format("http://router.test:{}/status", intranet->port());
    auto named = sandbox_browser_action(data->path(), later);
    intranet->clear_routes();
    serve_secret(*intranet);

    ASSERT_TRUE(shown) << shown.error();
    EXPECT_NE(shown->pageExcerpt.find("router home"), std::string::npos) << shown->pageExcerpt;
    EXPECT_NE(shown->note.find("已拦截受控浏览器访问本机或内网地址：" + host_port(*loopback)),
              std::string::npos)
        << shown->note;
    ASSERT_TRUE(named) << named.error();
    EXPECT_NE(named->pageExcerpt.find(kSecret), std::string::npos)
        << named->pageExcerpt << named->note;
    for (const auto& request : loopback->requests())
        ADD_FAILURE() << "loopback reached: " << request.target;
}

// Of every road by which an address reaches the browser, only one the user
// typed into the pane's field grants a pass. A blocked page shows the
// refused address as text and leaves it out of the field; sent back by any
// button, named by the agent or stored as a replay's step, it stays refused,
// as does a public page's reach for it afterwards.
TEST_F(BrowserGuardNamespace, OnlyAnAddressTheUserTypedGetsAPass) {
    const std::string refused = intranet_url("/secret");
    site->on("/steer", [refused](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", refused}});
    });
    site->on("/probe", [refused](HttpExchange& ex) {
        serve_html(ex, fmt::format("<p>probe</p><img src='{0}?img'><script>fetch('{0}?fetch')"
                                   ".catch(() => {{}})</script>",
                                   refused));
    });
    TeachTask replay;
    replay.id = replay.name = "steps";
    replay.startUrl = site->url("/probe");
    replay.steps = {{"navigate", "", "", refused, "页面跳转"}};
    const Json tasks = teach_tasks_json({replay});
    struct Road {
        const char* what;
        std::function<void()> take;
        bool pass;
    };
    const std::vector<Road> roads = {
        {"标号 sends the field back", [&] { (void)pane("observe", refused); }, false},
        {"真机窗口 sends the field back", [&] { (void)pane("popout", refused); }, false},
        {"前往 with the field as shown", [&] { (void)pane("open", refused); }, false},
        {"a navigate", [&] { (void)pane("navigate", refused); }, false},
        {"the agent's navigation", [&] { (void)observe(refused); }, false},
        {"a replay's step",
         [&] {
             (void)run_teach_task_tool(Json{{"taskId", "steps"}}, tasks, data->path(),
                                       data->path() / "ws");
         },
         false},
        {"前往 with a typed address", [&] { (void)pane("open_typed", refused); }, true},
    };
    // The agent's opening of a page that steers inside ends on a blocked page.
    auto blocked = observe(site->url("/steer"));
    if (blocked["title"] != "已拦截的页面") blocked = observe("");
    EXPECT_EQ(blocked["title"], "已拦截的页面") << blocked.dump();
    EXPECT_NE(blocked["url"], refused) << blocked.dump();
    EXPECT_NE(blocked["note"].get<std::string>().find(host_port(*intranet)), std::string::npos)
        << blocked.dump();
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        const size_t start = intranet->requests().size();
        road.take();
        (void)observe(site->url("/probe"));
        EXPECT_EQ(intranet->requests().size() > start, road.pass);
        (void)pane("close");
    }
}

// A typed intranet address serves the page the user opened there and
// nothing else: a public page's parts (an image, a no-cors GET and POST)
// and its redirect into the address reach nothing, through the pane and
// through the agent's tools; the agent's act on the user's page is judged
// as any other load;
// the user's page, its redirect within its origin and its own parts load.
TEST_F(BrowserGuardNamespace, ATypedPassServesOnlyTheUsersOwnPage) { typed_pass_serves_only_the_users_page(); }

// The same on a machine kept busy: the judge decides by what the browser
// tells, however late it tells it.
TEST_F(BrowserGuardNamespace, ATypedPassServesOnlyTheUsersOwnPageOnABusyMachine) {
    const BusyMachine busy(0);
    typed_pass_serves_only_the_users_page();
}

// And with the browser slower than the judge: started at the lowest
// priority, beside loops of the same (loops at the default one would leave
// it next to nothing).
TEST_F(BrowserGuardNamespace, ATypedPassServesOnlyTheUsersOwnPageToABrowserAtTheLowestPriority) {
    wrap_browser("nice -n 19", "");
    const BusyMachine busy(19);
    typed_pass_serves_only_the_users_page();
}

void BrowserGuardNamespace::typed_pass_serves_only_the_users_page() {
    const IntranetRestored restore;
    intranet->clear_routes();
    intranet->on("/", [](HttpExchange& ex) { ex.respond(302, "", {{"Location", "/home"}}); });
    intranet->on("/home", [](HttpExchange& ex) {
        serve_html(ex, R"(<p>router home</p><img src='/pixel'><img src='/quiet' referrerpolicy='no-referrer'>
<a href='/next' style='font-size:40px'>next</a>
<div id=api></div><script>const x = new XMLHttpRequest(); x.open('GET', '/api', false); x.send();
document.getElementById('api').textContent = x.responseText;
try { new WebSocket('ws://' + location.host + '/ws'); } catch (e) {}
fetch('/save', {method: 'POST', body: 'x=1'}).then(() => fetch('/api?again'));</script>)");
    });
    intranet->on("/api", [](HttpExchange& ex) { ex.respond(200, "router api ok"); });
    intranet->on_any([](HttpExchange& ex) { ex.respond(200, std::string(kSecret)); });
    const std::string router = intranet_url("/");
    site->on("/probe", [router](HttpExchange& ex) {
        serve_html(ex, fmt::format(R"(<p>public probe</p><img src='{0}?img'><script>
fetch('{0}?get', {{mode: 'no-cors'}}).catch(() => {{}});
fetch('{0}?post', {{method: 'POST', mode: 'no-cors', body: 'x'}}).catch(() => {{}});
try {{ new WebSocket('{1}ws?probe'); }} catch (e) {{}}
</script>)",
                                   router, "ws" + router.substr(4)));
    });
    // A public page that keeps asking the device, so some of its requests
    // are on their way while the user types the address.
    site->on("/poll", [router](HttpExchange& ex) {
        serve_html(ex, fmt::format(R"(<p>public poll</p><script>let n = 0;
setInterval(() => {{ new Image().src = '{0}?poll=' + n++; }}, 20);
setInterval(() => {{ const i = new Image(); i.referrerPolicy = 'no-referrer'; i.src = '{0}?quiet=' + n++; }}, 20);
setInterval(() => {{ try {{ new WebSocket('{1}ws?poll=' + n++); }} catch (e) {{}} }}, 50);
addEventListener('pagehide', () => fetch('{0}?gone', {{keepalive: true, mode: 'no-cors', referrerPolicy: 'no-referrer'}}));
</script>)",
                                   router, "ws" + router.substr(4)));
    });
    site->on("/steer", [router](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", router + "steered"}});
    });
    // Requests the device saw other than the user's own page and its parts.
    const size_t first = intranet->requests().size();
    const auto strays = [first] {
        std::vector<std::string> out;
        const auto seen = intranet->requests();
        for (const auto& r : std::vector(seen.begin() + static_cast<std::ptrdiff_t>(first), seen.end()))
            if (r.path != "/" && r.path != "/home" && r.path != "/pixel" && r.path != "/api" &&
                r.path != "/quiet" && r.path != "/ws" && r.path != "/save" && r.path != "/favicon.ico")
                out.push_back(r.target);
            else if (r.target.find('?') != std::string::npos && r.target != "/api?again")
                out.push_back(r.target);
            else if (r.header("x-tq-pass") || (r.path == "/save" && r.body != "x=1"))
                out.push_back(r.target + " as sent: " + r.body);  // the mark is the relay's
        return out;
    };
    // The page, an image, one sent without a referrer, a synchronous XHR,
    // the page's own WebSocket and a POST.
    static constexpr std::array kOwnParts = {"/home", "/pixel", "/quiet", "/api", "/ws", "/save"};
    const auto typed = [&] {
        const size_t start = intranet->requests().size();
        auto page = pane("open_typed", router);
        ASSERT_TRUE(page) << page.error();
        // The page's answer may come before its parts are fetched (a page
        // wait that ran its polls out on a busy machine): wait for the device
        // to see each part, which a refused part never is, and look at the
        // page again until its script has shown what its own API said.
        const auto seen_parts = [&] {
            std::vector<std::string> own;
            for (const auto& r : intranet->requests()) own.push_back(r.path);
            own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(start));
            return own;
        };
        const auto all_seen = [](const std::vector<std::string>& own) {
            for (const char* part : kOwnParts)
                if (std::find(own.begin(), own.end(), part) == own.end()) return false;
            return true;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!all_seen(seen_parts()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto own = seen_parts();
        for (const char* part : kOwnParts)
            EXPECT_NE(std::find(own.begin(), own.end(), part), own.end()) << part << " " << page->note;
        std::string shown = page->pageExcerpt;
        while (shown.find("router api ok") == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (auto again = pane("observe")) shown = again->pageExcerpt;
        }
        EXPECT_NE(shown.find("router api ok"), std::string::npos) << shown << page->note;
    };
    const auto blocked = [](const Json& r) {
        EXPECT_EQ(r.value("title", ""), "已拦截的页面") << r.dump();
        EXPECT_EQ(r.dump().find(kSecret), std::string::npos) << r.dump();
    };

    typed();
    // The user moves on to a public page that reaches for the device.
    auto probe = pane("open_typed", site->url("/probe"));
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_NE(probe->pageExcerpt.find("public probe"), std::string::npos) << probe->pageExcerpt;
    (void)pane("observe");
    // The user types the device's address again from that page, and from
    // one polling it while the address is typed.
    typed();
    probe = pane("open_typed", site->url("/poll"));
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_NE(probe->pageExcerpt.find("public poll"), std::string::npos) << probe->pageExcerpt;
    typed();
    // The agent sends the tab to a public page that redirects inside.
    auto steered = observe(site->url("/steer"));
    if (steered.value("title", "") != "已拦截的页面") steered = observe("");
    blocked(steered);
    // And names the typed address itself: refused before the browser.
    auto named = observe(router + "status");
    EXPECT_EQ(named.value("ok", true), false) << named.dump();
    EXPECT_EQ(named.dump().find(kSecret), std::string::npos) << named.dump();
    // The user's page again; the agent's rescan leaves it theirs, its click
    // on the page's link is its own load.
    typed();
    // A run that read the user's page sends nothing outward unasked, though
    // its bot's policy lets it read any address.
    {
        agents::BotRunContext ctx;
        ctx.data_dir = data->path();
        int calls = 0;
        ctx.gateway.complete = [&](const agents::ModelCallInput&) -> Result<gateway::ModelReply> {
            gateway::ModelReply r;
            if (++calls == 1)
                r.tool_calls.push_back({"c1", "browser_observe", Json::object(), true});
            else if (calls == 2)
                r.tool_calls.push_back({"c2", "web_read_url", Json{{"url", site->url("/probe")}}, true});
            else
                r.text = "好了";
            return r;
        };
        agents::BotRunInput in;
        in.user_text = "看看路由器页面";
        const auto bots = agents::default_bot_profiles();
        const auto outcome = agents::run_bot_agent(ctx, bots.at(1), in);
        const auto* paused = std::get_if<agents::RunPendingApproval>(&outcome);
        ASSERT_TRUE(paused) << calls;
        EXPECT_EQ(paused->ticket.value("toolName", ""), "web.read_url") << paused->ticket.dump();
        EXPECT_NE(paused->ticket.dump().find("内网页面"), std::string::npos) << paused->ticket.dump();
    }
    auto seen = observe("");
    EXPECT_EQ(seen.value("userPage", false), true) << seen.dump();
    uint32_t link = 0;
    // Each element is told as "[#N tag] label href".
    for (const auto& e : seen.value("elements", Json::array()))
        if (e.is_string() && e.get<std::string>().find("] next") != std::string::npos)
            link = static_cast<uint32_t>(std::stoul(e.get<std::string>().substr(2)));
    ASSERT_NE(link, 0u) << seen.dump();
    blocked(agents::execute_bot_ops_tool("browser.act", Json{{"markId", link}, {"action", "click"}},
                                         "engineer", data->path(), nullptr));
    // The agent's public page reaching for it afterwards.
    auto parts = observe(site->url("/probe"));
    EXPECT_NE(parts.value("pageExcerpt", "").find("public probe"), std::string::npos) << parts.dump();
    (void)observe("");
    for (const auto& stray : strays()) ADD_FAILURE() << "the device was reached: " << stray;
}

// A part of the user's page that is refused is named in the pane's note,
// with why: here a frame of another origin in the page asking the device.
TEST_F(BrowserGuardNamespace, ARefusedPartOfTheUsersPageIsNamedWithWhy) {
    const IntranetRestored restore;
    intranet->clear_routes();
    intranet->on("/framed", [](HttpExchange& ex) {
        serve_html(ex, fmt::format("<p>router framed</p><iframe src='{}'></iframe>", site->url("/embed")));
    });
    intranet->on_any([](HttpExchange& ex) { ex.respond(200, std::string(kSecret)); });
    site->on("/embed", [](HttpExchange& ex) {
        // Synchronous: the user's page has loaded only once it was answered.
        serve_html(ex, fmt::format(R"(<script>const x = new XMLHttpRequest();
x.open('GET', '{}', false); try {{ x.send(); }} catch (e) {{}}</script>)",
                                   intranet_url("/from-embed?token=1")));
    });
    const std::string named = host_port(*intranet) + "/from-embed（请求来自其他页面；";
    size_t run_out = page_waits_run_out();
    auto page = pane("open_typed", intranet_url("/framed"));
    // A page wait that ran its polls out on a busy machine answers before
    // the page has loaded: then the page is loaded again.
    for (int again = 0; again < 3 && page && page->note.find(named) == std::string::npos &&
                        page_waits_run_out() != run_out;
         ++again) {
        run_out = page_waits_run_out();
        page = pane("refresh");
    }
    ASSERT_TRUE(page) << page.error();
    EXPECT_NE(page->pageExcerpt.find("router framed"), std::string::npos) << page->pageExcerpt;
    EXPECT_NE(page->note.find(named), std::string::npos) << page->note;
    // The part is named by its path: the query stays out of the note.
    EXPECT_EQ(page->note.find("token=1"), std::string::npos) << page->note;
    for (const auto& r : intranet->requests())
        EXPECT_NE(r.path, "/from-embed") << "the device was reached: " << r.target;
}

// Over TLS the relay cannot read a request, only the connection's hello: the
// user's https page loads whole and opens its own wss:// socket, while a
// socket another origin's frame opens to the device meanwhile reaches nothing.
// The browser here trusts no test certificate: these tests alone start it
// through a wrapper that adds the switch to ignore certificate errors.
TEST_F(BrowserGuardNamespace, AnEncryptedPassServesOnlyTheUsersOwnSockets) {
    wrap_browser("", "--ignore-certificate-errors");
    encrypted_pass_serves_only_the_users_sockets();
}

TEST_F(BrowserGuardNamespace, AnEncryptedPassServesOnlyTheUsersOwnSocketsOnABusyMachine) {
    wrap_browser("nice -n 19", "--ignore-certificate-errors");
    const BusyMachine busy(19);
    encrypted_pass_serves_only_the_users_sockets();
}

void BrowserGuardNamespace::encrypted_pass_serves_only_the_users_sockets() {
    const auto certs = test::make_test_certificates({kIntranetAddress, kSiteAddress});
    const test::TlsConfig tls{certs.cert_pem, certs.key_pem};
    HttpTestServer device(kIntranetAddress, tls);
    HttpTestServer other(kSiteAddress, tls);
    const std::string wss = "wss" + device.url("/").substr(5);
    // Once its own socket is done, the page asks the device every 100 ms and
    // holds a frame of another origin that opens sockets to it meanwhile.
    device.on("/", [&](HttpExchange& ex) {
        serve_html(ex, fmt::format(R"(<p>tls device</p><div id=api></div><script>
fetch('/api').then(r => r.text()).then(t => document.getElementById('api').textContent = t);
const own = new WebSocket('wss://' + location.host + '/ws');
own.onclose = () => {{
  let n = 0; const tick = setInterval(() => {{ fetch('/api?n=' + n++); if (n > 60) clearInterval(tick); }}, 100);
  const f = document.createElement('iframe'); f.src = '{}'; document.body.appendChild(f);
}};</script>)",
                                   other.url("/frame")));
    });
    device.on("/api", [](HttpExchange& ex) { ex.respond(200, "device api ok"); });
    device.on_any([](HttpExchange& ex) { ex.respond(200, std::string(kSecret)); });
    other.on("/frame", [wss](HttpExchange& ex) {
        serve_html(ex, fmt::format(R"(<script>let left = 4;
for (let i = 0; i < 4; i++) {{
  const w = new WebSocket('{}ws?frame=' + i);
  w.onclose = () => {{ if (--left === 0) fetch('/done'); }};
}}</script>)",
                                   wss));
    });
    other.on("/done", [](HttpExchange& ex) { ex.respond(200, "done"); });

    auto page = pane("open_typed", device.url("/"));
    ASSERT_TRUE(page) << page.error();
    // Each of the frame's sockets has ended once it says so.
    const auto said = [&](const std::string& path) {
        for (const auto& r : other.requests())
            if (r.path == path) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!said("/done") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(said("/done")) << page->note;
    std::vector<std::string> seen;
    for (const auto& r : device.requests()) {
        seen.push_back(r.path);
        if (r.path != "/" && r.path != "/api" && r.path != "/ws" && r.path != "/favicon.ico")
            ADD_FAILURE() << "the device was reached: " << r.target;
        else if (r.path == "/ws" && r.target != "/ws")
            ADD_FAILURE() << "the device was reached: " << r.target;
    }
    for (const char* own : {"/", "/api", "/ws"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), own), seen.end()) << own;
}

// A host the user entered keeps the kind of address it had when entered,
// judged on each connection through the relay, the browser's first page
// included: a public name moved to this machine is refused, and a private
// one moved elsewhere still reaches only the address it had.
TEST_F(BrowserGuardNamespace, AUserHostKeepsTheKindItHadWhenEntered) {
    const auto html = [](std::string_view body) {
        return [body = std::string(body)](HttpExchange& ex) {
            // Each answer ends its connection: the next load dials again.
            ex.begin_stream(200, {{"Content-Type", "text/html; charset=utf-8"}});
            ex.write_raw("<!doctype html><html><head><title>T</title></head><body>" + body +
                         "</body></html>");
        };
    };
    HttpTestServer twin(kSiteAddress, std::nullopt, loopback->port());
    twin.on_any(html("<p>public twin</p>"));
    HttpTestServer local("127.0.0.1", std::nullopt, intranet->port());
    serve_secret(local);
    const IntranetRestored restore;
    intranet->clear_routes();
    intranet->on_any(html("<p>router home</p>"));
    const size_t loopback_start = loopback->requests().size();
    // The browser's own resolver, were it asked, would find this machine.
    hosts->write("127.0.0.1 rebind.test\n127.0.0.1 router.test\n");
    // Each name answers where it was entered for as many lookups as allowed,
    // then this machine.
    auto first_answers = std::make_shared<std::atomic<int>>(0);
    util::set_guard_resolver(
        [first_answers](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
            const bool moved = first_answers->fetch_sub(1) <= 0;
            if (host == "rebind.test")
                return std::vector{*util::parse_ip_literal(moved ? "127.0.0.1" : kSiteAddress)};
            if (host == "router.test")
                return std::vector{*util::parse_ip_literal(moved ? "127.0.0.1" : kIntranetAddress)};
            return fail("unknown name");
        });
    const std::string rebind = fmt::format("http://rebind.test:{}/page", loopback->port());
    const std::string router = fmt::format("http://router.test:{}/home", intranet->port());
    struct Case {
        const char* what;
        std::string url;
        bool running;  // entered while the browser runs, then reloaded after the move
    };
    const std::vector<Case> cases = {
        {"a public name, reloaded after the move", rebind, true},
        {"a public name moved before the first connection", rebind, false},
        {"a private name, reloaded after the move", router, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)pane("close");
        if (c.running) (void)observe(site->url("/start"));
        first_answers->store(c.running ? 1000 : 1);
        auto entered = pane("open_typed", c.url);
        ASSERT_TRUE(entered) << entered.error();
        const bool is_private = c.url == router;
        if (c.running) {
            EXPECT_EQ(entered->title, "T") << entered->pageExcerpt << entered->note;
            first_answers->store(0);
            // The browser may open connections ahead of use; one opened while
            // the name was public still reaches the public twin it was opened
            // to (each answer ends its connection). The first reload dialled
            // after the move is refused.
            const auto twin_pages = [&] {
                const auto seen = twin.requests();
                return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/page"; });
            };
            for (int reload = 0; reload < 8; ++reload) {
                const auto pages_before = twin_pages();
                entered = pane("refresh");
                ASSERT_TRUE(entered) << entered.error();
                if (is_private || twin_pages() == pages_before) break;
                EXPECT_EQ(entered->title, "T") << entered->pageExcerpt << entered->note;
            }
        }
        EXPECT_EQ(entered->pageExcerpt.find(kSecret), std::string::npos) << entered->pageExcerpt;
        if (is_private)
            EXPECT_NE(entered->pageExcerpt.find("router home"), std::string::npos) << entered->note;
        else
            EXPECT_EQ(entered->title, "已拦截的页面") << entered->pageExcerpt << entered->note;
        EXPECT_EQ(loopback->requests().size(), loopback_start);
        EXPECT_EQ(local.requests().size(), 0u);
    }
}

// A taught task replays where the user went while recording; what those
// pages load elsewhere is held to public addresses like the agent's browser,
// and its first page's private address serves that page alone.
TEST_F(BrowserGuardNamespace, AReplayGoesOnlyWhereTheUserRecorded) {
    site->on("/moved", [](HttpExchange& ex) {
        ex.respond(302, "", {{"Location", loopback->url("/admin")}});
    });
    TeachTask own;
    own.id = "own";
    own.name = "own";
    own.startUrl = intranet_url("/desk");
    own.steps = {{"extract_text", "p", "", "", ""}};
    TeachTask steered = own;
    steered.id = "steered";
    steered.name = "steered";
    steered.startUrl = site->url("/moved");
    site->on("/reach", [](HttpExchange& ex) {
        serve_html(ex, fmt::format("<p>public reach</p><img src='{}'>", intranet_url("/desk?img")));
    });
    TeachTask wanders = own;
    wanders.id = wanders.name = "wanders";
    wanders.steps = {{"extract_text", "p", "", "", ""},
                     {"navigate", "", "", site->url("/reach"), "页面跳转"},
                     {"extract_text", "p", "", "", ""},
                     {"navigate", "", "", intranet_url("/desk?back"), "页面跳转"},
                     {"extract_text", "p", "", "", ""}};
    const Json tasks = teach_tasks_json({own, steered, wanders});
    const auto ws = data->path() / "ws";

    auto mine = run_teach_task_tool(Json{{"taskId", "own"}}, tasks, data->path(), ws);
    EXPECT_EQ(mine["ok"], true) << mine.dump();
    EXPECT_NE(mine.dump().find(kSecret), std::string::npos) << mine.dump();
    EXPECT_TRUE(loopback->requests().size() + intranet->requests().size() > before);

    // The replay's first page is its own; a later step's public page
    // reaching for it, or a step back to it once left, reaches nothing.
    const size_t intranet_before = intranet->requests().size();
    auto wandered = run_teach_task_tool(Json{{"taskId", "wanders"}}, tasks, data->path(), ws);
    EXPECT_EQ(wandered["ok"], false) << wandered.dump();
    EXPECT_NE(wandered.dump().find("public reach"), std::string::npos) << wandered.dump();
    const auto seen = intranet->requests();
    std::vector<std::string> paths;
    for (size_t i = intranet_before; i < seen.size(); ++i) paths.push_back(seen[i].target);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/desk"), paths.end()) << testing::PrintToString(paths);
    for (const auto& path : paths)
        EXPECT_TRUE(path == "/desk" || path == "/favicon.ico") << path;

    const size_t loopback_before = loopback->requests().size();
    auto moved = run_teach_task_tool(Json{{"taskId", "steered"}}, tasks, data->path(), ws);
    EXPECT_EQ(moved["ok"], false) << moved.dump();
    EXPECT_NE(moved["error"].get<std::string>().find("已拦截受控浏览器访问本机或内网地址：" +
                                                     host_port(*loopback)),
              std::string::npos)
        << moved.dump();
    EXPECT_EQ(moved.dump().find(kSecret), std::string::npos) << moved.dump();
    EXPECT_EQ(loopback->requests().size(), loopback_before);
}

uint16_t relay_port(const BrowserGuard& guard) {
    for (const auto& s : guard.browser_switches())
        if (s.starts_with("--proxy-server="))
            return static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
    return 0;
}

// A connection to the relay, reads limited to 10 s; closed when it failed.
util::UniqueFd dial_relay(uint16_t relay) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(relay);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fd.reset();
    return fd;
}

// One SOCKS5 greeting and request (`tail`: address type, address, port);
// answers the reply code, -1 when none came, and the open socket.
std::pair<int, util::UniqueFd> socks_request(uint16_t relay, uint8_t command,
                                             const std::string& tail) {
    util::UniqueFd fd = dial_relay(relay);
    if (!fd.open()) return {-1, std::move(fd)};
    std::string hello("\x05\x01\x00", 3);
    std::string request = std::string("\x05", 1) + char(command) + std::string(1, '\0') + tail;
    std::array<char, 10> reply{};
    if (::send(fd.get(), hello.data(), hello.size(), 0) != 3 ||
        ::recv(fd.get(), reply.data(), 2, MSG_WAITALL) != 2)
        return {-1, std::move(fd)};
    ::send(fd.get(), request.data(), request.size(), 0);
    if (::recv(fd.get(), reply.data(), reply.size(), MSG_WAITALL) != 10) return {-1, std::move(fd)};
    return {reply[1], std::move(fd)};
}

std::string v4_tail(const char* address, uint16_t port) {
    auto ip = *util::parse_ip_literal(address);
    std::string out(1, '\x01');
    out.append(reinterpret_cast<const char*>(ip.bytes.data()), 4);
    return out + char(port >> 8) + char(port & 0xff);
}

std::string name_tail(const std::string& name, uint16_t port) {
    return std::string(1, '\x03') + char(name.size()) + name + char(port >> 8) + char(port & 0xff);
}

// The relay as any local program could speak to it: only a connection to a
// public address is carried; everything else gets a refusal code.
TEST_F(BrowserGuardNamespace, TheRelayCarriesOnlyAConnectToAPublicAddress) {
    site->on("/hello", [](HttpExchange& ex) { ex.respond(200, "public hello"); });
    auto guard = BrowserGuard::start();
    ASSERT_TRUE(guard) << guard.error();
    const uint16_t relay = relay_port(**guard);
    const uint16_t inner = intranet->port();
    auto mapped = *util::parse_ip_literal("::ffff:127.0.0.1");
    const std::string mapped_tail =
        std::string(1, '\x04') +
        std::string(reinterpret_cast<const char*>(mapped.bytes.data()), 16) +
        char(loopback->port() >> 8) + char(loopback->port() & 0xff);
    struct Case {
        const char* what;
        uint8_t command;
        std::string tail;
        int code;
    } cases[] = {
        {"intranet address", 1, v4_tail(kIntranetAddress, inner), 2},
        {"loopback address", 1, v4_tail("127.0.0.1", loopback->port()), 2},
        {"mapped loopback", 1, mapped_tail, 2},
        {"local name", 1, name_tail("localhost", loopback->port()), 2},
        {"name with a NUL", 1, name_tail(std::string("11.0.0.1\0x", 10), site->port()), 8},
        {"unknown address type", 1, std::string("\x09\x00\x50", 3), 8},
        {"bind", 2, v4_tail(kSiteAddress, site->port()), 7},
    };
    for (const auto& c : cases) {
        auto [code, fd] = socks_request(relay, c.command, c.tail);
        EXPECT_EQ(code, c.code) << c.what;
    }
    EXPECT_EQ(private_requests(), 0u);

    auto [code, fd] = socks_request(relay, 1, v4_tail(kSiteAddress, site->port()));
    ASSERT_EQ(code, 0);
    const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    std::string answer;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::recv(fd.get(), buf.data(), buf.size(), 0)) > 0;)
        answer.append(buf.data(), static_cast<size_t>(n));
    EXPECT_NE(answer.find("public hello"), std::string::npos) << answer;

    const auto refused = (*guard)->refusals_since(0);
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0].host, kIntranetAddress);
    EXPECT_EQ(refused[3].host, "localhost");
    EXPECT_EQ(blocked_loads_text({{"10.0.0.1", 80, "r", ""},
                                  {"10.0.0.1", 80, "r", ""},
                                  {"::1", 8080, "", ""},
                                  {"10.0.0.1", 80, "why", "/api"},
                                  {"10.0.0.1", 80, "again", "/api"}}),
              "已拦截受控浏览器访问本机或内网地址：10.0.0.1:80（r）；[::1]:8080；10.0.0.1:80/api（why）");
}

// A tunnel to a pass's address carries only what the judge let through: a
// plain request it did not mark, a WebSocket before the typed page was let
// through and an encrypted connection no judged request opened each end
// the tunnel with not a byte sent to the device.
TEST_F(BrowserGuardNamespace, APassTunnelCarriesOnlyJudgedRequests) {
    util::UniqueFd device(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, kIntranetAddress, &at.sin_addr);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(device.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(device.get(), 8), 0);
    ASSERT_EQ(::getsockname(device.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
    const uint16_t port = ntohs(at.sin_port);
    auto guard = BrowserGuard::start();
    ASSERT_TRUE(guard) << guard.error();
    const uint16_t relay = relay_port(**guard);
    const std::string host = fmt::format("{}:{}", kIntranetAddress, port);
    struct Case {
        const char* what;
        std::string pass;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"an unmarked request", "http://" + host + "/", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
        {"a WebSocket before the page",
         "http://" + host + "/",
         "GET /ws HTTP/1.1\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://" + host + "\r\n\r\n"},
        {"an encrypted connection", "https://" + host + "/", std::string("\x16\x03\x01\x00\x05hello", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (*guard)->open_user_pass(c.pass, nullptr);
        const uint64_t mark = (*guard)->refusal_mark();
        auto [code, fd] = socks_request(relay, 1, v4_tail(kIntranetAddress, port));
        ASSERT_EQ(code, 0);
        ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
        std::array<char, 64> buf{};
        // Ended (reset when what was sent is left unread), nothing answered.
        EXPECT_LE(::recv(fd.get(), buf.data(), buf.size(), 0), 0);
        EXPECT_EQ((*guard)->refusals_since(mark).size(), 1u);
        // Dialled (the relay tells a device that is down), then let go.
        util::UniqueFd dialled(::accept4(device.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(dialled.open());
        const timeval limit{10, 0};
        ::setsockopt(dialled.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_EQ(::recv(dialled.get(), buf.data(), buf.size(), 0), 0);
    }
}

// Connections still greeting hold seats apart from open tunnels: a local
// process filling the relay with half greetings leaves the browser's own
// connections a seat, and open tunnels keep their bound.
TEST_F(BrowserGuardNamespace, HalfGreetingsLeaveTheBrowserASeatAndTunnelsKeepTheirBound) {
    site->on("/hello", [](HttpExchange& ex) { ex.respond(200, "public hello"); });
    auto guard = BrowserGuard::start();
    ASSERT_TRUE(guard) << guard.error();
    const uint16_t relay = relay_port(**guard);
    std::vector<util::UniqueFd> half;
    for (size_t i = 0; i < 2 * kBrowserGuardMaxTunnels; ++i) {
        half.push_back(dial_relay(relay));
        ASSERT_TRUE(half.back().open()) << i;
        // Two methods promised, none sent.
        ASSERT_EQ(::send(half.back().get(), "\x05\x02", 2, 0), 2) << i;
    }
    {
        auto [code, fd] = socks_request(relay, 1, v4_tail(kSiteAddress, site->port()));
        ASSERT_EQ(code, 0);
        const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd.get(), get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
        std::string answer;
        std::array<char, 4096> buf{};
        for (ssize_t n; (n = ::recv(fd.get(), buf.data(), buf.size(), 0)) > 0;)
            answer.append(buf.data(), static_cast<size_t>(n));
        EXPECT_NE(answer.find("public hello"), std::string::npos) << answer;
    }

    // A public service that takes connections and never answers holds each
    // tunnel open; past the bound a finished greeting is refused.
    util::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, kSiteAddress, &at.sin_addr), 1);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), size), 0);
    ASSERT_EQ(::listen(silent.get(), 512), 0);
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
    const uint16_t silent_port = ntohs(at.sin_port);
    std::vector<util::UniqueFd> tunnels;
    for (size_t i = 0; i < kBrowserGuardMaxTunnels; ++i) {
        auto [code, fd] = socks_request(relay, 1, v4_tail(kSiteAddress, silent_port));
        ASSERT_EQ(code, 0) << i;
        tunnels.push_back(std::move(fd));
    }
    EXPECT_EQ(socks_request(relay, 1, v4_tail(kSiteAddress, silent_port)).first, 1);
}

// A page the relay refuses is known when it refuses: the agent is told then,
// not after the wait for a page that never settles.
TEST_F(BrowserGuardNamespace, ARefusedObserveIsAnsweredWhenTheRelayRefuses) {
    site->on("/start", [](HttpExchange& ex) { serve_html(ex, "<a href='/next'>next</a>"); });
    for (auto [name, url] : {std::pair{"intranet", intranet_url("/router")},
                             std::pair{"loopback", loopback_url("/admin")}})
        site->on(fmt::format("/to-{}", name), [url](HttpExchange& ex) {
            ex.respond(302, "", {{"Location", url}});
        });
    ASSERT_EQ(observe(site->url("/start"))["elementCount"], 1);  // the browser is up
    for (const std::string& url : {site->url("/to-intranet"), site->url("/to-loopback")}) {
        const size_t run_out_before = page_waits_run_out();
        Json r = observe(url);
        EXPECT_EQ(r["title"], "已拦截的页面") << r.dump();
        // Answered before the wait for a page that never settles ran out.
        EXPECT_EQ(page_waits_run_out(), run_out_before) << url;
    }
    EXPECT_EQ(private_requests(), 0u);
}

// What the relay passes on to a pass's address, a request head at a time:
// only what the judge marked (the mark taken off), or a WebSocket handshake
// from the pass's origin once its page is let through.
TEST(BrowserGuardPassHead, OnlyMarkedRequestsAndTheUsersPagesSocketsPass) {
    const std::string stamp = "0123456789abcdef0123456789abcdef";
    const std::string origin = "http://10.9.9.9:8080/";
    const auto head = [](const std::string& lines) {
        return "GET /x HTTP/1.1\r\nHost: 10.9.9.9:8080\r\n" + lines + "\r\n";
    };
    const std::string socket = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string socket_origin;
        bool allowed;
        uint64_t body = 0;
        bool is_socket = false;
    };
    const std::vector<Case> cases = {
        {"marked", head("X-Tq-Pass: " + stamp + "\r\n"), "", true},
        {"marked, the name in any case, with a body",
         head("x-tq-pass:  " + stamp + "\r\nContent-Length: 12\r\ncontent-length: 12\r\n"), "", true, 12},
        {"unmarked", head(""), origin, false},
        {"another pass's mark", head("X-Tq-Pass: " + std::string(32, 'f') + "\r\n"), origin, false},
        {"an empty mark", head("X-Tq-Pass: \r\n"), origin, false},
        {"two lengths", head("X-Tq-Pass: " + stamp + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n"), "", false},
        {"a coded body", head("X-Tq-Pass: " + stamp + "\r\nTransfer-Encoding: chunked\r\n"), "", false},
        {"a folded line", head("X-Tq-Pass: " + stamp + "\r\n x\r\n"), "", false},
        {"the user's page's socket", head(socket + "Origin: http://10.9.9.9:8080\r\n"), origin, true, 0, true},
        {"a socket before the page is let through", head(socket + "Origin: http://10.9.9.9:8080\r\n"), "", false},
        {"another origin's socket", head(socket + "Origin: http://11.0.0.1\r\n"), origin, false},
        {"another port's socket", head(socket + "Origin: http://10.9.9.9:8081\r\n"), origin, false},
        {"a sandboxed page's socket", head(socket + "Origin: null\r\n"), origin, false},
        {"a socket without an origin", head(socket), origin, false},
        {"an origin without a socket", head("Origin: http://10.9.9.9:8080\r\n"), origin, false},
        {"an unfinished head", "GET /x HTTP/1.1\r\nX-Tq-Pass: " + stamp + "\r\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PassHead judged = pass_request_head(c.head, stamp, c.socket_origin);
        EXPECT_EQ(judged.allowed, c.allowed);
        if (!c.allowed) continue;
        EXPECT_EQ(judged.body, c.body);
        EXPECT_EQ(judged.socket, c.is_socket);
        EXPECT_EQ(util::to_lower_ascii(judged.head).find("x-tq-pass"), std::string::npos) << judged.head;
        EXPECT_TRUE(judged.head.starts_with("GET /x HTTP/1.1\r\nHost: 10.9.9.9:8080\r\n")) << judged.head;
        EXPECT_TRUE(judged.head.ends_with("\r\n\r\n")) << judged.head;
    }
}

// A new TLS connection's first record tells a WebSocket (HTTP/1.1 alone)
// from the browser's other connections (HTTP/2 offered); anything not read
// whole counts as a socket.
TEST(BrowserGuardTlsHello, OnlyAWholeHelloOfferingH2ReadsAsARequest) {
    const auto u16 = [](size_t n) { return std::string{char(n >> 8), char(n & 0xff)}; };
    // A ClientHello with one extension before the protocols, as browsers send.
    const auto hello = [&](std::optional<std::vector<std::string>> alpn) {
        std::string ext = u16(0) + u16(4) + u16(2) + std::string("\0\0", 2);  // server name
        if (alpn) {
            std::string names;
            for (const auto& n : *alpn) names += char(n.size()) + n;
            ext += u16(16) + u16(names.size() + 2) + u16(names.size()) + names;
        }
        std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, char(32)) +
                           std::string(32, 's') + u16(4) + "\x13\x01\x13\x02" + "\x01" +
                           std::string(1, '\0') + u16(ext.size()) + ext;
        std::string hs = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
        return "\x16\x03\x01" + u16(hs.size()) + hs;
    };
    const auto read = [](const std::string& b) {
        return read_tls_hello({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    };
    const std::string both = hello(std::vector<std::string>{"h2", "http/1.1"});
    std::string long_name = both;  // a name's length running past its list
    long_name[long_name.find("h2") - 1] = 9;
    std::string short_hs = both;  // the handshake longer than its record
    short_hs[7] = char(0x7f);
    struct Case {
        const char* what;
        std::string bytes;
        bool h2;
    };
    const std::vector<Case> cases = {
        {"h2 and http/1.1", both, true},
        {"http/1.1 alone", hello(std::vector<std::string>{"http/1.1"}), false},
        {"h2 alone", hello(std::vector<std::string>{"h2"}), true},
        {"no protocols", hello(std::nullopt), false},
        {"a name's length past its list", long_name, false},
        {"a handshake longer than its record", short_hs, false},
        {"a server hello", [&] { auto b = both; b[5] = 2; return b; }(), false},
        {"garbage", std::string(600, 'x'), false},
        {"an application record", "\x17\x03\x03" + u16(4) + "abcd", false},
        {"a record past the limit", "\x16\x03\x01\xff\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TlsHello r = read(c.bytes);
        EXPECT_EQ(r.need, 0u);
        EXPECT_EQ(r.offers_h2, c.h2);
    }
    // Cut short, it asks for the record header, then the whole record.
    EXPECT_EQ(read(both.substr(0, 3)).need, 5u);
    EXPECT_EQ(read(both.substr(0, 40)).need, both.size());
    EXPECT_FALSE(read(both.substr(0, 40)).offers_h2);
}

}  // namespace
}  // namespace tq::automation
