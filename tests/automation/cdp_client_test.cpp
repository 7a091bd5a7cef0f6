// The DevTools client over a browser's pipes, with the test playing the
// browser on the other ends: replies by id, and events it sends unasked.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "automation/cdp_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tq::automation {
namespace {

using json::Json;

// A browser that answers every command with an empty result and sends the
// events a test gives it.
class PipeBrowser {
  public:
    PipeBrowser() {
        auto ends = make_cdp_pipe_ends();
        EXPECT_TRUE(ends) << ends.error();
        reads_ = std::move(ends->browser_reads);
        writes_ = std::move(ends->browser_writes);
        auto opened = cdp_open_pipe(std::move(ends->to_browser), std::move(ends->from_browser));
        EXPECT_TRUE(opened) << opened.error();
        client = std::move(*opened);
        answering_ = std::thread([this] {
            std::string pending;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(reads_.get(), buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<size_t>(n));
                for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
                    auto call = Json::parse(pending.substr(0, end));
                    send(json::write_compact(Json{{"id", call["id"]}, {"result", Json::object()}}));
                }
            }
        });
    }
    ~PipeBrowser() {
        client = {};  // closes our ends, which ends the answering thread
        answering_.join();
    }
    void send(const std::string& message) {
        std::string framed = message + '\0';
        ASSERT_EQ(::write(writes_.get(), framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
    }
    void event(const std::string& session, const std::string& data) {
        send(json::write_compact(Json{{"method", "Page.x"}, {"params", {{"data", data}}}, {"sessionId", session}}));
    }

    CdpClient client;

  private:
    util::UniqueFd reads_, writes_;
    std::thread answering_;
};

std::string data_of(const Result<std::string>& event) {
    return event ? Json::parse(*event)["params"]["data"].get<std::string>() : "<" + event.error() + ">";
}

// Events are kept only for a session with a reader, within a byte budget,
// and a detached session's queue goes with it.
TEST(CdpPipe, EventsAreKeptOnlyForListenersAndWithinABudget) {
    PipeBrowser browser;
    CdpClient heard = cdp_session(browser.client, "heard");
    CdpClient unheard = cdp_session(browser.client, "unheard");
    cdp_listen(heard);
    browser.event("unheard", "dropped");
    browser.event("heard", "first");
    EXPECT_EQ(data_of(cdp_read_frame(heard, 5)), "first");
    // The unheard event came first on the pipe, so it is either queued by now or gone.
    EXPECT_EQ(data_of(cdp_read_frame(unheard, 1)), "<等待 CDP 帧超时>");

    // A reader that falls behind loses the oldest events, not memory.
    const std::string mib(1u << 20, 'x');
    constexpr int kEvents = 24;
    for (int i = 0; i < kEvents; ++i) browser.event("heard", std::to_string(i) + mib);
    browser.event("heard", "last");
    // The reply comes after every event on the pipe, so all are filed once it is in.
    ASSERT_TRUE(cdp_call(browser.client, "Browser.getVersion", Json::object()));
    size_t bytes = 0;
    std::string first;
    for (;;) {
        const std::string data = data_of(cdp_read_frame(heard, 5));
        if (data == "last" || data.starts_with("<")) {
            EXPECT_EQ(data, "last");
            break;
        }
        if (first.empty()) first = data.substr(0, data.find('x'));
        bytes += data.size();
    }
    EXPECT_LE(bytes, 16u << 20);
    EXPECT_NE(first, "0");

    // Detaching drops what the session had not read.
    CdpClient frame = cdp_session(browser.client, "frame");
    cdp_listen(frame);
    browser.event("frame", "stale");
    browser.event("heard", "sync");
    EXPECT_EQ(data_of(cdp_read_frame(heard, 5)), "sync");  // the stale event has been filed
    cdp_detach(frame);
    EXPECT_EQ(data_of(cdp_read_frame(frame, 1)), "<等待 CDP 帧超时>");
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

}  // namespace
}  // namespace tq::automation
