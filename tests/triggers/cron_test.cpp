/*
 * Checks how cron expressions are parsed, refused, matched and turned into next run times. An
 * expression goes through normalize_cron_expr first, and its result feeds next_cron_time or
 * cron_matches. Expected times come from Python's croniter where its dialect can express the same
 * rule, and from dates worked out by hand for nearest weekdays and clock changes. Results depend
 * on the process-wide TZ variable, so the tests that expect particular local times install a zone
 * before computing anything.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.hpp"
#include "triggers/cron.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace tq::triggers {
namespace {

// Installs a time zone for one test.
class ZoneScope {
  public:
    // The C library keeps its own copy of the zone, so tzset has to follow the change of TZ.
    explicit ZoneScope(const std::string& tz) {
        env_.set("TZ", tz);
        tzset();
    }
    ~ZoneScope() { tzset(); }

  private:
    test::ScopedEnv env_;
};

// The parse result is dereferenced unchecked, so pass only well-formed timestamps.
util::SysTime at(const char* rfc3339) { return *util::parse_rfc3339(rfc3339); }

// Folds both kinds of failure into the returned string, so a mismatch prints the parser's or the
// search's message. Output stops at the minute, which is also the precision of the croniter
// script.
std::string next_local(std::string_view expr, util::SysTime from) {
    auto p = normalize_cron_expr(expr);
    if (!p) return "error: " + p.error();
    auto t = next_cron_time(*p, from);
    return t ? format_local_minute(*t) : "error: " + t.error();
}

// croniter's next runs for (expression, zone, unix seconds) triples.
std::vector<std::string> croniter_next(const json::Json& cases) {
    // Answers come back as one JSON array in the order of the input triples; the caller relies on
    // that order to pair them up.
    static constexpr const char* kScript = R"(
import json, sys, datetime
from zoneinfo import ZoneInfo
from croniter import croniter
out = []
for expr, tz, base in json.load(sys.stdin):
    start = datetime.datetime.fromtimestamp(base, ZoneInfo(tz))
    out.append(croniter(expr, start).get_next(datetime.datetime).strftime('%Y-%m-%d %H:%M'))
print(json.dumps(out))
)";
    util::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", kScript};
    spec.stdin_data = json::write_compact(cases);
    auto r = util::run_process(spec);
    // If python3 cannot start or prints no valid JSON, for example because croniter is not
    // installed, the empty list makes the caller's size check fail.
    if (!r) return {};
    auto v = json::parse(r->out);
    if (!v) return {};
    return v->get<std::vector<std::string>>();
}

TEST(CronDialect, NextRunsAgreeWithCroniter) {
    struct Case {
        const char* ours;
        const char* oracle;  // croniter's spelling: seconds last, "L5" for the last Friday
    };
    // Some rows differ only in spelling: fri-sun has to cover Friday, Saturday and Sunday although
    // Sunday is also 0, and both 7 and 0 mean Sunday. With 13 and fri both given, a day matching
    // either one counts.
    const Case cases[] = {
        {"0 9 * * 1-5", "0 9 * * 1-5"},
        {"*/15 * * * *", "*/15 * * * *"},
        {"30 0 9 * * *", "0 9 * * * 30"},
        {"0 0 1,15 * *", "0 0 1,15 * *"},
        {"0 12 * JAN,jul *", "0 12 * 1,7 *"},
        {"0 8 * * mon-sun", "0 8 * * *"},
        {"0 8 * * fri-sun", "0 8 * * 5,6,0"},
        {"5-20/5 1-3 * * *", "5-20/5 1-3 * * *"},
        {"0 10 L * *", "0 10 L * *"},
        {"0 10 * * 5#2", "0 10 * * 5#2"},
        {"0 10 * * 5L", "0 10 * * L5"},
        {"0 6 13 * fri", "0 6 13 * 5"},
        {"0 6 */10 * 1", "0 6 */10 * 1"},
        {"0 0 29 2 *", "0 0 29 2 *"},
        {"0 0 ? * SUN", "0 0 * * 0"},
        {"0 0 * * 7", "0 0 * * 0"},
        {"@DAILY", "0 0 * * *"},
        {"@Weekly", "0 0 * * 0"},
        {"@annually", "0 0 1 1 *"},
    };
    // croniter keeps the start's UTC offset, so in Berlin only winter starts
    // whose answers are in winter too compare; daylight saving is checked by hand below.
    struct Run {
        const char* zone;
        const char* base;
    };
    // The second start is already 07:30 on 1 January 2027 in Shanghai, and the third is 00:30 that
    // day in Berlin, so using the UTC date would give wrong days.
    const Run runs[] = {{"Asia/Shanghai", "2026-05-04T10:17:00+00:00"},
                        {"Asia/Shanghai", "2026-12-31T23:30:00+00:00"},
                        {"Europe/Berlin", "2026-12-31T23:30:00+00:00"}};
    json::Json batch = json::Json::array();
    // Runs are the outer loop and cases the inner one. The checking loop below must nest the same
    // way, because it steps through expected with a single running index.
    for (const auto& run : runs)
        for (const auto& c : cases) batch.push_back({c.oracle, run.zone, util::unix_seconds(at(run.base))});
    auto expected = croniter_next(batch);
    // Has to stop the test rather than just record a failure, since expected is indexed without a
    // bounds check below.
    ASSERT_EQ(expected.size(), batch.size()) << "croniter did not answer";
    size_t i = 0;
    for (const auto& run : runs) {
        // Only our side needs TZ; croniter received the zone name in each triple.
        ZoneScope tz(run.zone);
        for (const auto& c : cases)
            EXPECT_EQ(next_local(c.ours, at(run.base)), expected[i++]) << c.ours << " " << run.zone << " " << run.base;
    }
}

TEST(CronDialect, NearestWeekdayAndDaylightSavingByHand) {
    ZoneScope tz("Europe/Berlin");
    // 15 Aug 2026 is a Saturday, 1 Nov 2026 a Sunday, 31 Oct 2026 a Saturday.
    EXPECT_EQ(next_local("0 9 15W * *", at("2026-08-01T00:00:00+00:00")), "2026-08-14 09:00");
    // The 1st is a Sunday, so the nearest weekday is Monday the 2nd.
    EXPECT_EQ(next_local("0 9 1W * *", at("2026-10-15T00:00:00+00:00")), "2026-11-02 09:00");
    // The 31st is a Saturday, so the run moves back to Friday the 30th and stays in October.
    EXPECT_EQ(next_local("0 9 31W * *", at("2026-10-15T00:00:00+00:00")), "2026-10-30 09:00");
    // 02:30 does not exist on 29 Mar 2026; the next one is a day later.
    EXPECT_EQ(next_local("30 2 * * *", at("2026-03-28T12:00:00+00:00")), "2026-03-30 02:30");
    // 02:30 comes twice on 25 Oct 2026: the first (summer-time) one is next.
    auto p = normalize_cron_expr("30 2 * * *");
    ASSERT_TRUE(p);
    // Compared in UTC because both runs read 02:30 in local time. The search starts at 01:00
    // summer time, and 00:30 UTC is 02:30 at an offset of two hours; the repeated one is 01:30
    // UTC, at an offset of one hour.
    EXPECT_EQ(util::format_rfc3339(*next_cron_time(*p, at("2026-10-24T23:00:00+00:00"))),
              "2026-10-25T00:30:00+00:00");
    // After the first, the repeated wall-clock minute still answers.
    EXPECT_EQ(util::format_rfc3339(*next_cron_time(*p, at("2026-10-25T00:30:00+00:00"))),
              "2026-10-25T01:30:00+00:00");
}

TEST(CronDialect, RefusalsCarryTheirTexts) {
    const std::string count(kFieldCountText);
    struct Case {
        const char* expr;
        std::string error;
    };
    // An empty error marks an expression that must be accepted, here one with blanks around it.
    // Blank input has its own message without the expression, and an unknown @ name is reported as
    // a wrong field count.
    const Case cases[] = {
        {"   ", "Cron 表达式不能为空"},
        {" 0 9 * * * ", ""},
        {"0 9 * *", "非法 Cron 表达式 `0 9 * *`: " + count},
        {"0 0 9 * * * *", "非法 Cron 表达式 `0 0 9 * * * *`: " + count},
        {"@often", "非法 Cron 表达式 `@often`: " + count},
        {"61 * * * *", "非法 Cron 表达式 `61 * * * *`: Value 61 out of range 0-59 in minute field"},
        {"0 0 * * 8", "非法 Cron 表达式 `0 0 * * 8`: Value 8 out of range 0-7 in day of week field"},
        {"*/0 * * * *", "非法 Cron 表达式 `*/0 * * * *`: Step of zero in minute field"},
        {"0 5-1 * * *", "非法 Cron 表达式 `0 5-1 * * *`: Range 5-1 runs backwards in hour field"},
        {"0 0 * foo *", "非法 Cron 表达式 `0 0 * foo *`: Invalid value `foo` in month field"},
        {"0 0 * * mon#6", "非法 Cron 表达式 `0 0 * * mon#6`: Occurrence 6 out of range 1-5 in `mon#6`"},
        {"0 0 1,,2 * *", "非法 Cron 表达式 `0 0 1,,2 * *`: Empty item in day of month field"},
    };
    for (const auto& c : cases) {
        auto p = normalize_cron_expr(c.expr);
        if (c.error.empty())
            EXPECT_TRUE(p) << c.expr;
        else
            EXPECT_EQ(p ? std::string("accepted") : p.error(), c.error) << c.expr;
    }
    // 30 February has valid field values but no matching date, so the refusal comes from the
    // bounded search and carries a different prefix from the parse errors.
    auto never = next_trigger_run("0 0 30 2 *");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "无法计算下次触发时间: no matching time within ten years");
}

// 09:00 in Shanghai is 01:00 UTC. The 13th matches by date and the 15th by weekday, while the 14th
// matches neither. The last check would pass if the UTC hour were used.
TEST(CronDialect, MatchingUsesLocalFieldsAndTheDayRule) {
    ZoneScope tz("Asia/Shanghai");
    auto p = *normalize_cron_expr("0 9 13 * fri");
    // 13 May 2026 is a Wednesday, 15 May a Friday, 14 May a Thursday.
    EXPECT_TRUE(cron_matches(p, local_fields(at("2026-05-13T01:00:00+00:00"))));
    EXPECT_TRUE(cron_matches(p, local_fields(at("2026-05-15T01:00:00+00:00"))));
    EXPECT_FALSE(cron_matches(p, local_fields(at("2026-05-14T01:00:00+00:00"))));
    EXPECT_FALSE(cron_matches(p, local_fields(at("2026-05-15T09:00:00+00:00"))));  // 17:00 local
}

}  // namespace
}  // namespace tq::triggers
