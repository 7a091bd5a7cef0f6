// The DevTools client against a loopback WebSocket stand-in that writes its
// frames by hand, misbehaviour included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "automation/cdp_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"

namespace tq::automation {
namespace {

using json::Json;

struct ClientFrame {
    uint8_t opcode = 0;
    uint8_t length_code = 0;
    bool masked = false;
    std::string payload;
};

bool read_n(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void write_bytes(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<size_t>(r);
    }
}

// An unmasked server frame; `declared` overrides the length field.
std::string server_frame(uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<uint64_t> declared = std::nullopt) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    uint64_t n = declared.value_or(payload.size());
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    return f + std::string(payload);
}

std::optional<ClientFrame> read_client_frame(int fd) {
    unsigned char h[2];
    if (!read_n(fd, reinterpret_cast<char*>(h), 2)) return std::nullopt;
    ClientFrame f{static_cast<uint8_t>(h[0] & 0x0F), static_cast<uint8_t>(h[1] & 0x7F), (h[1] & 0x80) != 0, {}};
    uint64_t n = f.length_code;
    if (n >= 126) {
        unsigned char e[8];
        size_t k = n == 126 ? 2 : 8;
        if (!read_n(fd, reinterpret_cast<char*>(e), k)) return std::nullopt;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | e[i];
    }
    char mask[4] = {};
    if (f.masked && !read_n(fd, mask, 4)) return std::nullopt;
    f.payload.resize(n);
    if (!read_n(fd, f.payload.data(), n)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
}

std::string accept_for(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// One connection, one script. The script gets the socket and the client's key.
class WsStandin {
public:
    using Script = std::function<void(int fd, const std::string& key)>;
    explicit WsStandin(Script script) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            std::string req;
            char c;
            while (!req.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) req.push_back(c);
            request_ = req;
            std::string key;
            if (auto at = req.find("Sec-WebSocket-Key: "); at != std::string::npos)
                key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
            script(fd, key);
            // Keep the socket open until the client is done with it.
            char sink[256];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~WsStandin() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/X"; }
    const std::string& request() const { return request_; }

    static void accept_ok(int fd, const std::string& key) {
        write_bytes(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n");
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST(CdpConnect, RefusesAnythingButALoopbackWsAddressBeforeConnecting) {
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"wss://127.0.0.1:9222/devtools", "仅支持本地 ws:// CDP 地址: wss://127.0.0.1:9222/devtools"},
        {"WS://127.0.0.1:9222/", "仅支持本地 ws:// CDP 地址: WS://127.0.0.1:9222/"},
        {"ws://127.0.0.2:9222/x", "安全限制：CDP 仅允许连接本机回环地址 (127.0.0.2:9222)"},
        {"ws://example.com:80/x", "安全限制：CDP 仅允许连接本机回环地址 (example.com:80)"},
        {"ws://localhost/x", "安全限制：CDP 仅允许连接本机回环地址 (localhost)"},
    };
    for (const auto& c : cases) {
        auto r = cdp_connect(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CdpConnect, HandshakeChecksTheAcceptValueInAnyHeaderCase) {
    WsStandin ok([](int fd, const std::string& key) {
        write_bytes(fd, "HTTP/1.1 101 Switching Protocols\r\nsEC-websocket-ACCEPT:   " + accept_for(key) + "  \r\n\r\n");
    });
    auto client = cdp_connect(ok.url());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->next_request_id, 1u);
    EXPECT_NE(ok.request().find("GET /devtools/page/X HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(ok.request().find("Origin"), std::string::npos);

    struct Case {
        std::string response;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
         "CDP WebSocket 握手失败：Sec-WebSocket-Accept 校验不通过"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "CDP WebSocket 升级失败: HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1 101 OK\r\nX-Pad: " + std::string(9000, 'a'), "WebSocket 握手响应头过大"},
    };
    for (const auto& c : cases) {
        WsStandin bad([&](int fd, const std::string&) { write_bytes(fd, c.response); });
        auto r = cdp_connect(bad.url());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CdpFrames, LengthFormsFollowThePayloadSize) {
    struct Case {
        size_t size;
        uint8_t code;
    } cases[] = {{125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
    for (const auto& c : cases) {
        std::optional<ClientFrame> seen;
        {
            WsStandin s([&](int fd, const std::string& key) {
                WsStandin::accept_ok(fd, key);
                seen = read_client_frame(fd);
            });
            auto client = cdp_connect(s.url());
            ASSERT_TRUE(client) << client.error();
            std::string payload(c.size, 'x');
            payload[c.size - 1] = 'z';
            ASSERT_TRUE(cdp_send_frame(*client, 1, payload));
        }
        ASSERT_TRUE(seen) << c.size;
        EXPECT_EQ(seen->length_code, c.code) << c.size;
        EXPECT_TRUE(seen->masked);
        EXPECT_EQ(seen->opcode, 1);
        EXPECT_EQ(seen->payload.size(), c.size);
        EXPECT_EQ(seen->payload.back(), 'z');
    }
}

TEST(CdpFrames, ContinuationAroundAPingIsOneMessageAndThePingIsAnswered) {
    std::optional<ClientFrame> pong;
    {
        WsStandin s([&](int fd, const std::string& key) {
            WsStandin::accept_ok(fd, key);
            write_bytes(fd, server_frame(1, "{\"id\":1,", false) + server_frame(9, "hb") +
                                server_frame(0, "\"result\":{}}", true));
            pong = read_client_frame(fd);
        });
        auto client = cdp_connect(s.url());
        ASSERT_TRUE(client);
        auto msg = cdp_read_frame(*client, 5);
        ASSERT_TRUE(msg) << msg.error();
        EXPECT_EQ(*msg, "{\"id\":1,\"result\":{}}");
    }
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "hb");
}

TEST(CdpFrames, BrokenPeersAnswerTheirTexts) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"close", server_frame(8, ""), "CDP 浏览器调试连接已关闭"},
        {"over 16 MiB", server_frame(1, "", true, kCdpMaxFramePayload + 1), "CDP 响应帧超过 16MB 限制"},
        {"stall mid-frame", server_frame(1, "abc", true, 100), "等待 CDP 帧超时"},
        {"silence", "", "等待 CDP 帧超时"},
        {"binary only, then silence", server_frame(2, "bin"), "等待 CDP 帧超时"},
    };
    for (const auto& c : cases) {
        WsStandin s([&](int fd, const std::string& key) {
            WsStandin::accept_ok(fd, key);
            write_bytes(fd, c.bytes);
        });
        auto client = cdp_connect(s.url());
        ASSERT_TRUE(client);
        auto r = cdp_read_frame(*client, 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(CdpCall, MatchesTheReplyByIdAndReadsItsResult) {
    struct Case {
        std::vector<std::string> messages;
        std::optional<Json> result;
        std::string error;
    } cases[] = {
        // An event and another id before the reply are discarded.
        {{R"({"method":"Page.loadEventFired","params":{}})", "not json", R"({"id":7,"result":{"x":0}})",
          R"({"id":1,"result":{"value":42}})"},
         Json{{"value", 42}},
         ""},
        {{R"({"id":1})"}, Json(), ""},
        {{R"({"id":1,"error":null})"}, std::nullopt, "CDP Runtime.evaluate 报错: null"},
        {{R"({"id":1,"error":{"code":-32000,"message":"x"}})"},
         std::nullopt,
         R"(CDP Runtime.evaluate 报错: {"code":-32000,"message":"x"})"},
        {std::vector<std::string>(80, R"({"method":"e"})"), std::nullopt, "CDP Runtime.evaluate 未在预期帧数内返回"},
    };
    for (const auto& c : cases) {
        std::optional<ClientFrame> request;
        WsStandin s([&](int fd, const std::string& key) {
            WsStandin::accept_ok(fd, key);
            request = read_client_frame(fd);
            for (const auto& m : c.messages) write_bytes(fd, server_frame(1, m));
        });
        auto client = cdp_connect(s.url());
        ASSERT_TRUE(client);
        auto r = cdp_call(*client, "Runtime.evaluate", Json{{"expression", "1"}}, 2);
        if (c.result) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(client->next_request_id, 2u);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->payload, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})");
    }
}

TEST(CdpHelpers, ControlledUrlGate) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"  https://example.com/a  ", "https://example.com/a"},
        {"http://", "http://"},
        {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        {"HTTPS://example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"data:text/plain,x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = check_controlled_url(c.in);
        if (c.out) {
            EXPECT_EQ(r.value_or("<refused>"), *c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), "受控浏览器仅允许访问 http://、https:// 或本地测试页");
        }
    }
}

TEST(CdpHelpers, BrowserOverrideIsTakenOnlyWhenItIsAFile) {
    test::TempDir dir;
    auto exe = dir.path() / "browser";
    std::ofstream(exe) << "#!/bin/sh\n";
    test::ScopedEnv env;
    env.set(std::string(kCdpBrowserVar), exe.string());
    EXPECT_EQ(find_cdp_browser(), exe);
    // Blank, missing and folder overrides fall through to the fixed paths.
    for (std::string v : {std::string("   "), (dir.path() / "missing").string(), dir.path().string()}) {
        env.set(std::string(kCdpBrowserVar), v);
        auto found = find_cdp_browser();
        EXPECT_TRUE(!found || found->string().starts_with("/usr/bin/")) << v;
    }
}

TEST(CdpHelpers, FirstPageTargetWithAWebSocketUrl) {
    auto list = Json::parse(R"([
        {"type":"service_worker","webSocketDebuggerUrl":"ws://127.0.0.1:1/sw"},
        {"type":"page"},
        "junk",
        {"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/page"}])");
    EXPECT_EQ(first_page_ws_url(list), "ws://127.0.0.1:1/page");
    EXPECT_EQ(first_page_ws_url(Json::parse(R"([{"type":"iframe","webSocketDebuggerUrl":"ws://x"}])")), std::nullopt);
}

TEST(CdpHelpers, FreePortIsBindable) {
    auto port = pick_free_port();
    ASSERT_TRUE(port) << port.error();
    EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace tq::automation
