// Weather, Wikipedia, arXiv, GitHub, Hugging Face, npm, trending lists and
// Bilibili against their loopback stand-ins.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "platform/data_protection.hpp"
#include "support/temp_dir.hpp"
#include "support/web_standins.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/lookup_tools.hpp"
#include "util/text.hpp"

using namespace tq;
using json::Json;

namespace {

// Each call gets a newly built HttpClient, so nothing kept in a client carries over between
// lookups. With secrets left null the tool has no store to take a token from, and the GitHub test
// relies on that for its request without authorization.
Json run(std::string_view tool, Json args, core::SecretStore* secrets = nullptr) {
    return tools::dispatch_builtin_tool(tool, args, ".", util::HttpClient(), secrets);
}

// Reads the newest recorded request, so at least one must have arrived: back() on an empty list is
// undefined. After a call that sent nothing, it would still show the target of the call before.
std::string last_target(const test::HttpTestServer& s) { return s.requests().back().target; }

}  // namespace

TEST(WeatherLookup, CityTableAndAnswer) {
    test::WebServiceStandins web;
    // The city only has to contain a table name: the padded 北京朝阳区 is answered as 北京, with that
    // city's coordinates in the request.
    auto r = run("weather.current", {{"city", " 北京朝阳区 "}});
    EXPECT_EQ(r, Json::parse(R"({"city":"北京","condition":"多云间阴","humidityPct":31,"ok":true,"temperatureC":-1.5,"windKmh":12.9})"));
    EXPECT_EQ(last_target(web.open_meteo),
              "/v1/forecast?latitude=39.9042&longitude=116.4074&current=temperature_2m,relative_humidity_2m,"
              "weather_code,wind_speed_10m&timezone=auto");
    EXPECT_FALSE(web.open_meteo.requests().back().header("user-agent"));

    // Paris matches no table entry and gets 39.9042, the latitude sent for 北京 above, so an unknown
    // city falls back to a default and is not an error.
    const std::pair<const char*, const char*> picks[] = {
        {"重庆", "latitude=29.563&longitude=106.5516"},  // shortest decimal form
        {"上海和北京", "latitude=39.9042"},              // table order, not text order
        {"Paris", "latitude=39.9042"},
    };
    for (const auto& [city, query] : picks) {
        run("weather.current", {{"city", city}});
        EXPECT_NE(last_target(web.open_meteo).find(query), std::string::npos) << city;
    }
    // Without a "current" object the measurements are null but ok stays true. The condition is
    // still a text, because a missing code is read as 0, which weather_code_name calls 晴朗少云.
    test::answer_body(web.open_meteo, R"({"latitude":1})");
    EXPECT_EQ(run("weather.current", Json::object()),
              Json::parse(R"({"city":"北京","condition":"晴朗少云","humidityPct":null,"ok":true,"temperatureC":null,"windKmh":null})"));
    // The integer 99 would give 雷暴, but 99.0 is a JSON float and is not taken as a code, so this
    // also ends at the name for 0.
    test::answer_body(web.open_meteo, R"({"current":{"weather_code":99.0}})");
    EXPECT_EQ(run("weather.current", Json::object())["condition"], "晴朗少云");
    test::answer_status(web.open_meteo, 429);
    EXPECT_EQ(run("weather.current", Json::object())["error"], "Open-Meteo HTTP 429");
}

TEST(WeatherLookup, CodeNames) {
    // Known codes do not form one closed range: 45 has a name while its neighbour 46 gets the
    // general 常规天气, the same answer as for -1 and 100 outside the table.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "晴朗少云"}, {2, "多云间阴"}, {45, "有雾或轻雾"}, {46, "常规天气"}, {55, "毛毛雨"},
        {63, "小到中雨"}, {77, "降雪"}, {82, "阵雨"}, {99, "雷暴"}, {-1, "常规天气"}, {100, "常规天气"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(tools::weather_code_name(code), name) << code;
}

TEST(WikiAndArxiv, AnswersAndFailures) {
    test::WebServiceStandins web;
    // The term becomes a single path segment: the blank is sent as %20 and each Chinese character
    // as its three UTF-8 bytes, so 语 turns into %E8%AF%AD.
    auto wiki = run("wiki.summary", {{"term", "Rust 语言"}});
    EXPECT_EQ(wiki["title"], "Rust");
    EXPECT_EQ(wiki["description"], "编程语言");
    EXPECT_EQ(last_target(web.wikipedia), "/api/rest_v1/page/summary/Rust%20%E8%AF%AD%E8%A8%80");
    EXPECT_EQ(web.wikipedia.requests().back().header("user-agent"), "TavroQenta/2.0");
    EXPECT_EQ(run("wiki.summary", {{"term", "  "}})["error"], "词条名称不能为空");
    // A 200 answer that is not JSON is treated like an empty object. Here ok tells only that the
    // HTTP exchange worked, so a caller must still expect null in every text field.
    test::answer_body(web.wikipedia, "<html>not json</html>", "text/html");
    EXPECT_EQ(run("wiki.summary", {{"term", "x"}}),
              Json::parse(R"({"description":null,"extract":null,"ok":true,"title":null})"));
    test::answer_status(web.wikipedia, 404, R"({"type":"https://mediawiki.org/wiki/HyperSwitch/errors/not_found","title":"Not found."})");
    EXPECT_EQ(run("wiki.summary", {{"term", "x"}})["error"], "维基百科 HTTP 404");

    // A request for 25 papers is cut to 10. Only the query text is encoded; the colon of the all:
    // prefix is sent as it is.
    auto papers = run("arxiv.search", {{"query", "rust safety"}, {"maxResults", 25}});
    EXPECT_EQ(last_target(web.arxiv), "/api/query?search_query=all:rust%20safety&start=0&max_results=10");
    EXPECT_EQ(papers["papers"], Json::parse(R"([{"summary":"Rust is a new systems language.","title":"Safe Systems Programming in Rust"},{"summary":"Ownership types explained.","title":"Ownership Types"}])"));
    std::string long_summary;
    for (int i = 0; i < 1000; ++i) long_summary += "x";
    // The entry with an empty title is dropped, which leaves one paper. Its summary has two
    // leading blanks before 1000 letters; cutting to 400 first and trimming afterwards would leave
    // 398, so the exact size also guards the order of those steps.
    test::answer_body(web.arxiv, test::arxiv_feed({{"", "skipped"}, {"T", "  " + long_summary}}), "application/atom+xml");
    auto cut = run("arxiv.search", {{"query", "q"}});
    ASSERT_EQ(cut["papers"].size(), 1u);
    EXPECT_EQ(cut["papers"][0]["summary"].get<std::string>().size(), 400u);
    test::answer_body(web.arxiv, "<feed></feed>", "application/atom+xml");
    EXPECT_EQ(run("arxiv.search", {{"query", "q"}})["papers"], Json::array());
    EXPECT_EQ(run("arxiv.search", Json::object())["error"], "论文关键词不能为空");
    // Stopping the server forces a connection failure instead of an HTTP status. The rest of the
    // message comes from the client, so only the fixed prefix is compared. This has to stay last,
    // as later arXiv calls in this test would fail too.
    web.arxiv.stop();
    EXPECT_TRUE(run("arxiv.search", {{"query", "q"}})["error"].get<std::string>().starts_with("ArXiv 检索失败: "));
}

TEST(GithubLookup, RepoInfoCharactersAndToken) {
    test::WebServiceStandins web;
    test::TempDir dir;
    // Both the secrets file and the key file lie in the temporary folder, so the test does not
    // touch a real user's store. dir is declared first and therefore outlives the store that uses
    // its paths.
    core::SecretStore secrets(dir.path() / "secrets.dpapi.json",
                              platform::DataProtection(dir.path() / "config/user.key"));
    // A repo name may hold dots, underscores and dashes. The fields come from the server's canned
    // reply, which is why fullName differs from the requested name; the sent target is what shows
    // the arguments were used.
    auto r = run("github.repo_info", {{"owner", "rust-lang"}, {"repo", "rust.vim_x-1"}});
    EXPECT_EQ(r, Json::parse(R"({"defaultBranch":"master","description":"Empowering everyone","fullName":"rust-lang/rust","htmlUrl":"https://github.com/rust-lang/rust","language":"Rust","ok":true,"stars":100000})"));
    auto sent = web.github.requests().back();
    EXPECT_EQ(sent.target, "/repos/rust-lang/rust.vim_x-1");
    EXPECT_EQ(sent.header("accept"), "application/vnd.github+json");
    EXPECT_FALSE(sent.header("authorization"));

    // A slash is refused in either part, since it would change the shape of the /repos/owner/repo
    // path. A dot is fine in repo but not in owner, and a missing repo gets the same message as a
    // malformed one.
    const Json refused[] = {
        {{"owner", "rust-lang/rust"}, {"repo", ""}},
        {{"owner", "rust.lang"}, {"repo", "rust"}},
        {{"owner", "a"}, {"repo", "../x"}},
        {{"owner", "a"}},
    };
    for (const auto& args : refused) EXPECT_EQ(run("github.repo_info", args)["error"], "owner 或 repo 格式不合法");

    // This is an ASSERT because the later checks for a missing header would prove nothing if no
    // token had been stored to begin with.
    ASSERT_TRUE(
        core::store_key(secrets, core::builtin_var_slot("GITHUB_TOKEN"), "ghp_standintoken"));
    run("github.repo_info", {{"owner", "a"}, {"repo", "b"}}, &secrets);
    EXPECT_EQ(web.github.requests().back().header("authorization"), "Bearer ghp_standintoken");

    // The token stays with GitHub when an answer sends the client elsewhere.
    test::HttpTestServer other;
    // A second server has a port of its own and so counts as another origin. The handler below
    // holds it by reference, so it must be alive whenever /repos/old/repo is requested.
    other.on_any([](test::HttpExchange& ex) { ex.respond(200, R"({"full_name":"moved/repo"})"); });
    web.github.on("/repos/old/repo", [&](test::HttpExchange& ex) {
        ex.respond(302, "", {{"Location", other.url("/repos/moved/repo")}});
    });
    // moved/repo can only come from the second server, which proves the redirect was followed.
    // Without that, the missing header there would mean nothing.
    EXPECT_EQ(run("github.repo_info", {{"owner", "old"}, {"repo", "repo"}}, &secrets)["fullName"], "moved/repo");
    EXPECT_FALSE(other.requests().at(0).header("authorization"));

    // A stored value that does not open is left out silently.
    test::write_file(dir.path() / "secrets.dpapi.json", R"({"http_secret:GITHUB_TOKEN":"dpapi:AAAA"})");
    run("github.repo_info", {{"owner", "a"}, {"repo", "b"}}, &secrets);
    EXPECT_FALSE(web.github.requests().back().header("authorization"));

    test::answer_status(web.github, 403, R"({"message":"API rate limit exceeded","documentation_url":"https://docs.github.com/rest"})");
    EXPECT_EQ(run("github.repo_info", {{"owner", "a"}, {"repo", "b"}})["error"], "GitHub API HTTP 403");
}

TEST(GithubLookup, SearchRepos) {
    test::WebServiceStandins web;
    auto r = run("github.search_repos", {{"query", "async runtime"}, {"limit", 1}});
    EXPECT_EQ(last_target(web.github), "/search/repositories?q=async%20runtime&sort=stars&order=desc&per_page=1");
    EXPECT_EQ(r["items"], Json::parse(R"([{"description":"Empowering everyone","fullName":"rust-lang/rust","htmlUrl":"https://github.com/rust-lang/rust","language":"Rust","stars":100000}])"));
    EXPECT_EQ(r["query"], "async runtime");
    // The limit is capped at 10, so 20 is lowered and not refused.
    run("github.search_repos", {{"query", "x"}, {"limit", 20}});
    EXPECT_TRUE(last_target(web.github).ends_with("per_page=10"));
    // An entry that is not an object, like 7, is kept as an item with null fields, so the
    // positions in the result still match those in the answer.
    test::answer_body(web.github, R"({"items":[7,{"full_name":"a/b"}]})");
    auto shaped = run("github.search_repos", {{"query", "x"}});
    EXPECT_EQ(shaped["items"][0], Json::parse(R"({"description":null,"fullName":null,"htmlUrl":null,"language":null,"stars":null})"));
    test::answer_body(web.github, R"({"items":"none"})");
    EXPECT_EQ(run("github.search_repos", {{"query", "x"}})["items"], Json::array());
    EXPECT_EQ(run("github.search_repos", {{"query", ""}})["error"], "检索关键词不能为空");
    test::answer_status(web.github, 422);
    EXPECT_EQ(run("github.search_repos", {{"query", "x"}})["error"], "GitHub 搜索 HTTP 422");
}

TEST(RegistryLookup, HuggingFaceAndNpm) {
    test::WebServiceStandins web;
    // The kind is compared exactly: Datasets with a capital is not recognised and falls back to
    // models, both in the request path and in the reported kind.
    auto models = run("huggingface.search", {{"query", "bert"}, {"kind", "Datasets"}, {"limit", 1}});
    EXPECT_EQ(last_target(web.huggingface), "/api/models?search=bert&limit=1");
    EXPECT_EQ(models, Json::parse(R"({"items":[{"downloads":50000000,"id":"bert-base-uncased","likes":2000,"task":"fill-mask"}],"kind":"models","ok":true,"query":"bert"})"));
    auto sets = run("huggingface.search", {{"query", "squad"}, {"kind", "datasets"}});
    EXPECT_EQ(sets["kind"], "datasets");
    EXPECT_EQ(sets["items"][0]["task"], nullptr);
    // Hugging Face answers with a bare list, so an object with status 200 is read as no results,
    // not as an error.
    test::answer_body(web.huggingface, R"({"error":"not a list"})");
    EXPECT_EQ(run("huggingface.search", {{"query", "x"}})["items"], Json::array());
    EXPECT_EQ(run("huggingface.search", Json::object())["error"], "搜索关键词不能为空");

    // Both @ and / are encoded, which keeps a scoped name in one path segment: @scope/pkg becomes
    // %40scope%2Fpkg, followed by /latest.
    auto info = run("npm.package", {{"query", "@scope/pkg"}, {"mode", "info"}});
    EXPECT_EQ(last_target(web.npm), "/%40scope%2Fpkg/latest");
    EXPECT_EQ(info["license"], "WTFPL");
    // Only the exact text info selects the single-package lookup. Other case or a leading blank
    // means a search, which asks for 5 results by default.
    for (auto mode : {"INFO", " info", "search"}) {
        auto found = run("npm.package", {{"query", "react"}, {"mode", mode}});
        EXPECT_EQ(last_target(web.npm), "/-/v1/search?text=react&size=5") << mode;
        EXPECT_EQ(found["items"].size(), 2u);
    }
    // Entries without a package are skipped but count toward the five.
    test::answer_body(web.npm, R"({"objects":[1,{"x":1},{"package":null},{"package":{"name":"a"}},{"package":{}},{"package":{"name":"late"}}]})");
    // Of the first five entries, 1 and {"x":1} have no package key and are skipped. A null package
    // and an empty one still give items with null fields, so three remain, and the sixth entry,
    // late, is not reached.
    auto shaped = run("npm.package", {{"query", "x"}});
    EXPECT_EQ(shaped["items"], Json::parse(R"([{"description":null,"name":null,"version":null},{"description":null,"name":"a","version":null},{"description":null,"name":null,"version":null}])"));
    EXPECT_EQ(run("npm.package", {{"query", " "}})["error"], "包名或关键词不能为空");
    test::answer_status(web.npm, 404, R"({"error":"Not found"})");
    EXPECT_EQ(run("npm.package", {{"query", "nope"}, {"mode", "info"}})["error"], "npm HTTP 404");
}

TEST(TrendLookup, BaiduThenWeibo) {
    test::WebServiceStandins web;
    auto baidu = run("hot.trends", Json::object());
    EXPECT_EQ(baidu, Json::parse(R"({"items":[{"desc":"各地冬至吃什么","title":"冬至习俗"},{"desc":"销量创新高","title":"新能源车"}],"ok":true,"source":"baidu"})"));
    EXPECT_EQ(last_target(web.baidu), "/api/board?platform=wise&tab=realtime");
    EXPECT_EQ(web.baidu.requests().back().header("user-agent"), "Mozilla/5.0 TavroQenta/2.0");

    auto weibo = run("hot.trends", {{"platform", "Weibo"}});
    EXPECT_EQ(weibo, Json::parse(R"({"items":[{"category":"社会","title":"寒潮来了"},{"category":"综艺","title":"跨年晚会"}],"ok":true,"source":"weibo"})"));
    // The platform name is matched without regard to case, and asking for Weibo goes straight
    // there: the Baidu count is still 1 from the first call.
    EXPECT_EQ(web.baidu.requests().size(), 1u);
    run("hot.trends", {{"platform", " weibo"}});  // not trimmed: Baidu first
    EXPECT_EQ(web.baidu.requests().size(), 2u);

    // Two odd entries plus 30 plain ones make 32, of which 10 are kept. query replaces word only
    // when word is absent: the first entry has a null word and keeps a null title despite its
    // query, while the later ones become more.
    std::string board = R"({"data":{"cards":[{"content":[{"word":null,"query":"q","desc":"d"},5)";
    for (int i = 0; i < 30; ++i) board += R"(,{"query":"more"})";
    test::answer_body(web.baidu, board + "]}]}}");
    auto shaped = run("hot.trends", {{"platform", "baidu"}});
    ASSERT_EQ(shaped["items"].size(), 10u);
    EXPECT_EQ(shaped["items"][0], Json::parse(R"({"desc":"d","title":null})"));
    EXPECT_EQ(shaped["items"][1], Json::parse(R"({"desc":null,"title":null})"));
    EXPECT_EQ(shaped["items"][2], Json::parse(R"({"desc":null,"title":"more"})"));

    // An empty board counts as a failure, so even an explicit request for baidu is answered by
    // Weibo.
    test::answer_body(web.baidu, R"({"data":{"cards":[{"content":[]}]}})");
    EXPECT_EQ(run("hot.trends", {{"platform", "baidu"}})["source"], "weibo");
    // Baidu still serves the empty board set above, so spoiling Weibo as well makes both sources
    // fail, and only then is an error returned.
    test::answer_body(web.weibo, "not json", "text/html");
    EXPECT_EQ(run("hot.trends", Json::object())["error"], "热搜接口暂不可达（可能处于离线或频控状态）");
}

TEST(TrendLookup, AStalledBoardFallsBackAfterItsTimeOut) {
    test::WebServiceStandins web;
    // The fallback starts once the Baidu request gives up, so this test takes at least as long as
    // that time limit.
    test::answer_stall(web.baidu);
    EXPECT_EQ(run("hot.trends", Json::object())["source"], "weibo");
}

TEST(BilibiliLookup, IdentifierRuleAndCodes) {
    test::WebServiceStandins web;
    // Blanks are trimmed, and a lower-case bv prefix is accepted and sent as typed. The upper-case
    // bvid in the result is the one from the reply.
    auto r = run("bilibili.summary", {{"bvid", " bv1GJ411x7h7 "}});
    EXPECT_EQ(r, Json::parse(R"({"bvid":"BV1GJ411x7h7","category":"音乐综合","desc":"Rick Astley","ok":true,"owner":"索尼音乐中国","title":"【官方 MV】Never Gonna Give You Up","views":81000000})"));
    EXPECT_EQ(last_target(web.bilibili), "/x/web-interface/view?bvid=bv1GJ411x7h7");
    // The prefix must be all upper or all lower case, so Bv fails, as do a hyphen inside the
    // identifier, a bare B and an av number.
    for (auto bad : {"Bv1GJ411x7h7", "BV1GJ-411", "B", "av170001", ""})
        EXPECT_EQ(run("bilibili.summary", {{"bvid", bad}})["error"], "请输入合法的 BV 号（如 BV1GJ411x7h7）") << bad;

    // Success needs the integer 0. The float 0.0 is refused and printed as it came, while a
    // missing code or an unreadable body is reported as -1.
    const std::pair<const char*, const char*> codes[] = {
        {R"({"code":-404,"message":"啥都木有","ttl":1})", "B 站返回异常 code=-404"},
        {R"({"code":0.0,"data":{}})", "B 站返回异常 code=0.0"},
        {R"({"message":"no code"})", "B 站返回异常 code=-1"},
        {"<html>", "B 站返回异常 code=-1"},
    };
    for (const auto& [body, error] : codes) {
        test::answer_body(web.bilibili, body);
        EXPECT_EQ(run("bilibili.summary", {{"bvid", "BV1"}})["error"], error) << body;
    }
    // A repeated key does not break parsing: the later value replaces the earlier one. Fields
    // absent from data, such as owner here, come back as null.
    test::answer_body(web.bilibili, R"({"code":0,"code":0,"data":{"title":"t","title":"last wins"}})");
    auto dup = run("bilibili.summary", {{"bvid", "BV1"}});
    EXPECT_EQ(dup["title"], "last wins");
    EXPECT_EQ(dup["owner"], nullptr);
    test::answer_status(web.bilibili, 412);
    EXPECT_EQ(run("bilibili.summary", {{"bvid", "BV1"}})["error"], "B 站接口 HTTP 412");
}
