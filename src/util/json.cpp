/*
 * Reads JSON text into Json trees, writes trees back as text, and moves records between the two.
 * Text goes through strip_boms into Parser, which recurses through parse_value and stops at the
 * first error; position_text turns its offset into a line and column. Document also notes a span
 * for each value, so Source can place later type errors the same way. Writer holds the string
 * escapes and the float layout for both the write functions and TextOut, which can fill a pretty
 * and a compact text side by side. The record functions walk a RecordSpec and call the hooks of
 * its fields.
 */
#include "util/json.hpp"
#include "util/json_lenient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "util/json_outline.hpp"
#include "util/utf8.hpp"

namespace tq::json {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Drops repeated marks too. The parser sees only the stripped text, so error columns do not count
// the marks, and outline has to add their length back to its offsets.
std::string_view strip_boms(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// "line L column C" where C counts the bytes consumed on line L.
std::string position_text(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t last_nl = before.rfind('\n');
    const size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    return fmt::format("line {} column {}", line, offset - line_start);
}

// ---------------------------------------------------------------- parser

class Parser {
  public:
    // spans may be null when no positions are wanted. The text is only viewed, so it must outlive
    // the parser. With last_key_wins a repeated key replaces the earlier value instead of failing
    // the parse.
    Parser(std::string_view text, std::vector<detail::Span>* spans, bool last_key_wins = false)
        : s_(text), spans_(spans), last_key_wins_(last_key_wins) {}

    // Checks the text without keeping any value, listing the members of its
    // top-level container instead.
    Status run_outline(std::vector<OutlineMember>& members) {
        // With outline_ set the whole text is still checked, but arrays and objects stay empty, so
        // no tree builds up. A top-level scalar passes and lists nothing.
        outline_ = &members;
        if (auto value = run(); !value) return fail(std::move(value).error());
        return ok();
    }

    Result<Json> run() {
        Json value;
        if (!parse_value(value)) return fail(error_text());
        skip_ws();
        if (i_ < s_.size()) {
            fail_peek("trailing characters");
            return fail(error_text());
        }
        return value;
    }

  private:
    bool at_end() const { return i_ >= s_.size(); }
    // Needs at_end() to be false: the byte is read without a check.
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++i_;
        }
    }

    // Error placed after the bytes consumed so far.
    bool fail_here(std::string_view message) { return fail_at(message, i_); }
    // Error placed after the byte being looked at.
    bool fail_peek(std::string_view message) {
        // Counts the byte being looked at as read, so a bad first byte is reported at column 1. At
        // the end of the text this is the same place as fail_here.
        return fail_at(message, std::min(i_ + 1, s_.size()));
    }
    // Returns false so that a caller can record the error and leave in one statement. Callers
    // unwind at once, so the message set here is the one run reports.
    bool fail_at(std::string_view message, size_t offset) {
        message_ = message;
        error_offset_ = offset;
        return false;
    }
    std::string error_text() const {
        return fmt::format("{} at {}", message_, position_text(s_, error_offset_));
    }

    // Spans are numbered in the order the values open, a parent before its children. An index is
    // handed out, not a reference, since nested values push to the same vector and may move its
    // storage.
    size_t open_span() {
        if (!spans_) return 0;
        spans_->push_back({i_, 0, 0});
        return spans_->size() - 1;
    }
    // next is the index of the first span after this value and all it contains, so a walk can step
    // over a subtree. In [1,[2],3] the outer array is span 0, the 1 is span 1, the inner array
    // span 2, its 2 span 3 and the last item span 4; span 2 gets next 4.
    void close_span(size_t span) {
        if (!spans_) return;
        (*spans_)[span].end = i_;
        (*spans_)[span].next = spans_->size();
    }

    bool parse_value(Json& out) {
        skip_ws();
        if (at_end()) return fail_peek("EOF while parsing a value");
        // Opened after the white space is skipped, so begin is the first byte of the value itself.
        const size_t span = open_span();
        bool good = false;
        switch (peek()) {
            case 'n':
                // The comma expression assigns only once the whole word has matched, and then
                // yields true.
                good = parse_ident("null") && (out = nullptr, true);
                break;
            case 't':
                good = parse_ident("true") && (out = true, true);
                break;
            case 'f':
                good = parse_ident("false") && (out = false, true);
                break;
            case '"': {
                std::string str;
                good = parse_string(str);
                if (good) out = std::move(str);
                break;
            }
            case '[':
                good = parse_array(out);
                break;
            case '{':
                good = parse_object(out);
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                    good = parse_number(out);
                else
                    return fail_peek("expected value");
        }
        if (good) close_span(span);
        return good;
    }

    // Stops behind the first wrong byte: "nux" fails at column 3 with "expected ident", while "nu"
    // gives the EOF message. What follows the word is left to the caller, so a top-level "nullx"
    // fails as trailing characters.
    bool parse_ident(std::string_view word) {
        ++i_;  // first letter already matched
        for (size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail_here("EOF while parsing a value");
            const char c = s_[i_++];
            if (c != word[k]) return fail_here("expected ident");
        }
        return true;
    }

    // Bounds the recursion through parse_value and with it the stack. The closing bracket takes
    // the count back; a failure ends the parse, so nothing restores it there.
    bool enter() {
        if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
        return true;
    }

    bool parse_array(Json& out) {
        if (!enter()) return false;
        ++i_;
        out = Json::array();
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_peek("EOF while parsing a list");
            if (peek() == ']') break;
            // A comma is taken only between items, and the look at the next byte turns [1,] into
            // "trailing comma" instead of a complaint about a missing value.
            if (!first) {
                if (peek() != ',') return fail_peek("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (at_end()) return fail_peek("EOF while parsing a value");
                if (peek() == ']') return fail_peek("trailing comma");
            }
            first = false;
            skip_ws();
            const size_t begin = i_;
            Json item;
            if (!parse_value(item)) return false;
            // Nested containers have given back their depth by now, so a depth of 1 means the item
            // sits directly in the top-level container. i_ is just past the item, which makes the
            // end offset exclusive. Deeper items are checked and dropped.
            if (outline_) {
                if (depth_ == 1) outline_->push_back({std::string(), begin, i_});
                continue;
            }
            out.push_back(std::move(item));
        }
        ++i_;
        --depth_;
        return true;
    }

    bool parse_object(Json& out) {
        if (!enter()) return false;
        ++i_;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        std::unordered_set<std::string> seen;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return fail_peek("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (at_end()) return fail_peek("EOF while parsing a value");
                if (peek() == '}') return fail_peek("trailing comma");
            }
            first = false;
            if (peek() != '"') return fail_peek("key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            // An outline leaves members empty, so there the set must hold each key from the start;
            // otherwise is_duplicate picks the cheaper search. This runs before the colon is
            // looked for, so a repeated key is reported ahead of a missing colon.
            const bool repeated =
                outline_ ? !seen.insert(key).second : is_duplicate(members, seen, key);
            if (repeated && !last_key_wins_)
                return fail_here(fmt::format("duplicate field `{}`", key));
            if (at_end()) return fail_peek("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++i_;
            skip_ws();
            const size_t begin = i_;
            Json item;
            if (!parse_value(item)) return false;
            if (outline_) {
                if (depth_ == 1) outline_->push_back({std::move(key), begin, i_});
                continue;
            }
            // Reached only with last_key_wins_. The later value takes the earlier member's place:
            // {"a":1,"b":2,"a":3} gives a = 3 first, then b = 2.
            if (repeated) {
                for (auto& m : members)
                    if (m.first == key) m.second = std::move(item);
                continue;
            }
            // Appended directly: the map's own emplace searches linearly.
            members.Members::emplace_back(std::move(key), std::move(item));
        }
        ++i_;
        --depth_;
        return true;
    }

    using Members = std::vector<std::pair<const std::string, Json>>;

    // Small objects are searched in place; large ones keep a set of keys.
    static bool is_duplicate(const Json::object_t& members, std::unordered_set<std::string>& seen,
                             const std::string& key) {
        // Below 16 members the set is not touched, not even for new keys.
        constexpr size_t kLinearLimit = 16;
        if (members.size() < kLinearLimit) {
            for (const auto& m : members)
                if (m.first == key) return true;
            return false;
        }
        // The first call with 16 members copies their keys over. From then on insert both tests
        // and records the new key, so the set keeps up with the members.
        if (seen.empty())
            for (const auto& m : members) seen.insert(m.first);
        return !seen.insert(key).second;
    }

    bool hex4(uint32_t& v) {
        // The bytes before were read after an end check, so i_ is at most the size and the
        // subtraction cannot wrap. Moving i_ to the end places the error there, not at the first
        // digit.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fail_here("EOF while parsing a string");
        }
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            // Each digit moves the earlier ones up by four bits: 00e9 grows as 0, 0, 0xE, 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail_here("invalid escape");
        }
        return true;
    }

    bool parse_escape(std::string& out) {
        if (at_end()) return fail_here("EOF while parsing a string");
        const char c = s_[i_++];
        switch (c) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return fail_here("invalid escape");
        }
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return fail_here("EOF while parsing a string");
            if (s_[i_++] != '\\') return fail_here("unexpected end of hex escape");
            if (at_end()) return fail_here("EOF while parsing a string");
            if (s_[i_++] != 'u') return fail_here("unexpected end of hex escape");
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(out, cp);
        return true;
    }

    bool parse_string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            // Copy a run of plain bytes at once.
            const size_t run_start = i_;
            while (i_ < s_.size()) {
                const auto b = static_cast<unsigned char>(s_[i_]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(run_start, i_ - run_start));
            if (at_end()) return fail_here("EOF while parsing a string");
            const auto b = static_cast<unsigned char>(s_[i_]);
            if (b == '"') {
                ++i_;
                return true;
            }
            if (b == '\\') {
                ++i_;
                if (!parse_escape(out)) return false;
            } else if (b < 0x20) {
                ++i_;
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                // A byte from 0x80 up must start a valid UTF-8 sequence, which is then copied as
                // it stands.
                const util::Utf8Step step = util::decode_utf8(s_, i_);
                if (!step.valid) {
                    // Moves on by at least one byte, so the error is placed behind the bad byte
                    // even for a step of length 0.
                    i_ += std::max<size_t>(step.length, 1);
                    return fail_here("invalid unicode code point");
                }
                out.append(s_.substr(i_, step.length));
                i_ += step.length;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Walks the JSON grammar first and converts afterwards, because from_chars also takes forms
    // that JSON refuses, such as "1." or "01". A whole number that fits 64 bits stays an integer;
    // other numbers become a double.
    bool parse_number(Json& out) {
        const size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) {
            ++i_;
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!is_digit(peek())) return fail_peek("invalid number");
        }
        const size_t int_start = i_;
        if (peek() == '0') {
            ++i_;
            if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
        } else {
            while (!at_end() && is_digit(peek())) ++i_;
        }
        const size_t int_end = i_;
        bool is_float = false;
        size_t frac_leading_zeros = 0;
        bool frac_all_zero = true;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!is_digit(peek())) return fail_peek("invalid number");
            while (!at_end() && is_digit(peek())) {
                // Counts the zeros between the point and the first other digit. The range check
                // further down needs them to tell how small a number with integer part 0 is.
                if (frac_all_zero && peek() == '0')
                    ++frac_leading_zeros;
                else
                    frac_all_zero = false;
                ++i_;
            }
        }
        long long exponent = 0;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            bool exp_negative = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                exp_negative = peek() == '-';
                ++i_;
            }
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!is_digit(peek())) return fail_peek("invalid number");
            while (!at_end() && is_digit(peek())) {
                // The value stops growing once it reaches 100000, so it stays below 1000000 and
                // cannot overflow however long the exponent is. The remaining digits are still
                // consumed.
                if (exponent < 100000) exponent = exponent * 10 + (peek() - '0');
                ++i_;
            }
            if (exp_negative) exponent = -exponent;
        }

        const std::string_view digits = s_.substr(int_start, int_end - int_start);
        if (!is_float) {
            // The value without its sign. If it does not fit, from_chars reports an error and the
            // text falls through to the double below: 18446744073709551616 becomes a float.
            uint64_t mag = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
            if (r.ec == std::errc()) {
                if (!negative) {
                    out = mag;
                    return true;
                }
                // "-0" stays a float so its sign survives, like any other
                // integer that no integer type can hold.
                if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
                    // Negating as unsigned avoids signed overflow at the lowest value: a mag of
                    // 2^63 becomes INT64_MIN, whose positive counterpart int64_t cannot hold.
                    out = static_cast<int64_t>(0 - mag);
                    return true;
                }
            }
        }
        const std::string_view text = s_.substr(start, i_ - start);
        double v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
            // Decide between overflow and underflow from the magnitude.
            const bool int_zero = digits == "0";
            // Gives the rough place of the first significant digit. 1e400 comes to 400 + 1 and is
            // refused, 0.001e500 comes to 500 - 2 and is refused too, while 1e-400 comes to -400 +
            // 1 and is read as zero.
            const long long magnitude =
                exponent + (int_zero ? -static_cast<long long>(frac_leading_zeros)
                                     : static_cast<long long>(digits.size()));
            if (magnitude > 0 && !(int_zero && frac_all_zero))
                return fail_here("number out of range");
            // from_chars leaves v unchanged on a range error, so the zero is set here, with the
            // sign of the text.
            v = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail_here("invalid number");
        }
        out = v;
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 0;
    std::vector<detail::Span>* spans_;
    bool last_key_wins_ = false;
    // Set by run_outline alone; while it is null, parsed values are kept in the tree.
    std::vector<OutlineMember>* outline_ = nullptr;
    std::string message_;
    size_t error_offset_ = 0;
};

// ---------------------------------------------------------------- writer

enum class Utf8Policy { replace, refuse };

// Appends to a string it does not own and does not clear. string and value return false only under
// Utf8Policy::refuse; error is then set and the text written so far stays in out, so the caller
// must drop it or pass the error on.
struct Writer {
    std::string& out;
    int indent;  // < 0: compact
    bool sort;
    Utf8Policy policy;
    std::string error;

    bool string(std::string_view s) {
        out.push_back('"');
        size_t i = 0;
        while (i < s.size()) {
            const size_t run_start = i;
            while (i < s.size()) {
                const auto b = static_cast<unsigned char>(s[i]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++i;
            }
            out.append(s.substr(run_start, i - run_start));
            if (i >= s.size()) break;
            const auto b = static_cast<unsigned char>(s[i]);
            if (b >= 0x80) {
                // A valid sequence goes out unescaped. An invalid one is swapped for one
                // replacement character per step, or refused with its byte offset inside this
                // string, not inside the output.
                const util::Utf8Step step = util::decode_utf8(s, i);
                if (step.valid) {
                    out.append(s.substr(i, step.length));
                } else if (policy == Utf8Policy::replace) {
                    out.append(util::kReplacementChar);
                } else {
                    error = fmt::format("invalid UTF-8 in a string at byte {}", i);
                    return false;
                }
                i += step.length;
                continue;
            }
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                default:
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", b);
            }
            ++i;
        }
        out.push_back('"');
        return true;
    }

    // Called only with indent at 0 or more; a negative one would turn into a huge count in the
    // cast.
    void newline(int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * level), ' ');
    }

    bool value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                out.append("null");
                return true;
            case Json::value_t::boolean:
                out.append(v.get<bool>() ? "true" : "false");
                return true;
            case Json::value_t::number_integer:
                out.append(fmt::format_int(v.get<int64_t>()).str());
                return true;
            case Json::value_t::number_unsigned:
                out.append(fmt::format_int(v.get<uint64_t>()).str());
                return true;
            case Json::value_t::number_float:
                number(v.get<double>());
                return true;
            case Json::value_t::string:
                return string(v.get_ref<const std::string&>());
            case Json::value_t::binary:
                // JSON has no binary type, so an empty list stands in and the bytes are not
                // written.
                out.append("[]");
                return true;
            case Json::value_t::array: {
                // An empty container stays on one line in the pretty form too.
                if (v.empty()) {
                    out.append("[]");
                    return true;
                }
                out.push_back('[');
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    if (!value(item, level + 1)) return false;
                }
                if (indent >= 0) newline(level);
                out.push_back(']');
                return true;
            }
            case Json::value_t::object: {
                if (v.empty()) {
                    out.append("{}");
                    return true;
                }
                // Sorting pointers leaves the tree in its own order and copies no member. Keys
                // compare byte by byte, so "Z" comes before "a".
                std::vector<const std::pair<const std::string, Json>*> members;
                members.reserve(v.size());
                for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
                if (sort)
                    std::sort(members.begin(), members.end(),
                              [](auto* a, auto* b) { return a->first < b->first; });
                out.push_back('{');
                bool first = true;
                for (const auto* m : members) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    if (!string(m->first)) return false;
                    out.append(indent >= 0 ? ": " : ":");
                    if (!value(m->second, level + 1)) return false;
                }
                if (indent >= 0) newline(level);
                out.push_back('}');
                return true;
            }
        }
        return true;
    }

    // Shortest round-trip digits, laid out as plain decimals within 16
    // digits of the point and in exponent form beyond ("1e20", "1.5e-7").
    void number(double d) {
        if (!std::isfinite(d)) {
            out.append("null");
            return;
        }
        char buf[64];
        // The scientific form is easy to split: 1234.5 arrives as "1.2345e+03" and leaves the
        // digits "12345" and exp10 = 3.
        const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
        if (sci.front() == '-') {
            out.push_back('-');
            sci.remove_prefix(1);
        }
        const size_t e_pos = sci.find('e');
        std::string digits;
        for (char c : sci.substr(0, e_pos))
            if (c != '.') digits.push_back(c);
        int exp10 = 0;
        std::string_view exp_text = sci.substr(e_pos + 1);
        // from_chars accepts a leading minus but no plus.
        if (exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

        const int length = static_cast<int>(digits.size());
        const int k = exp10 - (length - 1);  // value = digits * 10^k
        const int kk = length + k;           // position of the decimal point
        // A whole number: 100 has the digits "1", k = 2 and kk = 3, and is written "100.0". The
        // ".0" makes the parser read it back as a float, not an integer. 1e15 has kk = 16 and
        // still fits here; 1e16 takes the exponent form.
        if (k >= 0 && kk <= 16) {
            out.append(digits);
            out.append(static_cast<size_t>(k), '0');
            out.append(".0");
        } else if (kk > 0 && kk <= 16) {
            // The point falls inside the digits: 1234.5 has k = -1 and kk = 4, so four digits go
            // before the point and the rest behind it.
            out.append(digits, 0, static_cast<size_t>(kk));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(kk));
        } else if (kk > -5 && kk <= 0) {
            // 0.001 has the digits "1" and kk = -2, so two zeros go between the point and the
            // digit. 0.00001, with kk = -4, is the last power of ten laid out this way; 1e-6 goes
            // to the branch below.
            out.append("0.");
            out.append(static_cast<size_t>(-kk), '0');
            out.append(digits);
        } else {
            // 1.5e-7 has the digits "15", k = -8 and kk = -6. One digit goes before the point, and
            // kk - 1 gives back the exponent -7.
            out.push_back(digits[0]);
            if (length > 1) {
                out.push_back('.');
                out.append(digits, 1);
            }
            fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
        }
    }
};

// The result of value can be ignored, since only the refuse policy makes it fail.
std::string write_lossy(const Json& v, int indent, bool sort) {
    std::string out;
    Writer w{out, indent, sort, Utf8Policy::replace, {}};
    w.value(v, 0);
    return out;
}

// Rust-like display of a float inside messages: plain decimals, ".0" added
// to whole numbers ("floating point `80.0`").
std::string float_display(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation runs past 300 characters at both ends of a double's range; 400 has room for
    // the longest one with its sign.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, static_cast<size_t>(r.ptr - buf));
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Debug-style quoting of a text inside messages.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    // Bytes from 0x80 up were copied singly, so sanitize_utf8 has to run over the finished text,
    // where sequences are whole again.
    return util::sanitize_utf8(out);
}

// What was found, as messages name it: "integer `5`", "string \"x\"", "map".
std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_display(v.get<double>()));
        case Json::value_t::string:
            return "string " + debug_quoted(v.get_ref<const std::string&>());
        case Json::value_t::binary:
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    return "value";
}

}  // namespace

// ---------------------------------------------------------------- public

Result<Json> parse(std::string_view text) { return Parser(strip_boms(text), nullptr).run(); }

// The parser counts offsets in the stripped text, and the loop moves them back to the caller's.
// With one three-byte mark before {"a":1}, the value at 5 to 6 is returned as 8 to 9. A repeated
// key is an error here, as in parse.
Result<std::vector<OutlineMember>> outline(std::string_view text) {
    const std::string_view body = strip_boms(text);
    std::vector<OutlineMember> members;
    TRY_VOID(Parser(body, nullptr).run_outline(members));
    const size_t skipped = text.size() - body.size();
    for (auto& m : members) {
        m.begin += skipped;
        m.end += skipped;
    }
    return members;
}

// A repeated key keeps its last value. An error comes back as nullopt and its text is lost;
// read_lenient reads by the same rules but returns the error.
std::optional<Json> parse_lenient(std::string_view text) {
    auto value = Parser(strip_boms(text), nullptr, true).run();
    if (!value) return std::nullopt;
    return std::move(*value);
}

Result<Json> read_lenient(std::string_view text) { return Parser(strip_boms(text), nullptr, true).run(); }

// The spans count from the start of index_.text, so that is set first and the parser runs over it.
// last_key_wins stays off: a replaced value would leave its spans behind, and their numbering
// would no longer match the tree.
Result<Document> Document::parse(std::string_view text) {
    Document doc;
    doc.index_.text = strip_boms(text);
    auto value = Parser(doc.index_.text, &doc.index_.spans).run();
    if (!value) return fail(std::move(value).error());
    doc.value_ = std::move(*value);
    return doc;
}

std::string write_pretty(const Json& value) { return write_lossy(value, 2, false); }
std::string write_compact(const Json& value) { return write_lossy(value, -1, false); }
// Members are sorted at each depth, so trees that differ only in the order of their members give
// the same text.
std::string write_canonical(const Json& value) { return write_lossy(value, -1, true); }

// Refuses malformed UTF-8 where write_pretty and write_compact replace it. The partial text is
// dropped on failure.
Result<std::string> write_checked(const Json& value, Style style) {
    std::string out;
    Writer w{out, style == Style::pretty ? 2 : -1, false, Utf8Policy::refuse, {}};
    if (!w.value(value, 0)) return fail(w.error);
    return out;
}

// Size of what Writer::string makes of valid UTF-8, both quotes included, without building it. A
// letter, a quote and a newline come to 2 + 1 + 2 + 2 = 7. A control character without a short
// escape counts six, and bytes from 0x80 up count one each because they are copied unescaped.
size_t written_string_size(std::string_view s) {
    size_t n = 2;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != '"' && b != '\\')
            n += 1;
        else if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' ||
                 b == '\r')
            n += 2;
        else
            n += 6;
    }
    return n;
}

// ---------------------------------------------------------------- direct text

namespace {
Utf8Policy policy_of(bool lossy) { return lossy ? Utf8Policy::replace : Utf8Policy::refuse; }
}  // namespace

// Either target may be null and is then skipped. Fit only for text that is the same in both forms.
void TextOut::raw(std::string_view s) {
    if (pretty_) pretty_->append(s);
    if (compact_) compact_->append(s);
}

void TextOut::null_value() { raw("null"); }

void TextOut::boolean(bool v) { raw(v ? "true" : "false"); }

void TextOut::integer(int64_t v) {
    // Holds the digits that the view points to, so it must live until raw returns.
    const fmt::format_int text(v);
    raw(std::string_view(text.data(), text.size()));
}

void TextOut::unsigned_integer(uint64_t v) {
    const fmt::format_int text(v);
    raw(std::string_view(text.data(), text.size()));
}

void TextOut::number(double v) {
    const auto policy = policy_of(lossy_);
    // The layout of a number depends on neither indent nor policy, so both texts get the same
    // characters.
    if (pretty_) Writer{*pretty_, 2, false, policy, {}}.number(v);
    if (compact_) Writer{*compact_, -1, false, policy, {}}.number(v);
}

// The escaped text is the same in both forms: escape once, copy it over.
void TextOut::string(std::string_view s) {
    // Falls back to the compact text when there is no pretty one. The copy further down takes just
    // the part from start on, which is this string. error_ keeps the first error, and later calls
    // still write.
    std::string* first = pretty_ ? pretty_ : compact_;
    if (!first) return;
    const size_t start = first->size();
    Writer w{*first, -1, false, policy_of(lossy_), {}};
    if (!w.string(s) && error_.empty()) error_ = std::move(w.error);
    if (first == pretty_ && compact_) compact_->append(*pretty_, start);
}

void TextOut::tree(const Json& v, bool sort) {
    if (pretty_) {
        Writer w{*pretty_, 2, sort, policy_of(lossy_), {}};
        // Starts at level_ so that the inner lines of the tree are indented below the member that
        // holds it. The compact form has no lines and can start at 0.
        if (!w.value(v, level_) && error_.empty()) error_ = std::move(w.error);
    }
    if (compact_) {
        Writer w{*compact_, -1, sort, policy_of(lossy_), {}};
        if (!w.value(v, 0) && error_.empty()) error_ = std::move(w.error);
    }
}

void TextOut::free_form(const Json& v) { tree(v, true); }
void TextOut::value(const Json& v) { tree(v, false); }

// An empty container is written whole here and opens no level. close must therefore get the same
// flag, or level_ and first_ fall out of step with the brackets.
void TextOut::open(char c, bool empty) {
    if (empty) {
        raw(c == '[' ? "[]" : "{}");
        return;
    }
    raw(std::string_view(&c, 1));
    ++level_;
    first_.push_back(true);
}

// first_ holds one flag for each open container, so a non-empty one must be open. For [1,2] the
// calls are begin_array(false), element, integer(1), element, integer(2), end_array(false); the
// comma comes from the second element.
void TextOut::next_member() {
    if (!first_.back()) raw(",");
    first_.back() = false;
    if (pretty_) {
        pretty_->push_back('\n');
        pretty_->append(static_cast<size_t>(2 * level_), ' ');
    }
}

void TextOut::close(char c, bool empty) {
    if (empty) return;
    // The level drops before the line break, so the closing bracket is indented like the line that
    // opened it.
    --level_;
    first_.pop_back();
    if (pretty_) {
        pretty_->push_back('\n');
        pretty_->append(static_cast<size_t>(2 * level_), ' ');
    }
    raw(std::string_view(&c, 1));
}

void TextOut::begin_array(bool empty) { open('[', empty); }
void TextOut::element() { next_member(); }
void TextOut::end_array(bool empty) { close(']', empty); }
void TextOut::begin_object(bool empty) { open('{', empty); }

// Begins the member itself, so element is not called inside an object. The caller writes the value
// next.
void TextOut::key(std::string_view k) {
    next_member();
    string(k);
    if (pretty_) pretty_->append(": ");
    if (compact_) compact_->push_back(':');
}

void TextOut::end_object(bool empty) { close('}', empty); }

// Sorts in place, inner objects before the ones around them; arrays keep their order. An object
// already sorted returns early and is spared the copy below.
void sort_keys(Json& value) {
    if (value.is_array()) {
        for (auto& item : value) sort_keys(item);
        return;
    }
    if (!value.is_object()) return;
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& m : members) sort_keys(m.second);
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(members.begin(), members.end(), by_key)) return;
    // Keys are const inside the map: sort a copy and put it back.
    std::vector<std::pair<std::string, Json>> items;
    items.reserve(members.size());
    // The const key can only be copied, while the value is moved out. The members are left hollow
    // until they are cleared and filled again from items.
    for (auto& m : members) items.emplace_back(m.first, std::move(m.second));
    std::sort(items.begin(), items.end(), by_key);
    members.clear();
    using Members = std::vector<std::pair<const std::string, Json>>;
    for (auto& [key, item] : items) members.Members::emplace_back(std::move(key), std::move(item));
}

Json sorted(Json value) {
    sort_keys(value);
    return value;
}

// Goes through the shortest decimal text that names the float, so 0.1f gives 0.1, where a plain
// cast would give 0.10000000149011612.
double float32_value(float f) {
    if (!std::isfinite(f)) return static_cast<double>(f);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

// ---------------------------------------------------------------- Source

std::string Source::placed(std::string message, size_t offset) const {
    // Without an index there is no text to point into, and the message stays without a position.
    if (!index_) return message;
    return fmt::format("{} at {}", message, position_text(index_->text, offset));
}

std::string Source::invalid_type(std::string_view expected) const {
    std::string message =
        fmt::format("invalid type: {}, expected {}", unexpected(*value_), expected);
    if (!index_) return message;
    // A container is reported where it opens; a scalar once it was read.
    const auto& span = index_->spans[node_];
    // In {"a": [1]} the list is placed at column 6, just before its bracket. In {"a":1} the number
    // is placed at column 6 too, which there is just behind its digit.
    const bool container = value_->is_array() || value_->is_object();
    return placed(std::move(message), container ? span.begin : span.end);
}

std::string Source::invalid_value(std::string_view expected) const {
    std::string message =
        fmt::format("invalid value: {}, expected {}", unexpected(*value_), expected);
    return index_ ? placed(std::move(message), index_->spans[node_].end) : message;
}

// For a container the end is behind its closing bracket, so that is where read_record reports a
// missing field.
std::string Source::at_end(std::string_view message) const {
    return index_ ? placed(std::string(message), index_->spans[node_].end) : std::string(message);
}

std::string Source::too_many_elements(const Source& extra) const {
    if (!index_)
        return fmt::format("invalid length {}, expected fewer elements in array", value_->size());
    // Placed behind the first byte of the extra element, the way Parser::fail_peek counts. For
    // [1,2,3] read into two fields that is column 6.
    return placed("trailing characters", index_->spans[extra.node_].begin + 1);
}

// ---------------------------------------------------------------- records

RecordSpec::RecordSpec(std::string_view name, std::vector<FieldSpec> fields)
    : name_text_(fmt::format("struct {}", name)),
      length_text_(fmt::format("struct {} with {} elements", name, fields.size())),
      fields_(std::move(fields)) {}

namespace detail {

// Fills the record at out from an object by key or from an array by position. out must point to
// the type that the hooks of the spec expect. The hooks write as they go, so an error can leave
// the record partly filled.
Status read_record(const RecordSpec& spec, const Source& src, void* out) {
    const auto& fields = spec.fields();
    const Json& v = src.json();
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        TRY_VOID(src.each_child([&](std::string_view key, const Source& child, size_t) -> Status {
            for (size_t f = 0; f < fields.size(); ++f) {
                if (fields[f].key != key) continue;
                if (seen[f]) return fail(src.at_end(fmt::format("duplicate field `{}`", key)));
                seen[f] = true;
                // Under null_as_absent a null in an optional field runs when_missing, or leaves
                // the field as it was if there is no such hook. The field is already marked as
                // seen, so the loop below does not handle it again.
                if (src.null_as_absent() && !fields[f].required && child.json().is_null()) {
                    if (fields[f].when_missing) fields[f].when_missing(out);
                    return ok();
                }
                return fields[f].read(out, child);
            }
            return ok();  // not ours: skipped whole
        }));
        // Runs after the members were read, so an error in a present field is reported ahead of a
        // missing one.
        for (size_t f = 0; f < fields.size(); ++f) {
            if (seen[f]) continue;
            if (fields[f].required)
                return fail(src.at_end(fmt::format("missing field `{}`", fields[f].key)));
            if (fields[f].when_missing) fields[f].when_missing(out);
        }
        return ok();
    }
    if (v.is_array()) {
        TRY_VOID(src.each_child([&](std::string_view, const Source& child, size_t i) -> Status {
            if (i >= fields.size()) return fail(src.too_many_elements(child));
            if (src.null_as_absent() && !fields[i].required && child.json().is_null()) {
                if (fields[i].when_missing) fields[i].when_missing(out);
                return ok();
            }
            return fields[i].read(out, child);
        }));
        // f stops at the first required position that has no element: [1] read into three required
        // fields gives "invalid length 1".
        for (size_t f = v.size(); f < fields.size(); ++f) {
            if (fields[f].required)
                return fail(src.at_end(
                    fmt::format("invalid length {}, expected {}", f, spec.length_text())));
            if (fields[f].when_missing) fields[f].when_missing(out);
        }
        return ok();
    }
    return fail(src.invalid_type(spec.name_text()));
}

Json write_record(const RecordSpec& spec, const void* record) {
    Json obj = Json::object();
    for (const auto& f : spec.fields()) obj.emplace(std::string(f.key), f.write(record));
    return obj;
}

// Writes the keys of write_record in the same order, but straight into the text with no tree in
// between. Both brackets get the same empty flag, as TextOut needs.
void emit_record(const RecordSpec& spec, const void* record, TextOut& out) {
    const auto& fields = spec.fields();
    out.begin_object(fields.empty());
    for (const auto& f : fields) {
        out.key(f.key);
        f.emit(record, out);
    }
    out.end_object(fields.empty());
}

// out is assigned only after the type check, so a failed read leaves it unchanged. The bool and
// number readers below keep the same rule.
Status read_string(const Source& s, std::string& out) {
    if (!s.json().is_string()) return fail(s.invalid_type("a string"));
    out = s.json().get_ref<const std::string&>();
    return ok();
}

Status read_bool(const Source& s, bool& out) {
    if (!s.json().is_boolean()) return fail(s.invalid_type("a boolean"));
    out = s.json().get<bool>();
    return ok();
}

// The parser stores numbers from 0 up as unsigned, but a tree built in code may hold a positive
// signed one, so both kinds are taken. With a max of 255, 256 is an invalid value and 5.0 an
// invalid type.
Status read_unsigned(const Source& s, uint64_t max, std::string_view name, uint64_t& out) {
    const Json& v = s.json();
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > max) return fail(s.invalid_value(name));
        out = n;
        return ok();
    }
    // is_number_integer is true for unsigned numbers as well, so this test has to come second.
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > max) return fail(s.invalid_value(name));
        out = static_cast<uint64_t>(n);
        return ok();
    }
    return fail(s.invalid_type(name));
}

// Expects min at or below 0 and max at or above 0: the unsigned branch compares with max alone,
// and a negative max would become a huge number in its cast.
Status read_signed(const Source& s, int64_t min, int64_t max, std::string_view name, int64_t& out) {
    const Json& v = s.json();
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(max)) return fail(s.invalid_value(name));
        out = static_cast<int64_t>(n);
        return ok();
    }
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n < min || n > max) return fail(s.invalid_value(name));
        out = n;
        return ok();
    }
    return fail(s.invalid_type(name));
}

Status read_double(const Source& s, std::string_view name, double& out) {
    const Json& v = s.json();
    // Integers are taken as well; above 2^53 the conversion may round.
    if (v.is_number()) {
        out = v.get<double>();
        return ok();
    }
    // Non-finite numbers are written as null; read them back as NaN so a
    // store holding one still loads.
    if (v.is_null()) {
        out = std::numeric_limits<double>::quiet_NaN();
        return ok();
    }
    return fail(s.invalid_type(name));
}

// sorted works on a copy, so the source tree keeps its order and its spans still match it.
Status read_free(const Source& s, Json& out) {
    out = sorted(s.json());
    return ok();
}

// Compares the exact type tag: an unsigned number does not pass as number_integer.
Status expect(const Source& s, Json::value_t type, std::string_view name) {
    if (s.json().type() != type) return fail(s.invalid_type(name));
    return ok();
}

// A non-finite value stays as it is in the tree and becomes null only when Writer prints it.
Json write_double(double v) { return v; }

}  // namespace detail

}  // namespace tq::json
