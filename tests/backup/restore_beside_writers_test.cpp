// A restore runs off the command lane, so other commands run beside it. A
// write answered ok must not be swept away by it: writes while it runs are
// refused with the reason, reads and stops still answer, and every session
// answered ok is afterwards in the list or in the restore's safety snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/backend.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/restore_gate.hpp"
#include "files.hpp"
#include "support/command_harness.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;

namespace {

const std::string kRefused(core::kRestoreRunningText);

std::future<core::CommandAnswer> restore_async(test::CommandHarness& h, const std::string& rel) {
    auto done = std::make_shared<std::promise<core::CommandAnswer>>();
    auto future = done->get_future();
    core::CommandCall call{"restore_data_bundle", Json{{"relPath", rel}},
                           [done](core::CommandAnswer a) { done->set_value(std::move(a)); }};
    EXPECT_TRUE(core::dispatch_command(core::command_table(), h.state(), std::move(call)));
    return future;
}

std::set<std::string> session_ids(const Json& sessions) {
    std::set<std::string> ids;
    for (const auto& s : sessions) ids.insert(s["id"].get<std::string>());
    return ids;
}

std::set<std::string> listed_ids(core::AppState& state) {
    std::set<std::string> ids;
    for (const auto& s : *state.sessions.lock()) ids.insert(s.id);
    return ids;
}

TEST(RestoreBesideWriters, WritesWhileItRunsAreRefusedWithTheReasonReadsAndStopsAnswer) {
    test::CommandHarness h;
    const Json kept = h.ok("create_session", {{"title", "留下"}});
    const std::string rel = h.ok("backup_data_bundle")["relPath"];
    core::CommandAnswer restored;
    {
        // The restore stops at its first look at the settings, after taking
        // its turn: every call below comes while it runs.
        std::optional settings{h.state().settings.lock()};
        auto running = restore_async(h, rel);
        while (!h.state().restore_gate.restoring()) std::this_thread::yield();

        const struct {
            const char* name;
            Json args;
        } writers[] = {
            {"create_session", {{"title", "恢复中新建"}}},
            {"delete_session", {{"sessionId", kept["id"]}}},
            {"save_bot", {{"name", "新岗"}, {"domain", "d"}, {"soul", "s"}}},
            {"update_settings", {{"theme", "light"}}},
            {"save_model_profile",
             {{"input", {{"name", "N"}, {"provider", "openai"}, {"baseUrl", "http://h/v1"}, {"model", "m"}}}}},
            {"workspace_write", {{"relPath", "a.txt"}, {"content", "x"}}},
            {"legacy_import_data", {{"sourceDir", h.root().string()}}},
            {"backup_data_bundle", Json::object()},
            {"restore_data_bundle", {{"relPath", rel}}},
            {"send_chat", {{"sessionId", kept["id"]}, {"text", "你好"}}},
        };
        for (const auto& w : writers) EXPECT_EQ(h.err(w.name, w.args), kRefused) << w.name;

        // The phone's road refuses too.
        auto phone = companion::make_desktop_backend(h.state());
        auto made = phone->create_session_record("手机会话", "");
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), kRefused);
        EXPECT_EQ(phone->companion_send_chat(kept["id"], "你好").error(), kRefused);

        // Reads and stops are not held up.
        EXPECT_TRUE(h.call("search_sessions", {{"query", "留下"}}).ok);
        EXPECT_TRUE(h.call("restore_held_list").ok);
        EXPECT_TRUE(h.call("stop_chat", {{"sessionId", kept["id"]}}).ok);

        settings.reset();
        restored = running.get();
    }
    ASSERT_TRUE(restored.ok) << restored.value.dump();
    // Once it is over, writes go through again.
    const Json after = h.ok("create_session", {{"title", "恢复后"}});
    const auto listed = listed_ids(h.state());
    EXPECT_TRUE(listed.count(after["id"]));
    EXPECT_TRUE(listed.count(kept["id"]));
}

TEST(RestoreBesideWriters, EverySessionAnsweredOkIsListedOrInTheSafetySnapshot) {
    test::CommandHarness h;
    for (int i = 0; i < 40; ++i) h.ok("create_session", {{"title", "旧"}});
    const std::string rel = h.ok("backup_data_bundle")["relPath"];

    std::atomic<bool> stop{false};
    std::vector<std::string> answered_ok;
    size_t refused = 0;
    std::thread writer([&] {
        while (!stop) {
            auto a = h.call("create_session", {{"title", "并发"}});
            if (a.ok)
                answered_ok.push_back(a.value["id"]);
            else if (a.value == kRefused)
                ++refused;
            else
                ADD_FAILURE() << a.value.dump();
        }
    });
    core::CommandAnswer restored = restore_async(h, rel).get();
    stop = true;
    writer.join();
    ASSERT_TRUE(restored.ok) << restored.value.dump();

    const auto listed = listed_ids(h.state());
    const fs::path root = h.state().settings.lock()->workspace_root;
    const Json safety =
        json::parse(test::slurp(root / restored.value["safetyBackupPath"].get<std::string>())).value();
    const auto kept_aside = session_ids(safety["sessions"]);
    for (const auto& id : answered_ok)
        EXPECT_TRUE(listed.count(id) || kept_aside.count(id)) << id << " answered ok and lost";
    EXPECT_GT(answered_ok.size() + refused, 0u);
}

}  // namespace
