/*
 * Checks that the memory commands are wired into the real command table. It loads the application
 * state in a temporary folder, then writes, lists, recalls and reads notes by command name, so
 * each step sees what the earlier ones left in the store.
 */
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/load_state.hpp"
#include "memory/memory_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using tq::core::CommandAnswer;
using tq::core::Json;

// The runner executes each task at once, so the answer is in place before this returns. A runner
// that deferred tasks would leave the callback holding a reference to a dead local.
CommandAnswer call(tq::core::AppState& state, const std::string& name, Json args) {
    CommandAnswer out;
    const bool found = tq::core::dispatch_command(
        tq::core::command_table(), state, {name, std::move(args), [&](CommandAnswer a) { out = std::move(a); }},
        [](std::function<void()> task) { task(); });
    EXPECT_TRUE(found) << name;
    return out;
}

TEST(MemoryCommandTable, StartUpOpensTheStoreAndCommandsReachIt) {
    tq::test::TempDir dir;
    auto state = tq::core::load_app_state_in(dir.path());
    ASSERT_TRUE(state->memory);
    EXPECT_TRUE(std::filesystem::exists(dir / "shared/USER_PROFILE.md"));

    auto up = call(*state, "memory_upsert",
                   {{"layer", "semantic"}, {"slug", "wired"}, {"title", "Wired"}, {"tags", Json::array()}, {"body", "x"}});
    ASSERT_TRUE(up.ok) << up.value.dump();
    auto list = call(*state, "memory_list", Json::object());
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value.size(), 2u);  // the seed note and the new one

    // Nothing is expected to listen on this port, so recall must answer without an embedding
    // engine.
    state->settings.lock()->ollama_url = "http://127.0.0.1:1";
    auto recall = call(*state, "memory_recall", {{"query", "wired"}});
    ASSERT_TRUE(recall.ok) << recall.value.dump();
    ASSERT_FALSE(recall.value.empty());
    EXPECT_EQ(recall.value[0]["relPath"], "semantic/wired.md");

    auto bad = call(*state, "memory_read", {{"relPath", "../x"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "非法笔记路径");
}

}  // namespace
