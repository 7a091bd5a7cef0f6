// A restore runs off the command lane, so other commands run beside it. A
// write answered ok must not be swept away by it: writes while it runs are
// refused with the reason, reads and stops still answer, and every session
// answered ok is afterwards in the list or in the restore's safety snapshot.
// Runs begun before it hold their turn to the end: the restore stops the
// chat turns and group runs and waits for the rest before its safety
// snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/tool_dispatch.hpp"
#include "companion/backend.hpp"
#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/restore_gate.hpp"
#include "core/secret_store.hpp"
#include "files.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "triggers/scheduler.hpp"
#include "triggers/store.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;

namespace {

const std::string kRefused(core::kRestoreRunningText);

std::future<core::CommandAnswer> call_async(test::CommandHarness& h, std::string name, Json args) {
    auto done = std::make_shared<std::promise<core::CommandAnswer>>();
    auto future = done->get_future();
    core::CommandCall call{std::move(name), std::move(args),
                           [done](core::CommandAnswer a) { done->set_value(std::move(a)); }};
    EXPECT_TRUE(core::dispatch_command(core::command_table(), h.state(), std::move(call)));
    return future;
}

std::future<core::CommandAnswer> restore_async(test::CommandHarness& h, const std::string& rel) {
    return call_async(h, "restore_data_bundle", Json{{"relPath", rel}});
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

// Runs begun before a restore, and writers that are no command of their own,
// beside it: whatever a run writes lands before the restore's safety
// snapshot (the restore stops chat turns and group runs and waits for the
// rest), and a write that comes once the restore has begun is refused with
// the reason, never answered ok and then swept away.

constexpr std::string_view kKey = "sk-gated-key";

// A chat-completions provider whose answers wait for the test's word, so a
// run is held at a known point while a restore begins beside it.
class GatedModel {
  public:
    GatedModel() : go_(released_.get_future().share()) {
        server_.on("/v1/chat/completions", [this](test::HttpExchange& ex) {
            {
                std::lock_guard lock(mu_);
                ++arrived_;
            }
            cv_.notify_all();
            go_.wait();
            answer(ex);
        });
    }
    ~GatedModel() {
        release();
        server_.stop();
    }

    std::string base_url() const { return server_.url("/v1"); }
    void wait_for_a_request() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return arrived_ > 0; });
    }
    void release() {
        std::call_once(released_once_, [&] { released_.set_value(); });
    }

  private:
    static void answer(test::HttpExchange& ex) {
        auto body = json::parse(ex.request().body);
        const bool stream = body && body->is_object() && body->value("stream", false);
        const Json usage = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
        if (!stream) {
            const Json reply = {{"id", "c1"},
                                {"object", "chat.completion"},
                                {"created", 0},
                                {"model", "m-gated"},
                                {"choices", Json::array({{{"index", 0},
                                                          {"message", {{"role", "assistant"}, {"content", "摘要已写好"}}},
                                                          {"finish_reason", "stop"}}})},
                                {"usage", usage}};
            ex.respond(200, json::write_compact(reply), {{"Content-Type", "application/json"}});
            return;
        }
        ex.begin_stream(200, {{"Content-Type", "text/event-stream"}});
        const Json piece = {{"id", "c1"},
                            {"object", "chat.completion.chunk"},
                            {"created", 0},
                            {"model", "m-gated"},
                            {"choices", Json::array({{{"index", 0},
                                                      {"delta", {{"role", "assistant"}, {"content", "摘要已写好"}}},
                                                      {"finish_reason", nullptr}}})}};
        const Json last = {{"id", "c1"},
                           {"object", "chat.completion.chunk"},
                           {"created", 0},
                           {"model", "m-gated"},
                           {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
                           {"usage", usage}};
        ex.write_raw("data: " + json::write_compact(piece) + "\n\n");
        ex.write_raw("data: " + json::write_compact(last) + "\n\n");
        ex.write_raw("data: [DONE]\n\n");
    }

    test::HttpTestServer server_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t arrived_ = 0;
    std::promise<void> released_;
    std::shared_future<void> go_;
    std::once_flag released_once_;
};


class RunsBesideARestore : public ::testing::Test {
  protected:
    void SetUp() override {
        gateway::ModelProfile p;
        p.id = "gated";
        p.name = "Gated";
        p.kind = "openai";
        p.base_url = model.base_url();
        p.model = "m-gated";
        p.active = true;
        p.has_api_key = true;
        ASSERT_TRUE(core::store_key(h.state().secrets, core::model_key_slot(p), kKey));
        *h.state().models.lock() = {p};
        auto s = h.state().settings.lock();
        s->ollama_url = "http://127.0.0.1:1";
        s->workspace_root = (h.root() / "ws").string();
        fs::create_directories(h.root() / "ws");
    }

    // The safety snapshot a restore answered with, parsed.
    Json safety_of(const core::CommandAnswer& restored) {
        const fs::path root = h.state().settings.lock()->workspace_root;
        return json::parse(test::slurp(root / restored.value["safetyBackupPath"].get<std::string>())).value();
    }

    // Begins `command`, restores the snapshot taken before it once the run
    // waits on its model, then lets the model answer.
    struct Beside {
        core::CommandAnswer restored, answered;
        Json safety;
    };
    Beside restore_beside(std::string command, Json args) {
        const std::string rel = h.ok("backup_data_bundle")["relPath"];
        auto run = call_async(h, std::move(command), std::move(args));
        model.wait_for_a_request();
        Beside out;
        out.restored = restore_async(h, rel).get();
        model.release();
        out.answered = run.get();
        if (out.restored.ok) out.safety = safety_of(out.restored);
        return out;
    }

    test::CommandHarness h;
    GatedModel model;
};

const Json* find_by(const Json& list, std::string_view key, std::string_view value) {
    for (const auto& item : list)
        if (item.is_object() && item.value(std::string(key), std::string()) == value) return &item;
    return nullptr;
}

// The restore says how many runs it stopped.
bool says_it_stopped_one(const core::CommandAnswer& restored) {
    for (const auto& w : restored.value["warnings"])
        if (w.get<std::string>().find("停止了 1 个进行中的对话或群聊任务") != std::string::npos) return true;
    return false;
}

// A chat turn waiting on its model when the restore begins is stopped, and
// says so; its answer is in the safety snapshot.
TEST_F(RunsBesideARestore, AChatTurnUnderWayIsStoppedAndItsAnswerIsInTheSafetySnapshot) {
    const Beside b =
        restore_beside("send_chat", {{"sessionId", "ses_before"}, {"text", "写一份每日摘要"}, {"enableTools", false}});
    ASSERT_TRUE(b.restored.ok) << b.restored.value.dump();
    EXPECT_TRUE(says_it_stopped_one(b.restored)) << b.restored.value["warnings"].dump();
    ASSERT_TRUE(b.answered.ok) << b.answered.value.dump();
    const Json* kept = find_by(b.safety["sessions"], "id", "ses_before");
    ASSERT_NE(kept, nullptr) << "the turn's session is not in the safety snapshot";
    ASSERT_EQ((*kept)["turns"].size(), 2u) << "the turn's answer landed after the safety snapshot";
    EXPECT_NE((*kept)["turns"][1].dump().find("开始恢复数据快照，本轮已停止"), std::string::npos)
        << (*kept)["turns"][1].dump();
}

TEST_F(RunsBesideARestore, AGroupRunUnderWayIsStoppedAndKeptInTheSafetySnapshot) {
    const Beside b = restore_beside("run_group_task", {{"goal", "写一份每日摘要"}, {"participantIds", {"chief"}}});
    ASSERT_TRUE(b.restored.ok) << b.restored.value.dump();
    EXPECT_TRUE(says_it_stopped_one(b.restored)) << b.restored.value["warnings"].dump();
    bool kept = false;
    for (const auto& g : b.safety["groups"]) kept = kept || g.value("goal", std::string()) == "写一份每日摘要";
    EXPECT_TRUE(kept) << "the group run landed after the safety snapshot: " << b.answered.value.dump();
}

// A trigger firing cannot be stopped half way: the restore waits for it, and
// the firing's record is in the safety snapshot.
TEST_F(RunsBesideARestore, ATriggerFiringUnderWayHoldsTheRestoreUntilItHasWritten) {
    {
        auto rules = h.state().triggers.lock();
        triggers::TriggerRule rule;
        rule.id = "trg_daily";
        rule.name = "每日摘要";
        rule.kind = "interval";
        rule.bot_id = "chief";
        rule.prompt = "写一份每日摘要";
        rules->push_back(rule);
        ASSERT_TRUE(triggers::save_triggers(h.state().data_dir, *rules));
    }
    const std::string rel = h.ok("backup_data_bundle")["relPath"];
    std::jthread scheduler([&] { (void)triggers::cron_scheduler_check(h.state(), std::nullopt); });
    model.wait_for_a_request();

    auto restoring = restore_async(h, rel);
    while (!h.state().restore_gate.restoring()) std::this_thread::yield();
    // Nothing but the firing holds the restore: it cannot end before the
    // firing is let go.
    EXPECT_NE(restoring.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    model.release();
    const core::CommandAnswer restored = restoring.get();
    scheduler.join();
    ASSERT_TRUE(restored.ok) << restored.value.dump();
    const Json safety = safety_of(restored);
    const Json* fired = find_by(safety["triggers"], "id", "trg_daily");
    ASSERT_NE(fired, nullptr);
    EXPECT_EQ((*fired)["runCount"], 1) << "the firing landed after the safety snapshot: " << fired->dump();
}

// Agent tools that write ask the gate: while a restore runs each is refused
// with the reason and writes nothing; afterwards the same call goes through.
TEST_F(RunsBesideARestore, WritingAgentToolsAreRefusedWithTheReasonWhileARestoreRuns) {
    struct Case {
        const char* tool;
        Json args;
    };
    const Case cases[] = {
        {"trigger_create",
         {{"name", "每日摘要"}, {"kind", "interval"}, {"botId", "chief"}, {"prompt", "写一份每日摘要"}}},
        {"bot_create", {{"name", "情报官"}, {"domain", "新闻"}, {"soul", "简短"}}},
        {"memory.save", {{"text", "恢复中记下的"}}},
        {"workspace.write_file", {{"path", "during.txt"}, {"content", "x"}}},
    };
    agents::ToolContext ctx;
    ctx.bot_id = "chief";
    ctx.data_dir = h.state().data_dir;
    ctx.workspace_root = h.root() / "ws";
    ctx.memory = h.state().memory;
    ctx.secrets = &h.state().secrets;
    ctx.state = &h.state();
    const auto stores = [&] {
        return std::make_tuple(h.state().triggers.lock()->size(), h.state().bots.lock()->size(),
                               fs::exists(h.root() / "ws" / "during.txt"), h.ok("memory_list").dump());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto before = stores();
        {
            auto gate = h.state().restore_gate.restore();
            ASSERT_TRUE(gate.has_value());
            const Json answer = agents::execute_agent_tool(c.tool, c.args, ctx);
            EXPECT_EQ(answer.value("error", std::string()), kRefused) << answer.dump();
            EXPECT_EQ(answer.value("ok", true), false);
        }
        EXPECT_EQ(stores(), before);
        const Json after = agents::execute_agent_tool(c.tool, c.args, ctx);
        EXPECT_NE(after.value("ok", false), false) << after.dump();
        EXPECT_NE(stores(), before);
    }
}

}  // namespace
