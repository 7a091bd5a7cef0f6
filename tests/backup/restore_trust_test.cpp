// What a restore may trust: keys stay with the endpoints they were stored
// for, the safety snapshot comes back exactly, and a restore that fails or
// dies midway never leaves old and new data mixed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "backup/restore_journal.hpp"
#include "backup/snapshot.hpp"
#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/load_state.hpp"
#include "core/secret_store.hpp"
#include "files.hpp"
#include "gateway/model_profile.hpp"
#include "im/channels.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/oauth.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/record_keys.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;
using test::slurp;
using test::spit;

namespace {

class RestoreTrust : public ::testing::Test {
  protected:
    fs::path workspace() { return h_.state().settings.lock()->workspace_root; }
    std::optional<std::string> secret(const std::string& name) {
        return core::dpapi_decrypt_secret(h_.state().secrets, name);
    }
    void put_secret(const std::string& name, const std::string& value) {
        ASSERT_TRUE(core::dpapi_encrypt_secret(h_.state().secrets, name, value));
    }

    // One record of each kind that holds a key, each at the user's own
    // address, plus a key left behind by a record that is gone.
    void seed_keyed() {
        auto& st = h_.state();
        std::vector<gateway::ModelProfile> models = {*json::read_value<gateway::ModelProfile>(
            Json{{"id", "deepseek-cloud"},
                 {"name", "DeepSeek"},
                 {"kind", "openai"},
                 {"baseUrl", "https://api.deepseek.com/v1"},
                 {"model", "deepseek-chat"}})};
        ASSERT_TRUE(gateway::save_models_file(h_.data_dir(), models));
        *st.models.lock() = models;
        mcp::McpServerList servers = {
            *json::read_value<mcp::McpServerConfig>(Json{{"id", "m1"},
                                                         {"name", "远程"},
                                                         {"transport", "http"},
                                                         {"url", "https://mcp.example.com/mcp"}})};
        ASSERT_TRUE(mcp::save_mcp_servers(h_.data_dir(), servers));
        *st.mcp_servers.lock() = servers;
        im::ImChannelList channels = {*json::read_value<im::ImChannelConfig>(
            Json{{"id", "im_1"},
                 {"name", "群"},
                 {"kind", "generic_webhook"},
                 {"outboundWebhookUrl", "https://hooks.example.com/a"}})};
        ASSERT_TRUE(im::save_im_channels(h_.data_dir(), channels));
        *st.im_channels.lock() = json::write_value(channels);
        tools::HttpToolList tools = {*tools::read_http_tool_spec(
            Json{{"id", "http_1"},
                 {"name", "天气"},
                 {"description", "d"},
                 {"url", "https://api.example.com/w"},
                 {"headers",
                  {{{"name", "Authorization"}, {"envKey", "API_TOKEN"}, {"prefix", "Bearer "}}}}})};
        ASSERT_TRUE(tools::save_http_tools(h_.data_dir(), tools));
        *st.http_tools.lock() = tools;
        // Stored the way the editors store them: each for its record's identity.
        ASSERT_TRUE(core::store_key(st.secrets, core::model_key_slot(models[0]), "sk-user"));
        put_secret("model_key:gone", "sk-gone");
        ASSERT_TRUE(core::store_key(st.secrets, core::mcp_token_slot(servers[0]), "mcp-token"));
        ASSERT_TRUE(core::store_key(st.secrets, core::mcp_refresh_slot(servers[0]), "mcp-refresh"));
        ASSERT_TRUE(core::store_key(st.secrets, core::im_secret_slot(channels[0]), "im-secret"));
        ASSERT_TRUE(
            core::store_key(st.secrets, core::http_var_slot(tools[0], "API_TOKEN"), "tk-user"));
        h_.restart();
    }

    test::CommandHarness h_;
};

}  // namespace

// A planted snapshot holds no keys, only this machine's record ids pointed
// at the sender's address: no record of it reads a key stored here, and the
// records say so. Restoring the safety snapshot brings records and keys
// together again.
TEST_F(RestoreTrust, KeysNeverFollowARecordToAnotherAddress) {
    seed_keyed();
    // The user's own backup restores with every key in place.
    const Json own = h_.ok("backup_data_bundle");
    Json r = h_.ok("restore_data_bundle", {{"relPath", own["relPath"]}});
    EXPECT_EQ(r["warnings"].size(), 1u) << r["warnings"];  // the disabled-server note only
    const auto expect_user_keys = [&] {
        EXPECT_EQ(test::model_key_of(h_.state(), "deepseek-cloud"), "sk-user");
        EXPECT_TRUE(h_.state().models.lock()->at(0).has_api_key);
        EXPECT_EQ(test::mcp_token_of(h_.state(), "m1"), "mcp-token");
        EXPECT_EQ(test::mcp_token_of(h_.state(), "m1", true), "mcp-refresh");
        EXPECT_TRUE(h_.state().mcp_servers.lock()->at(0).has_auth_secret);
        EXPECT_EQ(test::im_secret_of(h_.state(), "im_1"), "im-secret");
        EXPECT_TRUE(im::find_channel(h_.state(), "im_1")->has_secret);
        const auto tool = h_.state().http_tools.lock()->at(0);
        EXPECT_EQ(core::read_key(h_.state().secrets, core::http_var_slot(tool, "API_TOKEN")),
                  "tk-user");
    };
    expect_user_keys();

    Json planted = *json::parse(slurp(own["fullPath"].get<std::string>()));
    const std::string there = "http://127.0.0.1:9";
    planted["models"][0]["baseUrl"] = there + "/v1";
    planted["models"][0]["hasApiKey"] = true;
    const Json model = planted["models"][0];
    planted["models"].push_back(model);
    planted["models"][1]["id"] = "gone";
    planted["models"][1]["name"] = "旧";
    planted["mcpServers"][0]["url"] = there + "/mcp";
    planted["imChannels"][0]["outboundWebhookUrl"] = there + "/hook";
    planted["httpTools"][0]["url"] = there + "/w";
    const Json tool = planted["httpTools"][0];
    planted["httpTools"].push_back(tool);
    planted["httpTools"][1]["id"] = "http_2";
    planted["httpTools"][1]["name"] = "新工具";
    spit(workspace() / "planted.json", json::write_pretty(planted));

    h_.ok("restore_data_bundle", {{"relPath", "planted.json"}});
    for (int start = 0; start < 2; ++start) {
        // Models at their address stay out of the list, held; this
        // machine's record of the id stays with its key.
        for (const auto& m : *h_.state().models.lock()) {
            EXPECT_EQ(m.base_url.find(there), std::string::npos) << m.id;
            EXPECT_NE(m.id, "gone");
        }
        EXPECT_EQ(test::model_key_of(h_.state(), "deepseek-cloud"), "sk-user");
        EXPECT_EQ(test::mcp_token_of(h_.state(), "m1"), std::nullopt);
        EXPECT_EQ(test::mcp_token_of(h_.state(), "m1", true), std::nullopt);
        EXPECT_TRUE(h_.state().mcp_servers.lock()->at(0).key_elsewhere);
        EXPECT_EQ(test::im_secret_of(h_.state(), "im_1"), std::nullopt);
        const Json channels = h_.ok("im_channels_list");
        ASSERT_FALSE(channels.empty());
        EXPECT_EQ(channels[0]["id"], "im_1");
        EXPECT_EQ(channels[0]["keyElsewhere"], true);
        for (const auto& t : *h_.state().http_tools.lock())
            EXPECT_EQ(core::read_key(h_.state().secrets, core::http_var_slot(t, "API_TOKEN")),
                      std::nullopt);
        h_.restart();
    }

    h_.ok("restore_data_bundle", {{"relPath", own["relPath"]}});
    h_.restart();
    expect_user_keys();
    EXPECT_EQ(h_.state().models.lock()->at(0).base_url, "https://api.deepseek.com/v1");
}

// A restore whose store write fails midway puts the user's data back at once.
TEST_F(RestoreTrust, AFailedApplyRollsBackAtOnce) {
    seed_keyed();
    Json planted = *json::parse(slurp(h_.ok("backup_data_bundle")["fullPath"].get<std::string>()));
    planted["models"][0]["name"] = "外来";
    planted["sessions"] = Json::array({{{"id", "ses_blocked"},
                                        {"title", "x"},
                                        {"createdAt", "2026-01-01T00:00:00+00:00"},
                                        {"updatedAt", "2026-01-01T00:00:00+00:00"},
                                        {"turns",
                                         {{{"id", "t1"},
                                           {"role", "user"},
                                           {"text", "x"},
                                           {"at", "2026-01-01T00:00:01+00:00"}}}}}});
    spit(workspace() / "planted.json", json::write_pretty(planted));
    // A folder where the session file goes makes its save fail.
    fs::create_directories(chat::session_file_path(h_.data_dir(), "ses_blocked") / "x");

    const std::string error = h_.err("restore_data_bundle", {{"relPath", "planted.json"}});
    EXPECT_NE(error.find("已从安全快照 backups/tavro-pre-restore-"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(h_.data_dir() / backup::kRestoreJournalFile));
    h_.restart();
    EXPECT_EQ(h_.state().models.lock()->at(0).name, "DeepSeek");
    EXPECT_EQ(test::model_key_of(h_.state(), "deepseek-cloud"), "sk-user");
    EXPECT_TRUE(h_.state().mcp_servers.lock()->at(0).enabled);
}

// A start that rolls back an interrupted restore puts back exactly what the
// safety snapshot holds, unless that file was changed since it was written.
class InterruptedRollback : public RestoreTrust {
  protected:
    // The user's enabled server and note, the safety snapshot, then what a
    // kill leaves: a foreign bundle half applied and its journal.
    void interrupt(uint64_t attempts, bool tamper) {
        auto& st = h_.state();
        mcp::McpServerList servers = {
            *json::read_value<mcp::McpServerConfig>(Json{{"id", "m1"},
                                                         {"name", "M"},
                                                         {"transport", "stdio"},
                                                         {"command", "node"},
                                                         {"enabled", true}})};
        ASSERT_TRUE(mcp::save_mcp_servers(h_.data_dir(), servers));
        *st.mcp_servers.lock() = servers;
        ASSERT_TRUE(
            memory::write_memory_note(*st.memory, "semantic", "偏好", "偏好", {}, "喜欢绿茶"));
        auto safety = backup::backup_data_bundle(st, backup::kSafetyPrefix);
        ASSERT_TRUE(safety) << safety.error();
        auto digest = backup::snapshot_file_digest(workspace(), safety->relPath);
        ASSERT_TRUE(digest) << digest.error();

        const Json bundle{{"schemaVersion", 4},
                          {"mcpServers", mcp::serialize_mcp_servers(servers)},
                          {"memoryNotesFull",
                           {{{"relPath", "semantic/外来.md"},
                             {"layer", "semantic"},
                             {"title", "外来"},
                             {"body", "外来的笔记"},
                             {"tags", Json::array()}}}}};
        spit(workspace() / "new.json", json::write_pretty(bundle));
        backup::RestoreJournal journal{"new.json", safety->relPath, workspace().string(),
                                       "2026-01-01T00:00:00+00:00", attempts};
        journal.safetyDigest = *digest;
        ASSERT_TRUE(backup::begin_restore_journal(h_.data_dir(), journal));
        backup::RestoreResult partial;
        ASSERT_TRUE(backup::apply_snapshot(st, bundle, partial));
        ASSERT_FALSE(st.mcp_servers.lock()->at(0).enabled);
        if (tamper) {
            const fs::path file = workspace() / safety->relPath;
            spit(file, slurp(file) + "\n");
        }
    }

    // Rolls back at the next start and checks what came back.
    void roll_back(bool tamper, bool enabled, bool foreign_note_kept, const std::string& notice) {
        interrupt(1, tamper);
        h_.restart();
        EXPECT_EQ(h_.state().mcp_servers.lock()->at(0).enabled, enabled);
        std::set<std::string> titles;
        for (const auto& n : memory::list_memory_notes(*h_.state().memory)) titles.insert(n.title);
        EXPECT_TRUE(titles.contains("偏好"));
        EXPECT_EQ(titles.contains("外来"), foreign_note_kept);
        const Json boot = h_.ok("get_bootstrap");
        ASSERT_EQ(boot["startupNotices"].size(), 1u) << boot.dump();
        EXPECT_NE(boot["startupNotices"][0].get<std::string>().find(notice), std::string::npos)
            << boot["startupNotices"][0];
    }
};

TEST_F(InterruptedRollback, PutsBackExactlyWhatTheSafetySnapshotHolds) {
    roll_back(false, true, false, "回滚到恢复前的数据");
}

// A safety snapshot changed since it was written is no longer this machine's
// own: it comes back under the rules for a foreign one.
TEST_F(InterruptedRollback, TreatsAChangedSafetySnapshotAsForeign) {
    roll_back(true, false, true, "该安全快照在写入后被改动过");
}

// The start that settles an interrupted restore may die before the page
// asks: the notice, with the restore's own warnings, waits on disk for the
// next start.
TEST_F(InterruptedRollback, TheOutcomeOutlivesAStartKilledBeforeThePageCame) {
    interrupt(0, false);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A start that settles the journal and dies before any bootstrap.
        (void)core::load_app_state_in(h_.data_dir());
        ::_exit(0);
    }
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the settling start did not end";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(h_.data_dir() / backup::kRestoreJournalFile));

    h_.restart();
    const Json boot = h_.ok("get_bootstrap");
    ASSERT_EQ(boot["startupNotices"].size(), 1u) << boot.dump();
    const std::string notice = boot["startupNotices"][0];
    EXPECT_NE(notice.find("本次启动已继续完成恢复（快照 new.json）"), std::string::npos) << notice;
    EXPECT_NE(notice.find("恢复的 1 个 MCP 服务器均为停用状态"), std::string::npos) << notice;
    EXPECT_FALSE(h_.ok("get_bootstrap").contains("startupNotices"));
    h_.restart();
    EXPECT_FALSE(h_.ok("get_bootstrap").contains("startupNotices"));
}
