/*
 * Runs triggers end to end and checks what each run reports, stores and announces. Rules are saved
 * through trigger_save and then fired by the trigger_run_now command, by calling run_trigger
 * directly or by a scheduler check. The tests then read the rule back from the harness state to
 * see what the run wrote. A run that is skipped or fails still gives a normal command reply, with
 * the outcome in the fired flag, the summary and the rule's last status.
 */
#include <gtest/gtest.h>

#include "agents/event_recorder.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "triggers/run.hpp"
#include "triggers/scheduler.hpp"
#include "triggers/store.hpp"

namespace tq::triggers {
namespace {

namespace fs = std::filesystem;
using json::Json;

class TriggerRun : public ::testing::Test {
  protected:
    // Given fields override the default name and kind. The id is read from the first rule in the
    // reply, which is right for a new rule because those are inserted in front; when editing, it
    // holds only if the edited rule stands first.
    std::string add(Json fields) {
        Json in = {{"name", "巡检"}, {"kind", "interval"}};
        for (auto& [k, v] : fields.items()) in[k] = v;
        return h.ok("trigger_save", {{"input", in}})[0]["id"];
    }
    // Gives back a copy, so call it again after a run to see what was written. An unknown id
    // yields a default-constructed rule, not a failure.
    TriggerRule stored(const std::string& id) {
        for (const auto& r : *h.state().triggers.lock())
            if (r.id == id) return r;
        return {};
    }
    fs::path workspace() { return h.state().settings.lock()->workspace_root; }

    test::CommandHarness h;
};

TEST_F(TriggerRun, AFiredRunIsRememberedStoredAndAnnounced) {
    // Installed before the rule is saved, so the single event expected below also shows that
    // saving announces nothing.
    test::ScopedRecorder rec;
    // This test sets up no channel named im_gone; the run must count as fired all the same.
    const std::string id = add({{"prompt", "看看日报"}, {"notifyChannelId", "im_gone"}});
    Json r = h.ok("trigger_run_now", {{"id", id}});
    EXPECT_EQ(r["fired"], true);
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(r["summary"], "[Trigger: 巡检 (interval)] 目标=定时周期 | 指令=看看日报 | 摘要：看看日报");
    EXPECT_FALSE(r.contains("approvalTicket"));
    EXPECT_EQ(r["rule"]["runCount"], 1);
    EXPECT_EQ(r["rule"]["lastStatus"], "fired");

    auto events = rec.recorder->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "trigger:fired");
    // Listeners get the same object as the caller of the command.
    EXPECT_EQ(events[0].second, r);

    h.restart();  // the file holds the run
    EXPECT_EQ(stored(id).run_count, 1u);
    EXPECT_EQ(stored(id).last_output, r["summary"]);
    // An unknown id is a command error, unlike a run that is merely skipped.
    EXPECT_EQ(h.err("trigger_run_now", {{"id", "nope"}}), "找不到指定触发器");
}

TEST_F(TriggerRun, ConditionsDecideBeforeFiring) {
    struct Case {
        const char* condition;
        const char* status;
        bool fired;
    };
    // A new rule's run count is far below 5, so the second condition is false and the run is
    // skipped. The parentheses in the third are refused instead of evaluated, which ends in an
    // error status.
    const Case cases[] = {
        {"changed == true", "fired", true},
        {"runCount > 5", "skipped", false},
        {"manual == (true)", "error", false},
    };
    for (const auto& c : cases) {
        const std::string id = add({{"conditionExpr", c.condition}});
        Json r = h.ok("trigger_run_now", {{"id", id}});
        EXPECT_EQ(r["fired"], c.fired) << c.condition;
        EXPECT_EQ(r["rule"]["lastStatus"], c.status) << c.condition;
        if (std::string_view(c.status) == "skipped") {
            EXPECT_EQ(r["summary"], std::string("未满足触发条件：") + c.condition);
        }
        if (std::string_view(c.status) == "error") {
            // rfind with position 0 only looks at the start of the string, so this is a prefix
            // test.
            EXPECT_EQ(r["summary"].get<std::string>().rfind("条件表达式被安全拦截：", 0), 0u) << r["summary"];
        }
    }
}

TEST_F(TriggerRun, FileWatchSeesChangesAndStaysInsideTheWorkspace) {
    fs::create_directories(workspace());
    test::write_file(workspace() / "notes.txt", "价格 100");
    const std::string id = add({{"kind", "file_watch"}, {"target", "notes.txt"}});
    TriggerRule rule = stored(id);
    // The last argument tells a manual run from a scheduled one. With no earlier hash to compare
    // against, the first scheduled run counts as a change.
    auto first = run_trigger(h.state(), rule, false);
    EXPECT_TRUE(first.fired);
    EXPECT_EQ(first.rule.last_hash.size(), 64u);
    // Unchanged on a scheduled run, fired on a manual one.
    auto again = run_trigger(h.state(), stored(id), false);
    // These runs start from stored(id) because the local rule was copied before the first run and
    // lacks the hash written back by it.
    EXPECT_FALSE(again.fired);
    EXPECT_EQ(again.summary, "目标内容未发生变化，跳过触发");
    EXPECT_TRUE(run_trigger(h.state(), stored(id), true).fired);
    test::write_file(workspace() / "notes.txt", "价格 120");
    auto changed = run_trigger(h.state(), stored(id), false);
    EXPECT_TRUE(changed.fired);
    EXPECT_NE(changed.summary.find("价格 120"), std::string::npos) << changed.summary;

    // A target outside the workspace is refused when saved, by a page or a
    // bot; one stored before (or made to escape later) fails its run.
    const size_t kept = h.state().triggers.lock()->size();
    // The last target steps into sub and then up twice, so it still ends outside the workspace,
    // and the blanks around it must not hide that.
    for (const char* target : {"../outside.txt", "/etc/passwd", " sub/../../x "}) {
        Json in = {{"name", "巡检"}, {"kind", "file_watch"}, {"target", target}};
        EXPECT_TRUE(h.err("trigger_save", {{"input", in}}).starts_with("ERR_PATH_ESCAPE")) << target;
        TriggerRuleInput bot;
        bot.name = "巡检";
        bot.kind = "file_watch";
        bot.target = target;
        auto made = create_trigger_from_bot(h.state(), bot);
        ASSERT_FALSE(made) << target;
        EXPECT_TRUE(made.error().starts_with("ERR_PATH_ESCAPE")) << made.error();
    }
    EXPECT_EQ(h.state().triggers.lock()->size(), kept);
    TriggerRule outside = stored(id);
    outside.id = "trg_outside";
    outside.target = "../outside.txt";
    // Pushed straight into the state to get past the check made on saving, so the run itself has
    // to refuse the target.
    h.state().triggers.lock()->push_back(outside);
    auto r = h.ok("trigger_run_now", {{"id", "trg_outside"}});
    EXPECT_EQ(r["fired"], false);
    EXPECT_EQ(r["rule"]["lastStatus"], "error");
    EXPECT_NE(r["summary"].get<std::string>().find("ERR_PATH_ESCAPE"), std::string::npos) << r["summary"];
    // A missing file inside the workspace can be saved as a target; it fails only when the run
    // tries to read it.
    auto missing = h.ok("trigger_run_now", {{"id", add({{"kind", "file_watch"}, {"target", "gone.txt"}})}});
    EXPECT_EQ(missing["summary"].get<std::string>().rfind("读取监控文件失败: ", 0), 0u) << missing["summary"];
}

TEST_F(TriggerRun, TheWriteBackKeepsEditsMadeDuringTheRunAndForgetsDeletedRules) {
    const std::string id = add({});
    // Stands for the copy a running trigger works on, taken before the edit below.
    TriggerRule copy = stored(id);
    add({{"id", id}, {"name", "改过"}, {"enabled", false}});  // saved while the run goes on
    // The run still sees the old name and enabled flag, but writing back may touch only the run
    // fields; storing the whole copy would undo the edit.
    run_trigger(h.state(), copy, true);
    EXPECT_EQ(stored(id).name, "改过");
    EXPECT_FALSE(stored(id).enabled);
    EXPECT_EQ(stored(id).run_count, 1u);

    h.ok("trigger_delete", {{"id", id}});
    // The run finishes and reports fired, yet its write-back must not insert the deleted rule
    // again.
    auto r = run_trigger(h.state(), copy, true);
    EXPECT_TRUE(r.fired);
    EXPECT_TRUE(h.state().triggers.lock()->empty());
}

TEST_F(TriggerRun, ASchedulerCheckRunsTheDueRules) {
    const std::string due = add({});
    const std::string off = add({{"enabled", false}});
    // An interval rule that has never run is due at once, while a disabled one is passed over.
    cron_scheduler_check(h.state(), std::nullopt);
    EXPECT_EQ(stored(due).run_count, 1u);
    EXPECT_EQ(stored(off).run_count, 0u);
    cron_scheduler_check(h.state(), std::nullopt);  // not due again for 30 minutes
    EXPECT_EQ(stored(due).run_count, 1u);
}

}  // namespace
}  // namespace tq::triggers
