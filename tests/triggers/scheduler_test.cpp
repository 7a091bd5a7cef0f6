#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.hpp"
#include "triggers/scheduler.hpp"
#include "util/time.hpp"

namespace tq::triggers {
namespace {

util::SysTime sched_at(const char* rfc3339) { return *util::parse_rfc3339(rfc3339); }

TriggerRule rule(std::string kind, std::string cron, std::string last_run_at, uint64_t interval = 30) {
    TriggerRule r;
    r.id = "t";
    r.name = "n";
    r.kind = std::move(kind);
    r.cron_expr = std::move(cron);
    r.last_run_at = std::move(last_run_at);
    r.interval_minutes = interval;
    return r;
}

bool due(const TriggerRule& r, const char* now, std::optional<const char*> previous = std::nullopt) {
    std::optional<util::SysTime> prev;
    if (previous) prev = sched_at(*previous);
    return due_cron_triggers({r}, sched_at(now), prev).size() == 1;
}

class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("TZ", "Europe/Berlin");
        tzset();
    }
    void TearDown() override { tzset(); }
    test::ScopedEnv env_;
};

TEST_F(Scheduler, IntervalRulesCountWholeMinutes) {
    EXPECT_TRUE(due(rule("interval", "", ""), "2026-05-04T10:00:00+00:00"));
    EXPECT_TRUE(due(rule("web_watch", "", "not a time"), "2026-05-04T10:00:00+00:00"));
    EXPECT_FALSE(due(rule("interval", "", "2026-05-04T09:30:01+00:00"), "2026-05-04T10:00:00+00:00"));
    EXPECT_TRUE(due(rule("file_watch", "", "2026-05-04T09:30:00+00:00"), "2026-05-04T10:00:00+00:00"));
    EXPECT_TRUE(due(rule("interval", "", "2026-05-04T09:59:00+00:00", 0), "2026-05-04T10:00:00+00:00"));
    // A blank cron expression runs like an interval rule.
    EXPECT_TRUE(due(rule("cron", "  ", "2026-05-04T09:00:00+00:00"), "2026-05-04T10:00:00+00:00"));
    // A run stamped in the future (a changed clock) waits for that time plus the interval.
    EXPECT_FALSE(due(rule("interval", "", "2026-05-04T11:00:00+00:00"), "2026-05-04T11:29:00+00:00"));
    auto off = rule("interval", "", "");
    off.enabled = false;
    EXPECT_FALSE(due(off, "2026-05-04T10:00:00+00:00"));
}

TEST_F(Scheduler, CronRulesRunOncePerMinuteAndCatchUpMissedMinutes) {
    // 09:00 local is 07:00 UTC in May.
    const auto nine = rule("cron", "0 9 * * *", "");
    EXPECT_TRUE(due(nine, "2026-05-04T07:00:20+00:00"));
    EXPECT_FALSE(due(nine, "2026-05-04T07:01:20+00:00"));  // first check: its own minute only
    // Ran (scheduled or by hand) in 09:00: the second check of that minute passes it over.
    EXPECT_FALSE(due(rule("cron", "0 9 * * *", "2026-05-04T07:00:05+00:00"), "2026-05-04T07:00:35+00:00",
                     "2026-05-04T07:00:05+00:00"));
    // A long run from 08:59 to 09:02: the delayed check still covers 09:00.
    EXPECT_TRUE(due(rule("cron", "0 9 * * *", "2026-05-03T07:00:00+00:00"), "2026-05-04T07:02:10+00:00",
                    "2026-05-04T06:59:40+00:00"));
    // ... but no further back than an hour.
    EXPECT_FALSE(due(nine, "2026-05-04T08:10:00+00:00", "2026-05-04T06:00:00+00:00"));
    // A lastRunAt in the future does not hold a cron rule back.
    EXPECT_TRUE(due(rule("cron", "0 9 * * *", "2030-01-01T00:00:00+00:00"), "2026-05-04T07:00:20+00:00"));
    // Checks use whole minutes: a seconds field without 0 never runs; a broken one never does.
    EXPECT_FALSE(due(rule("cron", "30 0 9 * * *", ""), "2026-05-04T07:00:30+00:00"));
    EXPECT_FALSE(due(rule("cron", "0 99 * * *", ""), "2026-05-04T07:00:30+00:00"));
}

TEST_F(Scheduler, DaylightSavingMinutes) {
    // 02:30 is repeated on 25 Oct 2026 (00:30 and 01:30 UTC): it runs once.
    const auto half_two = rule("cron", "30 2 * * *", "2026-10-25T00:30:10+00:00");
    EXPECT_FALSE(due(half_two, "2026-10-25T01:30:10+00:00", "2026-10-25T01:29:40+00:00"));
    EXPECT_TRUE(due(rule("cron", "30 2 * * *", ""), "2026-10-25T00:30:10+00:00"));
    // 02:30 does not exist on 29 Mar 2026: a check covering the jump finds nothing.
    EXPECT_FALSE(due(rule("cron", "30 2 * * *", ""), "2026-03-29T01:00:10+00:00", "2026-03-29T00:59:40+00:00"));
}

}  // namespace
}  // namespace tq::triggers
