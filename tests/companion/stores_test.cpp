// The relay link file, the relay origin rules and the relay secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companion/hub.hpp"
#include "companion/stores.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace tq::companion {
namespace {

TEST(RelayOrigin, OnlyHttpsOrLoopbackHttpCounts) {
    struct Case {
        std::optional<std::string> env;
        std::string file;
        std::string chosen;
    };
    const std::string fallback(kDefaultRelayOrigin);
    for (const Case& c : {
             Case{"https://relay.example//", "", "https://relay.example"},
             Case{"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080"},
             Case{"http://localhost:9", "", "http://localhost:9"},
             Case{"http://[::1]:9", "", "http://[::1]:9"},
             Case{"http://relay.example", "https://own.example/", "https://own.example"},
             Case{"http://127.0.0.1.evil.example", "", fallback},
             Case{"http://user@127.0.0.1", "", fallback},
             Case{"ftp://relay.example", "ws://x", fallback},
             Case{std::nullopt, "http://192.168.1.2:80", fallback},
         }) {
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        // The caller trims the variable's blanks and trailing "/".
        std::string trimmed = c.env.value_or("");
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        EXPECT_EQ(choose_relay_origin(c.env ? std::optional<std::string_view>(trimmed) : std::nullopt, c.file), c.chosen)
            << c.env.value_or("(none)") << " / " << c.file;
    }
}

TEST(RelayStore, TheLinkFileIsRepairedOnlyWhenItsIdOrOriginIsMissing) {
    struct Case {
        const char* file;
        bool rewritten;
        std::string origin;  // as chosen
    };
    for (const Case& c : {
             Case{R"({"id":"AAAAAAAAAAAAAAAAAAAAA","origin":"https://own.example"})", true, "https://own.example"},
             Case{R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","origin":"gopher://x"})", false, std::string(kDefaultRelayOrigin)},
             Case{R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","origin":""})", true, std::string(kDefaultRelayOrigin)},
         }) {
        SCOPED_TRACE(c.file);
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // before the hub loads it.
        tq::test::CommandHarness h([&](const std::filesystem::path& dir) { std::ofstream(dir / kRelayFile) << c.file; });
        auto& hub = *h.state().companion;
        EXPECT_EQ(hub.relay_origin, c.origin);
        EXPECT_EQ(hub.relay_link_id.size(), 22u);
        EXPECT_EQ(hub.relay_secret.size(), 43u);
        const std::string after = tq::test::read_file(h.data_dir() / kRelayFile);
        EXPECT_EQ(after != c.file, c.rewritten) << after;
    }
}

TEST(RelayStore, TheSecretIsKeptSealedAndReused) {
    tq::test::CommandHarness h;
    // Copies, to compare with what is loaded after restart().
    const std::string secret = h.state().companion->relay_secret;
    const std::string link = h.state().companion->relay_link_id;
    h.restart();
    EXPECT_EQ(h.state().companion->relay_secret, secret);
    EXPECT_EQ(h.state().companion->relay_link_id, link);
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir())) {
        if (!e.is_regular_file()) continue;
        // Covers files directly in the data folder; directory_iterator does not enter subfolders.
        EXPECT_EQ(tq::test::read_file(e.path()).find(secret), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace tq::companion
