// OpenAPI and cURL imports: pasted documents and command lines become
// validated tools, credentials become per-host secret variables, and the
// commands merge the result into the store by name.
// Records are built with designated initializers, the rest left default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "tools/http_tool_exec.hpp"
#include "tools/http_tool_import.hpp"

using namespace tq;
using json::Json;
using tools::HttpToolSpec;

namespace {

// 20 paths with a GET and a POST each, in reverse order in the document.
Json forty_operations() {
    Json paths = Json::object();
    for (int i = 19; i >= 0; --i) {
        const auto path = fmt::format("/r{:02}", i);
        paths[path] = {{"post", {{"summary", "创建资源记录"}}}, {"get", {{"summary", "读取资源记录"}}}};
    }
    return {{"openapi", "3.0.0"}, {"servers", {{{"url", "https://api.example.com/v1/"}}}}, {"paths", paths}};
}

std::string import_error(std::string_view text) {
    auto r = tools::tools_from_openapi(text);
    return r ? std::string() : r.error();
}

const tools::HttpToolParam* param(const HttpToolSpec& s, std::string_view name) {
    for (const auto& p : s.params)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace

TEST(OpenApiImport, FortyOperationsGiveTheFirstThirtyInPathThenMethodOrder) {
    auto tools = tools::tools_from_openapi(forty_operations().dump());
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 30u);
    EXPECT_EQ((*tools)[0].name, "http_get__r00");
    EXPECT_EQ((*tools)[0].url, "https://api.example.com/v1/r00");
    EXPECT_EQ((*tools)[1].name, "http_post__r00");
    EXPECT_EQ((*tools)[1].method, "POST");
    EXPECT_EQ((*tools)[29].name, "http_post__r14");
    EXPECT_EQ((*tools)[0].consequence, "从 OpenAPI 文档导入的外部 HTTP 接口；默认受 4 档风控审批保护。");
    EXPECT_TRUE((*tools)[0].headers.empty());
}

TEST(OpenApiImport, OperationsParametersBodiesAndSecurity) {
    Json props = Json::object();
    for (int i = 0; i < 15; ++i) props[fmt::format("f{:02}", 14 - i)] = {{"type", "string"}, {"description", "字段"}};
    const Json doc = {
        {"openapi", "3.0.0"},
        {"servers", {{{"url", "  https://api.example.com/{version}// "}}}},
        {"components", {{"securitySchemes", {{"bearer", {{"type", "http"}}}}}}},
        {"paths",
         {{"/users/{id}",
           {{"parameters",
             {{{"name", "id"}, {"in", "path"}}, {{"name", "verbose"}, {"in", "query"}, {"description", "详细"}}}},
            {"get", {{"summary", "四个字啊"}, {"security", Json::array()}}},
            {"head", {{"summary", "不是操作"}}},
            {"delete",
             {{"operationId", "removeUser"},
              {"description", "删除一个用户账户"},
              {"parameters",
               {{{"name", "verbose"}, {"in", "query"}, {"required", true}, {"description", "必须说明"}},
                {{"name", "reason"}, {"in", "query"}}}}}}}},
          {"/search",
           {{"get",
             {{"operationId", "search"},
              {"summary", 5},
              {"parameters",
               {{{"name", " q "}, {"description", "关键词"}},
                {{"name", "page"}, {"in", "query"}, {"required", true}},
                {{"name", "X-Trace"}, {"in", "header"}},
                {{"$ref", "#/components/parameters/p"}}}}}},
            {"post",
             {{"operationId", "search"},
              {"description", "提交一次搜索请求"},
              {"requestBody",
               {{"content", {{"application/json", {{"schema", {{"properties", props}, {"required", {"f01", "f14"}}}}}}}}}}}}}}}}};
    auto tools = tools::tools_from_openapi(doc.dump());
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 4u);

    // The POST of the same normalised name replaces the GET when merged.
    const HttpToolSpec& get_search = (*tools)[0];
    EXPECT_EQ(get_search.name, "http_search");
    EXPECT_EQ(get_search.description, "调用 OpenAPI 接口 GET /search");
    ASSERT_EQ(get_search.params.size(), 2u);
    EXPECT_EQ(param(get_search, "q")->description, "关键词");
    EXPECT_FALSE(param(get_search, "q")->required);
    EXPECT_TRUE(param(get_search, "page")->required);
    EXPECT_EQ(param(get_search, "page")->description, "page");
    EXPECT_EQ(get_search.url, "https://api.example.com/{version}/search");

    const HttpToolSpec& post_search = (*tools)[1];
    ASSERT_EQ(post_search.params.size(), 12u);
    EXPECT_EQ(post_search.params.front().name, "f00");
    EXPECT_EQ(post_search.params.back().name, "f11");
    EXPECT_EQ(post_search.params[0].location, "body");
    EXPECT_TRUE(param(post_search, "f01")->required);
    EXPECT_FALSE(param(post_search, "f02")->required);

    // Path keys, then method keys in byte order: delete before get.
    const HttpToolSpec& remove = (*tools)[2];
    EXPECT_EQ(remove.name, "http_removeuser");
    EXPECT_EQ(remove.description, "删除一个用户账户");
    ASSERT_EQ(remove.headers.size(), 1u);
    const auto& auth = remove.headers[0];
    EXPECT_EQ(auth.name, "Authorization");
    EXPECT_EQ(auth.env_key, "OPENAPI_TOKEN_API_EXAMPLE_COM__VERSION__A44EEE9CB298");
    EXPECT_EQ(auth.prefix, "Bearer ");
    EXPECT_TRUE(auth.optional);
    EXPECT_EQ(auth.value, std::nullopt);
    // Path-level parameters apply to every operation of the path; the
    // operation's own "verbose" in the query replaces the shared one.
    const auto where = [](const HttpToolSpec& t) {
        std::vector<std::string> out;
        for (const auto& p : t.params)
            out.push_back(fmt::format("{} {} {} {}", p.name, p.location, p.required, p.description));
        return out;
    };
    EXPECT_EQ(where(remove), (std::vector<std::string>{"id path true id", "verbose query true 必须说明",
                                                       "reason query false reason"}));
    EXPECT_EQ(where((*tools)[3]), (std::vector<std::string>{"id path true id", "verbose query false 详细"}));
    // No operationId: the method and path make the name; a 4-character
    // summary gives the generated description.
    EXPECT_EQ((*tools)[3].name, "http_get__users__id");
    EXPECT_EQ((*tools)[3].description, "调用 OpenAPI 接口 GET /users/{id}");

    tools::HttpToolList merged;
    tools::merge_http_tools_by_name(merged, *tools);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].method, "POST");

    // Placeholders no parameter fills (server variables stay): the tool saves
    // but every call says what is missing.
    EXPECT_EQ(tools::execute_http_tool(get_search, {{"page", 1}}, nullptr, util::HttpClient()).error,
              "URL 中占位符 {version} 未提供对应参数");
}

TEST(OpenApiImport, SwaggerBasesAndRefusals) {
    Json swagger = {{"swagger", "2.0"}, {"host", "api.example.com"}, {"basePath", "/api/"},
                    {"securityDefinitions", Json::object()}, {"paths", {{"/pets", {{"get", {{"summary", "列出所有宠物"}}}}}}}};
    auto tools = tools::tools_from_openapi("\xEF\xBB\xBF" + swagger.dump());
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ((*tools)[0].url, "https://api.example.com/api/pets");
    EXPECT_EQ((*tools)[0].headers.at(0).env_key, "OPENAPI_TOKEN_API_EXAMPLE_COM_API__3C9C99330B9E");

    // Pasted text is read leniently: a repeated key keeps its last value.
    EXPECT_EQ(import_error(R"({"servers":[{"url":"https://x.example.com"}],"paths":{"/a":{"get":{"summary":"旧的说明文字","summary":"新的说明文字"}}}})"),
              "");
    auto repeated = tools::tools_from_openapi(
        R"({"servers":[{"url":"https://x.example.com"}],"paths":{"/a":{"get":{"summary":"旧的说明文字","summary":"新的说明文字"}}}})");
    EXPECT_EQ((*repeated)[0].description, "新的说明文字");

    EXPECT_TRUE(import_error("{oops").starts_with("OpenAPI JSON 解析失败：")) << import_error("{oops");
    EXPECT_EQ(import_error(R"({"servers":[{"url":"/"}],"paths":{}})"), "OpenAPI 文档缺少 servers[0].url 或 host 定义");
    EXPECT_EQ(import_error(R"({"paths":{}})"), "OpenAPI 文档缺少 servers[0].url 或 host 定义");
    EXPECT_EQ(import_error(R"({"servers":[{"url":"https://x.example.com"}]})"), "OpenAPI 文档缺少 paths 定义");
    const std::string none = "未在 OpenAPI 文档中解析出符合安全规范的 HTTPS/本机端点";
    EXPECT_EQ(import_error(R"({"servers":[{"url":"/api"}],"paths":{"/a":{"get":{}}}})"), none);
    EXPECT_EQ(import_error(R"({"servers":[{"url":"http://api.example.com"}],"paths":{"/a":{"get":{}}}})"), none);
}

// An imported custom-method operation under its server's base path goes
// out as the document names it, filled in.
TEST(OpenApiImport, ACustomMethodPathIsSentUnderItsBase) {
    test::HttpTestServer server;
    server.on_any([](test::HttpExchange& ex) { ex.respond(200, ex.request().target); });
    const Json doc = {{"openapi", "3.0.0"},
                      {"servers", {{{"url", server.url("/v1beta")}}}},
                      {"paths",
                       {{"/models/{model}:countTokens",
                         {{"post",
                           {{"operationId", "countTokens"},
                            {"parameters", {{{"name", "model"}, {"in", "path"}, {"required", true}}}}}}}}}}};
    auto tools = tools::tools_from_openapi(doc.dump());
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(tools->front().path_prefix, "/v1beta");
    auto r = tools::execute_http_tool(tools->front(), {{"model", "gemini-pro"}}, nullptr, util::HttpClient());
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.body, "/v1beta/models/gemini-pro:countTokens");
}

TEST(CurlImport, WordsQuotesAndContinuations) {
    using Words = std::vector<std::string>;
    const std::pair<std::string, Words> cases[] = {
        {"curl  -X POST \\\n  'https://a.example.com/x' \\\n -H \"A: \\\"b\\\"\"",
         {"curl", "-X", "POST", "https://a.example.com/x", "-H", "A: \"b\""}},
        {"curl \\\r\n https://a.example.com", {"curl", "\\", "https://a.example.com"}},
        {"a'b c'\"d\\\\e\" '\\n' \"\" ''", {"ab cd\\e", "\\n"}},
        {"x\\ y", {"x\\", "y"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"  \t ", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(tools::split_curl_words(text), words) << text;
}

TEST(CurlImport, CommandsBecomeTools) {
    const std::string token = "Bearer eyJhbGciOiJIUzI1NiJ9.payload.signature";
    auto t = tools::tool_from_curl(fmt::format(
        "curl -X post 'https://api.example.com/v2/chat/messages?page=2&size=10&filter[name]=x&flag' \\\n"
        "  -H 'Authorization: {}' -H 'X-Api-Key: k1' -H 'Accept: application/json' -H 'Cookie: sid=1' \\\n"
        "  -H 'X-Client-Secret: s' -H 'NoColon' --compressed -u user:pw \\\n"
        "  -d '{{\"b\":1,\"a-1\":2,\"a\":{{\"deep\":true}}}}' https://other.example.com",
        token));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "http_post_messages");
    EXPECT_EQ(t->method, "POST");
    EXPECT_EQ(t->url, "https://api.example.com/v2/chat/messages");
    EXPECT_EQ(t->description, "由 cURL 导入的 POST 接口（https://api.example.com/v2/chat/messages）");
    const std::string var = "CURL_API_TOKEN_API_EXAMPLE_COM";
    EXPECT_EQ(t->consequence, fmt::format("由 cURL 导入；明文凭据已自动剥离为 AES-256-GCM 变量 {}，请单独录入密钥。", var));
    ASSERT_EQ(t->headers.size(), 5u);
    EXPECT_EQ(t->headers[0].env_key, var);
    EXPECT_EQ(t->headers[0].prefix, "Bearer ");
    EXPECT_EQ(t->headers[0].value, std::nullopt);
    EXPECT_EQ(t->headers[1].env_key, var);
    EXPECT_EQ(t->headers[1].prefix, "");
    EXPECT_EQ(t->headers[2].value, "application/json");
    EXPECT_EQ(t->headers[3].env_key, var);
    EXPECT_EQ(t->headers[4].env_key, var);
    // No credential survives anywhere in the record.
    const std::string stored = json::write_compact(tools::serialize_http_tool_spec(*t));
    for (auto secret : {"eyJhbGci", "k1\"", "sid=1", "user:pw"}) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;

    std::vector<std::string> names;
    for (const auto& p : t->params) names.push_back(p.location + ":" + p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"query:page", "query:size", "query:filtername", "body:a", "body:a1", "body:b"}));
    EXPECT_EQ(t->params[2].description, "查询参数 filter[name]");
    EXPECT_EQ(t->params[4].description, "请求体字段 a-1");
}

TEST(CurlImport, NamesMethodsBodiesAndRefusals) {
    Json big = Json::object();
    for (int i = 0; i < 15; ++i) big[fmt::format("k{:02}", i)] = i;
    const std::pair<std::string, std::string> names[] = {
        {"curl https://api.example.com", "http_get_custom_api"},
        {"curl http://localhost:8080", "http_get_localhost_8080"},
        {"curl -d 'a=1&b=2' https://api.example.com/v1/items/", "http_post_items"},
        {"curl -X delete -d '{\"id\":1}' https://api.example.com/items", "http_delete_items"},
    };
    for (const auto& [command, name] : names) {
        auto t = tools::tool_from_curl(command);
        ASSERT_TRUE(t) << command << ": " << t.error();
        EXPECT_EQ(t->name, name) << command;
    }
    EXPECT_TRUE(tools::tool_from_curl("curl -d 'a=1&b=2' https://api.example.com/v1/items")->params.empty());
    auto del = tools::tool_from_curl("curl -X delete -d '{\"id\":1}' https://api.example.com/items");
    EXPECT_EQ(del->method, "DELETE");
    ASSERT_EQ(del->params.size(), 1u);
    EXPECT_EQ(del->params[0].location, "body");
    auto many = tools::tool_from_curl(fmt::format("curl https://api.example.com/x -d '{}'", big.dump()));
    ASSERT_EQ(many->params.size(), 12u);
    EXPECT_EQ(many->params.back().name, "k11");

    const std::pair<std::string, std::string> refusals[] = {
        {"   ", "cURL 命令不能为空"},
        {"curl -X GET example.com", "未能从 cURL 命令中识别出 http(s) 接口地址"},
        {"curl -X HEAD https://api.example.com/x", "请求方法仅支持 GET / POST / PUT / PATCH / DELETE"},
        {"curl -H 'Bad Name: 1' https://api.example.com/x", "请求头名格式非法：Bad Name"},
        {"curl http://api.example.com/x", "安全红线：仅支持 https://（连接本机调试服务允许 http://127.0.0.1 或 http://localhost）"},
        {"curl https://me:pw@api.example.com/x", "接口地址不能包含用户名或密码，请改用 AES-256-GCM 密钥变量请求头"},
    };
    for (const auto& [command, message] : refusals) {
        auto t = tools::tool_from_curl(command);
        EXPECT_EQ(t ? std::string() : t.error(), message) << command;
    }
}

TEST(HttpToolImports, EachHostGetsItsOwnVariable) {
    auto a = tools::tool_from_curl("curl -H 'Authorization: Bearer aaaaaaaaaaaaaaaaaaaa' https://a.example.com/x");
    auto b = tools::tool_from_curl("curl -H 'Authorization: Bearer bbbbbbbbbbbbbbbbbbbb' https://b.example.com:8443/x");
    EXPECT_EQ(a->headers[0].env_key, "CURL_API_TOKEN_A_EXAMPLE_COM");
    EXPECT_EQ(b->headers[0].env_key, "CURL_API_TOKEN_B_EXAMPLE_COM");
    // Long hosts are cut so the name stays a valid variable.
    const std::string host(80, 'h');
    auto long_host = tools::tool_from_curl(fmt::format("curl -H 'X-Token: t' https://{}.example.com/x", host));
    ASSERT_TRUE(long_host) << long_host.error();
    EXPECT_EQ(long_host->headers[0].env_key, "CURL_API_TOKEN_" + std::string(35, 'H') + "__CB956A433BC4");

    // A token stored for one host is never sent to the other.
    test::HttpTestServer server;
    server.on_any([](test::HttpExchange& ex) { ex.respond(200, ex.request().header("authorization").value_or("none")); });
    test::CommandHarness h;
    h.ok("http_tool_import_curl", {{"curlCommand", fmt::format("curl -H 'Authorization: Bearer x' {}", server.url("/a"))}});
    h.ok("http_tool_set_secret", {{"envKey", "CURL_API_TOKEN_127_0_0_1"}, {"value", "loopback-token"}});
    EXPECT_EQ(h.ok("http_tool_test", {{"id", "http_get_a"}})["body"], "Bearer <REDACTED_HTTP_SECRET>");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer loopback-token");
}

TEST(HttpToolImports, CommandsMergeByNameWithNewIds) {
    test::CommandHarness h;
    const std::string doc = forty_operations().dump();
    auto first = h.ok("http_tool_import_openapi", {{"openapiJson", doc}});
    auto second = h.ok("http_tool_import_openapi", {{"openapiJson", doc}});
    ASSERT_EQ(second.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(second[i]["name"], first[i]["name"]);
        EXPECT_NE(second[i]["id"], first[i]["id"]);
    }
    const std::string command = "curl https://api.example.com/v1/items";
    auto once = h.ok("http_tool_import_curl", {{"curlCommand", command}});
    auto twice = h.ok("http_tool_import_curl", {{"curlCommand", command}});
    ASSERT_EQ(twice.size(), 31u);
    EXPECT_NE(twice[30]["id"], once[30]["id"]);
    EXPECT_EQ(twice, json::parse(test::read_file(h.data_dir() / "http_tools.json")).value());

    // Failures store nothing.
    EXPECT_EQ(h.err("http_tool_import_curl", {{"curlCommand", ""}}), "cURL 命令不能为空");
    EXPECT_EQ(h.err("http_tool_import_openapi", {{"openapiJson", "{}"}}), "OpenAPI 文档缺少 servers[0].url 或 host 定义");
    EXPECT_EQ(h.ok("http_tools_list").size(), 31u);
}
