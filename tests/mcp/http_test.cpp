// Remote MCP servers over streamable HTTP: the reference server through the
// page's commands, and a loopback stand-in for the replies it cannot give.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <thread>

#include "core/app_state.hpp"
#include "mcp/http_transport.hpp"
#include "mcp_fixtures.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_port.hpp"
#include "util/process.hpp"

using namespace tq;
using json::Json;
using test::HttpExchange;

namespace {

// Checks mcp_http_request and the page's commands over real loopback sockets. Standin handles the
// handshake itself, so a test supplies only the reply to the actual request and then reads the
// recorded requests to see what the client sent. A successful call runs as initialize, the
// initialized notification, the request, and a DELETE if a session id was given; tests index the
// POSTs by that order. The last test starts the reference server as a child process and takes it
// through saving, syncing, calling and inspecting.
const Json kParams = Json::object();

// A stand-in that answers initialize (with a session id unless told not to),
// accepts the notification and the closing DELETE, and hands the request
// itself to `reply`.
struct Standin {
    test::HttpTestServer server;
    bool session = true;
    // Has to be set before a call gets past the handshake, since invoking an empty std::function
    // throws.
    std::function<void(HttpExchange&)> reply;

    Standin() {
        // The handler keeps this, so a Standin must stay where it was built and not be copied or
        // moved.
        server.on("/mcp", [this](HttpExchange& ex) {
            // Answered before the parse, because a DELETE without a body would otherwise end in
            // the 400 below.
            if (ex.request().method == "DELETE") return ex.respond(200);
            auto parsed = json::parse(ex.request().body);
            if (!parsed) return ex.respond(400, "Bad Request");
            const Json& msg = *parsed;
            if (msg["method"] == "initialize") {
                test::HeaderList h{{"Content-Type", "application/json"}};
                if (session) h.emplace_back("Mcp-Session-Id", "sess-1");
                // The version differs from the one the client offers, so a test can tell whether
                // later requests carry the negotiated version or the offered one.
                return ex.respond(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})", h);
            }
            // A JSON-RPC message without an id is a notification; it gets a bare 202 and never
            // reaches reply.
            if (!msg.contains("id")) return ex.respond(202);
            reply(ex);
        });
    }
    Result<Json> call(std::optional<std::string> secret = std::nullopt) {
        return mcp::mcp_http_request(client, server.url("/mcp"), secret, "tools/list", kParams);
    }
    // Filters by HTTP method, so it serves for DELETE as well as POST, and keeps the order in
    // which the server lists its requests.
    std::vector<test::RecordedRequest> posts_of(std::string_view method) {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }
    util::HttpClient client;
};

// The type can be replaced, so the same helper also sends event streams and HTML.
void json_reply(HttpExchange& ex, int status, std::string body, std::string type = "application/json") {
    ex.respond(status, body, {{"Content-Type", type}});
}

// A single probe that closes its connection at once. A refused connection gives false, and so does
// a failed socket call, because connect then fails on the invalid descriptor.
bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(McpHttp, RepliesInTheirShapes) {
    struct Case {
        std::string name;
        int status;
        std::string type;
        std::string body;
        // Holds either the value or the error, so one comparison covers both outcomes.
        Result<Json> want;
    };
    // The id is 2 because initialize has already used 1.
    const std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})";
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
    // Any 2xx shown here is read, while a 401 fails even with a good body. In a stream,
    // notifications and data that is not JSON are passed over, and each data line is tried by
    // itself: the unparsable line directly above the reply does not spoil it. Without a result
    // member the whole message is returned, and an error wins over a result beside it.
    const Case cases[] = {
        {"202 with JSON", 202, "application/json", reply, Json{{"tools", Json::array()}}},
        {"401", 401, "application/json", reply, fail("MCP HTTP 状态码 401")},
        {"capital event stream", 200, "Text/Event-Stream", "event: message\ndata: " + note + "\n\ndata: " + reply + "\n\n",
         Json{{"tools", Json::array()}}},
        {"reply then notification", 200, "text/event-stream", "data: " + reply + "\r\n\r\ndata: " + note + "\n\n",
         Json{{"tools", Json::array()}}},
        {"last line without a line feed", 200, "text/event-stream", ": c\ndata: not json\ndata:" + reply,
         Json{{"tools", Json::array()}}},
        {"only a notification", 200, "text/event-stream", "data: " + note + "\n\n",
         fail("MCP Streamable HTTP SSE 中未找到有效 JSON-RPC 帧")},
        {"an array", 200, "application/json", "[1,2]", Json{1, 2}},
        {"no result", 200, "application/json", R"({"jsonrpc":"2.0","id":2})", Json{{"jsonrpc", "2.0"}, {"id", 2}}},
        {"an error", 200, "application/json", R"({"id":2,"error":{"code":-1,"message":"x"},"result":{}})",
         fail(R"(MCP 返回错误: {"code":-1,"message":"x"})")},
    };
    for (const auto& c : cases) {
        Standin s;
        s.reply = [&](HttpExchange& ex) { json_reply(ex, c.status, c.body, c.type); };
        EXPECT_EQ(s.call(), c.want) << c.name;
    }
    Standin s;
    // A type other than an event stream is parsed as JSON, so HTML ends in a parse error. Only its
    // start is compared, as the parser's own words follow.
    s.reply = [&](HttpExchange& ex) { json_reply(ex, 200, "<html>", "text/html"); };
    auto bad = s.call();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("MCP JSON-RPC 响应解析失败: ")) << bad.error();
}

TEST(McpHttp, EachCallIsOneSessionWithItsHeaders) {
    Standin s;
    s.reply = [](HttpExchange& ex) { json_reply(ex, 200, R"({"jsonrpc":"2.0","id":2,"result":{}})"); };
    ASSERT_TRUE(s.call("tok-1"));
    auto posts = s.posts_of("POST");
    // One call makes three POSTs: initialize, the notification and the request. The indexes below
    // rely on that.
    ASSERT_EQ(posts.size(), 3u);
    // Compared as exact text, which works because the members are written in alphabetical order.
    EXPECT_EQ(posts[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavro-qenta","version":"2.0.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(posts[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    for (const auto& p : posts) {
        EXPECT_EQ(p.header("accept"), "application/json, text/event-stream");
        EXPECT_EQ(p.header("content-type"), "application/json");
        EXPECT_EQ(p.header("authorization"), "Bearer tok-1");
        EXPECT_FALSE(p.header("user-agent"));
    }
    // The session id is first learned from the reply to initialize, so that request cannot carry
    // it; the later one must.
    EXPECT_FALSE(posts[0].header("mcp-session-id"));
    EXPECT_EQ(posts[2].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(posts[2].header("mcp-protocol-version"), "2025-03-26");
    auto deletes = s.posts_of("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].header("mcp-session-id"), "sess-1");

    // A secret with a blank is the whole header; none sends none; no session, no DELETE.
    Standin t;
    t.session = false;
    t.reply = s.reply;
    ASSERT_TRUE(t.call("Token abc"));
    ASSERT_TRUE(t.call());
    // Two calls give six POSTs: 0 to 2 belong to the one with a secret, and 3 is the initialize of
    // the one without.
    auto tp = t.posts_of("POST");
    EXPECT_EQ(tp[0].header("authorization"), "Token abc");
    EXPECT_FALSE(tp[3].header("authorization"));
    EXPECT_FALSE(tp[2].header("mcp-session-id"));
    EXPECT_TRUE(t.posts_of("DELETE").empty());
}

TEST(McpHttp, UrlsRedirectsAndBrokenPeers) {
    Standin s;
    s.reply = [](HttpExchange& ex) { json_reply(ex, 200, R"({"jsonrpc":"2.0","id":2,"result":{"ok":1}})"); };
    util::HttpClient client;
    EXPECT_TRUE(mcp::mcp_http_request(client, "  " + s.server.url("/mcp"), std::nullopt, "m", kParams));
    auto upper = "HTTP://" + s.server.url("/mcp").substr(7);
    EXPECT_EQ(mcp::mcp_http_request(client, upper, std::nullopt, "m", kParams).error(),
              "MCP HTTP URL 必须以 http:// 或 https:// 开头");

    // Same origin: followed, and the credential follows.
    s.server.on("/same", [&](HttpExchange& ex) { ex.respond(307, "", {{"Location", "/mcp"}}); });
    // Marks where this call begins: the entry at before is the request to /same, and the next is
    // the followed one.
    const size_t before = s.server.requests().size();
    ASSERT_TRUE(mcp::mcp_http_request(client, s.server.url("/same"), "tok", "m", kParams));
    auto after_same = s.server.requests();
    ASSERT_EQ(after_same[before + 1].path, "/mcp");
    EXPECT_EQ(after_same[before + 1].header("authorization"), "Bearer tok");

    // Another origin is the server's word, not the user's: a loopback name
    // or a private address there is never sent initialize.
    test::HttpTestServer elsewhere;
    // The first two targets lead to a live server, so a redirect that was followed would be
    // recorded there; another port alone already makes another origin. The last two can be judged
    // only by the error and the request count.
    const std::map<std::string, std::string> away = {
        {"/loopname", "http://localhost:" + std::to_string(elsewhere.port()) + "/mcp"},
        {"/otherport", elsewhere.url("/mcp")},
        {"/private", "http://10.255.0.1/mcp"},
        {"/metadata", "http://169.254.169.254/latest/meta-data"}};
    for (const auto& [path, location] : away) {
        // Copied and captured by value, because the handler stays registered after this iteration.
        const std::string to = location;
        s.server.on(path, [to](HttpExchange& ex) { ex.respond(307, "", {{"Location", to}}); });
        const size_t n = s.server.requests().size();
        auto refused = mcp::mcp_http_request(client, s.server.url(path), "tok", "m", kParams);
        ASSERT_FALSE(refused) << path;
        EXPECT_TRUE(refused.error().starts_with("MCP HTTP 连接失败: redirect refused"))
            << refused.error();
        // Exactly one more request: the redirect answer ends the call, with no retry and no
        // further handshake step.
        EXPECT_EQ(s.server.requests().size(), n + 1) << path;
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    // Nothing listening.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/mcp";
    auto refused = mcp::mcp_http_request(client, nobody, std::nullopt, "m", kParams);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("MCP HTTP 连接失败: ")) << refused.error();

    // A failing initialize ends the call.
    test::HttpTestServer down;
    down.on("/mcp", [](HttpExchange& ex) { ex.respond(500, "no"); });
    EXPECT_EQ(mcp::mcp_http_request(client, down.url("/mcp"), std::nullopt, "m", kParams).error(),
              "MCP HTTP 状态码 500");
    // Neither the notification, the request nor a DELETE follows a failed initialize.
    EXPECT_EQ(down.requests().size(), 1u);

    // A body that never ends is cut at its cap.
    Standin endless;
    // Sends 1 MiB blocks of blanks, which are legal before a JSON value, so the content itself
    // gives no early reason to stop. The loop ends only once the client hangs up, so the handler
    // finishes only if the cap really drops the connection.
    endless.reply = [](HttpExchange& ex) {
        ex.begin_stream(200, {{"Content-Type", "application/json"}});
        const std::string block(1 << 20, ' ');
        while (!ex.client_gone()) ex.write_raw(block);
    };
    auto cut = endless.call();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("读取 MCP 响应失败: ")) << cut.error();
}

TEST(McpHttp, ReferenceServerThroughTheCommands) {
    // Chosen before the start, because the server is told its port through the PORT variable.
    const uint16_t port = test::unused_loopback_port();
    auto child = util::spawn_piped({test::everything_bin(), "streamableHttp"},
                                   {{"PATH", std::getenv("PATH")}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(child) << child.error();
    // Ends the child on every way out of the test, including an assertion that returns early.
    struct Reap {
        pid_t pid;
        ~Reap() { util::kill_and_reap(pid); }
    } reap{child->pid};
    // Readiness, not speed: wait until the server listens.
    for (int i = 0; i < 600 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(accepts(port));

    test::CommandHarness h;
    // The upper-case transport and the blanks around the url must be put in order on saving, or
    // the sync that follows could not connect.
    h.ok("mcp_save_server", {{"input",
                              {{"id", "remote"},
                               {"name", "Remote"},
                               {"transport", "HTTP"},
                               {"url", " http://127.0.0.1:" + std::to_string(port) + "/mcp "}}}});
    auto list = h.ok("mcp_sync_tools", {{"id", "remote"}});
    // This and the counts in the note below belong to the installed reference server and change if
    // it does.
    EXPECT_EQ(list[0]["tools"].size(), 13u);
    auto echo = h.ok("mcp_call_tool", {{"serverId", "remote"}, {"toolName", "echo"}, {"arguments", {{"message", "hi"}}}});
    EXPECT_EQ(echo["content"][0]["text"], "Echo: hi");
    auto report = h.ok("mcp_inspect_capabilities", {{"serverId", "remote"}});
    EXPECT_EQ(report["note"], "同步完成：7 个资源，4 个 Prompt 模板");

    // A server that fails: the error is kept with a new sync time, the tools stay.
    h.ok("mcp_save_server", {{"input",
                              {{"id", "remote"},
                               {"name", "Remote"},
                               {"transport", "http"},
                               {"url", "http://127.0.0.1:" + std::to_string(port) + "/nowhere"}}}});
    // Read after the save and before the failing sync, so the difference checked at the end comes
    // from that sync.
    const std::string before = (*h.state().mcp_servers.lock())[0].last_sync_at;
    EXPECT_EQ(h.err("mcp_sync_tools", {{"id", "remote"}}), "MCP HTTP 状态码 404");
    // Read from disk, to show that the failure was stored and not only kept in memory.
    auto saved = json::parse(test::read_file(h.data_dir() / "mcp_servers.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)[0]["lastError"], "MCP HTTP 状态码 404");
    EXPECT_EQ((*saved)[0]["tools"].size(), 13u);
    EXPECT_NE((*saved)[0]["lastSyncAt"], before);
}
