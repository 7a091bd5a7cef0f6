// User-defined HTTP tool records: validation, the URL policy, the store file
// and the page's commands over a real data folder and secret store.
// Records are built with designated initializers, the rest left default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "core/store_files.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "tools/http_tool_spec.hpp"

using namespace tq;
using json::Json;
using tools::HttpToolSpec;

namespace {

HttpToolSpec tool(std::string name, std::string url = "https://api.example.com/v1/weather") {
    HttpToolSpec s;
    s.name = std::move(name);
    s.description = "查询城市天气预报";
    s.url = std::move(url);
    return s;
}

std::string refusal(HttpToolSpec s) {
    auto r = tools::validate_http_tool_spec(std::move(s));
    return r ? std::string() : r.error();
}

Json spec_json(std::string name, Json extra = Json::object()) {
    Json s = {{"name", std::move(name)}, {"description", "查询城市天气预报"}, {"url", "https://api.example.com/w"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
}

}  // namespace

TEST(HttpToolValidation, NamesDescriptionsAndMethods) {
    const std::pair<std::string, std::string> names[] = {
        {"My Weather API", "http_my_weather_api"},
        {"HTTP_Foo", "http_foo"},
        {"http_get_weather", "http_get_weather"},
        {"  get-weather  ", "http_get_weather"},
        {"天气a查b", "http_a_b"},  // one "_" per character, not per byte
        {std::string(60, 'x'), "http_" + std::string(48, 'x')},
    };
    for (const auto& [given, stored] : names) {
        auto r = tools::validate_http_tool_spec(tool(given));
        ASSERT_TRUE(r) << given << ": " << r.error();
        EXPECT_EQ(r->name, stored);
        EXPECT_TRUE(r->id.starts_with("ht_")) << r->id;
        EXPECT_EQ(r->id.size(), 11u);
        EXPECT_FALSE(r->created_at.empty());
    }
    EXPECT_EQ(refusal(tool("天气查询")), "工具名只能包含字母、数字与下划线，且不能为空");
    EXPECT_EQ(refusal(tool("http_")), "工具名只能包含字母、数字与下划线，且不能为空");

    auto s = tool("w");
    s.description = "五个中文字";
    EXPECT_EQ(refusal(s), "接口说明至少 6 个字，模型需要依靠它判断何时调用该 API");
    s.description = "  六个中文字呀  ";
    EXPECT_EQ(tools::validate_http_tool_spec(s)->description, "六个中文字呀");

    s.method = " post ";
    EXPECT_EQ(tools::validate_http_tool_spec(s)->method, "POST");
    s.method = "HEAD";
    EXPECT_EQ(refusal(s), "请求方法仅支持 GET / POST / PUT / PATCH / DELETE");

    // A given id and time stay exactly as they came.
    s.method = "GET";
    s.id = " ht_keep ";
    s.created_at = "2026-01-01T00:00:00+00:00";
    auto kept = tools::validate_http_tool_spec(s);
    EXPECT_EQ(kept->id, " ht_keep ");
    EXPECT_EQ(kept->created_at, "2026-01-01T00:00:00+00:00");
}

TEST(HttpToolValidation, UrlPolicy) {
    const std::string https_only = "安全红线：仅支持 https://（连接本机调试服务允许 http://127.0.0.1 或 http://localhost）";
    auto ssrf = [](std::string_view host) {
        return fmt::format("SSRF 防护拦截：禁止自定义 HTTP 工具指向内网或云元数据地址 ({})", host);
    };
    const std::pair<std::string, std::string> cases[] = {
        {"http://localhost:8080/x", ""},
        {"http://127.1:8080/x", ""},  // numeric forms are normalised first
        {"http://[0:0::1]:9/x", ""},
        {"https://api.example.com/v1/{id}?fixed=1", ""},
        {"https://例子.测试/x", ""},
        {"http://192.168.1.5/x", https_only},
        {"http://127.0.0.2/x", https_only},
        {"https://192.168.1.5/x", ssrf("192.168.1.5")},
        {"https://printer.local/x", ssrf("printer.local")},
        {"https://metadata.google.internal/x", ssrf("metadata.google.internal")},
        {"https://[::ffff:10.0.0.1]/x", ssrf("[::ffff:10.0.0.1]")},
        {"https://127.0.0.2/x", ssrf("127.0.0.2")},
        {"https://0x7f000002/x", ssrf("127.0.0.2")},
        {"ftp://example.com/x", "接口地址必须以 https://（或本机 http://127.0.0.1）开头"},
        {"https://user:pw@example.com/x", "接口地址不能包含用户名或密码，请改用 AES-256-GCM 密钥变量请求头"},
        {"http://admin@localhost/x", "接口地址不能包含用户名或密码，请改用 AES-256-GCM 密钥变量请求头"},
        {"", "接口地址不能为空且不超过 2000 字符"},
        {"https://api.example.com/" + std::string(1980, 'a'), "接口地址不能为空且不超过 2000 字符"},
    };
    for (const auto& [url, message] : cases) {
        auto r = tools::validate_http_tool_url(url);
        EXPECT_EQ(r ? std::string() : r.error(), message) << url;
    }
    auto relative = tools::validate_http_tool_url("/api");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().starts_with("接口地址不是合法的绝对 URL（需 https:// 或本机 http://127.0.0.1）：")) << relative.error();

    auto e = tools::parse_endpoint_url("  HTTPS://API.Example.COM:443/x ");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scheme, "https");
    EXPECT_EQ(e->host, "api.example.com");
    EXPECT_EQ(tools::parse_endpoint_url("https://[0:0:0:0:0:0:0:1]/")->host, "[::1]");

    for (auto host : {"localhost", " LOCALHOST ", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(tools::is_loopback_host(host)) << host;
    for (auto host : {"127.0.0.2", "localhost.", "0.0.0.0", "[::2]"}) EXPECT_FALSE(tools::is_loopback_host(host)) << host;
}

TEST(HttpToolValidation, PlainSecretShapes) {
    const std::pair<std::string, bool> cases[] = {
        {"Bearer abcdefghijklmnopqrst", true},
        {"token   abcdefghijkl", true},
        {"Bearer short", false},
        {"sk-abcdefghijklmnop", true},
        {"ghp_abcdefghijkl", true},
        {"AKIAABCDEFGHIJKLMN", true},
        {"abc123abc123abc123abc123", true},
        {"abcdefghijklmnopqrstuvwxyz", false},  // no digit
        {"abc123 abc123 abc123 abc123", false},  // white space
        {"application/json; charset=utf-8", false},
        {"text/plain1234567890abcdefgh", false},
        {"  sk-abc  ", false},  // under 16 bytes once trimmed
    };
    for (const auto& [value, secret] : cases) EXPECT_EQ(tools::looks_like_plain_secret(value), secret) << value;
}

TEST(HttpToolValidation, HeadersAndParameters) {
    const std::string plain_secret =
        "请求头「{}」的值疑似明文密钥！请改为填写 AES-256-GCM 密钥变量名（如 API_TOKEN）并通过加密库保存。";
    auto s = tool("w");
    s.headers = {{.name = " X-Token ", .env_key = " api_token ", .prefix = "Bearer ", .value = "sent anyway"},
                 {.name = "Accept", .env_key = "  ", .value = "application/json; charset=utf-8"},
                 {.name = "X-Empty"}};
    auto r = tools::validate_http_tool_spec(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->headers[0].name, "X-Token");
    EXPECT_EQ(r->headers[0].env_key, "API_TOKEN");
    EXPECT_EQ(r->headers[0].value, std::nullopt);
    EXPECT_EQ(r->headers[1].env_key, std::nullopt);
    EXPECT_EQ(r->headers[1].value, "application/json; charset=utf-8");
    EXPECT_EQ(r->headers[2].value, "");

    const std::pair<tools::HttpToolHeader, std::string> bad[] = {
        {{.name = "Authorization", .value = "Bearer " + std::string(20, 'a')},
         fmt::format(fmt::runtime(plain_secret), "Authorization")},
        {{.name = "cookie", .value = "sid=1"}, fmt::format(fmt::runtime(plain_secret), "cookie")},
        {{.name = "Proxy-Authorization", .value = "Basic x"}, fmt::format(fmt::runtime(plain_secret), "Proxy-Authorization")},
        {{.name = "X Token", .value = "v"}, "请求头名格式非法：X Token"},
        {{.name = "", .value = "v"}, "请求头名格式非法："},
        {{.name = "X-Key", .env_key = "1abc"}, "密钥变量名「1ABC」必须为大写字母与下划线（如 YUQUE_TOKEN）"},
        // Line breaks and NUL could never be sent in a header.
        {{.name = "X-A\r\nX-B", .value = "1"}, "请求头名格式非法：X-A\r\nX-B"},
        {{.name = "X-Trace", .value = "a\r\nX-Evil: 1"}, "请求头 X-Trace 的值不能包含换行符或空字符"},
        {{.name = "X-Trace", .value = "a\nb"}, "请求头 X-Trace 的值不能包含换行符或空字符"},
        {{.name = "X-Trace", .value = std::string("a\0b", 3)}, "请求头 X-Trace 的值不能包含换行符或空字符"},
        {{.name = "X-Key", .env_key = "API_TOKEN", .prefix = "Bearer\r\n"}, "请求头 X-Key 的值不能包含换行符或空字符"},
    };
    for (const auto& [header, message] : bad) {
        auto one = tool("w");
        one.headers = {header};
        EXPECT_EQ(refusal(one), message) << header.name;
    }
    auto many = tool("w");
    many.headers.assign(13, {.name = "X-A", .value = "1"});
    EXPECT_EQ(refusal(many), "请求头最多支持 12 条");

    auto p = tool("w", "https://api.example.com/users/{ID}");
    p.params = {{"id", "path", "", true}};
    EXPECT_EQ(refusal(p), "path 参数「id」在 URL 中缺少 {id} 占位符");
    p.params = {{"ID", " PATH ", "", true}, {"q", " Query "}};
    auto normalised = tools::validate_http_tool_spec(p);
    ASSERT_TRUE(normalised) << normalised.error();
    EXPECT_EQ(normalised->params[0].location, "path");
    EXPECT_EQ(normalised->params[1].location, "query");
    p.params = {{"q", "header"}};
    EXPECT_EQ(refusal(p), "参数位置仅支持 query / body / path");
    p.params = {{"a-b"}};
    EXPECT_EQ(refusal(p), "参数名格式非法：a-b");
    p.params.assign(21, {"q"});
    EXPECT_EQ(refusal(p), "参数数量最多支持 20 个");

    // A token written into the stored address would sit in the file in clear.
    EXPECT_EQ(refusal(tool("w", "https://api.example.com/x?lang=zh&access_token=ghp_abcdefghijklmnop1234")),
              "接口地址的查询参数「access_token」疑似明文密钥！请改为 AES-256-GCM 密钥变量请求头。");
    EXPECT_EQ(refusal(tool("w", "https://api.example.com/x?lang=zh&page=2")), "");
}

TEST(HttpToolStore, CommandsEditTheFileAndTheList) {
    test::CommandHarness h;
    const auto file = h.data_dir() / "http_tools.json";
    EXPECT_EQ(h.ok("http_tools_list"), Json::array());

    auto first = h.ok("http_tool_save", {{"spec", spec_json("Get Weather")}});
    ASSERT_EQ(first.size(), 1u);
    const std::string first_id = first[0]["id"];
    h.ok("http_tool_save", {{"spec", spec_json("other tool")}});
    // Same normalised name: replaced in place, with a new id.
    auto again = h.ok("http_tool_save", {{"spec", spec_json("get_weather", {{"method", "post"}})}});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["name"], "http_get_weather");
    EXPECT_EQ(again[0]["method"], "POST");
    EXPECT_NE(again[0]["id"], first_id);
    EXPECT_EQ(again, json::parse(test::read_file(file)).value());
    // Every key in its order; the defaults filled in.
    std::vector<std::string> keys;
    for (auto it = again[1].begin(); it != again[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "method", "url", "headers", "params",
                                              "consequence", "enabled", "createdAt", "pathPrefix"}));

    // Refusals change nothing.
    const std::string before = test::read_file(file);
    EXPECT_EQ(h.err("http_tool_save", {{"spec", spec_json("x", {{"method", "HEAD"}})}}),
              "请求方法仅支持 GET / POST / PUT / PATCH / DELETE");
    auto missing = h.err("http_tool_save", {{"spec", {{"name", "x"}, {"url", "https://a.example.com"}}}});
    EXPECT_NE(missing.find("missing field `description`"), std::string::npos) << missing;
    EXPECT_EQ(test::read_file(file), before);

    // Deleting an id no record has still rewrites the file.
    std::filesystem::remove(file);
    EXPECT_EQ(h.ok("http_tool_delete", {{"id", "ht_none"}}).size(), 2u);
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(h.ok("http_tool_delete", {{"id", again[1]["id"]}}).size(), 1u);

    // The file reads back byte for byte after a restart.
    const std::string saved = test::read_file(file);
    h.restart();
    EXPECT_EQ(h.ok("http_tools_list"), json::parse(saved).value());
    h.ok("http_tool_delete", {{"id", "ht_none"}});
    EXPECT_EQ(test::read_file(file), saved);
}

TEST(HttpToolStore, DamagedFilesAreSetAsideAndAMarkIsSkipped) {
    const std::string good =
        "\xEF\xBB\xBF" R"([{"name":"http_a","description":"查询城市天气预报","url":"https://a.example.com"}])";
    test::CommandHarness h([&](const std::filesystem::path& dir) { test::write_file(dir / "http_tools.json", good); });
    auto list = h.ok("http_tools_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["method"], "GET");
    EXPECT_EQ(list[0]["enabled"], true);
    EXPECT_EQ(list[0]["headers"], Json::array());

    // A repeated key refuses the record, so the file is copied aside.
    test::write_file(h.data_dir() / "http_tools.json",
                     R"([{"name":"http_a","name":"http_b","description":"查询城市天气预报","url":"https://a.example.com"}])");
    h.restart();
    EXPECT_EQ(h.ok("http_tools_list"), Json::array());
    bool backed_up = false;
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
        backed_up |= e.path().filename().string().starts_with("http_tools.json.corrupt.");
    EXPECT_TRUE(backed_up);
}

TEST(HttpToolStore, SecretVariables) {
    test::CommandHarness h;
    for (auto name : {"a", "", "1ABC", "A-B"})
        EXPECT_EQ(h.err("http_tool_set_secret", {{"envKey", name}, {"value", "v"}}),
                  "密钥变量名必须为大写字母与下划线（如 YUQUE_TOKEN）")
            << name;
    EXPECT_EQ(h.ok("http_tool_set_secret", {{"envKey", " yuque_token "}, {"value", "  s3cr3t-value \n"}}), Json(nullptr));
    // No tool names it yet: kept unbound until the user saves one that does.
    EXPECT_TRUE(core::is_unbound_secret(h.state().secrets, "http_secret:YUQUE_TOKEN"));
    // The file holds the sealed form only.
    EXPECT_EQ(test::read_file(h.data_dir() / "secrets.dpapi.json").find("s3cr3t"), std::string::npos);
    h.ok("http_tool_set_secret", {{"envKey", "YUQUE_TOKEN"}, {"value", "  "}});
    EXPECT_FALSE(core::has_secret(h.state().secrets, "http_secret:YUQUE_TOKEN"));
}
