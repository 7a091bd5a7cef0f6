#pragma once
// UTF-8 text helpers. A "character" here is a Unicode scalar value; a byte
// that does not start a valid UTF-8 sequence counts as one character on its
// own, so nothing is ever cut in the middle of a valid character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::util {

// The first n characters.
std::string take_chars(std::string_view s, size_t n);
// At most n characters, cut only between words (a word of Latin, Greek or
// Cyrillic letters and digits stays whole; CJK text breaks anywhere), with
// "…" after a cut. A single word longer than n is cut at n.
std::string take_whole_words(std::string_view s, size_t n);
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string truncate_bytes_at_char(std::string_view s, size_t max_bytes);
size_t char_count(std::string_view s);

// Strips Unicode White_Space (ASCII blanks, NBSP, ideographic space, ...) at both ends.
std::string trim(std::string_view s);
// The same without a copy; the view points into `s`.
std::string_view trim_view(std::string_view s);
// Strips HTTP's own blanks (space and tab) at both ends and nothing else: a
// header another hop would read differently is refused, never mended.
std::string_view trim_http_blanks(std::string_view s);

// Full Unicode lower-casing, locale independent ("İ" -> "i̇", final sigma).
// Invalid UTF-8 comes out as U+FFFD.
std::string to_lower_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case only
bool ends_with_ci(std::string_view s, std::string_view suffix);    // ASCII case only

// Splits on every occurrence of sep ("a,,b" -> "a", "", "b"; "" -> {""}).
// An empty sep yields the whole text as one part.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Plain-text replacement of every non-overlapping occurrence, left to right.
// An empty `from` leaves the text unchanged.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Text made safe inside HTML content and quoted attributes: & < > " ' escaped.
std::string html_escape(std::string_view s);

}  // namespace tq::util
