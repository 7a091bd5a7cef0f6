#include "tools/net_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "support/temp_dir.hpp"

namespace {

using namespace tq::tools;

constexpr const char* kProxyVars[] = {"NO_PROXY",    "no_proxy",   "HTTPS_PROXY",
                                      "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "ALL_PROXY",   "all_proxy",  "PATH"};

// Clears the proxy variables, points PATH at a folder holding a fake
// gsettings, and restores everything afterwards.
class ProxyEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kProxyVars) {
            if (const char* old = std::getenv(v)) saved_[v] = old;
            unsetenv(v);
        }
        setenv("PATH", tmp_.path().c_str(), 1);
        reset_system_proxy_cache();
    }
    void TearDown() override {
        for (const char* v : kProxyVars) {
            auto it = saved_.find(v);
            if (it != saved_.end())
                setenv(v, it->second.c_str(), 1);
            else
                unsetenv(v);
        }
        reset_system_proxy_cache();
    }
    void fake_gsettings(const std::string& listing) {
        auto p = tmp_ / "gsettings";
        tq::test::write_file(p, "#!/bin/sh\nexec /bin/cat <<'EOF'\n" + listing + "\nEOF\n");
        chmod(p.c_str(), 0755);
        reset_system_proxy_cache();
    }

    tq::test::TempDir tmp_;
    std::map<std::string, std::string> saved_;
};

TEST(NetProxy, LocalHostsAndBypassLists) {
    for (const char* h :
         {"", "localhost", "LOCALHOST", "127.0.0.1", "[::1]", "printer.local", "a.localhost"})
        EXPECT_TRUE(is_local_host(h)) << h;
    for (const char* h : {"127.0.0.2", "0.0.0.0", "[::ffff:127.0.0.1]", "example.com"})
        EXPECT_FALSE(is_local_host(h)) << h;

    const std::string list = ".corp.example, *.internal.example;10.1.*";
    struct Case {
        std::string host;
        bool direct;
    };
    const std::vector<Case> cases = {
        {".corp.example", true},      {"a.corp.example", false}, {"a.internal.example", true},
        {"internal.example", false},  {"10.1.2.3", true},        {"10.10.2.3", false},
        {"A.INTERNAL.EXAMPLE", true},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_match(c.host, list), c.direct) << c.host;
    EXPECT_TRUE(no_proxy_match("intranet", "<local>"));
    EXPECT_FALSE(no_proxy_match("intranet.example", "<local>"));
    EXPECT_TRUE(no_proxy_match("anything.example", "*"));
    EXPECT_FALSE(no_proxy_match("example.com", " ; , "));
}

TEST(NetProxy, SettingValues) {
    const std::string list = "http=h:1; https=s:2 ;socks=k:3;ftp=f:4;junk";
    EXPECT_EQ(proxy_url_from_setting(list, "https://x"), "http://s:2");
    EXPECT_EQ(proxy_url_from_setting(list, "http://x"), "http://h:1");
    EXPECT_EQ(proxy_url_from_setting(list, "ws://x"), "http://h:1");
    EXPECT_EQ(proxy_url_from_setting("socks=k:3", "https://x"), "socks5://k:3");
    EXPECT_EQ(proxy_url_from_setting("http=h:1;http=", "http://x"), std::nullopt);
    EXPECT_EQ(proxy_url_from_setting("https=socks5://s:9", "http://x"), "socks5://s:9");
    EXPECT_EQ(proxy_url_from_setting(" p:8080 ", "https://x"), "http://p:8080");
    EXPECT_EQ(proxy_url_from_setting("socks5h://p:1080", "https://x"), "socks5h://p:1080");
    EXPECT_EQ(proxy_url_from_setting("   ", "https://x"), std::nullopt);
}

TEST_F(ProxyEnv, EnvironmentComesFirst) {
    setenv("HTTPS_PROXY", "sec:3128", 1);
    EXPECT_EQ(proxy_for_url("https://localhost/x"), std::nullopt);
    EXPECT_EQ(proxy_for_url("https://[::1]:8080/x"), std::nullopt);
    EXPECT_EQ(proxy_for_url("https://user@api.example.com/v1"), "http://sec:3128");
    EXPECT_EQ(proxy_for_url("http://api.example.com/v1"),
              std::nullopt);  // HTTPS_PROXY only serves https

    setenv("HTTP_PROXY", "plain:8080", 1);
    EXPECT_EQ(proxy_for_url("http://api.example.com/v1"), "http://plain:8080");

    // An empty NO_PROXY hides no_proxy.
    setenv("NO_PROXY", "", 1);
    setenv("no_proxy", "api.example.com", 1);
    EXPECT_EQ(proxy_for_url("https://api.example.com/v1"), "http://sec:3128");
    setenv("NO_PROXY", "*.example.com", 1);
    EXPECT_EQ(proxy_for_url("https://api.example.com/v1"), std::nullopt);
}

TEST_F(ProxyEnv, BlankVariableStopsTheSearchAndLeavesItToTheDesktop) {
    fake_gsettings(
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '<local>']\n"
        "org.gnome.system.proxy use-same-proxy true\n"
        "org.gnome.system.proxy.http host 'gnome-proxy'\n"
        "org.gnome.system.proxy.http port 3128\n"
        "org.gnome.system.proxy.https host ''\n"
        "org.gnome.system.proxy.https port 0\n"
        "org.gnome.system.proxy.socks host 'sock.example'\n"
        "org.gnome.system.proxy.socks port 1080");
    setenv("HTTPS_PROXY", "   ", 1);
    setenv("https_proxy", "never:1", 1);
    EXPECT_EQ(proxy_for_url("https://api.example.com/"), "http://gnome-proxy:3128");
    EXPECT_EQ(proxy_for_url("http://intranet/"), std::nullopt);  // <local>
}

TEST_F(ProxyEnv, DesktopModes) {
    struct Case {
        std::string listing;
        std::optional<std::string> https, http;
    };
    const std::vector<Case> cases = {
        {"org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host 'p'\n"
         "org.gnome.system.proxy.http port 8080",
         std::nullopt, std::nullopt},
        {"org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy.http host 'p'\n"
         "org.gnome.system.proxy.http port 8080",
         std::nullopt, std::nullopt},
        {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy ignore-hosts @as []\n"
         "org.gnome.system.proxy.https host 's'\norg.gnome.system.proxy.https port 443",
         "http://s:443", "http://s:443"},
        {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.socks host 'k'\n"
         "org.gnome.system.proxy.socks port 1080",
         "socks5://k:1080", "socks5://k:1080"},
        {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host ''\n"
         "org.gnome.system.proxy.http port 8080",
         std::nullopt, std::nullopt},
        {"garbage", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fake_gsettings(c.listing);
        EXPECT_EQ(proxy_for_url("https://api.example.com/"), c.https) << c.listing;
        EXPECT_EQ(proxy_for_url("http://api.example.com/"), c.http) << c.listing;
    }

    // No gsettings at all: direct.
    std::filesystem::remove(tmp_ / "gsettings");
    reset_system_proxy_cache();
    EXPECT_EQ(proxy_for_url("https://api.example.com/"), std::nullopt);
}

TEST_F(ProxyEnv, DesktopSettingsAreReadAtMostEveryThreeSeconds) {
    fake_gsettings(
        "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host 'one'\n"
        "org.gnome.system.proxy.http port 1");
    EXPECT_EQ(proxy_for_url("http://a.example/"), "http://one:1");
    auto p = tmp_ / "gsettings";
    tq::test::write_file(p, "#!/bin/sh\necho \"org.gnome.system.proxy mode 'none'\"\n");
    EXPECT_EQ(proxy_for_url("http://a.example/"), "http://one:1");  // cached
}

TEST(NetProxy, ParsesIpv6AndEscapedValues) {
    SystemProxySettings s = parse_gsettings_proxy(
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy ignore-hosts ['a.example', 'it\\'s']\n"
        "org.gnome.system.proxy.http host '::2'\n"
        "org.gnome.system.proxy.http port 8080\n");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.server, "http=[::2]:8080");
    EXPECT_EQ(s.bypass, "a.example;it's");
}

}  // namespace
