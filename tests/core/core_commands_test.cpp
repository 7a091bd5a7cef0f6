/*
 * Runs the core commands through CommandHarness and checks their replies, the app state in memory,
 * the files in the data folder and the undo receipts they leave. h.ok gives the reply of a call
 * that must succeed, h.err the error text of one that must fail. Tests also seed state directly
 * through h.state(), whose parts are reached through lock guards; a guard must be gone before a
 * command runs that needs the same part. Comparing memory with the file on disk shows that a
 * change was both applied and saved.
 */
#include "core/core_commands.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "gateway/model_profile.hpp"
#include "support/command_harness.hpp"
#include "util/json.hpp"
#include "util/regex.hpp"

using namespace tq;
using core::Json;
using test::CommandHarness;

namespace {

chat::ChatTurn turn(std::string id, std::string text = "hi") {
    chat::ChatTurn t;
    t.id = std::move(id);
    t.role = "user";
    t.text = std::move(text);
    t.at = "2024-01-01T00:00:00+00:00";
    return t;
}

// Adds turns to a stored session the way a chat run would.
void add_turns(CommandHarness& h, const std::string& session_id,
               std::vector<chat::ChatTurn> turns) {
    // The guard is held until the function returns, so the new turns and the file written from
    // them belong to one unbroken change.
    auto list = h.state().sessions.lock();
    // An id without a match adds nothing and raises no failure, so callers pass an id that
    // create_session has just returned.
    for (auto& s : *list)
        if (s.id == session_id) {
            for (auto& t : turns) s.turns.items().push_back(std::move(t));
            // A failed ASSERT leaves only this helper, not the test that called it.
            ASSERT_TRUE(chat::persist_session(h.data_dir(), s, *list));
        }
}

std::vector<std::string> turn_ids(const Json& session) {
    std::vector<std::string> ids;
    for (const auto& t : session["turns"]) ids.push_back(t["id"]);
    return ids;
}

core::AppSettings settings_on_disk(const CommandHarness& h) {
    auto s = core::read_settings_text(test::read_file(h.data_dir() / "settings.json"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a bad file is recorded as
    // a failure and default settings let the test run on.
    EXPECT_TRUE(s) << s.error();
    return s ? *s : core::AppSettings{};
}

// The guard is a temporary that ends with this statement, so callers may run a command right
// afterwards.
size_t receipts(CommandHarness& h) { return h.state().undo.lock()->size(); }

std::string arg_error(std::string_view key, std::string_view cmd) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                       key, cmd, cmd, key);
}

}  // namespace

TEST(GetBootstrap, EmptyAndFilledSessionLists) {
    // The profile is written before the app state is loaded, in the callback that prepares the
    // data folder.
    CommandHarness h([](const std::filesystem::path& dir) {
        test::write_file(dir / "shared" / "USER_PROFILE.md", "# 我\nlikes tea");
    });
    Json empty = h.ok("get_bootstrap");
    EXPECT_EQ(empty["sessions"], Json::array());
    EXPECT_EQ(empty["sessionSummaries"], Json::array());
    EXPECT_EQ(empty["version"], "2.0.0");
    EXPECT_EQ(empty["dataDir"], h.data_dir().string());
    EXPECT_EQ(empty["userProfile"], "# 我\nlikes tea");
    EXPECT_EQ(empty["models"].size(), 3u);
    EXPECT_EQ(empty["bots"].size(), 3u);
    std::vector<std::string> keys;
    for (auto& [k, v] : empty.items()) keys.push_back(k);
    // Comparing as a vector fixes the order of the keys in the reply as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "runtime", "dataDir", "settings", "models",
                                              "sessions", "sessionSummaries", "bots", "groups",
                                              "tickets", "userProfile"}));

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(h.ok("create_session", {{"title", fmt::format("s{}", i)}})["id"]);
        add_turns(h, ids.back(), {turn("a"), turn("b")});
    }
    Json full = h.ok("get_bootstrap");
    ASSERT_EQ(full["sessions"].size(), 3u);
    // New sessions go to the front, so the last one created comes first.
    EXPECT_EQ(full["sessions"][0]["id"], ids[2]);
    EXPECT_EQ(full["sessions"][0]["turns"].size(), 2u);
    // Only the first session in the list carries its turns; the others are sent with an empty
    // array. The summaries below still report 2 turns for each, so the empty arrays do not mean
    // empty sessions.
    EXPECT_EQ(full["sessions"][1]["turns"], Json::array());
    EXPECT_EQ(full["sessions"][2]["turns"], Json::array());
    for (const auto& entry : full["sessionSummaries"]) EXPECT_EQ(entry["turnCount"], 2u);
}

TEST(GetBootstrap, InvalidUtf8InAStoreStillAnswers) {
    CommandHarness h;
    std::string id = h.ok("create_session")["id"];
    // The byte 0xff can never occur in UTF-8. It is put straight into memory, and the rendered
    // reply must show U+FFFD in its place rather than make the whole command fail.
    h.state().sessions.lock()->front().title = "bad \xff title";
    auto a = h.call("get_bootstrap");
    ASSERT_TRUE(a.ok);
    EXPECT_NE(core::reply_text(a.value).find("bad \xEF\xBF\xBD title"), std::string::npos);
}

TEST(CreateSession, TitleBotAndId) {
    CommandHarness h;
    struct Case {
        Json args;
        std::string title;
        std::string bot;
    };
    // A null argument counts as an absent one, and a title of blanks alone, including the wide
    // blank U+3000, gets the default. A title with other characters keeps its outer blanks, and a
    // bot id is stored without a check that the bot exists.
    const std::vector<Case> cases = {
        {Json::object(), "新对话", ""},
        {{{"title", nullptr}, {"botId", nullptr}}, "新对话", ""},
        {{{"title", " \t\u3000"}}, "新对话", ""},
        {{{"title", "  plan  "}, {"botId", "no-such-bot"}}, "  plan  ", "no-such-bot"},
    };
    const util::Regex id_shape = util::Regex::must("^ses_[0-9a-f]{10}$", "session id");
    for (const auto& c : cases) {
        Json s = h.ok("create_session", c.args);
        EXPECT_EQ(s["title"], c.title) << c.args.dump();
        EXPECT_EQ(s["botId"], c.bot);
        EXPECT_TRUE(id_shape.test(s["id"].get<std::string>())) << s["id"];
        // Both times must come from one reading of the clock, or they could differ now and then.
        EXPECT_EQ(s["createdAt"], s["updatedAt"]);
        EXPECT_EQ(s["turns"], Json::array());
        EXPECT_EQ(h.state().sessions.lock()->front().id, s["id"]);
        EXPECT_TRUE(std::filesystem::exists(
            chat::session_file_path(h.data_dir(), s["id"].get<std::string>())));
    }
    EXPECT_NE(h.err("create_session", {{"title", 5}}).find("invalid args `title`"),
              std::string::npos);
}

TEST(GetSessionDetail, FoundMissingAndBadArguments) {
    CommandHarness h;
    std::string id = h.ok("create_session")["id"];
    add_turns(h, id, {turn("t1"), turn("t2")});
    // Unlike the bootstrap reply, this one must carry the turns of the session it names.
    EXPECT_EQ(turn_ids(h.ok("get_session_detail", {{"sessionId", id}})),
              (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(h.err("get_session_detail", {{"sessionId", "ses_missing"}}), "会话不存在");
    // Argument names are matched exactly: session_id is not taken for sessionId, so the required
    // key is reported as missing.
    EXPECT_EQ(h.err("get_session_detail", {{"session_id", id}}),
              arg_error("sessionId", "get_session_detail"));
}

TEST(DeleteTurn, RemovesPersistsAndLeavesReceipt) {
    CommandHarness h;
    std::string id = h.ok("create_session")["id"];
    add_turns(h, id, {turn("t1"), turn("t2"), turn("t3")});

    Json s = h.ok("delete_turn", {{"sessionId", id}, {"turnId", "t2"}});
    EXPECT_EQ(turn_ids(s), (std::vector<std::string>{"t1", "t3"}));
    // Read back from the file, since the reply alone would not show that the deletion was saved.
    auto on_disk =
        chat::read_chat_session(test::read_file(chat::session_file_path(h.data_dir(), id)));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->turns.items().size(), 2u);
    ASSERT_EQ(receipts(h), 1u);
    EXPECT_EQ(h.state().undo.lock()->back().kind, "delete_turn");
    EXPECT_EQ(h.state().undo.lock()->back().label, "删除单条消息");

    Json undone = h.ok("undo_last_action");
    // t2 must return to its old place between its neighbours, not to the end.
    EXPECT_EQ(turn_ids(undone["session"]), (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST(DeleteTurn, NoMatchAndErrorsLeaveNoReceipt) {
    CommandHarness h;
    std::string id = h.ok("create_session")["id"];
    add_turns(h, id, {turn("t1")});
    // A date far in the past makes the later comparison certain even when the whole test runs
    // within one tick of the clock.
    h.state().sessions.lock()->front().updated_at = "2000-01-01T00:00:00+00:00";

    // A turn id without a match is not an error: the session comes back with the same turns and a
    // new updatedAt, but no receipt, as there is nothing to undo.
    Json s = h.ok("delete_turn", {{"sessionId", id}, {"turnId", "nope"}});
    EXPECT_EQ(turn_ids(s), std::vector<std::string>{"t1"});
    EXPECT_NE(s["updatedAt"], "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(h.err("delete_turn", {{"sessionId", "ses_x"}, {"turnId", "t1"}}), "会话不存在");
    EXPECT_EQ(h.err("delete_turn", {{"sessionId", id}}), arg_error("turnId", "delete_turn"));
    EXPECT_EQ(h.state().sessions.lock()->front().turns.items().size(), 1u);
    EXPECT_EQ(receipts(h), 0u);
}

TEST(StopChat, StopsTheNamedRunOrEveryRun) {
    struct Case {
        std::vector<std::string> runs;
        Json args;
        bool answer;
        std::vector<bool> cancelled;  // per run, in key order
    };
    // Absent, null and empty session ids all mean every run. The answer says whether a run was
    // stopped, so it is false both for an unknown id and when nothing is running.
    const std::vector<Case> cases = {
        {{"g1", "s1"}, {{"sessionId", "s1"}}, true, {false, true}},
        {{"g1", "s1"}, {{"sessionId", "s2"}}, false, {false, false}},
        {{"g1", "s1"}, Json::object(), true, {true, true}},
        {{"g1", "s1"}, {{"sessionId", nullptr}}, true, {true, true}},
        {{"g1", "s1"}, {{"sessionId", ""}}, true, {true, true}},
        {{}, Json::object(), false, {}},
        {{}, {{"sessionId", "s1"}}, false, {}},
    };
    for (const auto& c : cases) {
        // A new harness per case keeps cancelled runs from leaking into the next one.
        CommandHarness h;
        for (const auto& key : c.runs)
            h.state().active_runs.lock()->emplace(key, core::ActiveRun{key, {}});
        EXPECT_EQ(h.ok("stop_chat", c.args), Json(c.answer)) << c.args.dump();
        std::vector<bool> cancelled;
        // Stopped runs are still in the table here: stop_chat marks them as cancelled and does not
        // remove them.
        for (auto& [key, run] : *h.state().active_runs.lock())
            cancelled.push_back(run.cancel.is_cancelled());
        EXPECT_EQ(cancelled, c.cancelled) << c.args.dump();
    }
}

TEST(SetActiveModel, SwitchesTurnsRoutingOffAndUndoes) {
    CommandHarness h;
    {
        // The opt-in starts as true so that finding it false later proves the command cleared it.
        // The block ends the guard before the command, which changes these same settings.
        auto s = h.state().settings.lock();
        s->smart_routing_enabled = false;
        s->smart_routing_opt_in = true;
    }
    // The unknown argument extra is ignored, not refused.
    Json list = h.ok("set_active_model", {{"id", "zhipu-cloud"}, {"extra", 1}});
    std::vector<bool> active;
    for (const auto& p : list) active.push_back(p["active"]);
    // Switching also clears the flag of the profile that was active, so exactly one stays set.
    EXPECT_EQ(active, (std::vector<bool>{false, false, true}));
    auto file = gateway::read_model_profiles_text(test::read_file(h.data_dir() / "models.json"));
    ASSERT_TRUE(file);
    EXPECT_TRUE((*file)[2].active);
    EXPECT_FALSE(settings_on_disk(h).smart_routing_opt_in);
    EXPECT_FALSE(h.state().settings.lock()->smart_routing_enabled);

    Json undone = h.ok("undo_last_action");
    EXPECT_EQ(undone["undone"]["kind"], "active_model");
    EXPECT_EQ(undone["models"][0]["active"], true);
    EXPECT_EQ(undone["models"][2]["active"], false);
    EXPECT_TRUE(h.state().models.lock()->front().active);
    // Undo gives the flags back, not the routing settings.
    EXPECT_FALSE(h.state().settings.lock()->smart_routing_opt_in);

    // A full copy, because the comparison after the refused call needs the old values and not a
    // view of the live list.
    auto before = *h.state().models.lock();
    EXPECT_EQ(h.err("set_active_model", {{"id", "nope"}}), "找不到指定模型配置");
    EXPECT_EQ(*h.state().models.lock(), before);
    // The undo used up the receipt of the switch, and the refused call added none.
    EXPECT_EQ(receipts(h), 0u);
}

TEST(DeleteModelProfile, KeepsOneAndMovesTheActiveFlag) {
    CommandHarness h;
    // The key is stored first so that its absence after the deletion means something.
    ASSERT_TRUE(
        core::dpapi_encrypt_secret(h.state().secrets, "model_key:ollama-local", "sk-local"));
    Json list = h.ok("delete_model_profile", {{"id", "ollama-local"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "deepseek-cloud");
    // The deleted profile was the active one, so the flag must pass to a remaining profile; here
    // it goes to deepseek-cloud, now first.
    EXPECT_EQ(list[0]["active"], true);
    EXPECT_FALSE(core::has_secret(h.state().secrets, "model_key:ollama-local"));
    auto file = gateway::read_model_profiles_text(test::read_file(h.data_dir() / "models.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 2u);

    EXPECT_EQ(h.err("delete_model_profile", {{"id", "nope"}}), "找不到要删除的模型配置");
    h.ok("delete_model_profile", {{"id", "zhipu-cloud"}});
    EXPECT_EQ(h.err("delete_model_profile", {{"id", "deepseek-cloud"}}), "至少需保留 1 个模型配置");
    // With one profile left, even an unknown id gets the "at least one" text, because the count is
    // checked before the id is looked up. With two left, the same id was reported as not found.
    EXPECT_EQ(h.err("delete_model_profile", {{"id", "nope"}}), "至少需保留 1 个模型配置");
    // Two deletions succeeded and still left no receipt, so undo_last_action cannot bring a
    // profile back.
    EXPECT_EQ(receipts(h), 0u);
}

TEST(DeleteModelProfile, FailedWriteKeepsProfileAndKey) {
    CommandHarness h;
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "model_key:zhipu-cloud", "sk-zhipu"));
    // A folder in the file's place makes the atomic replace fail.
    std::filesystem::remove(h.data_dir() / "models.json");
    std::filesystem::create_directory(h.data_dir() / "models.json");
    auto before = *h.state().models.lock();
    // Any error text will do, since the wording of a failed write depends on the system.
    EXPECT_FALSE(h.err("delete_model_profile", {{"id", "zhipu-cloud"}}).empty());
    EXPECT_EQ(*h.state().models.lock(), before);
    // The key may be removed only once the shorter list is saved; otherwise a failed write would
    // leave a profile without its key.
    EXPECT_TRUE(core::has_secret(h.state().secrets, "model_key:zhipu-cloud"));
}

TEST(ClearModelKey, ClearsFlagAndSecretAlsoForUnknownId) {
    CommandHarness h;
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "model_key:deepseek-cloud", "sk-a"));
    // A secret whose id belongs to no profile, to show that clearing does not depend on finding
    // one.
    ASSERT_TRUE(core::dpapi_encrypt_secret(h.state().secrets, "model_key:ghost", "sk-b"));
    // Set by hand so that the command has a flag to clear.
    h.state().models.lock()->at(1).has_api_key = true;

    Json list = h.ok("clear_model_key", {{"id", "deepseek-cloud"}});
    EXPECT_EQ(list[1]["hasApiKey"], false);
    EXPECT_FALSE(core::has_secret(h.state().secrets, "model_key:deepseek-cloud"));

    // With the file gone, its return shows that the command saves the list even when no profile
    // changed.
    std::filesystem::remove(h.data_dir() / "models.json");
    Json same = h.ok("clear_model_key", {{"id", "ghost"}});
    EXPECT_EQ(same, list);
    EXPECT_FALSE(core::has_secret(h.state().secrets, "model_key:ghost"));
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "models.json"));
}

TEST(UpdateSettings, AppliesEachArgumentAsDocumented) {
    CommandHarness h;
    const core::AppSettings start = *h.state().settings.lock();
    struct Case {
        Json args;
        std::function<void(const core::AppSettings&)> check;
    };
    // The cases share one harness and run in order, so some rely on the one before. "Light"
    // follows a stored light, which shows that an unknown theme falls back to dark instead of
    // being ignored. A blank ollamaUrl keeps the address set just before it, while a blank
    // updateFeedUrl clears the stored one.
    const std::vector<Case> cases = {
        {{{"companionPort", 1023}, {"imWebhookPort", 0}},
         [&](const core::AppSettings& s) {
             // 1023 and 0 fit the integer type but are not accepted as ports: the call succeeds
             // and the old values stay. A number outside the type, such as 70000, is refused
             // instead.
             EXPECT_EQ(s.companion_port, start.companion_port);
             EXPECT_EQ(s.im_webhook_port, start.im_webhook_port);
         }},
        {{{"companionPort", 1024}, {"imWebhookPort", 65535}},
         [](const core::AppSettings& s) {
             // The lowest and the highest port that are accepted.
             EXPECT_EQ(s.companion_port, 1024);
             EXPECT_EQ(s.im_webhook_port, 65535);
         }},
        {{{"theme", "light"}}, [](const core::AppSettings& s) { EXPECT_EQ(s.theme, "light"); }},
        {{{"theme", "Light"}}, [](const core::AppSettings& s) { EXPECT_EQ(s.theme, "dark"); }},
        {{{"theme", " light"}}, [](const core::AppSettings& s) { EXPECT_EQ(s.theme, "dark"); }},
        {{{"ollamaUrl", "  http://10.0.0.2:11434//  "}},
         [](const core::AppSettings& s) { EXPECT_EQ(s.ollama_url, "http://10.0.0.2:11434"); }},
        {{{"ollamaUrl", "   "}},
         [](const core::AppSettings& s) { EXPECT_EQ(s.ollama_url, "http://10.0.0.2:11434"); }},
        {{{"updateFeedUrl", " https://feed.example/x "}},
         [](const core::AppSettings& s) {
             EXPECT_EQ(s.update_feed_url, "https://feed.example/x");
         }},
        {{{"updateFeedUrl", "   "}},
         [](const core::AppSettings& s) { EXPECT_EQ(s.update_feed_url, ""); }},
        {{{"smartRoutingEnabled", true}},
         [](const core::AppSettings& s) {
             // One argument drives both flags, so they are switched on and off together.
             EXPECT_TRUE(s.smart_routing_enabled && s.smart_routing_opt_in);
         }},
        {{{"smartRoutingEnabled", false}},
         [](const core::AppSettings& s) {
             EXPECT_FALSE(s.smart_routing_enabled || s.smart_routing_opt_in);
         }},
        {{{"closeToTray", true}, {"companionAutoStart", true}},
         [](const core::AppSettings& s) {
             EXPECT_TRUE(s.close_to_tray && s.companion_auto_start);
         }},
        {{{"globalHotkey", "  "}},
         [](const core::AppSettings& s) { EXPECT_EQ(s.global_hotkey, ""); }},
        {{{"launchAtLogin", false}},
         [](const core::AppSettings& s) { EXPECT_FALSE(s.launch_at_login); }},
        {{{"workspaceRoot", "   "}},
         [&](const core::AppSettings& s) { EXPECT_EQ(s.workspace_root, start.workspace_root); }},
    };
    for (const auto& c : cases) {
        Json reply = h.ok("update_settings", c.args);
        // The reply, the file and the settings in memory must agree after every call, or a restart
        // would change what the user sees.
        auto s = settings_on_disk(h);
        c.check(s);
        EXPECT_EQ(reply, tq::json::write_value(s)) << c.args.dump();
        EXPECT_EQ(*h.state().settings.lock(), s);
    }
    // Each successful call leaves a receipt, even one whose values were all ignored.
    EXPECT_EQ(receipts(h), cases.size());
}

TEST(UpdateSettings, WorkspaceRootAndLoginEntry) {
    CommandHarness h;
    const auto root = h.root() / "new ws" / "deep";
    // The outer blanks are trimmed but the one inside "new ws" stays. Neither folder level exists
    // yet, so both must be created.
    h.ok("update_settings",
         {{"workspaceRoot", "  " + root.string() + "  "}, {"launchAtLogin", true}});
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(settings_on_disk(h).workspace_root, root.string());
    EXPECT_TRUE(settings_on_disk(h).launch_at_login);
    const auto entry = h.root() / "config" / "autostart" / "tavro-qenta.desktop";
    EXPECT_TRUE(std::filesystem::exists(entry));
    h.ok("update_settings", {{"launchAtLogin", false}});
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(UpdateSettings, BadArgumentsAndFailuresTouchNothing) {
    CommandHarness h;
    const std::string file_before = test::read_file(h.data_dir() / "settings.json");
    const core::AppSettings before = *h.state().settings.lock();
    // Good arguments stand beside the bad one on purpose: if they were applied while being read,
    // the light theme would already be in place when the port is refused.
    const std::vector<std::pair<Json, std::string>> refused = {
        {{{"theme", "light"}, {"companionPort", 70000}},
         "invalid args `companionPort` for command `update_settings`: invalid value: integer "
         "`70000`, expected u16"},
        {{{"theme", "light"}, {"closeToTray", "yes"}},
         "invalid args `closeToTray` for command `update_settings`: invalid type: string \"yes\", "
         "expected a boolean"},
        {{{"imWebhookPort", -1}},
         "invalid args `imWebhookPort` for command `update_settings`: invalid value: integer `-1`, "
         "expected u16"},
    };
    for (const auto& [args, text] : refused) EXPECT_EQ(h.err("update_settings", args), text);
    EXPECT_EQ(*h.state().settings.lock(), before);
    EXPECT_EQ(test::read_file(h.data_dir() / "settings.json"), file_before);

    // A failing step anywhere applies nothing: not the theme, not the new
    // workspace folder, not the login entry, no receipt. No desktop hotkey
    // facility here, so a hotkey fails; a folder in the settings file's place
    // fails the save after the login entry was written.
    const auto root = h.root() / "never made";
    const auto entry = h.root() / "config" / "autostart" / "tavro-qenta.desktop";
    // On their own these changes are valid, so the failures below come from the hotkey or from the
    // blocked settings file.
    const Json changes = {{"theme", "light"}, {"workspaceRoot", root.string()}, {"launchAtLogin", true}};
    Json with_hotkey = changes;
    with_hotkey["globalHotkey"] = "Ctrl+Shift+K";
    // The settings file is compared outside this lambda, because in the second failure a folder
    // stands in its place.
    auto nothing_applied = [&] {
        EXPECT_EQ(*h.state().settings.lock(), before);
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_FALSE(std::filesystem::exists(entry));
        EXPECT_EQ(receipts(h), 0u);
    };
    EXPECT_FALSE(h.err("update_settings", with_hotkey).empty());
    EXPECT_EQ(test::read_file(h.data_dir() / "settings.json"), file_before);
    nothing_applied();
    std::filesystem::remove(h.data_dir() / "settings.json");
    // The inner folder x keeps settings.json from being an empty directory.
    std::filesystem::create_directories(h.data_dir() / "settings.json" / "x");
    // The workspace folder and the login entry must be taken back here, as the save fails after
    // the entry has been written.
    EXPECT_FALSE(h.err("update_settings", changes).empty());
    nothing_applied();
}

TEST(UpdateSettings, NoArgumentsStillSavesAndUndoRestores) {
    CommandHarness h;
    // Removed so that the file's return proves that a call without arguments still saves.
    std::filesystem::remove(h.data_dir() / "settings.json");
    h.ok("update_settings");
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "settings.json"));
    h.ok("update_settings", {{"theme", "light"}, {"companionPort", 5000}});
    // Only the latest receipt is undone, which brings back the theme and the port together, in
    // memory and on disk.
    Json undone = h.ok("undo_last_action");
    EXPECT_EQ(undone["undone"]["kind"], "settings");
    EXPECT_EQ(undone["undone"]["label"], "工作站设置");
    EXPECT_EQ(undone["settings"]["theme"], "dark");
    EXPECT_EQ(settings_on_disk(h).theme, "dark");
    EXPECT_EQ(settings_on_disk(h).companion_port, 9926);
}

TEST(EvalCondition, AnswersThroughTheDispatcher) {
    CommandHarness h;
    const Json ctx = {{"risk", "high"}, {"score", 80}};
    EXPECT_EQ(h.ok("eval_condition", {{"expr", "risk == 'high' && score >= 80"}, {"ctx", ctx}}),
              true);
    // A null context is accepted and every name in it is missing, but leaving ctx out altogether
    // is an error, as the last check shows.
    EXPECT_EQ(h.ok("eval_condition", {{"expr", "missing == ''"}, {"ctx", nullptr}}), true);
    EXPECT_EQ(h.err("eval_condition", {{"expr", "f()"}, {"ctx", ctx}}),
              "安全条件求值器禁止函数调用、语句分隔符或原型链访问");
    EXPECT_EQ(h.err("eval_condition", {{"expr", "a"}}), arg_error("ctx", "eval_condition"));
}

TEST(ReadRecentLogs, ClampsTheLineCount) {
    CommandHarness h;
    std::string text;
    // 600 lines are more than the upper limit of 500, so the reply's length is set by the clamp
    // and not by the file.
    for (int i = 0; i < 600; ++i) text += fmt::format("line {}\n", i);
    // A name that sorts after the daily files wins.
    test::write_file(h.data_dir() / "logs" / "zz.log", text);
    const std::vector<std::pair<Json, size_t>> cases = {{{{"maxLines", 3}}, 10},
                                                        {{{"maxLines", 10000}}, 500},
                                                        {Json::object(), 100},
                                                        {{{"maxLines", nullptr}}, 100}};
    // Counts outside 10 to 500 are moved to the nearer limit, and the last entry shows that lines
    // are taken from the end of the file. A negative count is refused rather than clamped.
    for (const auto& [args, n] : cases) {
        Json lines = h.ok("read_recent_logs", args);
        ASSERT_EQ(lines.size(), n) << args.dump();
        EXPECT_EQ(lines.back(), "line 599");
    }
    EXPECT_NE(h.err("read_recent_logs", {{"maxLines", -1}}).find("invalid args `maxLines`"),
              std::string::npos);
}
