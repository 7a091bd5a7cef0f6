/*
 * Runs the program's start-up loading against temporary data folders and checks both the state in
 * memory and the bytes left on disk. The first tests call the bot policy upgrade and the bot store
 * directly; those built on the fixture go through a whole load, where settings, models, sessions
 * and the other stores are read together. The usual pattern is to write store files, load, compare
 * the state, then compare the files with what was written. The rule behind many checks is that a
 * store which cannot be read stays in place with a copy beside it, while defaults or an empty list
 * serve in memory. The later tests cover leftover temporary files, permissions and oversized
 * stores, and there the ages, process ids and modes must be set up before the load.
 */
#include "core/load_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "agents/bot_profile.hpp"
#include "backup/restore_journal.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/secret_store.hpp"
#include "knowledge/knowledge_db.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tq::agents::BotPolicy;
using tq::agents::BotProfile;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using Names = std::vector<std::string>;

// Looks at one folder without descending, and the folder must exist because the iterator throws
// otherwise. For the store "bots.json" a name such as "bots.json.corrupt.1.bak" counts, while
// "bots.json" itself and a copy of "models.json" do not.
size_t count_backups(const fs::path& dir, std::string_view store) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(std::string(store) + ".corrupt.") && name.ends_with(".bak")) ++n;
    }
    return n;
}

// The policy is pasted in as raw JSON and brings its own trailing comma. An empty policy leaves
// the key out altogether, which is a different case from an empty policy object. Nothing is
// escaped, so the id must be free of quotes and backslashes.
std::string bot_json(std::string_view id, std::string_view policy) {
    return fmt::format(
        R"({{"id":"{}","name":"n","domain":"d","soul":"s",{}"modelId":"","allowedTools":[],"createdAt":"t"}})",
        id, policy.empty() ? "" : fmt::format(R"("policy":{},)", policy));
}

// ---------------------------------------------------------------- policy upgrade

const Names kReadOnly = {"tools.search",         "git.status",         "web.read_url",
                         "web.search",           "weather.current",    "wiki.summary",
                         "arxiv.search",         "github.repo_info",   "github.search_repos",
                         "bilibili.summary",     "hot.trends",         "huggingface.search",
                         "npm.package",          "cli.probe",          "ocr.read_image",
                         "office.read_document", "gui.observe_screen", "present.choices",
                         "table.query_sql",      "bot.create",         "bot.list",
                         "trigger.create",       "trigger.list",       "bot.memory_read",
                         "bot.memory_save",      "browser.observe"};

// Takes the list by value, so the shared constant passed in stays whole. The order of the
// remaining names is kept, which matters because the tests compare the lists element by element.
Names without(Names list, const Names& drop) {
    std::erase_if(list, [&](const std::string& n) {
        return std::find(drop.begin(), drop.end(), n) != drop.end();
    });
    return list;
}
// Appends b after a without removing duplicates. The place of the added names counts: the wildcard
// case expects "*" first and the read-only names after it.
Names concat(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case runs one policy through the upgrade and compares all four lists, the returned flag and
// the saved mark.
TEST(BotPolicyUpgrade, MigratesStoredPolicies) {
    // The expected flag is both the return value of the upgrade and, when true, the reason the
    // policy carries the saved mark afterwards.
    struct Case {
        const char* what;
        BotPolicy before;
        BotPolicy after;
        bool changed;
    };
    // The four lists of a policy stand in the order allow, review, approval, deny. In the first
    // case the allow list {"*"} grows to "*" plus the 26 read-only names, 27 in all, and the empty
    // review list gains three names. Where a name sits in several lists, deny wins over allow,
    // review wins over allow, and approval keeps a name out of both allow and review.
    const Case cases[] = {
        {"a wildcard counts for nothing and gets every name",
         {{"*"}, {}, {}, {}},
         {concat({"*"}, kReadOnly), {"browser.act", "teach.run_task", "media.ffmpeg"}, {}, {}},
         true},
        {"a denied read-only tool is not allowed again",
         {kReadOnly, {"browser.act", "teach.run_task", "media.ffmpeg"}, {}, {"web.search"}},
         {without(kReadOnly, {"web.search"}),
          {"browser.act", "teach.run_task", "media.ffmpeg"},
          {},
          {"web.search"}},
         true},
        {"a reviewed tool leaves allowAuto",
         {concat(kReadOnly, {"browser.act"}), {}, {}, {}},
         {kReadOnly, {"browser.act", "teach.run_task", "media.ffmpeg"}, {}, {}},
         true},
        {"a tool both allowed and denied stays denied only",
         {concat(kReadOnly, {"sandbox.exec"}),
          {"browser.act", "teach.run_task", "media.ffmpeg"},
          {},
          {"sandbox.exec"}},
         {kReadOnly, {"browser.act", "teach.run_task", "media.ffmpeg"}, {}, {"sandbox.exec"}},
         true},
        {"duplicates keep their first place",
         {kReadOnly, {"browser.act", "teach.run_task", "media.ffmpeg"}, {"x", "y", "x"}, {}},
         {kReadOnly, {"browser.act", "teach.run_task", "media.ffmpeg"}, {"x", "y"}, {}},
         true},
        {"names held for approval are neither allowed nor reviewed",
         {kReadOnly, {}, {"browser.act", "teach.run_task", "media.ffmpeg"}, {}},
         {kReadOnly, {}, {"browser.act", "teach.run_task", "media.ffmpeg"}, {}},
         false},
        {"the default policy is already up to date", tq::agents::default_bot_policy(),
         tq::agents::default_bot_policy(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One bot per case, so the returned flag speaks for this policy alone.
        std::vector<BotProfile> bots(1);
        bots[0].policy = c.before;
        // A name no policy list uses. Finding it unchanged at the end shows that the upgrade works
        // on the policy and leaves this older list alone.
        bots[0].allowed_tools = {"kept.as.is"};
        EXPECT_EQ(tq::agents::upgrade_stored_bot_policies(bots), c.changed);
        EXPECT_EQ(bots[0].policy.allow_auto, c.after.allow_auto);
        EXPECT_EQ(bots[0].policy.auto_review, c.after.auto_review);
        EXPECT_EQ(bots[0].policy.require_approval, c.after.require_approval);
        EXPECT_EQ(bots[0].policy.deny, c.after.deny);
        // Upgraded once: marked, so the next start passes it by.
        EXPECT_EQ(bots[0].policy.as_saved, c.changed || c.before.as_saved);
        EXPECT_EQ(bots[0].allowed_tools, Names{"kept.as.is"});
    }
}

// ---------------------------------------------------------------- bot store at start-up

TEST(BotStore, FirstStartWritesTheThreeDefaults) {
    TempDir data;
    // The folder is empty, so this call has to both create the defaults and write them.
    auto bots = tq::agents::load_bot_store(data.path());
    ASSERT_EQ(bots.size(), 3u);
    EXPECT_EQ(bots[0].id, "chief");
    EXPECT_EQ(bots[1].id, "engineer");
    EXPECT_EQ(bots[2].id, "analyst");
    // The defaults share one creation time, so the clock must not be read anew for each bot in a
    // way that could differ.
    EXPECT_EQ(bots[0].created_at, bots[2].created_at);
    EXPECT_EQ(bots[1].policy, tq::agents::default_bot_policy());
    EXPECT_EQ(bots[1].policy.allow_auto.size(), 30u);

    const std::string text = read_file(data / "bots.json");
    // Reading the new file back must give equal bots, so no field may be lost or altered on the
    // way to disk.
    EXPECT_EQ(tq::agents::load_bots(data / "bots.json"), bots);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"chief\",\n    \"name\": \"总编统筹\","));
    EXPECT_NE(text.find("\"policy\": {\n      \"allowAuto\": [\n        \"memory.recall\","),
              std::string::npos);

    // Written again with nothing to change: byte for byte the same file.
    auto again = tq::agents::load_bot_store(data.path());
    EXPECT_EQ(again, bots);
    EXPECT_EQ(read_file(data / "bots.json"), text);
    // The load above may have had no reason to write, so an explicit save is needed to show that
    // bots read from the file serialise to the same bytes.
    ASSERT_TRUE(tq::agents::save_bots_to(data / "bots.json", again));
    EXPECT_EQ(read_file(data / "bots.json"), text);
}

// Damage is judged for the store as a whole: one unreadable bot means that the three defaults run,
// not the bots that could still be read.
TEST(BotStore, EmptyOrDamagedStoresRunOnDefaultsWithoutWriting) {
    struct Case {
        const char* what;
        std::string text;
        size_t backups;
    };
    // An empty array is valid JSON and a valid store, hence no copy aside. The other texts each
    // leave one copy, including the file of zero bytes, which counts as damaged and not as a first
    // start.
    const Case cases[] = {
        {"empty array", "[]", 0},
        {"bot without createdAt",
         R"([{"id":"a","name":"n","domain":"d","soul":"s","modelId":"","allowedTools":[]}])", 1},
        {"modelId null",
         R"([{"id":"a","name":"n","domain":"d","soul":"s","modelId":null,"createdAt":"t"}])", 1},
        {"duplicate key",
         R"([{"id":"a","id":"b","name":"n","domain":"d","soul":"s","createdAt":"t"}])", 1},
        {"not an array", R"({"id":"a"})", 1},
        {"zero bytes", "", 1},
        {"not UTF-8", "[\"\xff\"]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the copies made by one case out of the count of the
        // next.
        TempDir data;
        write_file(data / "bots.json", c.text);
        auto bots = tq::agents::load_bot_store(data.path());
        ASSERT_EQ(bots.size(), 3u);
        EXPECT_EQ(bots[0].id, "chief");
        // The damaged text must still be in place, so the backup is a copy and not a rename, and
        // the defaults in use must not be saved over it.
        EXPECT_EQ(read_file(data / "bots.json"), c.text);
        EXPECT_EQ(count_backups(data.path(), "bots.json"), c.backups);
    }
}

TEST(BotStore, StoredBotsAreRewrittenOnlyWhenTheUpgradeChangesThem) {
    TempDir data;
    // No policy key: the default policy, nothing to upgrade, file untouched.
    const std::string untouched =
        "\xEF\xBB\xBF[" + bot_json("a", "") + "," + bot_json("b", "") + "]";
    // The text starts with a byte-order mark and sits on one line. The writer puts out indented
    // JSON, so even a rewrite with equal content would show up in the comparison below.
    write_file(data / "bots.json", untouched);
    auto bots = tq::agents::load_bot_store(data.path());
    ASSERT_EQ(bots.size(), 2u);
    EXPECT_EQ(bots[1].policy, tq::agents::default_bot_policy());
    EXPECT_EQ(read_file(data / "bots.json"), untouched);

    write_file(data / "bots.json", "[" + bot_json("a", R"({"allowAuto":["*"]})") + "]");
    bots = tq::agents::load_bot_store(data.path());
    ASSERT_EQ(bots.size(), 1u);
    // The wildcard stays and is joined by the 26 read-only names: 1 + 26 = 27.
    EXPECT_EQ(bots[0].policy.allow_auto.size(), 27u);
    // The upgraded policy has to reach the file as well as the memory, or the next start would
    // upgrade it again.
    EXPECT_EQ(tq::agents::load_bots(data / "bots.json"), bots);
}

TEST(BotStore, APolicySavedByThisVersionRunsAsSavedAndAnOlderOneIsUpgradedOnce) {
    TempDir data;
    const std::string saved =
        R"({"allowAuto":["memory.recall","git.status"],"autoReview":["sandbox.exec"],"requireApproval":[],"deny":[],"asSaved":true})";
    // A marked and an unmarked policy share one store, so the decision must be made for each bot
    // and not for the file.
    write_file(data / "bots.json", "[" + bot_json("form", saved) + "," +
                                       bot_json("old", R"({"allowAuto":["memory.recall"]})") + "]");
    auto bots = tq::agents::load_bot_store(data.path());
    ASSERT_EQ(bots.size(), 2u);
    // Without the mark these two names would be filled up with the missing read-only ones.
    EXPECT_EQ(bots[0].policy.allow_auto, (Names{"memory.recall", "git.status"}));
    EXPECT_EQ(bots[0].policy.auto_review, Names{"sandbox.exec"});
    // "memory.recall" is not among the 26 read-only names, so the upgrade gives 1 + 26 = 27.
    EXPECT_EQ(bots[1].policy.allow_auto.size(), 27u);
    EXPECT_TRUE(bots[1].policy.as_saved);
    EXPECT_EQ(tq::agents::load_bots(data / "bots.json"), bots);

    // The upgraded policy, trimmed afterwards, is not filled again.
    bots[1].policy.allow_auto = {"memory.recall"};
    // The saved mark set by the upgrade goes to disk with the shortened list. It is what tells the
    // next load that the 26 missing names were left out on purpose.
    ASSERT_TRUE(tq::agents::save_bots_file(data.path(), bots));
    const std::string text = read_file(data / "bots.json");
    EXPECT_EQ(tq::agents::load_bot_store(data.path()), bots);
    EXPECT_EQ(read_file(data / "bots.json"), text);
}

// ---------------------------------------------------------------- AppState

class LoadState : public ::testing::Test {
  protected:
    // The variables must be in place before any load, so that the configuration and data folders
    // both lie inside the temporary folder. "0" is one of the values that the warm-up check at the
    // end of this group reads as off.
    LoadState() {
        env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
        env_.set("TAVRO_KB_WARM", "0");
        env_.set("TAVRO_QENTA_DATA_DIR", data_.string());
        fs::create_directories(data_);
    }
    // A second call within a test plays the part of a restart. It runs in the same process and
    // sometimes while the earlier state is still held, so it shows what the files carry over and
    // not what a new process would clear.
    std::shared_ptr<tq::core::AppState> load() { return tq::core::load_app_state_in(data_); }
    std::string file(const std::string& name) const { return read_file(data_ / name); }
    // Joins every file in the log folder in whatever order the iterator gives, so search it for
    // text but don't rely on the sequence. The folder must exist, so call this after a load.
    std::string log_text() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(data_ / "logs")) all += read_file(e.path());
        return all;
    }
    size_t backups(std::string_view store) const { return count_backups(data_, store); }

    // Must stay ahead of the next two members: data_ is built from it, and since members are
    // destroyed in reverse order the environment goes before the folder its values point into.
    TempDir tmp_;
    fs::path data_ = tmp_ / "data";
    tq::test::ScopedEnv env_;
};

TEST_F(LoadState, EmptyFolderGetsDefaultsWrittenOnceAndKeptByteForByte) {
    auto state = load();
    const std::string workspace = (data_ / "workspace").string();
    EXPECT_EQ(state->data_dir, data_);
    EXPECT_EQ(state->settings.lock()->workspace_root, workspace);
    EXPECT_TRUE(fs::is_directory(data_ / "workspace"));
    EXPECT_EQ(*state->models.lock(), tq::gateway::default_model_profiles());
    EXPECT_EQ(state->bots.lock()->size(), 3u);
    EXPECT_TRUE(state->tickets.lock()->empty());
    EXPECT_TRUE(state->mcp_servers.lock()->empty());
    EXPECT_TRUE(state->groups.lock()->empty());
    EXPECT_TRUE(state->http_tools.lock()->empty());
    EXPECT_TRUE(state->triggers.lock()->empty());
    // These two lists are held as raw JSON, so an empty store has to be an empty array and not
    // null.
    for (auto* list : {&state->im_channels, &state->teach_tasks})
        EXPECT_EQ(*list->lock(), tq::json::Json::array());
    EXPECT_EQ(state->skills.lock()->size(), 6u);
    EXPECT_TRUE(state->sessions.lock()->empty());
    EXPECT_TRUE(state->router.lock()->calls.empty());
    EXPECT_TRUE(state->active_runs.lock()->empty());
    EXPECT_TRUE(state->undo.lock()->empty());
    EXPECT_TRUE(state->http && state->memory && state->companion && state->im_inbound);
    // The model count is taken from the defaults, so adding a default model does not break this
    // line, while a change to the wording or the other counts does.
    EXPECT_NE(log_text().find(fmt::format(
                  "[INFO] Tavro Qenta v2.0.0 initialized ({} models, 3 bots, 0 sessions, 0 mcp, "
                  "0 http_tools, 0 im_channels, 0 triggers, 0 teach)",
                  tq::gateway::default_model_profiles().size())),
              std::string::npos);
    // Only the stores this start owns are created: the installed skills
    // start with the built-ins, written at once.
    EXPECT_TRUE(fs::exists(data_ / "skills_installed.json"));
    // An empty group list is not written out as "[]"; the file stays absent after the load.
    EXPECT_FALSE(fs::exists(data_ / "groups.json"));

    const std::string settings = file("settings.json"), models = file("models.json"),
                      bots = file("bots.json");
    EXPECT_NE(settings.find(workspace), std::string::npos);
    // The second start finds complete files, so neither a migration nor a default may cause a
    // write that changes them.
    load();
    EXPECT_EQ(file("settings.json"), settings);
    EXPECT_EQ(file("models.json"), models);
    EXPECT_EQ(file("bots.json"), bots);
}

TEST_F(LoadState, DamagedSettingsUseTheDefaultWorkspaceInMemoryOnly) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text fails at a different step: no content, nothing after the mark, bytes that are not
    // UTF-8, and well-formed JSON whose port 70000 is above the highest port, 65535.
    const Case cases[] = {
        {"zero bytes", ""},
        {"a byte-order mark only", "\xEF\xBB\xBF"},
        {"not UTF-8", "{\"theme\": \"\xff\"}"},
        {"a port out of range", R"({"companionPort": 70000})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the copies left by the case before, otherwise the count of one would be wrong
        // from the second case on. The write that follows brings the folder back.
        fs::remove_all(data_);
        write_file(data_ / "settings.json", c.text);
        auto state = load();
        // The default workspace is filled in for the running state, yet the file comparison below
        // shows it must not be saved, since that would replace the user's damaged settings.
        EXPECT_EQ(state->settings.lock()->workspace_root, (data_ / "workspace").string());
        EXPECT_EQ(state->settings.lock()->theme, tq::core::default_settings().theme);
        EXPECT_EQ(file("settings.json"), c.text);
        EXPECT_EQ(backups("settings.json"), 1u);
    }
}

TEST_F(LoadState, SavedSettingsAreReadWithoutWritingAndTheStateLoadsOnItsThread) {
    const auto defaults = tq::core::default_settings();
    // Missing, damaged or not UTF-8: the defaults, and nothing is written.
    EXPECT_EQ(tq::core::read_saved_settings(data_).theme, defaults.theme);
    // Reading early must not create the file; writing the defaults is left to the full load.
    EXPECT_FALSE(fs::exists(data_ / "settings.json"));
    for (const std::string text : {"{\"theme\": ", "{\"theme\": \"\xff\"}"}) {
        write_file(data_ / "settings.json", text);
        EXPECT_EQ(tq::core::read_saved_settings(data_).theme, defaults.theme);
        EXPECT_EQ(file("settings.json"), text);
        // A full load would make one copy of such a file. This early read makes none, so that the
        // load which follows does not leave a second one.
        EXPECT_EQ(backups("settings.json"), 0u);
    }
    // What the window needs first, as the file holds it.
    write_file(data_ / "settings.json",
               R"({"theme": "light", "globalHotkey": "Alt+K", "windowBounds": {"x": 5, "y": 6, "width": 1000, "height": 700}})");
    const auto saved = tq::core::read_saved_settings(data_);
    EXPECT_EQ(saved.theme, "light");
    EXPECT_EQ(saved.global_hotkey, "Alt+K");
    // Stops the test here when the bounds are absent, because the next line dereferences them.
    ASSERT_TRUE(saved.window_bounds);
    EXPECT_EQ(saved.window_bounds->width, 1000u);
    // The load on its own thread gives the whole state.
    auto state = tq::core::start_loading_state(data_).get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->settings.lock()->theme, "light");
    EXPECT_EQ(state->bots.lock()->size(), 3u);
}

TEST_F(LoadState, SettingsMigrationsWriteOnceAndLogOnce) {
    // Missing workspace root and the retired smart-routing default: one write.
    write_file(data_ / "settings.json", R"({"theme": "light", "smartRoutingEnabled": true})");
    auto state = load();
    {
        // The guard lives to the end of this block, so the settings are unlocked again before the
        // later loads.
        auto s = state->settings.lock();
        EXPECT_EQ(s->workspace_root, (data_ / "workspace").string());
        EXPECT_FALSE(s->smart_routing_enabled);
        EXPECT_EQ(s->theme, "light");
    }
    // Reads the file itself, since the checks above would pass even if the migration had changed
    // nothing but the memory.
    auto reread = tq::core::read_settings_text(file("settings.json"));
    ASSERT_TRUE(reread);
    EXPECT_FALSE(reread->smart_routing_enabled);
    EXPECT_EQ(reread->workspace_root, (data_ / "workspace").string());
    const std::string line =
        "Migrated legacy smart_routing_enabled=true default to strict selected-model mode";
    load();
    std::string log = log_text();
    // The first and the last match share one position, so the second start has not logged the
    // migration again.
    EXPECT_EQ(log.find(line), log.rfind(line));

    // A user who opted in keeps smart routing, and the file is left alone.
    auto opted = tq::core::default_settings();
    // A root that is already set leaves the missing-root migration nothing to do, so any change to
    // the file would come from the routing flag.
    opted.workspace_root = "/srv/work";
    // Both flags are needed to keep routing on. The file at the top of this test had the first
    // without the second, and there the load switched it off.
    opted.smart_routing_enabled = opted.smart_routing_opt_in = true;
    ASSERT_TRUE(tq::core::write_settings_json(data_ / "settings.json", opted));
    const std::string before = file("settings.json");
    EXPECT_TRUE(load()->settings.lock()->smart_routing_enabled);
    EXPECT_EQ(file("settings.json"), before);
}

TEST_F(LoadState, ModelsEmptyListAndStaleKeyFlags) {
    write_file(data_ / "models.json", "[]");
    auto state = load();
    EXPECT_EQ(*state->models.lock(), tq::gateway::default_model_profiles());
    // An empty model list is a valid store: the defaults stand in for it in memory, and the file
    // keeps what the user had.
    EXPECT_EQ(file("models.json"), "[]");

    auto profiles = tq::gateway::default_model_profiles();
    ASSERT_FALSE(profiles.empty());
    // The file claims a key, but this folder holds no stored secret. The load must take the flag
    // from the secret store and so turn it back to false.
    profiles[0].has_api_key = true;
    ASSERT_TRUE(tq::gateway::save_model_profiles_to(data_ / "models.json", profiles));
    EXPECT_FALSE(load()->models.lock()->at(0).has_api_key);
}

TEST_F(LoadState, StoresOfLaterSubsystemsAreKeptWholeOrCopiedAside) {
    const std::string groups =
        "\xEF\xBB\xBF[{\"id\": \"g1\", \"title\": \"t\", \"goal\": \"g\", \"status\": \"done\", "
        "\"messages\": [], \"updatedAt\": \"u\", \"unknown\": {\"b\": 1, \"a\": 2}}]";
    // The byte-order mark, the unknown key and its b-before-a order would not all outlive a
    // rewrite, so equal bytes at the end mean that the file was left alone.
    write_file(data_ / "groups.json", groups);
    write_file(data_ / "tickets.json", "[1,");
    // Valid JSON of the wrong shape is treated like the cut-off text in the tickets file: an empty
    // list in memory and one copy aside.
    write_file(data_ / "triggers.json", R"({"not": "a list"})");
    write_file(data_ / "mcp_servers.json",
               R"([{"id": "m1", "name": "A", "transport": "stdio", "hasAuthSecret": true},
                   {"id": "m2", "name": "B", "transport": "http"}])");
    write_file(data_ / "skills_installed.json", "[]");
    {
        // The saved flags are wrong in both directions. The first server claims a secret that is
        // not stored, and the second has one but does not say so. The load should flip both. The
        // block ends the store object before the load opens the same file.
        tq::core::SecretStore secrets(data_ / "secrets.dpapi.json");
        ASSERT_TRUE(tq::core::dpapi_encrypt_secret(secrets, "mcp_secret:m2", "token"));
    }
    auto state = load();
    EXPECT_EQ(state->groups.lock()->at(0).id, "g1");
    EXPECT_TRUE(state->tickets.lock()->empty());
    EXPECT_TRUE(state->triggers.lock()->empty());
    EXPECT_EQ(backups("tickets.json"), 1u);
    EXPECT_EQ(backups("triggers.json"), 1u);
    EXPECT_EQ(backups("groups.json"), 0u);
    EXPECT_FALSE(state->mcp_servers.lock()->at(0).has_auth_secret);
    EXPECT_TRUE(state->mcp_servers.lock()->at(1).has_auth_secret);
    EXPECT_EQ(file("groups.json"), groups);
    EXPECT_EQ(file("tickets.json"), "[1,");
    // An empty list of installed skills is a choice to keep. The built-ins are written when the
    // file is absent, not when it is empty.
    EXPECT_EQ(file("skills_installed.json"), "[]");
}

TEST_F(LoadState, SessionsComeBackThroughTheDatabase) {
    // Creation and update share one time, so each session has a single date to be ordered by.
    auto session = [](std::string id, std::string at) {
        tq::chat::ChatSession s;
        s.id = std::move(id);
        s.title = "对话";
        s.created_at = s.updated_at = std::move(at);
        return s;
    };
    auto older = session("s_old", "2024-01-01T00:00:00+00:00");
    auto newer = session("s_new", "2024-02-01T00:00:00+00:00");
    tq::chat::ChatTurn turn;
    turn.id = "t1";
    turn.role = "user";
    turn.text = "你好";
    turn.at = newer.updated_at;
    newer.turns.items().push_back(turn);
    std::vector<tq::chat::ChatSession> list{newer, older};
    // The older session is saved first, so the newest-first order expected after the load is not
    // simply the order of saving.
    ASSERT_TRUE(tq::chat::persist_session(data_, older, list));
    ASSERT_TRUE(tq::chat::persist_session(data_, newer, list));

    auto state = load();
    auto sessions = state->sessions.lock();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[0].id, "s_new");
    // The turns are asked for before they are read; a session taken from the list should not be
    // assumed to hold them already.
    ASSERT_TRUE(tq::chat::load_turns(data_, (*sessions)[0]));
    EXPECT_EQ((*sessions)[0].turns.items().at(0).text, "你好");
    EXPECT_EQ((*sessions)[1].id, "s_old");
    EXPECT_TRUE(fs::exists(data_ / "tavro-sessions.db"));
}

TEST(KnowledgeBackfill, WarmVariable) {
    struct Case {
        std::optional<std::string_view> value;
        bool wanted;
    };
    // Spaces, tabs and newlines around the value are ignored, and so is case: " Off " becomes
    // "off" and means no. Unset, empty, unknown words such as "offline" and even an invalid byte
    // leave the backfill on, so a whole word has to match to turn it off.
    const Case cases[] = {
        {std::nullopt, true}, {"1", true},    {"yes", true},    {"", true},
        {"offline", true},    {"0", false},   {" Off ", false}, {"NO", false},
        {"\tfalse\n", false}, {"\xff", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
        EXPECT_EQ(tq::core::knowledge_backfill_wanted(c.value), c.wanted);
    }
}

}  // namespace

// ---------------------------------------------------------------- start-up tidying

namespace {

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask keeps
// the permission bits along with set-id and sticky, and a failed call gives -1, which equals no
// real mode.
int mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A pid that certainly ran and is gone: a child that has been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    // Leaves at once, without running the exit handlers or flushing the buffers that the child
    // copied from the test process.
    if (child == 0) ::_exit(0);
    // Collecting the child is the point of the wait below: until then it remains as a zombie and
    // its pid still looks alive. The system may hand the number out again later.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST_F(LoadState, SweepsTemporaryFilesOfDeadProcessesOnly) {
    const pid_t dead = dead_pid();
    // An hour back, far enough to count as abandoned, so age does not protect the files that are
    // meant to go.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // A temporary name is a dot, the final name, a marker, the writer's pid and a suffix. The
    // older ".tmp." marker is swept at the top of the data folder and in "sessions", the
    // ".tavro-tmp." marker also deeper down.
    const std::vector<std::string> swept = {
        fmt::format(".models.json.tmp.{}.3", dead),
        fmt::format("sessions/.s_1.json.tmp.{}.0", dead),
        fmt::format("memory/semantic/.note.md.tavro-tmp.{}.12", dead),
    };
    // These are made just as old as the swept ones, so what keeps them is the living pid or the
    // name, not the age.
    const std::vector<std::string> kept = {
        fmt::format(".models.json.tmp.{}.4", ::getpid()),   // this process's own
        fmt::format(".models.json.tmp.{}.5", ::getppid()),  // still running
        fmt::format("notes.tmp.{}.1", dead),                // not a temporary name
        // The old form outside the stores' own folders is the user's name.
        fmt::format("memory/semantic/.note.md.tmp.{}.12", dead),
        "memory/semantic/.notes.tmp.2024.12",
    };
    // The old form written a moment ago may be a file of the user's.
    const std::string fresh = fmt::format(".settings.json.tmp.{}.1", dead);
    for (const auto& f : swept) write_file(data_ / f, "sealed");
    for (const auto& f : kept) write_file(data_ / f, "x");
    write_file(data_ / fresh, "x");
    // Ages are set after writing, because writing a file sets its time to now.
    for (const auto& f : swept) fs::last_write_time(data_ / f, long_ago);
    for (const auto& f : kept) fs::last_write_time(data_ / f, long_ago);
    // This folder lies under the configuration path set by the fixture, outside the data folder,
    // so the sweep has to visit it separately.
    const fs::path key_dir = tmp_ / "config/tavro-qenta";
    const fs::path key_temp = key_dir / fmt::format(".user.key.tmp.{}.00ff", dead);
    write_file(key_temp, "k");
    fs::last_write_time(key_temp, long_ago);

    // A workspace write cut short, deep in the tree, and the user's own
    // files, some with names that look like the old temporary form.
    const std::string cut_short = fmt::format("workspace/a/b/c/d/e/.a.txt.tavro-tmp.{}.1", dead);
    // In the workspace the old marker is never enough: ".notes.tmp.2024.12" fits the old form with
    // 2024 in the place of a pid, yet it may well be the user's own file. The last name has the
    // new marker and a dead pid, so its recent time alone must keep it.
    const std::vector<std::string> users = {"workspace/a/b/c/d/e/a.txt",
                                            fmt::format("workspace/a/notes.tmp.{}.1", dead),
                                            "workspace/.notes.tmp.2024.12",
                                            "workspace/a/.report.tmp.20241216.1",
                                            "workspace/.draft.tmp.31000.cafe",
                                            fmt::format("workspace/.a.txt.tmp.{}.1", dead),
                                            // A writer that looks dead but wrote a moment ago.
                                            fmt::format("workspace/.fresh.txt.tavro-tmp.{}.1", dead)};
    write_file(data_ / cut_short, "half");
    for (const auto& f : users) write_file(data_ / f, "x");
    fs::last_write_time(data_ / cut_short, long_ago);
    for (const auto& f : users)
        if (f.find("fresh") == std::string::npos) fs::last_write_time(data_ / f, long_ago);

    load();
    // Checked straight after the load returns, so this part of the sweep has to be finished by
    // then, unlike the walk through the workspace.
    for (const auto& f : swept) EXPECT_FALSE(fs::exists(data_ / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(data_ / f)) << f;
    EXPECT_TRUE(fs::exists(data_ / fresh));
    // The workspace is walked beside the start.
    for (int i = 0; i < 500 && fs::exists(data_ / cut_short); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above polls for at most 500 times 20 ms, about ten seconds, and stops as soon as
    // the file is gone.
    EXPECT_FALSE(fs::exists(data_ / cut_short));
    for (const auto& f : users) EXPECT_TRUE(fs::exists(data_ / f)) << f;
    // The load may make the real key (the phone link's secret is sealed at
    // once); only the dead writer's leftover must go.
    EXPECT_FALSE(fs::exists(key_temp));
}

TEST_F(LoadState, PrivateFoldersAndFilesAreMadeAndTightened) {
    // Left looser by an earlier version.
    for (const char* dir : {"memory", "memory/semantic", "shared", "webview", "webview-cache"}) {
        fs::create_directories(data_ / dir);
        // Set explicitly, because the mode given by create_directories depends on the umask and
        // might already be tight enough to prove nothing.
        fs::permissions(data_ / dir, static_cast<fs::perms>(0755));
    }
    write_file(data_ / "knowledge.db", "");
    write_file(data_ / "webview-cache/hsts-storage.sqlite", "");
    fs::permissions(data_ / "knowledge.db", static_cast<fs::perms>(0644));
    fs::permissions(data_ / "webview-cache/hsts-storage.sqlite", static_cast<fs::perms>(0644));

    load();
    // "memory/episodic" and "workspace" were not made above, so the load has to create them with
    // this mode, while the others go from 0755 to 0700.
    for (const char* dir : {"memory", "memory/semantic", "memory/episodic", "shared", "workspace",
                            "webview", "webview-cache"})
        EXPECT_EQ(mode_of(data_ / dir), 0700) << dir;
    // Tightening the folder is not enough; the files go from 0644 to 0600 as well, including the
    // one inside "webview-cache".
    for (const char* file : {"knowledge.db", "webview-cache/hsts-storage.sqlite"})
        EXPECT_EQ(mode_of(data_ / file), 0600) << file;
}

TEST(KnowledgeDbFile, IsCreatedPrivate) {
    TempDir t;
    ASSERT_TRUE(tq::knowledge::open_knowledge_db(t.path()));
    EXPECT_EQ(mode_of(t / "knowledge.db"), 0600);
}

// A store too large to be one this program wrote is moved aside whole at
// start; the user is told once (the start-up notices) and the log says so.
TEST_F(LoadState, AnOversizedStoreMovedAsideIsToldAndLogged) {
    const fs::path models = data_ / "models.json";
    // Valid content, so that size is the one reason to move the file. The call below stretches it
    // to 536870913 bytes, one more than 512 MiB.
    write_file(models, "[]");
    // Sparse: the size is what counts, not the bytes.
    ASSERT_EQ(::truncate(models.c_str(), (512ll << 20) + 1), 0);
    auto state = load();
    // Either outcome is accepted: no file under the old name, or a new and small one. The size is
    // asked for after the existence check because file_size throws on a missing file.
    EXPECT_FALSE(fs::exists(models) && fs::file_size(models) > (512ull << 20));
    const auto notices = tq::backup::take_startup_notices(data_);
    ASSERT_EQ(notices.size(), 1u);
    // The match ends at the dot after the second file name, so the suffix given to the moved file
    // is left open.
    EXPECT_NE(notices[0].find("数据文件 models.json 超过 512 MiB 上限，已移到同目录的 models.json."), std::string::npos)
        << notices[0];
    EXPECT_NE(log_text().find("数据文件 models.json 超过 512 MiB 上限"), std::string::npos);
    // Said once: the next start has nothing more to tell.
    load();
    // The notices were taken above and the large file is no longer under its old name, so the
    // second start must not raise the message again.
    EXPECT_TRUE(tq::backup::take_startup_notices(data_).empty());
}
