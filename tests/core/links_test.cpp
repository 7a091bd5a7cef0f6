/*
 * Checks how a link travels from the open_url functions to a browser: which links are refused,
 * when a loopback port has to be listening first, and how a missing workshop server gets started.
 * Recorder supplies a LinkEnv whose launch callback stores the URL, so a test can count launches,
 * while the command test goes through the desktop handler script. Listener provides ports that
 * listen, or that fall silent once it closes. The Workshop fixture adds a temporary project and a
 * fake npm, whose record file shows whether and how a start happened.
 */
#include "core/links.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "platform/uri_launch.hpp"
#include "support/command_harness.hpp"
#include "support/link_handler.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/program_lookup.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq::test::read_file;
using tq::test::write_file;

namespace {

// The desktop's link handler for this test program is a script that writes
// each link it gets to a file, so nothing ever reaches a real browser. The
// desktop library reads these folders once, so they are set before any test.
class DesktopSandbox : public ::testing::Environment {
public:
    static fs::path opened_file() { return root() / "opened.txt"; }

    void SetUp() override {
        // The script appends, so a test has to remove the file before it waits for its own link.
        // The path sits in single quotes and must not contain one.
        tq::test::install_link_handler(root(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    }

private:
    // The function-local static gives SetUp and opened_file the same folder, created on first use
    // and kept until the program exits.
    static fs::path root() {
        static tq::test::TempDir dir;
        return dir.path();
    }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only to make the registration run during static initialisation.
[[maybe_unused]] auto* const kDesktopSandbox = ::testing::AddGlobalTestEnvironment(new DesktopSandbox);

// A listening socket on a loopback address at a free port.
class Listener {
public:
    explicit Listener(int family = AF_INET) {
        // Close-on-exec keeps programs started by a test from inheriting the socket, which would
        // hold the port open after close().
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
        // getsockname reads the choice back below.
        sockaddr_storage addr{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        // Nothing calls accept: the kernel completes connections into the backlog, which is enough
        // for a connect probe to succeed. On failure ok() turns false and the port stays 0.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0) {
            close();
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    ~Listener() { close(); }
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Resetting fd_ makes a repeated call harmless, which matters because the destructor calls
    // this again after an early close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The listener closes on return, so the port is silent afterwards, but nothing reserves it.
uint16_t free_port() {
    Listener l;
    return l.port();
}

// Records what would have been opened instead of opening it.
struct Recorder {
    std::mutex m;
    std::vector<std::string> opened;
    // The launch callback keeps a pointer to this Recorder, so it may be called only while the
    // Recorder is alive.
    tq::core::LinkEnv env() {
        tq::core::LinkEnv e;
        e.launch = [this](const std::string& url) -> tq::Status {
            std::lock_guard lock(m);
            opened.push_back(url);
            return tq::ok();
        };
        // Reporting no open tab sends control on to launch, where the URL is recorded.
        e.find_tab = [](const fs::path&) { return false; };
        return e;
    }
    size_t count() {
        std::lock_guard lock(m);
        return opened.size();
    }
};

// Polls because the handler writes the file from another process. It returns the first non-empty
// content; after the limit it returns whatever is there, so a caller's comparison fails instead of
// hanging.
std::string wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::string text = read_file(p);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(20ms);
    }
    return read_file(p);
}

}  // namespace

TEST(Links, RefusesOtherSchemesAndCommandLineCharacters) {
    Recorder rec;
    const std::string scheme = "仅允许打开 http:// 或 https:// 外部网页链接";
    const std::string chars = "链接包含非法字符";
    struct Case {
        std::string url, error;
    };
    const std::vector<Case> cases = {
        {"HTTP://example.com/", scheme},
        {"Https://example.com/", scheme},
        {"file:///etc/passwd", scheme},
        {"mailto:someone@example.com", scheme},
        {"javascript:alert(1)", scheme},
        {"", scheme},
        {"https://example.com/a&b?x=1", chars},
        {"https://example.com/\"x", chars},
        {"https://example.com/'x", chars},
        {"https://example.com/a\rb", chars},
        {"https://example.com/a\nb", chars},
        {"https://example.com/`id`", chars},
        {"https://example.com/a|b", chars},
    };
    for (const auto& c : cases) {
        auto r = tq::core::open_url_in_browser(c.url, rec.env());
        // An assertion that stops the test is needed here, since the next line reads error() and
        // that requires a failed result.
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error) << c.url;
    }
    EXPECT_EQ(rec.count(), 0u);

    // "&" joins the parameters of a query or a fragment route.
    const std::vector<std::string> opened = {"https://example.com/a?b=1", "https://a.example/?a=1&b=2",
                                             "https://a.example/#/list?page=2&size=20"};
    for (const auto& url : opened) {
        // The added spaces show that the link is trimmed: the recorded URLs are compared with the
        // unpadded ones.
        auto r = tq::core::open_url_in_browser("  " + url + "  ", rec.env());
        ASSERT_TRUE(r) << url << ": " << r.error();
    }
    ASSERT_EQ(rec.count(), opened.size());
    for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(rec.opened[i], opened[i]);
}

TEST(Links, LoopbackPortMustListen) {
    Listener up;
    ASSERT_TRUE(up.ok());
    // Taken while the first listener still holds its port, so the two numbers differ.
    const uint16_t down = free_port();
    const std::string p = std::to_string(up.port());
    const std::string d = std::to_string(down);
    const std::string refused = "本机端口 :" + d + " 尚未监听，请先启动对应本地服务";
    struct Case {
        std::string url;
        std::string error;  // empty: opened
    };
    // The refused rows show that the port ends at /, ? or #. Several later rows name the silent
    // port and still open, because https, upper-case LOCALHOST and [::1] are outside the check;
    // 99999 is above the 65535 maximum and counts as unreadable.
    const std::vector<Case> cases = {
        {"http://localhost:" + p + "/page", ""},
        {"http://127.0.0.1:+" + p, ""},
        {"http://localhost:" + d + "/page", refused},
        {"http://127.0.0.1:" + d + "?x=1", refused},
        {"http://127.0.0.1:" + d + "#top", refused},
        // Only a plain-http link with a readable port is checked.
        {"https://localhost:" + d + "/", ""},
        {"http://localhost/", ""},
        {"http://localhost:/", ""},
        {"http://localhost:99999/", ""},
        {"http://localhost:abc/", ""},
        {"http://LOCALHOST:" + d + "/", ""},
        {"http://[::1]:" + d + "/", ""},
    };
    for (const auto& c : cases) {
        // A fresh Recorder for each case keeps its count at 0 or 1, independent of earlier rows.
        Recorder rec;
        auto r = tq::core::open_url_in_browser(c.url, rec.env());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(rec.count(), 1u) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
            EXPECT_EQ(rec.count(), 0u) << c.url;
        }
    }

    auto env = Recorder().env();
    // When the link's port equals workshop_port, the refusal names the workshop and its start
    // command instead of giving the general message.
    env.workshop_port = down;
    auto r = tq::core::check_local_service("http://localhost:" + d, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AI 短剧工坊本机服务 (:" + d + ") 尚未启动，请先在数据目录的 lumrek-works 下运行 npm run dev -- --host 127.0.0.1 --port " +
                             d + " --strictPort");
}

TEST(Links, LoopbackCheckFallsBackToIpv6) {
    Listener v6(AF_INET6);
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    Listener v4_taken;  // keep the IPv4 side of the port silent
    EXPECT_TRUE(tq::core::check_local_service("http://localhost:" + std::to_string(v6.port())));
}

TEST(Links, LaunchFailureIsReported) {
    tq::core::LinkEnv env;
    env.launch = [](const std::string&) -> tq::Status { return tq::fail("no handler"); };
    auto r = tq::core::open_url_in_browser("https://example.com/", env);
    ASSERT_FALSE(r);
    // The launcher's own text, "no handler", is replaced by a fixed message for the caller.
    EXPECT_EQ(r.error(), "调用系统浏览器打开链接失败");
}

TEST(Links, OpenExternalUrlUsesTheDesktopHandler) {
    tq::test::CommandHarness h;
    fs::remove(DesktopSandbox::opened_file());
    auto a = h.call("open_external_url", {{"url", "  https://example.com/docs?page=2&size=10#top  "}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    // The & and # reach the script intact within one argument; the final newline comes from its
    // printf.
    EXPECT_EQ(wait_for_file(DesktopSandbox::opened_file()), "https://example.com/docs?page=2&size=10#top\n");

    struct Case {
        tq::core::Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {tq::core::Json::object(),
         "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
        {{{"url", "https://example.com/a|b"}}, "链接包含非法字符"},
        {{{"url", "ftp://example.com/"}}, "仅允许打开 http:// 或 https:// 外部网页链接"},
    };
    for (const auto& c : cases) {
        auto bad = h.call("open_external_url", c.args);
        EXPECT_FALSE(bad.ok) << c.args.dump();
        // A failed call carries its message as a plain JSON string in value.
        EXPECT_EQ(bad.value, tq::core::Json(c.error)) << c.args.dump();
    }
    EXPECT_FALSE(h.call("open_external_url", {{"url", 5}}).ok);
}

// The workshop's npm project, with an `npm` on PATH that records how it was
// started and then serves (or does not serve) the port it was given.
class Workshop : public ::testing::Test {
protected:
    void SetUp() override {
        // Looked up before PATH is replaced below, after which node could no longer be found by
        // name.
        node_ = tq::util::find_program("node").value_or(fs::path());
        folder_ = data_ / "lumrek-works";
        fs::create_directories(folder_ / "node_modules");
        write_file(folder_ / "package.json", "{}");
        fs::create_directories(bin_.path());
        // With only this folder on PATH, npm exists just when write_npm has created it. The script
        // therefore relies on shell built-ins and node's full path.
        env_.set("PATH", bin_.path().string());
        // A value different from the expected one, so the start test can tell that the server's
        // environment was overridden.
        env_.set("COMFYUI_URL", "http://elsewhere:1");
        port_ = free_port();
        link_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    }
    void TearDown() override {
        // The started server is left running by design; end the one we made.
        std::string log = read_file(log_path());
        auto at = log.find("pid=");
        // Skips the four characters of "pid="; stoi then stops at the first non-digit, so
        // "pid=4242 cwd=/x" yields 4242.
        if (at != std::string::npos) ::kill(std::stoi(log.substr(at + 4)), SIGTERM);
    }

    // The script records three lines: its arguments, its working directory and COMFYUI_URL.
    // Without serve it then exits, leaving the port silent.
    void write_npm(bool serve) {
        std::string script = "#!/bin/sh\n{ printf '%s\\n' \"$*\"; pwd; printf '%s\\n' \"$COMFYUI_URL\"; } > '" +
                             record().string() + "'\necho 'dev server starting'\n";
        if (serve)
            script += "exec '" + node_.string() +
                      "' -e \"require('net').createServer().listen(+process.argv[1], '127.0.0.1');"
                      " setTimeout(() => process.exit(0), 30000)\" \"$7\"\n";
        const fs::path npm = bin_.path() / "npm";
        write_file(npm, script);
        fs::permissions(npm, fs::perms::owner_all);
    }
    tq::core::LinkEnv env(Recorder& rec) {
        auto e = rec.env();
        e.workshop_port = port_;
        e.workshop_start_limit = 10s;
        return e;
    }
    fs::path record() const { return bin_.path() / "npm-called.txt"; }
    fs::path log_path() const { return data_ / "logs" / "drama-dev.log"; }

    tq::test::TempDir dir_;
    tq::test::TempDir bin_;
    tq::test::ScopedEnv env_;
    // Members are initialised in declaration order, so dir_ has to stay above this line.
    fs::path data_ = dir_.path();
    fs::path folder_;
    fs::path node_;
    uint16_t port_ = 0;
    std::string link_;
};

TEST_F(Workshop, StartsTheServerThenOpensThePage) {
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    write_npm(true);
    Recorder rec;
    auto r = tq::core::open_url_task(link_, data_, env(rec));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.opened[0], link_);
    // The folder is made canonical so that symlinks in the temporary path do not upset the
    // comparison with what pwd printed.
    EXPECT_EQ(read_file(record()), "run dev -- --host 127.0.0.1 --port " + std::to_string(port_) +
                                       " --strictPort\n" + fs::canonical(folder_).string() +
                                       "\nhttp://127.0.0.1:8188\n");
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("dev server starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[tavro] spawn drama dev server pid="), std::string::npos) << log;
    EXPECT_NE(log.find(" cwd=" + folder_.string() + "\n"), std::string::npos) << log;

    // Running now: a second call starts nothing.
    fs::remove(record());
    // The record was just removed, so its absence afterwards proves npm was not run again, while
    // the count of 2 shows the page still opened.
    ASSERT_TRUE(tq::core::open_url_task(link_, data_, env(rec)));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(rec.count(), 2u);
}

TEST_F(Workshop, ProjectProblemsStartNothing) {
    // A working npm is present on purpose: a missing record then means the project checks stopped
    // the start, not a failed lookup.
    write_npm(false);
    Recorder rec;
    fs::remove_all(folder_ / "node_modules");
    auto r = tq::core::open_url_task(link_, data_, env(rec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "短剧工坊依赖未安装：请在 " + folder_.string() + " 下执行 npm install 后重试");

    // Now both node_modules and package.json are gone, and the error changes to the missing
    // project, so package.json takes precedence.
    fs::remove(folder_ / "package.json");
    r = tq::core::open_url_task(link_, data_, env(rec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "短剧工坊工程缺失：" + folder_.string() + "（请确认数据目录完整）");

    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(Workshop, MissingNpmAndSilentServer) {
    Recorder rec;
    auto r = tq::core::open_url_task(link_, data_, env(rec));
    ASSERT_FALSE(r);
    // Only the prefix is compared, because the rest is the reason for the failed start.
    EXPECT_TRUE(r.error().starts_with("拉起短剧工坊失败（npm 是否可用？）：")) << r.error();

    write_npm(false);
    auto e = env(rec);
    // Shortens the wait for a port that will never listen; the limit also appears in the expected
    // message as 1s.
    e.workshop_start_limit = 1s;
    r = tq::core::open_url_task(link_, data_, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "短剧工坊启动超时（1s），详见 " + log_path().string());
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(Workshop, OpenTabIsReusedAndHangingSearchFallsBack) {
    // Stands in for a workshop server that is already running, so the fake npm must stay unused.
    Listener server;
    ASSERT_TRUE(server.ok());
    write_npm(true);
    Recorder rec;
    auto e = env(rec);
    e.workshop_port = server.port();
    const std::string link = "http://localhost:" + std::to_string(server.port()) + "/#/studio";

    std::atomic<int> searches{0};
    e.find_tab = [&searches](const fs::path&) {
        ++searches;
        return true;
    };
    ASSERT_TRUE(tq::core::open_url_task(link, data_, e));
    EXPECT_EQ(searches.load(), 1);
    // A found tab counts as success, and the page is not launched a second time.
    EXPECT_EQ(rec.count(), 0u);

    // Sleeps past the 650 ms limit, so its late true is ignored and the link is launched. It
    // captures nothing, so it can outlive the call without touching test variables.
    e.find_tab = [](const fs::path&) {
        std::this_thread::sleep_for(1500ms);
        return true;
    };
    ASSERT_TRUE(tq::core::open_url_task(link, data_, e));
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.opened[0], link);
    EXPECT_FALSE(fs::exists(record()));

    std::string daily;
    // Reads each file in the folder, so the check does not depend on the log file's name.
    for (const auto& f : fs::directory_iterator(data_ / "logs")) daily += read_file(f.path());
    EXPECT_NE(daily.find("[WARN] Drama tab check timed out (>650ms)"), std::string::npos) << daily;
    // About 850 ms of the 1500 ms search remain after the 650 ms limit, which one second covers.
    std::this_thread::sleep_for(1s);  // the abandoned search ends within this test
}

TEST_F(Workshop, LongerPortIsNotTheWorkshop) {
    write_npm(true);
    Recorder rec;
    auto e = env(rec);
    // 5173 is a prefix of 51739, so matching the port as leading text would wrongly take this link
    // for the workshop's.
    e.workshop_port = 5173;
    auto r = tq::core::open_url_task("http://localhost:51739/", data_, e);
    // The port is fixed, not picked by the kernel, so another program may hold it and make the
    // call succeed.
    if (r) GTEST_SKIP() << "something listens on 51739 here";
    EXPECT_EQ(r.error(), "本机端口 :51739 尚未监听，请先启动对应本地服务");
    EXPECT_FALSE(fs::exists(record()));
}
