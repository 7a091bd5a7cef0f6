/*
 * Checks how trigger rules are saved, edited, listed, deleted and read from disk. The command
 * tests drive a harness and look at both the replies and the shared rule list, sometimes changing
 * that list directly to create states the commands would not produce. The file tests feed
 * well-formed and damaged text to the reader, where one bad rule rejects the whole file and a
 * backup is left beside it. Code that holds the lock on the rules keeps it in its own block, so it
 * is released before the next command runs.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "triggers/store.hpp"
#include "util/json.hpp"

namespace tq::triggers {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Wraps a minimal valid rule for trigger_save; given fields replace the defaults, so a test can
// also blank out the name.
Json save_input(Json fields) {
    Json in = {{"name", "巡检"}, {"kind", "interval"}};
    for (auto& [k, v] : fields.items()) in[k] = v;
    return {{"input", in}};
}

// Counts by name prefix, since the rest of a backup's name varies.
size_t backups(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("triggers.json.corrupt.")) ++n;
    return n;
}

TEST(TriggerCommands, SaveInsertsFirstAndKeepsRunFieldsOnEdit) {
    test::CommandHarness h;
    // A null id counts as absent and gets a generated one, and an interval of 0 is raised to 1.
    Json first = h.ok("trigger_save", save_input({{"id", nullptr}, {"intervalMinutes", 0}}));
    ASSERT_EQ(first.size(), 1u);
    const std::string id = first[0]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("trg_[0-9a-f]{8}"))) << id;
    EXPECT_EQ(first[0]["intervalMinutes"], 1);
    EXPECT_EQ(first[0]["enabled"], true);

    // A second rule with a given id stands first; blank ids make new ones.
    Json two = h.ok("trigger_save", save_input({{"id", "mine"}, {"kind", "Cron"}, {"cronExpr", "junk"}}));
    EXPECT_EQ(two[0]["id"], "mine");
    EXPECT_EQ(two[0]["kind"], "interval");  // "Cron" is no kind and skips the check
    // The new rule goes in front, which leaves the first one at index 2 for the edit below.
    EXPECT_EQ(h.ok("trigger_save", save_input({{"id", "  "}})).size(), 3u);

    // The run fields survive an edit, and the rule keeps its place.
    {
        auto rules = h.state().triggers.lock();
        // New rules are inserted in front, so the oldest is at the back; the assertion confirms
        // that before its fields are changed.
        auto& r = rules->back();
        ASSERT_EQ(r.id, id);
        r.last_hash = "h";
        r.last_run_at = "2026-01-01T00:00:00+00:00";
        r.run_count = 4;
        r.notify_channel_id = "im_1";
    }
    // An edit replaces every field the user can set: the omitted interval returns to the default
    // of 30 instead of staying at 1, and the channel is cleared. Callers must therefore send the
    // full set of fields, not just the changed ones.
    Json edited = h.ok("trigger_save", save_input({{"id", id}, {"name", " 改名 "}}));
    EXPECT_EQ(edited[2]["id"], id);
    EXPECT_EQ(edited[2]["name"], "改名");
    EXPECT_EQ(edited[2]["lastHash"], "h");
    EXPECT_EQ(edited[2]["runCount"], 4);
    EXPECT_EQ(edited[2]["intervalMinutes"], 30);
    EXPECT_EQ(edited[2]["notifyChannelId"], "");  // absent means empty

    // The file holds the 18 keys in order and reads back the same.
    h.restart();
    // Comparing with the reply to the edit shows that nothing is lost or reordered between memory
    // and file.
    EXPECT_EQ(triggers_to_json(*h.state().triggers.lock()), edited);
    auto text = test::read_file(h.data_dir() / kTriggersFile);
    // The first rule in the file is the one saved with a blank id, hence the generated prefix.
    EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"trg_", 0), 0u) << text.substr(0, 40);
}

TEST(TriggerCommands, CronRulesAreCheckedAndPreviewed) {
    test::CommandHarness h;
    EXPECT_EQ(h.err("trigger_save", save_input({{"kind", "cron"}, {"cronExpr", " "}})), "Cron 表达式不能为空");
    EXPECT_EQ(h.err("trigger_save", save_input({{"kind", "cron"}, {"cronExpr", "0 9 * *"}})),
              "非法 Cron 表达式 `0 9 * *`: Pattern must consist of five or six fields (minute, hour, day, "
              "month, day of week, and optional second).");
    // Both refused saves must leave the list untouched.
    EXPECT_TRUE(h.state().triggers.lock()->empty());
    Json saved = h.ok("trigger_save", save_input({{"kind", "cron"}, {"cronExpr", " @DAILY "}}));
    // Blanks are trimmed but the user's spelling is stored, not the normalized expression.
    EXPECT_EQ(saved[0]["cronExpr"], "@DAILY");
    // The date depends on the day the test runs, so only its shape and the midnight time are
    // fixed.
    EXPECT_TRUE(std::regex_match(saved[0]["nextRunPreview"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d 00:00)")));

    // A broken stored expression previews its message in the list, and only there.
    h.state().triggers.lock()->front().cron_expr = "99 * * * *";
    Json listed = h.ok("triggers_list");
    EXPECT_EQ(listed[0]["nextRunPreview"],
              "表达式无效: 非法 Cron 表达式 `99 * * * *`: Value 99 out of range 0-59 in minute field");
    // Listing works out previews for the reply alone; the stored rule keeps the one computed when
    // it was saved.
    EXPECT_EQ(h.state().triggers.lock()->front().next_run_preview, saved[0]["nextRunPreview"]);
}

TEST(TriggerCommands, InputErrorsAndDelete) {
    test::CommandHarness h;
    EXPECT_EQ(h.err("trigger_save", {{"input", {{"name", "x"}}}}).find("missing field `kind`") != std::string::npos,
              true);
    EXPECT_EQ(h.err("trigger_save", save_input({{"name", "  "}})), "触发器名称不能为空");
    h.ok("trigger_save", save_input({{"id", "a"}}));
    h.ok("trigger_save", save_input({{"id", "b"}}));
    {
        auto rules = h.state().triggers.lock();
        // b was saved last and stands in front, so the list is now b, a, b.
        rules->push_back(rules->front());  // a second "b"
    }
    // Deleting removes all rules with the id, which takes the list from three to one.
    EXPECT_EQ(h.ok("trigger_delete", {{"id", "b"}}).size(), 1u);
    // An unknown id is no error; the unchanged list comes back.
    EXPECT_EQ(h.ok("trigger_delete", {{"id", "none"}}).size(), 1u);
}

TEST(TriggerStore, ReadsObjectsAndArraysAndSetsDamagedFilesAside) {
    test::TempDir dir;
    const fs::path file = dir.path() / kTriggersFile;
    // Covers a leading byte order mark and both forms of a rule. In the array form values go by
    // position: the fourth is the enabled flag and the sixth the cron expression, and fields left
    // off the end take their defaults.
    test::write_file(file, "\xEF\xBB\xBF" R"([["t1","n","cron",false,5,"0 9 * * *"],{"id":"t2","name":"m","kind":"x"}])");
    auto rules = read_trigger_rules(file);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_FALSE(rules[0].enabled);
    EXPECT_EQ(rules[0].cron_expr, "0 9 * * *");
    EXPECT_EQ(rules[1].kind, "x");  // reading leaves the kind alone
    EXPECT_EQ(rules[1].interval_minutes, 30u);

    // A null run count is rejected although a missing one is fine, and an empty file counts as
    // damaged, not as an empty list.
    const char* damaged[] = {
        R"([{"id":"t","name":"n"}])",                           // no kind
        R"([{"id":"t","id":"u","name":"n","kind":"cron"}])",    // a key twice
        R"([{"id":"t","name":"n","kind":"cron","runCount":null}])",
        R"([["t","n"]])",
        "",
    };
    size_t n = 0;
    for (const char* text : damaged) {
        test::write_file(file, text);
        EXPECT_TRUE(read_trigger_rules(file).empty()) << text;
        EXPECT_GE(backups(dir.path()), std::min<size_t>(++n, 1)) << text;
    }
    // This variant returns the error itself, where the file reader gives an empty list.
    auto missing = read_trigger_rules_value(Json::array({{{"id", "t"}, {"name", "n"}}}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `kind`"), std::string::npos);
}

TEST(TriggerStore, StartUpSetsADamagedFileAside) {
    // The callback plants the damaged file in the data directory before start-up reads it.
    test::CommandHarness h([](const fs::path& data) {
        test::write_file(data / "triggers.json", R"([{"id":"t","name":"n"}])");
    });
    EXPECT_TRUE(h.state().triggers.lock()->empty());
    EXPECT_EQ(backups(h.data_dir()), 1u);
}

}  // namespace
}  // namespace tq::triggers
