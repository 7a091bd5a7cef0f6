#pragma once
// Turning a fetched page into comparable lines and comparing two visits,
// so that relative times and ticking counters do not count as updates.
#include <string>
#include <string_view>
#include <vector>

namespace tq::chat {

struct WatchedLineDiff {
    std::vector<std::string> added;    // current lines without a counterpart
    std::vector<std::string> updated;  // current lines whose counterpart differs only in numbers
    std::vector<std::string> removed;  // previous lines without a counterpart
};

// Every English, then every Chinese relative time ("5 minutes ago", "3 分钟前",
// "刚刚") replaced by "<time>".
std::string replace_relative_times(std::string_view text);

// Pairs the lines of two visits in three stages: exact text, text with
// relative times masked, then with numbers masked too.
WatchedLineDiff diff_watched_lines(const std::vector<std::string>& previous,
                                   const std::vector<std::string>& current);

// The page body reduced to at most 1,000 distinct trimmed lines of at most
// 300 characters, with scripts, styles and markup removed.
std::vector<std::string> watched_page_lines(std::string_view body);

// Lower-case hex SHA-256 of the lines with relative times masked.
std::string watched_page_hash(const std::vector<std::string>& lines);

}  // namespace tq::chat
