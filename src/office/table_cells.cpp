// The table engine's text routines, apart from the store, so the fuzz
// targets reach them alone.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "office/table_engine.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::office {

namespace {

constexpr size_t kIdentifierMaxChars = 48;
// Integer parts longer than this lose digits in a double (ID and account numbers).
constexpr size_t kMaxIntegerDigits = 15;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_word(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The integer part of a number text, checked for thousands separators:
// groups of three after a first group of one to three digits.
bool commas_group_by_three(std::string_view integer_part) {
    auto groups = util::split(integer_part, ",");
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        // "1,234,567" passes; "1234,567" fails on its first group and "12,34" on its second.
        if (g.empty() || g.size() > 3 || (i > 0 && g.size() != 3)) return false;
        if (!std::all_of(g.begin(), g.end(), is_ascii_digit)) return false;
    }
    return true;
}

}  // namespace

// Characters that cannot stay become one underscore per run, outer underscores go, and a name that
// is empty or starts with a digit gets the prefix. With "col_1", "2024 销售(万)" becomes
// "col_1_2024_销售_万"; with "col_3", "***" becomes plain "col_3".
std::string sanitize_table_identifier(std::string_view text, std::string_view fallback_prefix) {
    auto t = util::trim_view(text);
    std::string out;
    for (size_t i = 0; i < t.size();) {
        auto step = util::decode_utf8(t, i);
        char32_t c = step.code_point;
        // The range test comes before the cast to char: cut to one byte, U+0141 would otherwise
        // pass as "A".
        bool keep = step.valid && ((c >= 0x4E00 && c <= 0x9FFF) || (c < 0x80 && is_ascii_word(static_cast<char>(c))));
        if (keep)
            out.append(t.substr(i, step.length));
        else if (!out.ends_with('_'))
            out.push_back('_');
        i += std::max<size_t>(step.length, 1);
    }
    auto first = out.find_first_not_of('_');
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('_') - first + 1);
    if (!out.empty() && !is_ascii_digit(out.front())) return util::take_chars(out, kIdentifierMaxChars);
    auto prefixed =
        fmt::format("{}_{}", fallback_prefix, util::take_chars(out, kIdentifierMaxChars));
    while (prefixed.ends_with('_')) prefixed.pop_back();
    return prefixed;
}

// Currency and percent signs are stripped first, then the text is checked against the grammar, and
// only then converted. A percent sign is dropped without scaling, so "45%" gives 45.
std::optional<double> parse_cell_number(std::string_view text) {
    auto t = util::trim_view(text);
    static constexpr std::string_view kCurrency[] = {"\xC2\xA5", "$", "\xE2\x82\xAC", "\xC2\xA3", "\xEF\xBF\xA5"};
    // Repeats until a pass strips nothing. A currency sign has to come first: "$-5" gives -5,
    // while "-$5" is refused.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (auto sign : kCurrency)
            if (t.starts_with(sign)) {
                t.remove_prefix(sign.size());
                stripped = true;
            }
    }
    while (t.ends_with('%')) t.remove_suffix(1);

    // Grammar: sign, digits with an optional point, optional exponent.
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t int_start = i;
    while (i < t.size() && (is_ascii_digit(t[i]) || t[i] == ',')) ++i;
    std::string_view integer_part = t.substr(int_start, i - int_start);
    size_t fraction_digits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_ascii_digit(t[i])) ++i, ++fraction_digits;
    }
    if (integer_part.find(',') != std::string_view::npos && !commas_group_by_three(integer_part)) return std::nullopt;
    std::string digits = util::replace_all(integer_part, ",", "");
    // ".5" and "5." pass, but "." and empty text do not; requiring a digit also keeps out "inf"
    // and "nan", which from_chars would take.
    if (digits.empty() && fraction_digits == 0) return std::nullopt;
    if (digits.size() >= 2 && digits[0] == '0') return std::nullopt;  // "00123", "0086"
    if (digits.size() > kMaxIntegerDigits) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        const size_t exp_start = j;
        while (j < t.size() && is_ascii_digit(t[j])) ++j;
        if (j == exp_start) return std::nullopt;
        i = j;
    }
    // Left-over characters, as in "12kg", make the whole text no number.
    if (i != t.size()) return std::nullopt;

    // from_chars takes neither commas nor a leading plus, so both go first: "+1,234.5" is read as
    // "1234.5".
    std::string plain = util::replace_all(t, ",", "");
    if (!plain.empty() && plain.front() == '+') plain.erase(0, 1);
    double value = 0;
    auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // A number beyond a double's range, such as "1e999", is refused here rather than returned as
    // infinity.
    if (ec != std::errc() || end != plain.data() + plain.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace tq::office
