/*
 * Exercises how bots get folder names on disk and how the bot and trigger stores are brought back
 * into memory. The folder tests call the naming functions directly, once as a pure string and once
 * against a temporary directory. The reload tests change or damage a file, or leave it missing,
 * then call save_bots_and_triggers and compare the in-memory list and the recorded page events.
 * The last test starts the harness on a bad file and saves through a command.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agents/bot_commands.hpp"
#include "agents/bot_profile.hpp"
#include "support/command_harness.hpp"
#include "core/app_state.hpp"
#include "agents/event_recorder.hpp"
#include "support/temp_dir.hpp"

using namespace tq;
using agents::BotProfile;

namespace {

// Four characters of prefix plus six lowercase hex digits give the length of ten, as in
// bot_0a1b2c.
bool is_random_dir_name(const std::string& s) {
    return s.size() == 10 && s.starts_with("bot_") &&
           s.substr(4).find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(BotDirName, FoldsIdsIntoFolderSafeNames) {
    struct Case {
        std::string id, want;
    } cases[] = {
        {"__direct_tools__", "direct_tools"},
        {"  Alpha Beta  ", "alpha_beta"},
        {"a/b.c", "a_b_c"},
        {std::string(40, 'Q'), std::string(32, 'q')},
        {"chief", "chief"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::bot_dir_name(c.id), c.want) << c.id;
    // Nothing in these ids survives folding, so the name is random and two calls for the same id
    // differ.
    for (std::string id : {"____", "专岗"}) {
        auto a = agents::bot_dir_name(id), b = agents::bot_dir_name(id);
        EXPECT_TRUE(is_random_dir_name(a)) << a;
        EXPECT_NE(a, b);
    }
}

TEST(BotPrivateDir, IdsThatFoldTogetherKeepTheirOwnFolders) {
    test::TempDir dir;
    auto chief = agents::bot_private_dir(dir.path(), "chief");
    EXPECT_EQ(chief, dir.path() / "bots" / "chief");
    EXPECT_TRUE(std::filesystem::is_directory(chief / "workspace"));
    // All three ids would fold to chief, yet the ids that come later must not share the folder the
    // first one got.
    auto upper = agents::bot_private_dir(dir.path(), "Chief");
    auto dotted = agents::bot_private_dir(dir.path(), "chief.");
    EXPECT_NE(upper, chief);
    EXPECT_NE(dotted, chief);
    EXPECT_NE(upper, dotted);
    // The same id finds the same folder every time, also when nothing of it survives.
    EXPECT_EQ(agents::bot_private_dir(dir.path(), "专岗"), agents::bot_private_dir(dir.path(), "专岗"));
    EXPECT_NE(agents::bot_private_dir(dir.path(), "专岗"), agents::bot_private_dir(dir.path(), "岗位"));
}

TEST(BotStoreReload, AdoptsEveryChangedFieldAndTellsThePage) {
    test::CommandHarness h;
    test::ScopedRecorder rec;
    // This is a copy, so the edits below reach the file while the state keeps its old values.
    auto bots = *h.state().bots.lock();
    ASSERT_EQ(bots.size(), 3u);
    // A tool changed only a policy and the model binding behind the list.
    bots[1].policy.deny = {"sandbox.exec"};
    bots[1].model_id = "m1";
    ASSERT_TRUE(agents::save_bots_file(h.data_dir(), bots));
    // Despite its name, the call takes the edited file into memory here; writing memory out would
    // lose the edit.
    agents::save_bots_and_triggers(h.state());
    EXPECT_EQ(*h.state().bots.lock(), bots);
    auto events = rec.recorder->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, "bots:updated");
    EXPECT_EQ(events[0].second.size(), 3u);

    // Nothing changed: nothing is sent.
    agents::save_bots_and_triggers(h.state());
    EXPECT_EQ(rec.recorder->events().size(), events.size());
}

TEST(BotStoreReload, EmptyOrDamagedStoreLeavesTheBotsAlone) {
    test::CommandHarness h;
    auto before = *h.state().bots.lock();
    // Covers a valid but empty list, text that isn't JSON and bytes that aren't UTF-8.
    for (std::string text : {"[]", "not json", "\xff\xfe"}) {
        test::write_file(h.data_dir() / "bots.json", text);
        agents::save_bots_and_triggers(h.state());
        EXPECT_EQ(*h.state().bots.lock(), before) << text;
    }
}

TEST(BotStoreReload, MissingTriggerFileEmptiesTheTriggers) {
    test::CommandHarness h;
    test::ScopedRecorder rec;
    triggers::TriggerRule rule;
    rule.id = "t1";
    // The rule exists in memory alone, so a missing file counts as an empty list, unlike a damaged
    // bot store.
    h.state().triggers.lock()->push_back(rule);
    agents::save_bots_and_triggers(h.state());
    EXPECT_TRUE(h.state().triggers.lock()->empty());
    auto events = rec.recorder->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "triggers:updated");
    EXPECT_EQ(json::write_compact(events[0].second), "[]");
}

TEST(BotStore, UnreadableStoreRunsOnDefaultsAndTheFirstSaveKeepsThem) {
    // The harness runs this on the data directory before the state loads, so startup meets the bad
    // file.
    test::CommandHarness h([](const std::filesystem::path& data) {
        test::write_file(data / "bots.json", "\xff not utf-8");
    });
    ASSERT_EQ(h.state().bots.lock()->size(), 3u);
    h.ok("save_bot", {{"name", "新岗"}, {"domain", "d"}, {"soul", "s"}});
    // Four is the three defaults plus the new bot: the first save must write the defaults too.
    auto stored = agents::load_bots(h.data_dir() / "bots.json");
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].id, "chief");
    // The unreadable original was kept aside.
    bool backed_up = false;
    for (auto& e : std::filesystem::directory_iterator(h.data_dir()))
        backed_up |= e.path().filename().string().starts_with("bots.json.corrupt.");
    EXPECT_TRUE(backed_up);
}
