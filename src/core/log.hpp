#pragma once
// The daily log (one file per local day under <data>/logs, a week kept) and
// the secret filter every log line and every text handed outside passes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::util {
class Regex;
}

namespace tq::core {

using LogTime = std::chrono::system_clock::time_point;

// Appends "[HH:MM:SS] [level] message" to today's file, then drops files older
// than the retention window. Never fails and never throws.
void write_log_line(const std::filesystem::path& data_dir, std::string_view level,
                    std::string_view message);
// The same at a given moment (the clock is a parameter so tests can fix it).
void write_log_line_at(const std::filesystem::path& data_dir, LogTime now, std::string_view level,
                       std::string_view message);

// Deletes "tavro-<date>.log" files whose date sorts before the local date of
// (now - 7 days). Errors are ignored.
void prune_daily_logs(const std::filesystem::path& logs_dir, LogTime now);

// The newest lines (max_lines clamped to 10..500, 100 when absent) of the
// ".log" file whose name sorts last, oldest first. Empty when there is none.
std::vector<std::string> read_recent_log_lines(const std::filesystem::path& data_dir,
                                               std::optional<int64_t> max_lines);

// Replaces credential-looking substrings by fixed markers; everything else
// stays byte for byte.
std::string redact_secrets(std::string_view text);

// Replaces every copy of one exact secret (a key that was sent) by a marker,
// whatever its shape: a provider may echo a key that no pattern knows. A
// secret shorter than four characters (after trimming) is left alone, as it
// would eat ordinary words.
std::string scrub_exact_secret(std::string_view text, std::string_view secret);

// Shared risk patterns of the agent's safety checks.
const util::Regex& risk_keyword_regex();
const util::Regex& browser_risk_regex();

}  // namespace tq::core
