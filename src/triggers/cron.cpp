/*
 * Parses cron expressions and works out when they next fire in local time. parse_cron splits the
 * text into six fields, and read_field turns each into a bit set indexed by value, plus separate
 * lists for the forms L, W and # that depend on the month. cron_day_matches judges a date against
 * those, and both cron_matches and next_cron_time build on it. Conversion to real instants goes
 * through make_local, which rejects wall-clock times that the zone skips.
 */
#include "triggers/cron.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tq::triggers {

namespace {

namespace chr = std::chrono;

constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

struct Nickname {
    std::string_view name, pattern;
};
constexpr Nickname kNicknames[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@hourly", "0 * * * *"},
};

enum class Kind { second, minute, hour, day, month, weekday };

// Both ends are inclusive; name is used for error messages only.
struct FieldRange {
    int lo, hi;
    std::string_view name;
};

FieldRange range_of(Kind k) {
    switch (k) {
        case Kind::second: return {0, 59, "second"};
        case Kind::minute: return {0, 59, "minute"};
        case Kind::hour: return {0, 23, "hour"};
        case Kind::day: return {1, 31, "day of month"};
        case Kind::month: return {1, 12, "month"};
        // Sunday may be written as 0 or 7; read_field folds 7 into 0.
        case Kind::weekday: return {0, 7, "day of week"};
    }
    return {0, 0, ""};
}

// A number or, in the month and day-of-week fields, a name.
Result<int> read_value(std::string_view text, Kind k) {
    const FieldRange r = range_of(k);
    const std::string lower = util::to_lower_ascii(text);
    if (k == Kind::weekday)
        for (size_t i = 0; i < kDayNames.size(); ++i)
            if (lower == kDayNames[i]) return static_cast<int>(i);
    if (k == Kind::month)
        for (size_t i = 0; i < kMonthNames.size(); ++i)
            if (lower == kMonthNames[i]) return static_cast<int>(i + 1);
    // At most four characters, so the sum below stays at or under 9999 and cannot overflow.
    if (text.empty() || text.size() > 4) return fail(fmt::format("Invalid value `{}` in {} field", text, r.name));
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(fmt::format("Invalid value `{}` in {} field", text, r.name));
        v = v * 10 + (c - '0');
    }
    if (v < r.lo || v > r.hi)
        return fail(fmt::format("Value {} out of range {}-{} in {} field", v, r.lo, r.hi, r.name));
    return v;
}

// Fills `bits` (indexed by value) for one comma-separated item.
Status read_item(std::string_view item, Kind k, std::vector<bool>& bits) {
    const FieldRange r = range_of(k);
    int step = 1;
    std::string_view base = item;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
        base = item.substr(0, slash);
        // A step is read with the rules of the second field, whatever field it stands in: digits
        // only, from 0 to 59.
        auto s = TRY(read_value(item.substr(slash + 1), Kind::second));
        // A step of zero would keep the loop at the end from ever advancing.
        if (s == 0) return fail(fmt::format("Step of zero in {} field", r.name));
        step = s;
        if (base != "*" && base.find('-') == std::string_view::npos)
            return fail(fmt::format("Step needs a star or a range in {} field: `{}`", r.name, item));
    }
    int lo = r.lo, hi = r.hi;
    if (k == Kind::weekday) hi = 6;  // "*" means the seven days once
    if (base != "*") {
        if (auto dash = base.find('-'); dash != std::string_view::npos) {
            lo = TRY(read_value(base.substr(0, dash), k));
            std::string_view end = base.substr(dash + 1);
            // As the end of a range "sun" means 7, so "fri-sun" runs from 5 to 7. Read as 0 it
            // would be refused as running backwards.
            hi = (k == Kind::weekday && util::to_lower_ascii(end) == "sun") ? 7 : TRY(read_value(end, k));
            if (lo > hi) return fail(fmt::format("Range {}-{} runs backwards in {} field", lo, hi, r.name));
        } else {
            lo = hi = TRY(read_value(base, k));
        }
    }
    // "10-20/5" sets 10, 15 and 20. A single value has lo equal to hi and sets one bit.
    for (int v = lo; v <= hi; v += step) bits[static_cast<size_t>(v)] = true;
    return ok();
}

// Writes plain values to `out` and the month-dependent forms to `p`, so a day field of just "L"
// leaves all of its bits unset.
template <size_t N>
Status read_field(std::string_view text, Kind k, std::bitset<N>& out, CronPattern& p) {
    const FieldRange r = range_of(k);
    // One slot per value up to hi, which gives the weekday field eight slots, 0 to 7.
    std::vector<bool> bits(static_cast<size_t>(r.hi) + 1, false);
    for (const auto& item : util::split(text, ",")) {
        std::string_view it = item;
        if (it.empty()) return fail(fmt::format("Empty item in {} field", r.name));
        // These forms are picked out before read_item, which would reject their letters as invalid
        // values.
        if (k == Kind::day && (it == "L" || it == "l")) {
            p.last_day = true;
            continue;
        }
        if (k == Kind::day && it.size() > 1 && (it.back() == 'W' || it.back() == 'w')) {
            p.nearest_weekday.push_back(TRY(read_value(it.substr(0, it.size() - 1), k)));
            continue;
        }
        // Limited to the weekday field, so "jul" in the month field is not taken for a value with
        // an L suffix. "5L" or "friL" means the last Friday, and % 7 turns 7 into Sunday's 0.
        if (k == Kind::weekday && it.size() > 1 && (it.back() == 'L' || it.back() == 'l')) {
            p.last_weekday.push_back(TRY(read_value(it.substr(0, it.size() - 1), k)) % 7);
            continue;
        }
        if (k == Kind::weekday)
            if (auto hash = it.find('#'); hash != std::string_view::npos) {
                // "5#2" is the second Friday: weekday 5, occurrence 2.
                int day = TRY(read_value(it.substr(0, hash), k)) % 7;
                auto nth = TRY(read_value(it.substr(hash + 1), Kind::second));
                if (nth < 1 || nth > 5) return fail(fmt::format("Occurrence {} out of range 1-5 in `{}`", nth, it));
                p.nth_weekday.emplace_back(day, nth);
                continue;
            }
        TRY_VOID(read_item(it, k, bits));
    }
    // The matchers number weekdays 0 to 6, so a 7 has to be carried over to Sunday's bit.
    if (k == Kind::weekday && bits[7]) bits[0] = true;
    // Bounded by both sizes, as the bit set and the value range need not be equally long.
    for (size_t i = 0; i < N && i < bits.size(); ++i) out[i] = bits[i];
    return ok();
}

int days_in_month(int year, int month) {
    return static_cast<int>(static_cast<unsigned>(
        (chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::last).day()));
}

// Sunday is 0 and Saturday 6, the same numbering that the parsed fields use.
int weekday_of(int year, int month, int day) {
    return static_cast<int>(
        chr::weekday{chr::sys_days{chr::year{year} / chr::month{static_cast<unsigned>(month)} /
                                   chr::day{static_cast<unsigned>(day)}}}
            .c_encoding());
}

// The weekday nearest to `target` within its month.
int nearest_weekday_day(int year, int month, int target) {
    const int last = days_in_month(year, month);
    // No day equals -1, so "31W" does not fire in a 30-day month.
    if (target > last) return -1;
    const int wd = weekday_of(year, month, target);
    // Saturday moves back to Friday, except on the 1st, where that would leave the month and
    // Monday the 3rd is used.
    if (wd == 6) return target == 1 ? 3 : target - 1;
    // Sunday moves on to Monday, except on the last day: a Sunday the 31st gives Friday the 29th.
    if (wd == 0) return target == last ? target - 2 : target + 1;
    return target;
}

// Turns a wall-clock time into an instant under the assumed daylight-saving flag, or gives nothing
// when that pairing does not exist.
std::optional<std::time_t> make_local(int y, int mo, int d, int h, int mi, int s, int isdst) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isdst;
    // mktime normalises fields that do not fit instead of failing, which is why the result is
    // converted back and compared.
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    std::tm back{};
    localtime_r(&t, &back);
    // A wall-clock time that does not exist (or not with this offset) comes back moved.
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d || back.tm_hour != h ||
        back.tm_min != mi || back.tm_sec != s)
        return std::nullopt;
    return t;
}

}  // namespace

LocalFields local_fields(util::SysTime tp) {
    std::time_t t = static_cast<std::time_t>(util::unix_seconds(tp));
    std::tm tm{};
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0; both are shifted here to calendar
    // values.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

std::string format_local_minute(util::SysTime tp) {
    const LocalFields f = local_fields(tp);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute);
}

Result<CronPattern> parse_cron(std::string_view input) {
    // Done first, so a "?" field also counts as "*" in the any_day and any_weekday tests below.
    std::string text = util::replace_all(input, "?", "*");
    // A nickname is replaced by its five-field pattern. An unknown one such as "@foo" stays as it
    // is and fails the field count.
    if (text.find('@') != std::string::npos) {
        const std::string lower = util::to_lower_ascii(util::trim(text));
        for (const auto& n : kNicknames)
            if (lower == n.name) text = std::string(n.pattern);
    }
    std::vector<std::string> fields;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!cur.empty()) fields.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before it is used
            // again.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) fields.push_back(std::move(cur));
    if (fields.size() != 5 && fields.size() != 6) return fail(std::string(kFieldCountText));
    // Five fields carry no seconds. The "0" makes such a pattern fire once at the start of a
    // minute, not at each second of it.
    if (fields.size() == 5) fields.insert(fields.begin(), "0");

    CronPattern p;
    TRY_VOID(read_field(fields[0], Kind::second, p.seconds, p));
    TRY_VOID(read_field(fields[1], Kind::minute, p.minutes, p));
    TRY_VOID(read_field(fields[2], Kind::hour, p.hours, p));
    TRY_VOID(read_field(fields[3], Kind::day, p.days, p));
    TRY_VOID(read_field(fields[4], Kind::month, p.months, p));
    TRY_VOID(read_field(fields[5], Kind::weekday, p.weekdays, p));
    p.any_day = fields[3] == "*";
    p.any_weekday = fields[5] == "*";
    return p;
}

// Returns the parsed pattern, not a rewritten text, and puts the offending expression into the
// error message.
Result<CronPattern> normalize_cron_expr(std::string_view text) {
    const std::string trimmed = util::trim(text);
    if (trimmed.empty()) return fail("Cron 表达式不能为空");
    auto p = parse_cron(trimmed);
    if (!p) return fail(fmt::format("非法 Cron 表达式 `{}`: {}", trimmed, p.error()));
    return p;
}

// The date and weekday must belong together and lie in range: month from 1 and weekday from 0 for
// Sunday. The bit sets are indexed without a bounds check.
bool cron_day_matches(const CronPattern& p, int year, int month, int day, int weekday) {
    if (!p.months[static_cast<size_t>(month)]) return false;
    const int last = days_in_month(year, month);
    auto dom = [&] {
        if (p.days[static_cast<size_t>(day)] || (p.last_day && day == last)) return true;
        for (int n : p.nearest_weekday)
            if (nearest_weekday_day(year, month, n) == day) return true;
        return false;
    };
    auto dow = [&] {
        if (p.weekdays[static_cast<size_t>(weekday)]) return true;
        // The last such weekday has no other one a week later: in a 31-day month a Friday the 25th
        // matches as 25 + 7 = 32, the 18th does not.
        for (int w : p.last_weekday)
            if (w == weekday && day + 7 > last) return true;
        // Days 1-7 hold the first occurrence and 8-14 the second; day 9 gives (9 - 1) / 7 + 1 = 2.
        for (auto [w, n] : p.nth_weekday)
            if (w == weekday && (day - 1) / 7 + 1 == n) return true;
        return false;
    };
    // When both day fields are restricted, either one is enough: "0 0 13 * 5" fires on every 13th
    // and on every Friday. With a star in one of them, the other decides alone.
    if (p.any_day && p.any_weekday) return true;
    if (p.any_day) return dow();
    if (p.any_weekday) return dom();
    return dom() || dow();
}

// The second has to match too, so a five-field pattern holds only while the clock shows second 0.
bool cron_matches(const CronPattern& p, const LocalFields& f) {
    return p.seconds[static_cast<size_t>(f.second)] && p.minutes[static_cast<size_t>(f.minute)] &&
           p.hours[static_cast<size_t>(f.hour)] && cron_day_matches(p, f.year, f.month, f.day, f.weekday);
}

Result<util::SysTime> next_cron_time(const CronPattern& p, util::SysTime from) {
    constexpr int kSpanDays = 3660;
    const int64_t after = util::unix_seconds(from);
    const LocalFields start = local_fields(from);
    // Two hours of slack on the first day covers an offset change.
    const int start_second_of_day = start.hour * 3600 + start.minute * 60 + start.second - 7200;
    // Days are counted on the calendar, without a zone, so a local day of 23 or 25 hours does not
    // upset the stepping.
    chr::sys_days day =
        chr::sys_days{chr::year{start.year} / chr::month{static_cast<unsigned>(start.month)} /
                      chr::day{static_cast<unsigned>(start.day)}};
    for (int i = 0; i < kSpanDays; ++i, day += chr::days{1}) {
        const chr::year_month_day ymd{day};
        const int y = static_cast<int>(ymd.year());
        const int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
        const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
        // Rules out whole days first, so the time loops run only on dates that can match.
        if (!cron_day_matches(p, y, mo, d, static_cast<int>(chr::weekday{day}.c_encoding()))) continue;
        for (int h = 0; h < 24; ++h) {
            if (!p.hours[static_cast<size_t>(h)]) continue;
            for (int mi = 0; mi < 60; ++mi) {
                if (!p.minutes[static_cast<size_t>(mi)]) continue;
                for (int s = 0; s < 60; ++s) {
                    if (!p.seconds[static_cast<size_t>(s)]) continue;
                    if (i == 0 && h * 3600 + mi * 60 + s < start_second_of_day) continue;
                    // When clocks go back, one wall-clock time names two instants, one for each
                    // flag; the smaller one that is still after `from` is kept. A time skipped
                    // when clocks go forward gives none, and the search goes on.
                    std::optional<std::time_t> best;
                    for (int isdst : {0, 1})
                        if (auto t = make_local(y, mo, d, h, mi, s, isdst); t && *t > after && (!best || *t < *best))
                            best = t;
                    if (best) return util::from_unix_seconds(static_cast<int64_t>(*best));
                }
            }
        }
    }
    // Reached by patterns that parse but name no real date, such as "0 0 30 2 *" for 30 February.
    return fail("no matching time within ten years");
}

// The result is local time to the minute; a six-field pattern's seconds are used in the search but
// not shown.
Result<std::string> next_trigger_run(std::string_view text) {
    auto p = TRY(normalize_cron_expr(text));
    auto next = next_cron_time(p, util::now());
    if (!next) return fail(fmt::format("无法计算下次触发时间: {}", next.error()));
    return format_local_minute(*next);
}

}  // namespace tq::triggers
