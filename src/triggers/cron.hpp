#pragma once
// The cron dialect of trigger rules: five fields (minute first) or six
// (second first), names, ranges, steps, lists, "?", nicknames, L, W and #.
// Patterns are matched on local wall-clock fields, so a minute skipped by a
// daylight-saving change never matches.
#include <bitset>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace tq::triggers {

inline constexpr std::string_view kFieldCountText =
    "Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
    "optional second).";

struct CronPattern {
    std::bitset<60> seconds, minutes;
    std::bitset<24> hours;
    std::bitset<32> days;    // 1..31
    std::bitset<13> months;  // 1..12
    std::bitset<7> weekdays; // 0 = Sunday
    bool last_day = false;                        // "L" in day of month
    std::vector<int> nearest_weekday;             // "15W"
    std::vector<int> last_weekday;                // "5L": last Friday
    std::vector<std::pair<int, int>> nth_weekday; // "5#2": (Friday, 2)
    bool any_day = true;      // day-of-month field is "*"
    bool any_weekday = true;  // day-of-week field is "*"
};

// Local wall-clock fields of one moment.
struct LocalFields {
    int year, month, day, hour, minute, second, weekday;
};
LocalFields local_fields(util::SysTime tp);
std::string format_local_minute(util::SysTime tp);  // "%Y-%m-%d %H:%M"

// The parser alone; its messages are the inner part of the callers' texts.
Result<CronPattern> parse_cron(std::string_view text);
// Trims and parses: "Cron 表达式不能为空", "非法 Cron 表达式 `{}`: {}".
Result<CronPattern> normalize_cron_expr(std::string_view text);

bool cron_day_matches(const CronPattern& p, int year, int month, int day, int weekday);
bool cron_matches(const CronPattern& p, const LocalFields& f);

// The first matching moment after `from`; none within ten years fails.
Result<util::SysTime> next_cron_time(const CronPattern& p, util::SysTime from);
// The next run after the current time as local "%Y-%m-%d %H:%M", or the
// message ("无法计算下次触发时间: {}" when the pattern never matches).
Result<std::string> next_trigger_run(std::string_view text);

}  // namespace tq::triggers
