// Taught tasks: the strict readers, the store file and the panel's commands.
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/teach.hpp"
#include "core/store_files.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace tq::automation {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Exercises taught tasks at two levels. The first tests call the strict list reader and the id and
// wait helpers directly; the later ones run the panel's commands through a CommandHarness, whose
// data folder holds teach_tasks.json. Store tests seed that file through the harness callback,
// then compare command replies with what is on disk. kTask is deliberately left without its
// closing brace so that task_with can append fields to it.
constexpr const char* kTask =
    R"({"id":"t1","name":"n","startUrl":"https://a.example/","createdAt":"2024-01-01T00:00:00+00:00",)"
    R"("updatedAt":"2024-01-01T00:00:00+00:00")";

// In the format string `}}` prints one brace, so an empty `extra` yields a complete one-task
// array. A non-empty `extra` must start with its own comma.
std::string task_with(std::string_view extra) { return fmt::format("[{}{}}}]", kTask, extra); }

TEST(TeachReader, ReadsWholeListsOrRefusesThem) {
    // `error` is a substring to look for in the message. The cases fix these limits: unknown keys
    // are ignored, nulls in known fields are refused, and runCount takes the largest unsigned
    // 64-bit value but not -1 or 1.5. A task may also be a positional array: seven elements read,
    // five are too short, and an eleventh is trailing because a task has ten fields.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {task_with(""), ""},
        {task_with(R"(,"steps":[{"action":"click"},["input","#q","v","u","l"],["press_key"]],"zz":null)"), ""},
        {task_with(R"(,"runCount":18446744073709551615)"), ""},
        {R"([["t1","n","https://a/","d",[],"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"]])", ""},
        {R"([["t1","n","https://a/","d",[]]])", "invalid length 5"},
        {R"([["t1","n","https://a/","d",[],"c","u","","",0,"extra"]])", "trailing characters"},
        {task_with(R"(,"runCount":-1)"), "invalid value"},
        {task_with(R"(,"runCount":1.5)"), "invalid"},
        {task_with(R"(,"description":null)"), "invalid type: null"},
        {task_with(R"(,"steps":null)"), "invalid type: null"},
        {task_with(R"(,"steps":[{"action":"click","selector":null}])"), "invalid type: null"},
        {task_with(R"(,"steps":[{"action":"click"},{"selector":"#a"}])"), "missing field `action`"},
        {task_with(R"(,"name":"again")"), "duplicate field `name`"},
        {R"([{"id":"t1","name":"n","startUrl":"https://a/","updatedAt":"x"}])", "missing field `createdAt`"},
    };
    for (const auto& c : cases) {
        auto tasks = read_teach_task_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(tasks) << c.text << ": " << tasks.error();
        } else {
            // ASSERT rather than EXPECT, because error() is read next and has no meaning on a
            // successful result.
            ASSERT_FALSE(tasks) << c.text;
            EXPECT_NE(tasks.error().find(c.error), std::string::npos) << c.text << ": " << tasks.error();
        }
    }
    // A positional step may stop early: two elements fill action and selector, and the rest
    // default to empty. The run fields left out of the task default the same way.
    auto read = read_teach_task_text(task_with(R"(,"steps":[["input","#q"]])"));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].steps[0].selector, "#q");
    EXPECT_EQ((*read)[0].steps[0].label, "");
    EXPECT_EQ((*read)[0].runCount, 0u);
    EXPECT_EQ((*read)[0].lastStatus, "");
}

TEST(TeachReader, TaskIdsAndWaits) {
    EXPECT_EQ(normalize_task_id("abc_DEF-09"), "abc_DEF-09");
    // Characters outside letters, digits, `_` and `-` are dropped, not replaced, and what remains
    // is cut at 48 characters.
    EXPECT_EQ(normalize_task_id(" a b/c "), "abc");
    EXPECT_EQ(normalize_task_id("任务x1"), "x1");
    EXPECT_EQ(normalize_task_id(std::string(60, 'a')), std::string(48, 'a'));
    // When no usable character is left, a fresh id is generated instead of an empty one being
    // returned.
    const std::regex generated("tsk_[0-9a-f]{8}");
    EXPECT_TRUE(std::regex_match(normalize_task_id("任务"), generated));
    EXPECT_TRUE(std::regex_match(normalize_task_id("!!/"), generated));

    // Numbers are clamped to 50 through 10000, so 10 becomes 50 and 99999 becomes 10000. Text that
    // doesn't parse gives 500, and that includes a number too large for 64 bits, which is not
    // clamped to the maximum. A leading plus parses; a leading space does not.
    struct Wait {
        const char* value;
        uint64_t ms;
    } waits[] = {{"10", 50},   {"99999", 10000}, {"+200", 200}, {"", 500},
                 {"1a", 500},  {"-5", 500},      {" 200", 500}, {"99999999999999999999999", 500}};
    for (const auto& w : waits) EXPECT_EQ(teach_wait_millis(w.value), w.ms) << w.value;
}

Json save_input(Json fields) { return Json::object({{"input", std::move(fields)}}); }

TEST(TeachCommands, SaveChecksNameThenAddressAndSettlesIds) {
    test::CommandHarness h;
    // Both fields are bad here, so the message shows that the name is checked before the address.
    EXPECT_EQ(h.err("teach_save_task", save_input({{"name", "  "}, {"startUrl", "ftp://x"}})), "录制任务名称不能为空");
    EXPECT_EQ(h.err("teach_save_task", save_input({{"name", "a"}, {"startUrl", "ftp://x"}})),
              "受控浏览器仅允许访问 http://、https:// 或本地测试页");
    EXPECT_NE(h.err("teach_save_task", save_input({{"name", "a"}, {"startUrl", "https://x/"},
                                                   {"steps", Json::array({Json::object({{"action", "click"}, {"selector", 5}})})}}))
                  .find("invalid type: integer `5`"),
              std::string::npos);
    // None of the three refused saves left a task behind.
    EXPECT_EQ(h.ok("teach_list_tasks"), Json::array());

    // The next three saves cover an absent, a null and a blank id, each of which must get a
    // generated one.
    h.ok("teach_save_task", save_input({{"name", " one "}, {"startUrl", " https://x/ "}}));
    h.ok("teach_save_task", save_input({{"id", nullptr}, {"name", "two"}, {"startUrl", "data:text/html,<p>x</p>"}}));
    h.ok("teach_save_task", save_input({{"id", "  "}, {"name", "three"}, {"startUrl", "http://x/"}}));
    // A save replies with the whole list in the order saved, so this one reply is enough to check
    // all four tasks.
    Json list = h.ok("teach_save_task", save_input({{"id", "a b/c"}, {"name", "four"}, {"startUrl", "http://x/"},
                                                    {"steps", Json::array({Json::array({"wait_ms", "", "10"})})}}));
    ASSERT_EQ(list.size(), 4u);
    const std::regex generated("tsk_[0-9a-f]{8}");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(list[i]["id"].get<std::string>(), generated));
    EXPECT_NE(list[0]["id"], list[2]["id"]);
    EXPECT_EQ(list[0]["name"], "one");
    EXPECT_EQ(list[0]["startUrl"], "https://x/");
    EXPECT_EQ(list[0]["description"], "");
    EXPECT_EQ(list[0]["steps"], Json::array());
    EXPECT_EQ(list[3]["id"], "abc");
    // The three-element step is returned as a full object. Its value stays "10": the 50 ms minimum
    // is not applied on saving.
    EXPECT_EQ(list[3]["steps"][0], Json::object({{"action", "wait_ms"}, {"selector", ""}, {"value", "10"}, {"url", ""}, {"label", ""}}));
    // Keys in the written order.
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    // Comparing vectors makes order count; a JSON type that sorted its keys would put createdAt
    // first and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "startUrl", "description", "steps", "createdAt",
                                              "updatedAt", "lastRunAt", "lastStatus", "runCount"}));
}

TEST(TeachCommands, SavingAnExistingIdReplacesItInPlaceKeepingItsRunRecord) {
    test::CommandHarness h([](const fs::path& dir) {
        test::write_file(dir / "teach_tasks.json",
                         R"([{"id":"a","name":"A","startUrl":"https://a/","createdAt":"2020-01-01T00:00:00+00:00",
"updatedAt":"2020-01-01T00:00:00+00:00","lastRunAt":"2021-01-01T00:00:00+00:00","lastStatus":"ok","runCount":7},
{"id":"b","name":"B","startUrl":"https://b/","createdAt":"2020-01-01T00:00:00+00:00","updatedAt":"2020-01-01T00:00:00+00:00"}])");
    });
    // The input carries no run fields, so the values checked below must come from the stored task.
    Json list = h.ok("teach_save_task", save_input({{"id", "a"}, {"name", "A2"}, {"startUrl", "https://a2/"}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "A2");
    EXPECT_EQ(list[0]["createdAt"], "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(list[0]["lastRunAt"], "2021-01-01T00:00:00+00:00");
    EXPECT_EQ(list[0]["lastStatus"], "ok");
    EXPECT_EQ(list[0]["runCount"], 7);
    // Of the two dates, createdAt is carried over while updatedAt is renewed.
    EXPECT_NE(list[0]["updatedAt"], "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(list[1]["lastStatus"], "");
}

TEST(TeachCommands, DeleteRewritesTheStoreAndRemovesEveryTaskOfThatId) {
    test::CommandHarness h([](const fs::path& dir) {
        const char* t = R"({"id":"%","name":"N","startUrl":"https://a/","createdAt":"c","updatedAt":"u"})";
        // Two tasks share the id "a" with "b" between them, so a delete that stopped at the first
        // match would leave two.
        std::string a = std::regex_replace(t, std::regex("%"), "a");
        std::string b = std::regex_replace(t, std::regex("%"), "b");
        test::write_file(dir / "teach_tasks.json", fmt::format("[{},{},{}]", a, b, a));
    });
    const fs::path store = h.data_dir() / "teach_tasks.json";
    // With the file gone, a reply of three tasks shows the list is held in memory, and the file's
    // return shows that a delete writes even when no id matched.
    fs::remove(store);
    EXPECT_EQ(h.ok("teach_delete_task", {{"id", "zz"}}).size(), 3u);
    ASSERT_TRUE(fs::exists(store));
    Json left = h.ok("teach_delete_task", {{"id", "a"}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "b");
    EXPECT_FALSE(h.err("teach_delete_task").empty());
}

TEST(TeachCommands, ADamagedStoreIsSetAsideAndTheNextSaveWritesAFreshOne) {
    // One record without a required field makes the whole list unreadable, so the store counts as
    // damaged.
    const std::string damaged =
        R"([{"id":"a","name":"A","startUrl":"https://a/","updatedAt":"u"}])";  // no createdAt
    test::CommandHarness h([&](const fs::path& dir) { test::write_file(dir / "teach_tasks.json", damaged); });
    EXPECT_EQ(h.ok("teach_list_tasks"), Json::array());
    size_t backups = 0;
    for (const auto& e : fs::directory_iterator(h.data_dir()))
        if (e.path().filename().string().starts_with("teach_tasks.json.corrupt.")) {
            ++backups;
            // The copy set aside must match the damaged file byte for byte, so that its tasks can
            // still be recovered by hand.
            EXPECT_EQ(test::read_file(e.path()), damaged);
        }
    EXPECT_EQ(backups, 1u);

    h.ok("teach_save_task", save_input({{"name", "fresh"}, {"startUrl", "https://f/"},
                                        {"steps", Json::array({Json::object({{"action", "click"}, {"selector", "#b"}})})}}));
    const std::string written = test::read_file(h.data_dir() / "teach_tasks.json");
    // Restarting forces the list to be read from disk. The delete that matches nothing then
    // rewrites it, so equal bytes show that reading and writing round-trip without change.
    h.restart();
    ASSERT_EQ(h.ok("teach_list_tasks").size(), 1u);
    h.ok("teach_delete_task", {{"id", "not-there"}});
    EXPECT_EQ(test::read_file(h.data_dir() / "teach_tasks.json"), written);
}

TEST(TeachCommands, StatusAndStopWhenIdle) {
    test::CommandHarness h;
    Json status = h.ok("teach_status");
    EXPECT_EQ(status["recording"], false);
    EXPECT_TRUE(status["recordingUrl"].is_null());
    EXPECT_TRUE(status["recordingPort"].is_null());
    EXPECT_EQ(h.err("teach_stop_record"), "当前没有正在运行的受控浏览器录制");
    EXPECT_EQ(h.err("teach_replay_task", {{"id", "nope"}}), "找不到指定的 Teach-a-Task 任务");
    // Recording refuses an address with the same message as saving a task.
    EXPECT_EQ(h.err("teach_start_record", {{"url", "ftp://x"}}), "受控浏览器仅允许访问 http://、https:// 或本地测试页");
}

}  // namespace
}  // namespace tq::automation
