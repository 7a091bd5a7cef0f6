// Watched pages on a loopback page server ("page.test", marked public for
// the guard), and the change summary builders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "triggers/run.hpp"
#include "triggers/watch.hpp"
#include "util/outbound_guard.hpp"
#include "util/text.hpp"

namespace tq::triggers {
namespace {

using json::Json;

// Serves one page whose text a test can swap between visits. The rule object carries the state:
// observe_trigger_target writes the hash and snapshot into it, and the next visit with the same
// object compares against them.
class WatchedPage : public ::testing::Test {
  protected:
    WatchedPage() {
        // Any name other than page.test fails to resolve, which also gives the DNS failure case
        // its message.
        util::set_guard_resolver([](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
            if (host == "page.test") return std::vector<util::IpAddress>{*util::parse_ip_literal("127.0.0.1")};
            return fail("Name or service not known");
        });
        util::set_guard_public_addresses({"127.0.0.1"});
        server.on("/page", [this](test::HttpExchange& ex) {
            // The handler and serve() both take this lock, so a page is not replaced while it is
            // being sent.
            std::lock_guard lock(mu);
            ex.respond(200, body, {{"Content-Type", "text/html; charset=utf-8"}});
        });
        // Both redirects point at a page that exists, so following one would leave a request for
        // /page behind.
        server.on("/moved301", [](test::HttpExchange& ex) { ex.respond(301, "", {{"Location", "/page"}}); });
        server.on("/moved302", [](test::HttpExchange& ex) { ex.respond(302, "", {{"Location", "/page"}}); });
    }
    ~WatchedPage() override {
        // The server stops first because its handlers use this object's body and mutex.
        server.stop();
        util::set_guard_resolver(nullptr);
        util::set_guard_public_addresses({});
    }
    void serve(std::string page) {
        std::lock_guard lock(mu);
        body = std::move(page);
    }
    std::string url(std::string_view path) const {
        return fmt::format("http://page.test:{}{}", server.port(), path);
    }
    // The rule starts without hash or snapshot, so its first observation is a first visit.
    TriggerRule rule(std::string_view path = "/page") {
        TriggerRule r;
        r.id = "trg_page";
        r.kind = "web_watch";
        r.target = url(path);
        return r;
    }
    // Observes the page as it is now, then after `next` is served.
    Result<TriggerObservation> visit_twice(TriggerRule& r, std::string first, std::string next, bool manual = false) {
        serve(std::move(first));
        // This visit is not manual and only sets the baseline in r. If it fails, its error is
        // returned and the second page is not served.
        auto seen = observe_trigger_target(r, false, ".");
        if (!seen) return seen;
        serve(std::move(next));
        return observe_trigger_target(r, manual, ".");
    }

    std::mutex mu;
    std::string body;
    test::HttpTestServer server;
};

TEST_F(WatchedPage, RefusalsAndFailuresKeepTheLastVisit) {
    const std::pair<std::string, std::string> cases[] = {
        {url("/moved301"), "SSRF 防护拦截：已禁止 web_watch 自动跟随 HTTP 301 重定向"},
        {url("/moved302"), "SSRF 防护拦截：已禁止 web_watch 自动跟随 HTTP 302 重定向"},
        {url("/missing"), "HTTP 404"},
        {"http://localhost/", "SSRF 防护拦截：禁止监控本地或内网域名 (localhost)"},
        {"http://gone.test/", "DNS 解析失败 (gone.test): Name or service not known"},
    };
    for (const auto& [target, message] : cases) {
        // Hash and snapshot are filled in beforehand to show that a failed visit leaves them
        // alone. Were they cleared, the next good visit would have nothing to compare with.
        TriggerRule r = rule();
        r.target = target;
        r.last_hash = "kept";
        r.last_snapshot = "old line";
        // The run is manual, so asking by hand does not get round a refusal either.
        auto seen = observe_trigger_target(r, true, ".");
        ASSERT_FALSE(seen) << target;
        EXPECT_EQ(seen.error(), message);
        EXPECT_EQ(r.last_hash, "kept");
        EXPECT_EQ(r.last_snapshot, "old line");
    }
    // Neither redirect was followed to its target.
    for (const auto& req : server.requests()) EXPECT_NE(req.path, "/page");

    server.stop();
    TriggerRule r = rule();
    auto down = observe_trigger_target(r, true, ".");
    ASSERT_FALSE(down);
    // Only the prefix is fixed, as the rest of the message depends on how the connection failed.
    EXPECT_TRUE(down.error().starts_with("请求失败: ")) << down.error();
}

TEST_F(WatchedPage, FirstVisitExcerptIsTheRawPageAndTheSnapshotItsLines) {
    std::string page = "<html><head><script>var x = '<b>';</script></head><body>\n";
    // Twice as many lines as the snapshot keeps, each with a double space to be folded.
    for (int i = 0; i < 2000; ++i) page += fmt::format("<p>第 {} 行  商品</p>\n", i);
    serve(page);
    TriggerRule r = rule();
    auto seen = observe_trigger_target(r, false, ".");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(seen->changed);
    EXPECT_EQ(seen->excerpt, util::take_chars(page, 500));  // characters, markup included
    EXPECT_EQ(r.last_hash.size(), 64u);
    // The first 1000 lines, tags and scripts gone, white space folded.
    auto lines = util::split(r.last_snapshot, "\n");
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "第 0 行 商品");
    EXPECT_EQ(lines.back(), "第 999 行 商品");
}

TEST_F(WatchedPage, OnlyTheFirst128KiBOfTheBodyIsRead) {
    std::string page = "开头\n";
    // resize counts bytes. Spaces fill the page up to byte 200,000, beyond the 131,072 that are
    // read, so the end marker must not show up in the snapshot.
    page.resize(200'000, ' ');
    page += "\n末尾标记\n";
    page.resize(1 << 20, 'x');
    serve(page);
    TriggerRule r = rule();
    auto seen = observe_trigger_target(r, false, ".");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(r.last_snapshot, "开头");
}

TEST_F(WatchedPage, ABodyThatBreaksOffCountsAsEmpty) {
    server.on("/broken", [](test::HttpExchange& ex) {
        // The header promises 1000 bytes but only 14 follow before the connection closes.
        ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<p>half a page");
        ex.close();
    });
    TriggerRule r = rule("/broken");
    r.last_snapshot = "旧内容";
    auto seen = observe_trigger_target(r, false, ".");
    // This is a successful visit with an empty page, not an error: the old line is reported as
    // removed and the stored snapshot becomes empty.
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->excerpt, "共 1 行实质变化（1 条移除）\n移除:\n• 旧内容");
    EXPECT_EQ(r.last_snapshot, "");
}

TEST_F(WatchedPage, ChangeSummariesBetweenVisits) {
    // A relative time moving on is no change; a scheduled run says so.
    TriggerRule r = rule();
    auto same = visit_twice(r, "<p>更新于 3 分钟前</p><p>价格 12</p>", "<p>更新于 5 分钟前</p><p>价格 12</p>");
    ASSERT_TRUE(same) << same.error();
    // Kept to check below that a real change also gives a new hash.
    const std::string hash = r.last_hash;
    EXPECT_FALSE(same->changed);
    // The excerpt shows the time replaced by a placeholder, while the snapshot keeps the words as
    // served.
    EXPECT_EQ(same->excerpt, "更新于 <time>\n价格 12");
    EXPECT_EQ(r.last_snapshot, "更新于 5 分钟前\n价格 12");
    // ... but a manual run counts.
    EXPECT_TRUE(observe_trigger_target(r, true, ".")->changed);

    // A price moving is an update.
    auto price = visit_twice(r, "<p>更新于 3 分钟前</p><p>价格 12</p>", "<p>更新于 3 分钟前</p><p>价格 13</p>");
    ASSERT_TRUE(price) << price.error();
    EXPECT_TRUE(price->changed);
    EXPECT_NE(r.last_hash, hash);
    // The line with the relative time is identical on both visits, so one update is counted, and
    // only its new text is listed.
    EXPECT_EQ(price->excerpt, "共 1 行实质变化（1 条更新）\n数值/内容更新:\n• 价格 13");

    // Eleven new lines: eight listed, the rest counted.
    std::string grown = "<p>价格 13</p>";
    // Names run from A to K. A to H are listed and the other three become "+3". With the old item
    // gone, that makes 11 added and 1 removed, 12 in all.
    for (int i = 0; i < 11; ++i) grown += fmt::format("<p>新品{}</p>", static_cast<char>('A' + i));
    auto added = visit_twice(r, "<p>价格 13</p><p>旧品</p>", grown);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->excerpt,
              "共 12 行实质变化（11 条新增、1 条移除）\n新增:\n• 新品A\n• 新品B\n• 新品C\n• 新品D\n• 新品E\n"
              "• 新品F\n• 新品G\n• 新品H\n+3 更多行\n移除:\n• 旧品");
}

TEST(LineChangeText, ListsAndCountsEachGroupWithinItsLimits) {
    LineChanges none;
    EXPECT_EQ(summarize_line_changes(none), "");
    EXPECT_EQ(count_line_changes(none), "");

    LineChanges c;
    // Five updates against a limit of four listed, so one is only counted, and the removed line of
    // 200 characters is cut to 160. The count still covers all six lines.
    for (int i = 0; i < 5; ++i) c.updated.push_back(fmt::format("价格 {}", i));
    c.removed.push_back(std::string(200, 'x'));
    EXPECT_EQ(count_line_changes(c), "共 6 行实质变化（5 条更新、1 条移除）");
    EXPECT_EQ(summarize_line_changes(c),
              "数值/内容更新:\n• 价格 0\n• 价格 1\n• 价格 2\n• 价格 3\n+1 更多行\n移除:\n• " + std::string(160, 'x'));
}

TEST(WatchedPageRun, AManualRunStoresTheVisit) {
    // Unlike the fixture's resolver, this one sends every host name to loopback.
    util::set_guard_resolver([](const std::string&, uint16_t) -> Result<std::vector<util::IpAddress>> {
        return std::vector<util::IpAddress>{*util::parse_ip_literal("127.0.0.1")};
    });
    util::set_guard_public_addresses({"127.0.0.1"});
    test::HttpTestServer server;
    server.on("/p", [](test::HttpExchange& ex) { ex.respond(200, "<h1>公告</h1><p>价格 12</p>"); });
    test::CommandHarness h;
    // No bot and no prompt are given, so the summary quotes the page excerpt itself, with its
    // markup.
    Json in = {{"name", "价格"}, {"kind", "web_watch"}, {"target", fmt::format("http://page.test:{}/p", server.port())}};
    const std::string id = h.ok("trigger_save", {{"input", in}})[0]["id"];
    Json r = h.ok("trigger_run_now", {{"id", id}});
    EXPECT_EQ(r["fired"], true) << r["summary"];
    EXPECT_NE(r["summary"].get<std::string>().find("<h1>公告</h1>"), std::string::npos) << r["summary"];
    h.restart();
    const auto rules = *h.state().triggers.lock();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].last_hash.size(), 64u);
    // After the restart this comes from the saved file: tags are gone and each element has its own
    // line, unlike the raw excerpt in the summary.
    EXPECT_EQ(rules[0].last_snapshot, "公告\n价格 12");
    server.stop();
    util::set_guard_resolver(nullptr);
    util::set_guard_public_addresses({});
}

}  // namespace
}  // namespace tq::triggers
