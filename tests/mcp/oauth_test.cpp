// OAuth authorisation of remote MCP servers: the pieces, loopback stand-ins
// for the answers a real provider does not give, and whole authorisations
// against oidc-provider with a scripted user in place of the browser, which
// the desktop's real link opener starts.
#include "mcp/oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/links.hpp"
#include "core/secret_store.hpp"
#include "mcp/oauth_callback.hpp"
#include "mcp_fixtures.hpp"
#include "platform/uri_launch.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/link_handler.hpp"
#include "support/loopback_port.hpp"
#include "support/public_loopback.hpp"
#include "support/record_keys.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace fs = std::filesystem;
using namespace tq;
using namespace std::chrono_literals;
using json::Json;
using test::HttpExchange;
using test::read_file;
using test::write_file;

namespace {

// The desktop's http handler is a node script playing the user; GLib reads
// these folders once per process, so they are set before any test.
class BrowserSandbox : public ::testing::Environment {
  public:
    // The folder is made on the first call and lives until the process ends. Each User also puts
    // its answer file here, so it has to outlast single tests.
    static fs::path root() {
        static test::TempDir dir;
        return dir.path();
    }
    void SetUp() override {
        // The handler is a one-line shell script that execs node, so no extra shell stays between
        // the opener and the script. The quoted "$1" hands over the whole URL as one argument,
        // although it contains "&" and "?".
        const fs::path node = util::find_program("node").value_or("/usr/bin/node");
        test::install_link_handler(root(), "#!/bin/sh\nexec '" + node.string() + "' '" +
                                               (test::source_dir() / "tests/support/oauth_browser.mjs").string() +
                                               "' \"$1\"\n");
    }
};
// The variable exists only to run the registration during static initialisation, before main
// starts the tests. GoogleTest takes ownership of the environment and deletes it, so nothing here
// may do so.
[[maybe_unused]] auto* const kBrowserSandbox = ::testing::AddGlobalTestEnvironment(new BrowserSandbox);

// A loopback listener on `port`, -1 when the port cannot be had. With
// SO_REUSEADDR, as the flow binds: an earlier flow's TIME_WAIT is no
// obstacle, a listener is.
util::UniqueFd listen_on(uint16_t port) {
    // SOCK_CLOEXEC keeps a child process started while the socket is open from inheriting it. An
    // inherited copy would hold the port after this descriptor is closed.
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failure of either call empties the descriptor, so callers need to look at open() alone.
    // Nothing here accepts connections; the socket only has to occupy the port, and a backlog of 1
    // is enough.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) fd.reset();
    return fd;
}

// The temporary descriptor is closed at the end of the expression, so the probe does not itself
// keep the port. The answer holds for that moment only.
bool port_free(uint16_t port) { return listen_on(port).open(); }

// oidc-provider and the protected resource in one node process.
struct Provider {
    // The authorisation server sits on another port: it plays a public host.
    test::PublicLoopback public_loopback;
    // Stays -1 until the spawn has succeeded; the destructor relies on this to know whether there
    // is a child to end.
    pid_t pid = -1;
    util::PipedChild child_io;  // kept open: the provider logs to its stdout
    std::string issuer, resource;
    // Blocks until the child has printed its first line, a JSON object with the two addresses. A
    // constructor cannot use ASSERT, so a failure here leaves `issuer` empty and each test using a
    // Provider asserts on that before going on.
    Provider() {
        auto child = util::spawn_piped({util::find_program("node").value_or("/usr/bin/node").string(),
                                        (test::source_dir() / "tests/support/oauth_standin.mjs").string()},
                                       {{"PATH", std::getenv("PATH")}});
        EXPECT_TRUE(child) << child.error();
        if (!child) return;
        pid = child->pid;
        child_io = std::move(*child);
        std::string line;
        // Reads one byte at a time so that nothing after the line break is taken from the pipe. If
        // the child exits early the read returns 0, the loop ends with a partial line and the
        // parse below reports it.
        char c;
        while (::read(child_io.stdout_fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
        auto ready = json::parse(line);
        EXPECT_TRUE(ready) << line;
        if (!ready) return;
        issuer = (*ready)["issuer"];
        resource = (*ready)["resource"];
    }
    ~Provider() {
        // A failed spawn leaves -1, which kill(2) takes as a broadcast to many processes and not
        // as "no process".
        if (pid > 0) util::kill_and_reap(pid);
    }
};

// Where the scripted user writes what the callback answered.
struct User {
    test::ScopedEnv env;
    // A fresh name for each User keeps one flow's answer from being read as the next one's; the
    // fixed-port test runs three flows in a single process.
    fs::path out = BrowserSandbox::root() / ("answer-" + util::make_id("", 8) + ".json");
    // Mode and output path reach the script through the environment, since its command line
    // carries just the URL. A User must therefore be created before the flow that opens the link.
    explicit User(std::string mode) {
        env.set("TQ_OAUTH_BROWSER_MODE", mode);
        env.set("TQ_OAUTH_BROWSER_OUT", out.string());
    }
    // Removing a file that does not exist is not an error, so a User whose browser wrote nothing
    // ends quietly as well.
    ~User() { fs::remove(out); }
    // The user writes after reading the whole answer; waits for that file.
    Json answer() {
        // 400 rounds of 25 ms allow about 10 s. The flow can return before the browser process has
        // finished reading its page, so the file may still be on its way when a test asks for it.
        for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(25ms);
        // A missing or unreadable answer becomes an object with an "error" field, so the test's
        // expectations fail with that text in their output.
        return json::parse(read_file(out)).value_or(Json{{"error", "the browser wrote no answer"}});
    }
};

// The server is saved as disabled so that tests can watch the flag: a completed authorisation
// turns it on, a refused one leaves it off.
Json remote_server(const std::string& url) {
    return {{"input", {{"id", "remote"}, {"name", "Remote"}, {"transport", "http"}, {"url", url}, {"enabled", false}}}};
}

// The OAuth tokens of a server as its sender reads them.
std::optional<std::string> secret(core::AppState& state, std::string_view key) {
    // "mcp_refresh:remote" is cut at the colon into the id "remote" and a true flag for the
    // refresh token; another prefix asks for the access token. Without a colon, npos + 1 wraps to
    // 0 and the whole key is taken as the id.
    const auto colon = key.find(':');
    return test::mcp_token_of(state, key.substr(colon + 1), key.starts_with("mcp_refresh:"));
}

// Builds the configuration directly for tests that call the flow without the command layer. Id and
// URL both matter later: the tests that read a token back by slot rebuild this same configuration
// to find it.
mcp::McpServerConfig http_server(std::string id, std::string url) {
    mcp::McpServerConfig s;
    s.id = std::move(id);
    s.transport = "http";
    s.url = std::move(url);
    return s;
}

// A browser in this process for the stand-in tests: follows the
// authorisation URL straight to the redirect with a fixed code.
core::LinkEnv instant_browser(std::vector<std::string>* opened, std::string code = "code-1") {
    core::LinkEnv env;
    // `code` is copied into the lambda, but `opened` stays a pointer to the caller's vector, which
    // has to outlive the environment. It may be null when the test does not care which URL was
    // opened.
    env.launch = [opened, code](const std::string& url) -> Status {
        if (opened) opened->push_back(url);
        auto parsed = util::parse_url(url);
        // The redirect address is decoded because it is used as a URL again. The state is left
        // exactly as it was encoded, since it goes straight back into a query; decoding it here
        // would mean encoding it again.
        std::string redirect, state;
        for (const auto& piece : util::split(parsed->query, "&")) {
            auto eq = piece.find('=');
            if (piece.substr(0, eq) == "redirect_uri") redirect = util::percent_decode(piece.substr(eq + 1));
            if (piece.substr(0, eq) == "state") state = piece.substr(eq + 1);
        }
        // The redirect is sent from its own thread because its answer comes from the flow that
        // called launch: sent inline, the two would wait for each other. The thread is detached
        // and outlives this call, hence the captures by value.
        std::thread([redirect, state, code] {
            util::HttpRequest req;
            // The code is inserted without encoding, so tests must pass one that needs none, such
            // as "code-1".
            req.url = redirect + "?code=" + code + "&state=" + state;
            req.reach = util::Reach::ThisMachine;  // the flow's own callback listener
            req.total_timeout = 20s;
            (void)util::HttpClient().send(req);
        }).detach();
        return ok();
    };
    return env;
}

void oauth_json_reply(HttpExchange& ex, int status, const std::string& body) {
    ex.respond(status, body, {{"Content-Type", "application/json"}});
}

// A protected resource and authorisation server on one loopback stand-in.
struct OAuthStandin {
    test::HttpTestServer server;
    Json as_meta;
    // The smallest useful answer: no scope, lifetime or refresh token, and blanks around the
    // access token, which is expected to be stored as "at-1". A case replaces this function to
    // change what the token endpoint says.
    std::function<void(HttpExchange&)> token = [](HttpExchange& ex) {
        oauth_json_reply(ex, 200, R"({"access_token":" at-1 ","token_type":"Bearer"})");
    };
    // The handlers capture `this` and read `as_meta` and `token` when a request arrives. A case
    // can therefore change either after construction, and the object must stay where it was built.
    OAuthStandin() {
        // The authorisation endpoint already has a query, so the flow must append with "&" and not
        // a second "?". Two scopes are offered, of which the flow requests the first, "mcp".
        as_meta = {{"issuer", server.url("")},
                   {"authorization_endpoint", server.url("/authorize?tenant=a")},
                   {"token_endpoint", server.url("/token")},
                   {"registration_endpoint", server.url("/register")},
                   {"scopes_supported", {"mcp", "x"}}};
        // The parameter name is in capitals on purpose: the whole discovery hangs on it being
        // found whatever its case.
        server.on("/mcp", [this](HttpExchange& ex) {
            ex.respond(401, "", {{"WWW-Authenticate", "Bearer RESOURCE_METADATA = \"" + server.url("/prm") + "\""}});
        });
        // The issuer is given with a trailing slash here and without one in `as_meta`; the flow
        // has to accept the two as the same.
        server.on("/prm", [this](HttpExchange& ex) {
            oauth_json_reply(ex, 200, Json{{"authorization_servers", {server.url("/")}}}.dump());
        });
        server.on("/.well-known/oauth-authorization-server", [this](HttpExchange& ex) { oauth_json_reply(ex, 200, as_meta.dump()); });
        server.on("/register", [](HttpExchange& ex) { oauth_json_reply(ex, 201, R"({"client_id":"dyn-1"})"); });
        server.on("/token", [this](HttpExchange& ex) { token(ex); });
    }
    Result<mcp::OAuthFlowResult> run(core::SecretStore& secrets, std::vector<std::string>* opened = nullptr,
                                     std::optional<std::string> client_id = std::nullopt,
                                     std::optional<std::string> client_secret = std::nullopt,
                                     mcp::OAuthEnv env = {}) {
        // Overwrites any link environment the caller passed in, so `env` is useful here only for
        // its other fields.
        env.links = instant_browser(opened);
        // 20 is the wait in seconds and false means that the fixed callback port is not asked for.
        // Without a client id the flow registers one at /register.
        return mcp::run_oauth_flow(util::HttpClient(), secrets,
                                   http_server("srv", server.url("/mcp")), client_id, client_secret,
                                   20, false, env);
    }
    std::vector<test::RecordedRequest> at(std::string_view path) {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// A flow against a stand-in the case sets up: it fails and stores no token.
struct FlowCase {
    std::string name;
    std::function<void(OAuthStandin&)> setup;
    std::string error;  // a prefix
};
std::string failed_flow(const FlowCase& c) {
    test::TempDir d;
    core::SecretStore st(d / "secrets.dpapi.json");
    OAuthStandin t;
    c.setup(t);
    auto r = t.run(st);
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(core::has_secret(st, "mcp_secret:srv")) << c.name;
    // An unexpected success gives an empty message, which then also fails the prefix check instead
    // of reading an error that is not there.
    const std::string error = r ? std::string() : r.error();
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    return error;
}

}  // namespace

TEST(OAuthParts, EndpointsAndMetadataUrls) {
    struct Case {
        std::string in;
        std::string origin;  // or the refusal
    };
    // The origin is trimmed, lower-cased and stripped of path and query. A default port is
    // dropped, as with 443 for https, while 8080 stays; an IPv6 host keeps its brackets. Refusals
    // distinguish a wrong scheme from a missing host.
    for (const auto& c : std::vector<Case>{
             {" https://Auth.Example.com/x?y ", "https://auth.example.com"},
             {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080"},
             {"https://h:443/", "https://h"},
             {"http://[::1]:9/", "http://[::1]:9"},
             {"ftp://h/", "OAuth 端点必须为 http:// 或 https://"},
             {"not a url", "OAuth 端点必须为 http:// 或 https://"},
             {"https:///path", "OAuth 端点缺少主机名"},
         }) {
        auto r = mcp::validate_oauth_endpoint(c.in);
        EXPECT_EQ(r ? *r : r.error(), c.origin) << c.in;
    }
    using V = std::vector<std::string>;
    // For an issuer with a path, the well-known part goes first between host and path and then
    // after the path, once for OAuth and once for OpenID metadata. The order matters, because the
    // flow tries the candidates in turn.
    EXPECT_EQ(mcp::oauth_metadata_urls(" https://as.example/tenant/ "),
              (V{"https://as.example/.well-known/oauth-authorization-server/tenant",
                 "https://as.example/tenant/.well-known/oauth-authorization-server",
                 "https://as.example/.well-known/openid-configuration/tenant",
                 "https://as.example/tenant/.well-known/openid-configuration"}));
    // A path of slashes only counts as no path. Both placements then give the same URL, and each
    // is listed once, leaving two candidates instead of four.
    EXPECT_EQ(mcp::oauth_metadata_urls("https://as.example:8443//"),
              (V{"https://as.example:8443/.well-known/oauth-authorization-server",
                 "https://as.example:8443/.well-known/openid-configuration"}));
    // An issuer that is not an http address has no host to insert after, so the suffix is simply
    // appended.
    EXPECT_EQ(mcp::oauth_metadata_urls("urn:issuer"), (V{"urn:issuer/.well-known/oauth-authorization-server"}));

    // The name is matched without regard to case and after other parameters. An empty value counts
    // as absent, so the caller never gets an empty URL to fetch.
    EXPECT_EQ(mcp::extract_resource_metadata(R"(Bearer error="x", Resource_Metadata = "https://r/prm")"), "https://r/prm");
    EXPECT_EQ(mcp::extract_resource_metadata(R"(Bearer realm="x")"), std::nullopt);
    EXPECT_EQ(mcp::extract_resource_metadata(R"(Bearer resource_metadata="")"), std::nullopt);
}

TEST(OAuthParts, PkceQueryAndPages) {
    auto a = mcp::make_pkce_pair(), b = mcp::make_pkce_pair();
    // 32 random-looking bytes are 256 bits; at 6 bits a character, unpadded, that makes 43
    // characters, the shortest verifier PKCE permits.
    EXPECT_EQ(a.verifier.size(), 43u);
    // The hash covers the verifier's text as it is sent, not the 32 bytes it decodes to; a server
    // checking S256 sees only the text.
    EXPECT_EQ(a.challenge, util::base64url_encode(util::sha256(a.verifier)));
    EXPECT_NE(a.verifier, b.verifier);
    auto raw = util::base64url_decode(a.verifier);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[6] & 0xf0, 0x40);  // each half is a version-4 UUID
    // The second UUID starts at byte 16, so its version byte is 16 + 6 = 22.
    EXPECT_EQ((*raw)[22] & 0xf0, 0x40);

    // One query for several rules: "+" becomes a blank and %21 "!", a name without "=" is skipped,
    // an empty error stays empty, and of two states the later one, s2, wins.
    auto p = mcp::parse_callback_query("/callback?code=a+b%21&state=s1&x&error=&state=s2&iss=http%3A%2F%2Fi");
    EXPECT_EQ(p.code, "a b!");
    EXPECT_EQ(p.state, "s2");
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(mcp::parse_callback_query("/callback").code, "");
    // A lone 0xFF byte is not valid UTF-8 and is replaced by U+FFFD, whose encoding is the three
    // bytes expected here. The text later goes into an HTML page and an error message.
    EXPECT_EQ(mcp::parse_callback_query("/callback?error=%FF").error, "\xEF\xBF\xBD");

    // The reason shown can come from the redirect's query, which any page or program can write, so
    // markup in it has to arrive escaped.
    EXPECT_NE(mcp::callback_failure_page("<script>&").find("授权失败：&lt;script&gt;&amp;</h2>"), std::string::npos);
    EXPECT_NE(mcp::callback_success_page().find("凭据已通过 AES-256-GCM 加密保存"), std::string::npos);

    // A link may carry "&" in its query only, the authorisation URL too.
    std::vector<std::string> opened;
    core::LinkEnv links;
    // Records the URL instead of starting a browser, which lets the test tell a refused link from
    // one that was launched.
    links.launch = [&](const std::string& url) -> Status { opened.push_back(url); return ok(); };
    EXPECT_TRUE(core::open_authorization_url("https://as/authorize?a=1&b=2", links));
    auto in_path = core::open_authorization_url("https://as/a&b?x=1", links);
    ASSERT_FALSE(in_path);
    EXPECT_EQ(in_path.error(), "链接包含非法字符");
    // A quote is refused even in the query, where "&" is allowed.
    auto quote = core::open_authorization_url("https://as/?a=1&b='", links);
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error(), "链接包含非法字符");
    EXPECT_TRUE(core::open_url_in_browser("https://as/authorize?a=1&b=2", links));
    // Exactly two entries: the refused links were stopped before launch and did not merely return
    // an error afterwards.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://as/authorize?a=1&b=2", "https://as/authorize?a=1&b=2"}));
}

namespace {

util::UniqueFd connect_loopback(uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection as soon as the port is listening, so this returns even
    // if the listener has not accepted yet. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Sends `request` on a connection and reads the answer until the server closes.
std::string exchange(int fd, std::string_view request) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Ends on 0, when the server closes, and on -1, which includes an expired SO_RCVTIMEO. In the
    // second case whatever had arrived is returned, so a caller with a timeout must compare the
    // text.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// The temporary connection lives until the end of the full expression, so it stays open for the
// whole exchange and is closed right after it.
std::string exchange(uint16_t port, std::string_view request) { return exchange(connect_loopback(port).get(), request); }

// Whether the server still keeps the connection open (nothing to read yet).
bool still_open(int fd) {
    char c;
    // Only "would block" means open and quiet. A 0 means the server closed, and a byte means it
    // has sent an answer; both count as no longer kept.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// A silent client, a stray path and a callback with another state neither
// hold up nor end the wait: each is answered while the silent one is still
// connected, and the flow's own redirect is what the wait returns.
TEST(OAuthCallback, OnlyTheFlowsOwnRedirectEndsTheWait) {
    // Connections are given far longer than the test needs, so the silent one
    // is still there when the others have been answered.
    auto listener = mcp::CallbackListener::bind(0, std::chrono::minutes(5));
    ASSERT_TRUE(listener) << listener.error();
    // Binding to port 0 lets the kernel pick a free one, so the real number has to be asked for
    // before clients can connect.
    const uint16_t port = *listener->port();
    // The client thread writes these and the test reads them only after join(), which is what
    // makes the unsynchronised access valid.
    std::string icon, forged, error_forged, coded, page;
    bool silent_kept = false;
    // The connections are served inside wait() on the test's own thread, so the clients need a
    // second one. Each exchange returns only once the server has closed, which makes the requests
    // strictly sequential.
    std::jthread client([&] {
        auto silent = connect_loopback(port);
        icon = exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
        forged = exchange(port, "GET /callback?code=c&state=forged HTTP/1.1\r\nHost: x\r\n\r\n");
        // An error without the right state must not end the flow either, or another local program
        // could cancel an authorisation by sending "access_denied".
        error_forged = exchange(port, "GET /callback?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n");
        // A transfer coding other than plain chunked is answered with 501 before the state is
        // looked at: "gz" is wrong too, yet the reply is not the state mismatch page.
        coded = exchange(port,
                         "GET /callback?code=c&state=gz HTTP/1.1\r\nHost: x\r\n"
                         "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n");
        // Taken before the real redirect is sent, while the wait is still running, so it shows
        // that the silent client was kept alongside the answered ones.
        silent_kept = still_open(silent.get());
        page = exchange(port, "GET /callback?code=c&state=s-1 HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    auto got = listener->wait(std::chrono::steady_clock::now() + 60s, "s-1");
    // Two levels are checked: the result, which would carry an error, and the optional inside it,
    // which is empty when the deadline passes without a redirect.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->params().code, "c");
    EXPECT_EQ((*got)->params().state, "s-1");
    (*got)->answer("<p>done</p>");
    // The client's last exchange is blocked until the page above has been sent, so joining before
    // answer() would hang.
    client.join();
    EXPECT_TRUE(silent_kept);
    EXPECT_EQ(icon, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
    const std::string refused = mcp::callback_failure_page(mcp::kCallbackStateMismatchText);
    for (const auto& answer : {forged, error_forged}) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + refused)) << answer;
    }
    EXPECT_EQ(coded,
              "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n\r\n<p>done</p>");

    // Nobody comes: the wait ends at its deadline, and closing frees the port.
    auto none = listener->wait(std::chrono::steady_clock::now() + 200ms, "s-1");
    // Running out of time is not an error: the result is good and its optional is empty. It also
    // shows that the same listener can wait again after having returned a redirect.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    listener->close();
    EXPECT_TRUE(port_free(port));
}

// A client that never sends is answered 408 at its own deadline while the
// wait goes on; with every slot held by idle clients, the oldest is told the
// listener is busy and makes room for the browser's redirect.
TEST(OAuthCallback, IdleClientsAreDroppedAndMakeRoom) {
    {
        // 300 ms is the time allowed to each connection, separate from the 60 s deadline of the
        // wait below.
        auto listener = mcp::CallbackListener::bind(0, 300ms);
        ASSERT_TRUE(listener) << listener.error();
        const uint16_t port = *listener->port();
        std::string silent_end, page;
        std::jthread client([&] {
            auto silent = connect_loopback(port);
            silent_end = exchange(silent.get(), "");  // returns once the server drops it
            // Sent only after the silent connection has been dropped, so the page can arrive only
            // if the timeout left the wait running.
            page = exchange(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
        });
        auto got = listener->wait(std::chrono::steady_clock::now() + 60s, "s");
        ASSERT_TRUE(got && *got);
        (*got)->answer("ok");
        client.join();
        EXPECT_EQ(silent_end, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(page.ends_with("\r\n\r\nok")) << page;
    }
    {
        // With five minutes per connection the idle timeout cannot play a part; a slot can become
        // free only by displacing a client.
        auto listener = mcp::CallbackListener::bind(0, std::chrono::minutes(5));
        ASSERT_TRUE(listener) << listener.error();
        const uint16_t port = *listener->port();
        std::string page, oldest;
        bool newest_kept = false;
        std::jthread client([&] {
            std::vector<util::UniqueFd> silent;
            // Fills each slot, in a known order of age. The redirect that follows is one
            // connection too many and gets in only if one of these gives way.
            for (size_t i = 0; i < mcp::kCallbackConnections; ++i) silent.push_back(connect_loopback(port));
            page = exchange(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
            // Nothing is sent; this just collects the reply already waiting on the oldest
            // connection. The newest is checked next to show that one client made room and not the
            // whole set.
            oldest = exchange(silent.front().get(), "");
            newest_kept = still_open(silent.back().get());
        });
        auto got = listener->wait(std::chrono::steady_clock::now() + 60s, "s");
        ASSERT_TRUE(got && *got);
        (*got)->answer("ok");
        client.join();
        EXPECT_TRUE(page.ends_with("\r\n\r\nok")) << page;
        EXPECT_EQ(oldest,
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: "
                  "close\r\n\r\nBusy");
        EXPECT_TRUE(newest_kept);
    }
}

// Local clients that send a whole head and hold back a body keep no slot
// from the browser's redirect: a declared body is refused at once, and a
// chunked one makes room like any client that has not shown a redirect.
TEST(OAuthCallback, HeadsWithAPendingBodyDoNotKeepTheRedirectOut) {
    auto listener = mcp::CallbackListener::bind(0, std::chrono::minutes(5));
    ASSERT_TRUE(listener) << listener.error();
    const uint16_t port = *listener->port();
    // Both the path and the state are right and the code is "x", so a listener that ignored the
    // declared body would take this head for the redirect.
    const std::string declared =
        "GET /callback?code=x&state=s HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string posted =
        "POST /callback?code=x&state=s HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string chunked =
        "GET /callback?code=x&state=s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string too_large =
        "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::vector<std::string> refused;
    std::string page;
    std::jthread client([&] {
        // The sockets are kept open on this side, so a slot is freed by the listener's decision
        // and not because the client hung up.
        std::vector<util::UniqueFd> held;
        for (const std::string* head : {&declared, &posted}) {
            // Half of the slots go to each kind of head, so the count expected at the end relies
            // on kCallbackConnections being even.
            for (size_t i = 0; i < mcp::kCallbackConnections / 2; ++i) {
                held.push_back(connect_loopback(port));
                const timeval limit{3, 0};  // a kept connection is not waited for long
                ::setsockopt(held.back().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                refused.push_back(exchange(held.back().get(), *head));
                // Leaving early keeps a failing run short of the later steps; `page` stays empty
                // and the checks after the join report it.
                if (refused.back() != too_large) return;
            }
        }
        // These heads are complete but their first chunk never comes. They take up each slot
        // again, so the redirect below has to displace one.
        for (size_t i = 0; i < mcp::kCallbackConnections; ++i) {
            held.push_back(connect_loopback(port));
            (void)::send(held.back().get(), chunked.data(), chunked.size(), MSG_NOSIGNAL);
        }
        page = exchange(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    });
    auto got = listener->wait(std::chrono::steady_clock::now() + 20s, "s");
    // Answered before anything is asserted, because the client thread is blocked until its page
    // arrives.
    if (got && *got) (*got)->answer("ok");
    // Closing before the join releases a client still waiting for an answer when the wait has
    // timed out; the assertion comes only after both.
    listener->close();
    client.join();
    ASSERT_TRUE(got && *got);
    // The held heads carry "x" and the browser's redirect "c", so this tells which request ended
    // the wait.
    EXPECT_EQ((*got)->params().code, "c");
    EXPECT_TRUE(page.ends_with("\r\n\r\nok")) << page;
    EXPECT_EQ(refused, std::vector<std::string>(mcp::kCallbackConnections, too_large));
}

TEST(OAuthStandins, DiscoveryRegistrationAndTokenAnswers) {
    test::TempDir dir;
    core::SecretStore secrets(dir / "secrets.dpapi.json");
    OAuthStandin s;
    std::vector<std::string> opened;
    auto done = s.run(secrets, &opened);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->scope, "mcp");  // no scope in the answer: the requested one
    EXPECT_FALSE(done->has_refresh_token);
    EXPECT_EQ(done->expires_in, 0u);
    // The slot is worked out from the server's configuration, so the token is looked up as a
    // sender would and not under a literal name. The blanks around it in the answer are gone.
    EXPECT_EQ(
        core::read_key(secrets, core::mcp_token_slot(http_server("srv", s.server.url("/mcp")))),
        "at-1");
    EXPECT_FALSE(core::has_secret(secrets, "mcp_refresh:srv"));

    ASSERT_EQ(opened.size(), 1u);
    const std::string& url = opened[0];
    // The comparison stops after the encoded colon because the callback port differs on each run.
    EXPECT_TRUE(url.starts_with(s.server.url("/authorize?tenant=a&response_type=code&client_id=dyn-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A")));
    // `resource` is the configured MCP address, not the issuer, and the same value has to come
    // back in the token request checked below.
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&resource=" + util::url_query_encode(s.server.url("/mcp")) + "&scope=mcp"));
    auto reg = s.at("/register");
    ASSERT_EQ(reg.size(), 1u);
    auto body = json::parse(reg[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["client_name"], "Tavro Qenta");
    // The client registers as one without a secret; the code verifier sent with the token request
    // takes its place.
    EXPECT_EQ((*body)["token_endpoint_auth_method"], "none");
    EXPECT_EQ(reg[0].header("content-type"), "application/json");
    auto tok = s.at("/token");
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_TRUE(tok[0].body.starts_with("grant_type=authorization_code&code=code-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_NE(tok[0].body.find("&client_id=dyn-1&code_verifier="), std::string::npos);
    EXPECT_TRUE(tok[0].body.ends_with("&resource=" + util::url_query_encode(s.server.url("/mcp"))));
    EXPECT_EQ(tok[0].header("accept"), "application/json");
    EXPECT_EQ(s.at("/mcp")[0].header("accept"), "application/json, text/event-stream");

    const std::string long_error(300, 'e');
    const std::vector<FlowCase> cases = {
        {"resource metadata not JSON",
         [](OAuthStandin& t) {
             t.server.on("/prm", [](HttpExchange& ex) { ex.respond(200, "<html>"); });
         },
         "该服务器不支持 OAuth 2.1 自动授权，请点击「编辑」直接填写 API Key / Bearer Token"},
        {"no issuer",
         [](OAuthStandin& t) {
             t.server.on("/prm", [](HttpExchange& ex) {
                 // An issuer made of blanks is treated as missing, so the flow stops here instead
                 // of building URLs from it.
                 oauth_json_reply(ex, 200, R"({"authorization_servers":[" "]})");
             });
         },
         "资源元数据缺少 authorization_servers，无法自动发现授权服务器"},
        {"issuer path: 404, then unreachable",
         [](OAuthStandin& t) {
             // The issuer is given as a single string under "authorization_server", which is read
             // as well as the list. None of its candidates yields an HTTP status, so the message
             // takes the form without one.
             const std::string issuer = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/tenant/";
             t.server.on("/prm", [issuer](HttpExchange& ex) { oauth_json_reply(ex, 200, Json{{"authorization_server", issuer}}.dump()); });
         },
         "读取授权服务器元数据失败: "},
        {"metadata incomplete", [](OAuthStandin& t) { t.as_meta.erase("token_endpoint"); },
         "授权服务器元数据不完整（缺少 authorization_endpoint 或 token_endpoint）"},
        {"no registration endpoint",
         [](OAuthStandin& t) { t.as_meta.erase("registration_endpoint"); },
         "该服务不支持动态客户端注册（DCR），请提供预注册的 Client ID"},
        {"registration refused",
         [](OAuthStandin& t) {
             t.server.on("/register", [](HttpExchange& ex) { ex.respond(403, "no"); });
         },
         "动态客户端注册返回 HTTP 403"},
        {"registration not JSON",
         [](OAuthStandin& t) {
             t.server.on("/register", [](HttpExchange& ex) { ex.respond(201, "ok"); });
         },
         "解析客户端注册响应失败: "},
        {"registration without client id",
         [](OAuthStandin& t) {
             // Success status and valid JSON are not enough; without a client id there is nothing
             // to authorise with.
             t.server.on("/register", [](HttpExchange& ex) { oauth_json_reply(ex, 201, "{}"); });
         },
         "动态客户端注册响应缺少 client_id"},
        {"token 400 with a long body",
         [&](OAuthStandin& t) { t.token = [&](HttpExchange& ex) { ex.respond(400, long_error); }; },
         "换取 OAuth Token 失败（HTTP 400）：" + std::string(180, 'e')},
        {"token not JSON",
         [](OAuthStandin& t) {
             t.token = [](HttpExchange& ex) { ex.respond(200, "access_token=x"); };
         },
         "解析 Token 响应 JSON 失败: "},
        {"token without access token",
         [](OAuthStandin& t) {
             // The token is trimmed before it is checked, so a blank one counts as absent.
             t.token = [](HttpExchange& ex) {
                 oauth_json_reply(ex, 200, R"({"access_token":" "})");
             };
         },
         "Token 响应中未包含 access_token"},
        {"access token with a line break",
         [](OAuthStandin& t) {
             // The JSON escapes turn into a real CR and LF. A token like this, placed in an
             // Authorization header, would start a second header line, so it is refused before
             // being stored.
             t.token = [](HttpExchange& ex) {
                 oauth_json_reply(ex, 200, R"({"access_token":"a\r\nX-Evil: 1"})");
             };
         },
         "Token 响应中的 access_token 含非法控制字符"},
    };
    for (const auto& c : cases) {
        const std::string error = failed_flow(c);
        // The prefix check would also accept more than 180 of the 300 letters, so this case needs
        // the whole message to prove the cut.
        if (c.name == "token 400 with a long body") {
            EXPECT_EQ(error, c.error);
        }
    }

    // The issuer with a path gives four candidates; a 404 first and then
    // unreachable ones name the 404.
    OAuthStandin f;
    f.server.on("/prm", [&](HttpExchange& ex) { oauth_json_reply(ex, 200, Json{{"authorization_servers", {f.server.url("/tenant/")}}}.dump()); });
    // The four candidates fail in different ways in the order they are tried: a 404, a dropped
    // connection, a body that is not JSON. The last one answers properly, so discovery must get
    // past each kind of failure.
    f.server.on("/.well-known/oauth-authorization-server/tenant", [](HttpExchange& ex) { ex.respond(404, "nf"); });
    f.server.on("/tenant/.well-known/oauth-authorization-server", [](HttpExchange& ex) { ex.close(); });
    f.server.on("/.well-known/openid-configuration/tenant", [](HttpExchange& ex) { ex.respond(200, "not json"); });
    f.server.on("/tenant/.well-known/openid-configuration", [&](HttpExchange& ex) { oauth_json_reply(ex, 200, f.as_meta.dump()); });
    test::TempDir d2;
    core::SecretStore st2(d2 / "secrets.dpapi.json");
    ASSERT_TRUE(f.run(st2));
    EXPECT_EQ(f.at("/tenant/.well-known/openid-configuration").size(), 1u);
    // Now the last candidate fails too. The reported error is still the first one's HTTP status,
    // not the later connection or parse failures, as it tells the user most.
    f.server.on("/tenant/.well-known/openid-configuration", [](HttpExchange& ex) { ex.close(); });
    auto failed = f.run(st2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取授权服务器元数据失败（HTTP 404）");
}

// The user configured the MCP server's address and nothing else: an address
// its answers name on another origin is held to public ones, so a server
// cannot aim the flow's requests at this machine or its network.
TEST(OAuthStandins, AnswersNeverLeadToLocalOrPrivateAddresses) {
    test::HttpTestServer inside;  // another service on this machine
    // Any path gets a valid JSON reply, so a request that did come through would show up in the
    // record instead of looking like a dead port.
    inside.on_any([](HttpExchange& ex) {
        ex.respond(200, "{}", {{"Content-Type", "application/json"}});
    });
    const std::vector<FlowCase> cases = {
        {"challenge names a local metadata URL",
         [&](OAuthStandin& t) {
             // The query stands for a local service where a plain GET already has an effect: it is
             // not enough to discard the reply, the request itself must not be sent.
             t.server.on("/mcp", [&](HttpExchange& ex) {
                 ex.respond(401, "",
                            {{"WWW-Authenticate", "Bearer resource_metadata=\"" +
                                                      inside.url("/prm?delete=all") + "\""}});
             });
         },
         "读取 OAuth 资源元数据失败: "},
        {"issuer on this machine",
         [&](OAuthStandin& t) {
             t.server.on("/prm", [&](HttpExchange& ex) {
                 oauth_json_reply(ex, 200,
                                  Json{{"authorization_servers", {inside.url("/")}}}.dump());
             });
         },
         "读取授权服务器元数据失败: "},
        {"registration in a private network",
         [](OAuthStandin& t) { t.as_meta["registration_endpoint"] = "http://10.255.0.1/register"; },
         "动态客户端注册失败: "},
        {"registration on this machine",
         [&](OAuthStandin& t) { t.as_meta["registration_endpoint"] = inside.url("/register"); },
         "动态客户端注册失败: "},
        {"token endpoint on this machine by name",
         [&](OAuthStandin& t) {
             // The host is a name and not a number, so a check of numeric addresses alone would
             // let it through.
             t.as_meta["token_endpoint"] =
                 "http://localhost:" + std::to_string(inside.port()) + "/token";
         },
         "换取 OAuth Token 失败: "},
    };
    for (const auto& c : cases) {
        failed_flow(c);
        // Looked at after each case because the record is shared by them; this way the failure
        // carries the name of the case that caused it.
        EXPECT_TRUE(inside.requests().empty()) << c.name;
    }
}

TEST(OAuthStandins, CodeHostingEndpointUsesItsFixedApp) {
    test::TempDir dir;
    core::SecretStore secrets(dir / "secrets.dpapi.json");
    test::HttpTestServer web;
    web.on("/login/oauth/access_token", [](HttpExchange& ex) {
        // Blanks around the refresh token are trimmed, the scope given here replaces the requested
        // one, and "8h" is not a number, so the lifetime is reported as 0 and the flow does not
        // fail over it.
        oauth_json_reply(ex, 200, R"({"access_token":"gho_1","refresh_token":" r1 ","scope":"repo","expires_in":"8h"})");
    });
    test::HttpTestServer hosted;  // would answer the probe, but must never be asked
    test::PublicLoopback public_loopback;  // the code host's web origin is a public one
    mcp::OAuthEnv env;
    // The port is part of the host, so it matches the server's URL below and sends the flow down
    // the fixed endpoints instead of discovery.
    env.code_host.mcp_host = "127.0.0.1:" + std::to_string(hosted.port());
    env.code_host.web_origin = web.url("");
    std::vector<std::string> opened;
    env.links = instant_browser(&opened);
    auto done =
        mcp::run_oauth_flow(util::HttpClient(), secrets, http_server("gh", hosted.url("/mcp/")),
                            " app-1 ", " s3cret ", 20, false, env);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(hosted.requests().empty());
    EXPECT_EQ(done->scope, "repo");
    EXPECT_TRUE(done->has_refresh_token);
    EXPECT_EQ(done->expires_in, 0u);
    EXPECT_EQ(
        core::read_key(secrets, core::mcp_refresh_slot(http_server("gh", hosted.url("/mcp/")))),
        "r1");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(web.url("/login/oauth/authorize?response_type=code&client_id=app-1&")));
    // The scope follows the challenge method directly: unlike the discovered flow, this one sends
    // no `resource`. The value is "repo read:user" with its blank and colon encoded.
    EXPECT_TRUE(opened[0].ends_with("&code_challenge_method=S256&scope=repo%20read%3Auser"));
    // The scripted browser goes straight to the callback and does not load the authorise page, so
    // the token request is the first one this server sees.
    auto token = web.requests().at(0);
    EXPECT_NE(token.body.find("&client_id=app-1&code_verifier="), std::string::npos);
    EXPECT_TRUE(token.body.ends_with("&client_secret=s3cret"));

    // A blank client id still skips discovery but must then register, which this app cannot.
    auto blank =
        mcp::run_oauth_flow(util::HttpClient(), secrets, http_server("gh", hosted.url("/mcp/")),
                            "  ", std::nullopt, 20, false, env);
    EXPECT_EQ(blank.error(), "该服务不支持动态客户端注册（DCR），请提供预注册的 Client ID");
    EXPECT_TRUE(hosted.requests().empty());
}

TEST(OAuthProvider, FullAuthorisationThenSyncWithTheStoredToken) {
    Provider p;
    ASSERT_FALSE(p.issuer.empty());
    test::CommandHarness h;
    h.ok("mcp_save_server", remote_server(p.resource));
    // Fixes the starting point: the resource refuses a call without a token, so the later success
    // of the same command must come from the authorisation.
    EXPECT_EQ(h.err("mcp_sync_tools", {{"id", "remote"}}), "MCP HTTP 状态码 401");

    User user("icon");
    // Null for the optional arguments is accepted like leaving them out, as the other provider
    // tests do.
    Json answer = h.ok("mcp_oauth_connect", {{"serverId", "remote"}, {"clientId", nullptr}, {"preferFixedPort", nullptr}});
    EXPECT_EQ(answer.dump(), R"({"ok":true,"serverId":"remote","scope":"","hasRefreshToken":true,"expiresIn":3600})");
    Json page = user.answer();
    EXPECT_EQ(page["status"], 200) << page.dump();
    EXPECT_NE(page.value("body", std::string()).find("✅ Tavro授权已完成"), std::string::npos);
    EXPECT_TRUE(secret(h.state(), "mcp_secret:remote").has_value());
    EXPECT_TRUE(secret(h.state(), "mcp_refresh:remote").has_value());

    // The list shows only that a secret exists and that the server was switched on; connecting
    // does both without another save.
    Json list = h.ok("mcp_list_servers");
    EXPECT_EQ(list[0]["enabled"], true);
    EXPECT_EQ(list[0]["hasAuthSecret"], true);
    Json synced = h.ok("mcp_sync_tools", {{"id", "remote"}});
    EXPECT_EQ(synced[0]["tools"][0]["name"], "whoami");
    std::string log;
    for (const auto& e : fs::directory_iterator(h.data_dir() / "logs")) log += read_file(e.path());
    EXPECT_NE(log.find("[INFO] OAuth PKCE connected for MCP: remote"), std::string::npos);
}

TEST(OAuthProvider, RefusalsReachTheBrowserAndStoreNothing) {
    Provider p;
    ASSERT_FALSE(p.issuer.empty());
    struct Case {
        std::string mode;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"deny", "授权服务返回错误：access_denied"},
         }) {
        test::CommandHarness h;
        h.ok("mcp_save_server", remote_server(p.resource));
        User user(c.mode);
        EXPECT_EQ(h.err("mcp_oauth_connect", {{"serverId", "remote"}}), c.error);
        Json page = user.answer();
        // The reason the command returns is also the one on the browser's page, so the user sees
        // it where they clicked.
        EXPECT_NE(page.value("body", std::string()).find("<h2>授权失败：" + c.error + "</h2>"), std::string::npos)
            << c.mode << ": " << page.dump();
        EXPECT_FALSE(core::has_secret(h.state().secrets, "mcp_secret:remote"));
        EXPECT_EQ(h.ok("mcp_list_servers")[0]["enabled"], false);
    }
}

// Another program's redirect with a forged state is refused in the browser
// that sent it, and the user's own redirect still completes the flow.
TEST(OAuthProvider, AForgedRedirectIsRefusedAndTheRealOneStillCompletes) {
    Provider p;
    ASSERT_FALSE(p.issuer.empty());
    test::CommandHarness h;
    h.ok("mcp_save_server", remote_server(p.resource));
    User user("tamper");
    // Must succeed although a redirect with another state has come in; h.ok would fail if the
    // forged one had ended the flow.
    h.ok("mcp_oauth_connect", {{"serverId", "remote"}});
    Json page = user.answer();
    EXPECT_EQ(page["forged"]["status"], 400) << page.dump();
    EXPECT_NE(page["forged"].value("body", std::string()).find("<h2>授权失败：OAuth 回调 state 校验失败"),
              std::string::npos)
        << page.dump();
    EXPECT_EQ(page["status"], 200) << page.dump();
    EXPECT_TRUE(secret(h.state(), "mcp_secret:remote").has_value());
}

TEST(OAuthProvider, FixedPortTimeOutAndATakenPort) {
    Provider p;
    ASSERT_FALSE(p.issuer.empty());
    test::TempDir dir;
    core::SecretStore secrets(dir / "secrets.dpapi.json");
    util::HttpClient http;
    {
        // Nobody comes back within the 5 s floor of the wait; the fixed port is free afterwards.
        User user("silent");
        // Asks for a wait of 1 s, which is raised to the floor of 5 s; the last argument asks for
        // the fixed port.
        auto r = mcp::run_oauth_flow(http, secrets, http_server("s", p.resource), std::nullopt,
                                     std::nullopt, 1, true);
        EXPECT_EQ(r.error(), "浏览器 OAuth 授权超时，请重新点击连接并在 3 分钟内完成授权");
        EXPECT_TRUE(port_free(mcp::kOAuthFixedPort));
    }
    {
        // The fixed port is taken: a free one is used and the flow goes on.
        auto taken = listen_on(mcp::kOAuthFixedPort);
        ASSERT_TRUE(taken.open());
        User user("normal");
        auto r = mcp::run_oauth_flow(http, secrets, http_server("s", p.resource), std::nullopt,
                                     std::nullopt, 60, true);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(core::has_secret(secrets, "mcp_secret:s"));
        EXPECT_FALSE(user.answer()["callback"].get<std::string>().starts_with("http://127.0.0.1:47533/"));
    }
    {
        // With the port free again, the redirect comes back to 47533.
        User user("normal");
        auto r = mcp::run_oauth_flow(http, secrets, http_server("s", p.resource), std::nullopt,
                                     std::nullopt, 60, true);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(user.answer()["callback"].get<std::string>().starts_with("http://127.0.0.1:47533/callback?"));
        EXPECT_TRUE(port_free(mcp::kOAuthFixedPort));
    }
}

TEST(OAuthProvider, CommandChecksTheServerFirst) {
    test::CommandHarness h;
    EXPECT_EQ(h.err("mcp_oauth_connect", {{"serverId", "nope"}}), "找不到该 MCP 服务器，请先从市场安装后再授权");
    h.ok("mcp_save_server", {{"input", {{"id", "local"}, {"name", "L"}, {"transport", "stdio"}, {"command", "x"}}}});
    EXPECT_EQ(h.err("mcp_oauth_connect", {{"serverId", "local"}}), "仅远程 HTTP MCP 支持 OAuth 2.1 浏览器授权");
    // The transport in capitals still counts as http; it is the URL of blanks that leads to the
    // refusal, with the same text as for a local server.
    h.ok("mcp_save_server", {{"input", {{"id", "blank"}, {"name", "B"}, {"transport", "HTTP"}, {"url", "   "}}}});
    EXPECT_EQ(h.err("mcp_oauth_connect", {{"serverId", "blank"}}), "仅远程 HTTP MCP 支持 OAuth 2.1 浏览器授权");

    // The reference server's streamable HTTP offers no OAuth metadata.
    const uint16_t port = test::unused_loopback_port();
    auto child = util::spawn_piped({test::everything_bin(), "streamableHttp"},
                                   {{"PATH", std::getenv("PATH")}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(child) << child.error();
    // The server is up once the port can no longer be bound. 600 rounds of 50 ms give it about 30
    // s; connecting before that would produce a connection error instead of the 404 expected
    // below.
    for (int i = 0; i < 600 && port_free(port); ++i) std::this_thread::sleep_for(50ms);
    h.ok("mcp_save_server", {{"input", {{"id", "every"}, {"name", "E"}, {"transport", "http"},
                                        {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}}});
    EXPECT_EQ(h.err("mcp_oauth_connect", {{"serverId", "every"}}),
              "该服务器未提供 OAuth 2.1 元数据（HTTP 404），若需 API Key 请点击「编辑」直接填写鉴权密钥");
    util::kill_and_reap(child->pid);
}
