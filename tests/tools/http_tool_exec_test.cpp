// One call of a user-defined HTTP tool against loopback stand-ins: what is
// sent (exactly), what comes back, and every way a call ends.
// Records are built with designated initializers, the rest left default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "tools/http_tool_exec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/outbound_guard.hpp"

using namespace tq;
using json::Json;
using tools::HttpCallOutcome;
using tools::HttpToolSpec;

namespace {

class HttpToolCall : public ::testing::Test {
  protected:
    HttpToolCall() : secrets_(temp_.path() / "secrets.dpapi.json") {}

    HttpToolSpec spec(std::string path, std::string method = "GET") const {
        HttpToolSpec s;
        s.name = "http_t";
        s.description = "测试接口调用";
        s.method = std::move(method);
        s.url = server_.url(path);
        return s;
    }
    HttpCallOutcome call(const HttpToolSpec& s, const Json& args = Json::object()) {
        return tools::execute_http_tool(s, args, &secrets_, util::HttpClient());
    }
    void store(const std::string& var, const std::string& value) {
        // Stored for the stand-in's address, which every tool here calls.
        ASSERT_TRUE(core::store_key(secrets_, core::http_var_slot(spec("/"), var), value));
    }
    // A request count other than one is a non-fatal failure, so the empty case must still return
    // something: back() on an empty list would be undefined.
    test::RecordedRequest only_request() const {
        auto seen = server_.requests();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? test::RecordedRequest{} : seen.back();
    }

    // secrets_ is built from temp_.path(), and members are constructed in declaration order, so
    // temp_ has to stay first. It is also destroyed after the store.
    test::TempDir temp_;
    core::SecretStore secrets_;
    test::HttpTestServer server_;
};

void echo(test::HttpExchange& ex) { ex.respond(200, ex.request().target); }

}  // namespace

TEST_F(HttpToolCall, ArgumentsFillPathQueryAndBody) {
    server_.on_any(echo);
    // The template already has a query, so the arguments are joined on with & rather than a second
    // ?.
    auto s = spec("/users/{id}?fixed=1");
    s.params = {{"id", "path"}, {"n", "query"}, {"b", "query"}, {"z", "query"}, {"o", "query"}, {"t", "query"}};
    // Strings go in as they are and other values as their JSON text: null becomes the word null,
    // and {"a":1} becomes %7B%22a%22%3A1%7D. The slash in a b/c is encoded as well, so the value
    // stays within one path segment.
    auto r = call(s, {{"id", "a b/c"}, {"n", 5}, {"b", true}, {"z", nullptr}, {"o", {{"a", 1}}}, {"t", "中 文"}});
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.status, 200);
    const std::string target = "/users/a%20b%2Fc?fixed=1&n=5&b=true&z=null&o=%7B%22a%22%3A1%7D&t=%E4%B8%AD%20%E6%96%87";
    EXPECT_EQ(r.body, target);
    EXPECT_EQ(r.url_redacted, server_.url(target));
    EXPECT_EQ(r.error, std::nullopt);
    // No User-Agent, body or Content-Type of the executor's own.
    auto seen = only_request();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("user-agent"), std::nullopt);
    EXPECT_EQ(seen.header("content-type"), std::nullopt);
    EXPECT_TRUE(seen.body.empty());
}

TEST_F(HttpToolCall, MissingArgumentsEndTheCallBeforeSending) {
    auto s = spec("/r/{id}");
    s.params = {{"city", "query", "", true}};
    // An array or a string holds no named arguments, so city is missing. A null city counts as
    // given and passes that check, which lets the call get as far as the unfilled {id}.
    const std::pair<Json, std::string> cases[] = {
        {Json::array({"北京"}), "缺少必填参数：city"},
        {Json("北京"), "缺少必填参数：city"},
        {Json{{"city", nullptr}}, "URL 中占位符 {id} 未提供对应参数"},
    };
    for (const auto& [args, error] : cases) {
        auto r = call(s, args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, error) << args.dump();
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_TRUE(server_.requests().empty());
    // Without required parameters, non-object arguments mean no query and no body.
    server_.on_any(echo);
    auto plain = spec("/plain", "POST");
    plain.params = {{"q", "query"}, {"b", "body"}};
    EXPECT_EQ(call(plain, Json::array({1})).body, "/plain");
    EXPECT_TRUE(only_request().body.empty());
}

TEST_F(HttpToolCall, PathValuesNeitherClimbNorVanish) {
    server_.on_any(echo);
    store("API_TOKEN", "abc123secret");
    auto s = spec("/tool/{id}/profile");
    s.params = {{"id", "path"}};
    s.headers = {{.name = "Authorization", .env_key = "API_TOKEN", .prefix = "Bearer "}};
    // A dot segment would move the call, secret header and all, elsewhere;
    // so would "..", next to a slash, behind a front end that decodes %2F.
    const std::string whole = "路径参数 id 不能为 . 或 ..";
    const std::string climbs = "路径参数 id 不能含与 .. 相邻的 / 或 \\（编码形式亦然）";
    // A value that is exactly . or .. gets the first message. The second is for longer values in
    // which .. touches a slash or backslash, written plainly or as %2f or %5c: ..%2fx decodes to
    // ../x and is refused.
    const std::pair<const char*, const std::string&> refused[] = {
        {"..", whole},      {".", whole},          {"x/../../", climbs},
        {"../x", climbs},   {"..\\x", climbs},     {"x\\..", climbs},
        {"..%2fx", climbs}, {"x%5C..%5c", climbs}, {"/..", climbs},
    };
    for (const auto& [id, error] : refused) {
        auto r = call(s, {{"id", id}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, error) << id;
    }
    EXPECT_TRUE(server_.requests().empty());
    // Empty values that leave a bare dot behind are refused as well.
    auto file = spec("/files/{name}.{ext}");
    file.params = {{"name", "path"}, {"ext", "path"}};
    // With both values empty the segment is just the dot from the template, and the message names
    // both parameters that share the segment.
    EXPECT_EQ(call(file, {{"name", ""}, {"ext", ""}}).error, "路径参数 name、ext 不能为 . 或 ..");
    // The filled segment is judged decoded once, the template's part included.
    auto encoded = spec("/t/%2e{id}");
    // %2e from the template and . from the argument decode together to .., although neither is ..
    // alone.
    encoded.params = {{"id", "path"}};
    EXPECT_EQ(call(encoded, {{"id", "."}}).error, whole);
    EXPECT_TRUE(server_.requests().empty());
    // Dots are accepted as long as no piece between separators is exactly .. by itself: x/..y has
    // the pieces x and ..y, and %2e%2e%2e is three dots.
    for (const char* id : {"...", "a..b", "..x", "x/..y", "x/.", "%2e%2e%2e"})
        EXPECT_TRUE(call(s, {{"id", id}}).ok) << id;
    EXPECT_EQ(server_.requests().front().target, "/tool/.../profile");
    EXPECT_EQ(call(file, {{"name", "a b"}, {"ext", "txt"}}).body, "/files/a%20b.txt");
    // The path goes out as built, its own "." segments included; one that
    // climbs, in any spelling a server decodes once, is refused unsent.
    auto kept = spec("/a/./b/{id}");
    kept.params = {{"id", "path"}};
    // libcurl removes dot segments by default; the echoed target shows that the . segment is still
    // there, so the path that was checked is also the path that is sent.
    EXPECT_EQ(call(kept, {{"id", ".x"}}).body, "/a/./b/.x");
    const size_t sent = server_.requests().size();
    for (const char* path :
         {"/a/./b/../{id}", "/a/%2E%2e/{id}", "/a/..%2Fb/{id}", "/a/.%2e%5cb/{id}"}) {
        // Here the climbing part is in the tool's own template and the argument is plain, so the
        // message speaks of the address and not of a parameter. Decoded once, /a/..%2Fb becomes
        // /a/../b.
        auto climbing = spec(path);
        climbing.params = {{"id", "path"}};
        EXPECT_EQ(call(climbing, {{"id", "x"}}).error,
                  "HTTP 工具地址的路径不能含 .. 段（含 %2e、%2f、%5c 等编码形式）")
            << path;
    }
    EXPECT_EQ(server_.requests().size(), sent);
}

// Under a prefix, what an ordinary API path holds goes out with the secret
// bound to the prefix (the key is read by the same rule the send keeps);
// every spelling that may leave the prefix is refused unsent.
TEST_F(HttpToolCall, PrefixedPathsSendWhatASegmentMayHoldAndRefuseWhatClimbs) {
    server_.on_any(echo);
    auto tool = [&](const std::string& path) {
        auto s = spec(path, "POST");
        s.path_prefix = "/v1beta";
        s.headers = {{.name = "Authorization", .env_key = "API_TOKEN", .prefix = "Bearer "}};
        return s;
    };
    // store() would not do here: it derives the slot from a tool without a prefix, and this secret
    // has to be filed under the one with /v1beta. The path after the prefix may differ, since one
    // stored value serves the calls below.
    ASSERT_TRUE(core::store_key(secrets_, core::http_var_slot(tool("/v1beta/x"), "API_TOKEN"), "abc123secret"));
    // Characters such as : @ , = and + stay as written, raw UTF-8 is percent-encoded, and an
    // existing %E8 is kept rather than encoded again to %25E8.
    const std::pair<std::string, std::string> sent[] = {
        {"/v1beta/models/gemini-pro:countTokens", "/v1beta/models/gemini-pro:countTokens"},
        {"/v1beta/models/gemini-pro:generateContent", "/v1beta/models/gemini-pro:generateContent"},
        {"/v1beta/users/@me", "/v1beta/users/@me"},
        {"/v1beta/items/a,b,c", "/v1beta/items/a,b,c"},
        {"/v1beta/k=v/a+b", "/v1beta/k=v/a+b"},
        {"/v1beta/文件/语言", "/v1beta/%E6%96%87%E4%BB%B6/%E8%AF%AD%E8%A8%80"},
        {"/v1beta/%E8%AF%AD", "/v1beta/%E8%AF%AD"},
    };
    for (const auto& [path, target] : sent) {
        const size_t before = server_.requests().size();
        auto r = call(tool(path));
        EXPECT_TRUE(r.ok) << path << ": " << r.error.value_or("");
        ASSERT_EQ(server_.requests().size(), before + 1) << path;
        EXPECT_EQ(server_.requests().back().target, target);
        EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer abc123secret") << path;
    }
    const std::string dots = "HTTP 工具地址的路径不能含 .. 段（含 %2e、%2f、%5c 等编码形式）";
    const std::string prefixed =
        "带路径前缀的 HTTP 工具，路径各段不能含 ;、空格、\\ 等字符，也不能含表示 . / \\ ; % 或空字符的 % 编码";
    // Paths that decode in one step to a .. segment get the first message, the rest the one for
    // prefixed tools. Some servers drop what follows a semicolon, which turns ..; into a climb;
    // %252e decodes to %2e, which a second decoding turns into a dot; %c0%ae is an overlong UTF-8
    // form that lenient decoders read as a dot.
    const std::pair<std::string, const std::string&> refused[] = {
        {"/v1beta/../admin", dots},       {"/v1beta/%2e%2e/admin", dots},
        {"/v1beta/..%2Fadmin", dots},     {"/v1beta/a%2Fb", prefixed},
        {"/v1beta/a%5Cb", prefixed},      {"/v1beta/..;/admin", prefixed},
        {"/v1beta/a;b=c", prefixed},      {"/v1beta/a%00", prefixed},
        {"/v1beta/%252e%252e/admin", prefixed}, {"/v1beta/%c0%ae%c0%ae/admin", prefixed},
    };
    const size_t before = server_.requests().size();
    for (const auto& [path, error] : refused) {
        auto r = call(tool(path));
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, error) << path;
    }
    EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HttpToolCall, BodiesGoOnlyWithPostPutAndPatch) {
    server_.on_any([](test::HttpExchange& ex) { ex.respond(200, ex.request().body); });
    auto s = spec("/b", "POST");
    s.params = {{"z", "body"}, {"a", "body"}, {"q", "query"}};
    auto r = call(s, {{"z", {1, 2}}, {"a", "x"}, {"q", "1"}});
    // The body lists a before z although the parameters are declared the other way round: its keys
    // come out sorted. q belongs to the query and stays out.
    EXPECT_EQ(r.body, R"({"a":"x","z":[1,2]})");
    EXPECT_EQ(server_.requests().back().header("content-type"), "application/json");

    // The tool's own Content-Type stays.
    s.headers = {{.name = "content-type", .value = "text/plain"}};
    call(s, {{"a", "x"}});
    auto seen = server_.requests().back();
    // The complete list: the tool's lower-case content-type suppresses the default one, so header
    // names are matched without regard to case, and nothing such as Accept or User-Agent is added.
    // The 9 is the byte length of {"a":"x"}.
    EXPECT_EQ(seen.header_lines, (test::HeaderList{{"Host", seen.header("host").value()}, {"content-type", "text/plain"},
                                                   {"Content-Length", "9"}}));
    EXPECT_EQ(seen.body, R"({"a":"x"})");

    // Only query arguments: no body and no Content-Type.
    s.headers.clear();
    call(s, {{"q", "1"}});
    EXPECT_EQ(server_.requests().back().header("content-type"), std::nullopt);
    EXPECT_TRUE(server_.requests().back().body.empty());

    // DELETE drops body parameters.
    s.method = "DELETE";
    call(s, {{"a", "x"}});
    EXPECT_EQ(server_.requests().back().method, "DELETE");
    EXPECT_TRUE(server_.requests().back().body.empty());
}

TEST_F(HttpToolCall, SecretHeadersAreReadAddedInOrderAndMasked) {
    server_.on_any([](test::HttpExchange& ex) {
        ex.respond(200, fmt::format("auth: {} short: {}", ex.request().header("authorization").value_or("-"),
                                    ex.request().header("x-short").value_or("-")));
    });
    // The stored value has blanks around it and already starts with the header's prefix. What is
    // sent is Bearer abc123secret, trimmed and with the prefix once.
    store("API_TOKEN", "  Bearer abc123secret  ");
    store("SHORT", "k3y");
    auto s = spec("/s");
    // Covers several ways a header can end up: filled from the store, left out because it is
    // optional and its variable is unset, repeated under one name, and sent with an empty value.
    s.headers = {{.name = "Authorization", .env_key = "API_TOKEN", .prefix = "Bearer "},
                 {.name = "X-Short", .env_key = "SHORT"},
                 {.name = "X-Optional", .env_key = "NOT_SET", .optional = true},
                 {.name = "X-Dup", .value = "1"},
                 {.name = "X-Dup", .value = ""}};
    auto r = call(s);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    // The stored secret already has the prefix; a 3-byte secret is not masked.
    EXPECT_EQ(r.body, "auth: <REDACTED_HTTP_SECRET> short: k3y");
    auto seen = only_request();
    const test::HeaderList expected = {{"Host", seen.header("host").value()},
                                       {"Authorization", "Bearer abc123secret"},
                                       {"X-Short", "k3y"},
                                       {"X-Dup", "1"},
                                       {"X-Dup", ""}};
    EXPECT_EQ(seen.header_lines, expected);

    // The same variable, not optional: nothing is sent.
    s.headers[2].optional = false;
    auto missing = call(s);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.error, "AES-256-GCM 密钥变量 NOT_SET 尚未配置，请先在自定义 API 密钥区存入该凭据");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpToolCall, AHeaderHttpCannotCarryFailsBeforeSending) {
    server_.on_any(echo);
    // The newline would end the header line early. The expected message names the header but not
    // its value, so no part of the secret appears in it.
    store("BROKEN", "line1\nline2-secret");
    auto s = spec("/h");
    s.headers = {{.name = "X-Token", .env_key = "BROKEN"}};
    auto r = call(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "invalid header: X-Token");
    s.headers = {{.name = "X-Token", .value = "a\r\nX-Injected: 1"}};
    EXPECT_EQ(call(s).error, "invalid header: X-Token");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpToolCall, StatusesRedirectsAndLongBodies) {
    server_.on("/moved", [](test::HttpExchange& ex) {
        ex.respond(302, "moved body", {{"Location", "https://harmless.example.com/"}});
    });
    server_.on("/missing", [](test::HttpExchange& ex) { ex.respond(404, "没有这个城市"); });
    server_.on("/long", [](test::HttpExchange& ex) { ex.respond(200, std::string(25'000, 'x')); });
    server_.on("/huge", [](test::HttpExchange& ex) {
        ex.begin_chunked(200);
        // Up to 20 MiB are offered, above the 16 MiB the executor reads. client_gone() ends the
        // loop once the executor has hung up.
        const std::string block(1 << 20, 'y');
        for (int i = 0; i < 20 && !ex.client_gone(); ++i) ex.chunk(block);
        ex.end_chunked();
    });

    auto moved = call(spec("/moved"));
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.body, "");
    EXPECT_EQ(moved.error, "SSRF 防护拦截：禁止自定义 HTTP 工具跟随 HTTP 302 重定向");
    EXPECT_EQ(server_.requests().size(), 1u);

    auto missing = call(spec("/missing"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "没有这个城市");
    EXPECT_EQ(missing.error, "HTTP 404");

    const std::string note = "\n…（响应过长，已安全截断，原长 {} 字符）";
    auto long_body = call(spec("/long"));
    EXPECT_TRUE(long_body.ok);
    // Of 25000 characters the first 20000 are kept and the note gives the original 25000; a cut
    // body is still a successful call.
    EXPECT_EQ(long_body.body, std::string(20'000, 'x') + fmt::format(fmt::runtime(note), 25'000));

    // Read to 16 MiB, then left unread; the note counts what was read.
    auto huge = call(spec("/huge"));
    EXPECT_TRUE(huge.ok) << huge.error.value_or("");
    EXPECT_EQ(huge.body, std::string(20'000, 'y') + fmt::format(fmt::runtime(note), 16u << 20));
}

TEST_F(HttpToolCall, TransportFailuresAreOutcomes) {
    // A stall ends at the 15 s limit with status 0.
    server_.on("/stall", [](test::HttpExchange& ex) { ex.stall(); });
    auto stalled = call(spec("/stall"));
    EXPECT_FALSE(stalled.ok);
    EXPECT_EQ(stalled.status, 0);
    EXPECT_EQ(stalled.error, "request timed out after 15000 ms");

    // Nobody listening.
    auto s = spec("/x");
    s.url = "http://127.0.0.1:1/x";
    auto refused = call(s);
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.error->starts_with("connection failed")) << *refused.error;

    // A cancelled call stops at once.
    util::CancelHandle cancel;
    // cancel is captured by value, yet cancelling the copy stops the call below, so copies of a
    // handle share one state. The jthread joins itself when the test ends.
    std::jthread stopper([cancel]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.cancel();
    });
    auto stopped = tools::execute_http_tool(spec("/stall"), Json::object(), &secrets_, util::HttpClient(), cancel);
    EXPECT_EQ(stopped.error, "request cancelled");
}

TEST_F(HttpToolCall, LoopbackNamesSkipTheGuard) {
    server_.on_any(echo);
    // This resolver fails the test the moment it is asked, so a passing run shows that localhost
    // was not put through the guard's lookup.
    util::set_guard_resolver([](const std::string&, uint16_t) -> Result<std::vector<util::IpAddress>> {
        ADD_FAILURE() << "the guard was asked";
        return fail("no");
    });
    auto s = spec("/l");
    s.url = fmt::format("http://localhost:{}/l", server_.port());
    EXPECT_TRUE(call(s).ok);
    util::set_guard_resolver(nullptr);
}

// A public name through the guard: resolved by the guard's seam, pinned to the
// checked address, spoken to over TLS under the test CA.
TEST(HttpToolGuarded, APublicNameIsCheckedAndPinned) {
    test::TempDir dir;
    // The certificate is made out to the public name, while the server listens on 127.0.0.1. The
    // client therefore has to connect to the checked address and still verify against the name in
    // the URL.
    auto certs = test::make_test_certificates({"api.example.test"});
    test::HttpTestServer server("127.0.0.1", test::TlsConfig{certs.cert_pem, certs.key_pem});
    server.on("/ok", [](test::HttpExchange& ex) { ex.respond(200, "guarded answer"); });
    server.on("/moved", [](test::HttpExchange& ex) { ex.respond(301, "", {{"Location", "https://api.example.test/"}}); });
    std::vector<std::string> asked;
    std::string answer = "127.0.0.1";
    // Captures asked and answer by reference: changing answer below changes the next lookup, and
    // the resolver has to be cleared before the two go out of scope.
    util::set_guard_resolver([&](const std::string& host, uint16_t) -> Result<std::vector<util::IpAddress>> {
        asked.push_back(host);
        return std::vector<util::IpAddress>{*util::parse_ip_literal(answer)};
    });
    // Without this exception the guard would refuse the loopback address as internal.
    util::set_guard_public_addresses({"127.0.0.1"});
    util::set_guarded_ca_bundle(test::write_ca_file(certs, dir.path()).string());

    HttpToolSpec s;
    s.name = "http_g";
    s.method = "GET";
    s.url = fmt::format("https://api.example.test:{}/ok", server.port());
    auto r = tools::execute_http_tool(s, Json::object(), nullptr, util::HttpClient());
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.body, "guarded answer");
    // One lookup for the whole call: the connection uses the address that was checked instead of
    // asking for the name again.
    EXPECT_EQ(asked, std::vector<std::string>{"api.example.test"});

    s.url = fmt::format("https://api.example.test:{}/moved", server.port());
    EXPECT_EQ(tools::execute_http_tool(s, Json::object(), nullptr, util::HttpClient()).status, 301);

    // A private answer is refused before any connection.
    answer = "10.0.0.5";
    const size_t before = server.requests().size();
    auto refused = tools::execute_http_tool(s, Json::object(), nullptr, util::HttpClient());
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "SSRF DNS Rebinding 防护拦截：域名 api.example.test 解析到受限内网/元数据 IP (10.0.0.5)");
    EXPECT_EQ(server.requests().size(), before);

    // These settings outlive the test, and the CA file they name goes away with dir, so they are
    // put back here.
    util::set_guard_resolver(nullptr);
    util::set_guard_public_addresses({});
    util::set_guarded_ca_bundle(std::nullopt);
}

TEST(HttpToolTestCommand, FindsByIdOrNameDisabledToo) {
    test::HttpTestServer server;
    server.on_any([](test::HttpExchange& ex) { ex.respond(200, ex.request().target); });
    test::CommandHarness h;
    // One parameter given by name alone: the calls below show that it lands in the query and is
    // not required.
    Json spec = {{"name", "echo"}, {"description", "回显测试接口"}, {"url", server.url("/e")},
                 {"params", {{{"name", "q"}}}}, {"enabled", false}};
    auto list = h.ok("http_tool_save", {{"spec", spec}});
    const std::string id = list[0]["id"];
    auto by_id = h.ok("http_tool_test", {{"id", id}, {"args", {{"q", "1"}}}});
    EXPECT_EQ(by_id, Json::parse(fmt::format(R"({{"ok":true,"status":200,"urlRedacted":"{0}","body":"/e?q=1","error":null}})",
                                             server.url("/e?q=1"))));
    // Saving turned the name echo into http_echo; the tool is found under that name but, as the
    // next check shows, not under the short one. Without args the call goes out with no query.
    EXPECT_EQ(h.ok("http_tool_test", {{"id", "http_echo"}})["body"], "/e");
    EXPECT_EQ(h.err("http_tool_test", {{"id", "echo"}, {"args", Json::object()}}), "找不到指定的自定义 HTTP API 工具");
}
