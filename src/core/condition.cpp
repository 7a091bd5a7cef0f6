/*
 * Evaluates one condition text against a JSON context by splitting the text repeatedly, without
 * building a syntax tree. The evaluator checks length and forbidden text, splits on || and then on
 * &&, and calls itself for each piece. A piece without those is either one comparison, with a
 * context path on the left and a literal on the right, or a plain path tested for truth. Paths
 * that lead nowhere count as null rather than as errors, so a refusal comes from the text of the
 * expression and not from missing data.
 */
#include "core/condition.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::core {

namespace {

using Json = nlohmann::ordered_json;

// Measured with util::char_count on the trimmed text, not with its size in bytes.
constexpr size_t kMaxExprChars = 512;
constexpr std::string_view kEmptyOrTooLong = "条件表达式为空或超过 512 字符上限";
constexpr std::string_view kForbidden = "安全条件求值器禁止函数调用、语句分隔符或原型链访问";
// Matched as plain substrings anywhere in the expression, quoted literals included, so name ==
// "constructor" is refused too.
constexpr std::array<std::string_view, 2> kForbiddenWords = {"__proto__", "constructor"};
// Searched in this order; the first one present anywhere wins.
constexpr std::array<std::string_view, 7> kOperators = {
    "==", "!=", ">=", "<=", ">", "<", " contains "};

// Returns at least one piece, and keeps empty ones: "a||" gives "a" and "". The pieces are views
// into `text`, which must outlive them. `sep` must not be empty, or the search would never
// advance.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(sep, pos);
        if (hit == std::string_view::npos) break;
        pieces.push_back(text.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    pieces.push_back(text.substr(pos));
    return pieces;
}

// ---- Text form of a value -------------------------------------------------
// Numbers and containers render as canonical compact JSON: a float always
// shows a fraction or an exponent (80.0, 1e21), object keys in byte order.
std::string text_form(const Json& v) {
    // Null has the same text as an empty string, so a missing path compares equal to ''.
    if (v.is_null()) return {};
    // Without JSON quotes, so that a text compares by its bare characters.
    if (v.is_string()) return v.get<std::string>();
    return json::write_canonical(v);
}

// ---- Values -----------------------------------------------------------------

bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        // The library counts a text as one element, so look at the text itself.
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v.empty();
        default:
            return false;
    }
}

// Both arguments must be numbers. Whole numbers are compared as integers because a double cannot
// hold every 64-bit value: 9007199254740993 would round to 9007199254740992 and match it.
bool numbers_equal(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Both whole: compare exactly, minding signed against unsigned.
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<uint64_t>() == b.get<uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            // The sign is checked before the cast, since -1 cast to unsigned would equal
            // 18446744073709551615.
            return s.get<int64_t>() >= 0 &&
                   static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
        }
        return a.get<int64_t>() == b.get<int64_t>();
    }
    // At least one side is a float here, so 80 in the context equals the literal 80, which
    // parse_literal stores as 80.0.
    return a.get<double>() == b.get<double>();
}

// Deep equality. Numbers are handled before the type check because signed, unsigned and float are
// three different JSON types for the library.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array:
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!same_value(a[i], b[i])) return false;
            return true;
        case Json::value_t::object:
            // With equal sizes and unique keys, finding each key of `a` in `b` is enough. The
            // order of the keys does not matter, although this JSON type preserves it.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_value(it.value(), *other)) return false;
            }
            return true;
        default:
            return false;
    }
}

// Returns a reference into `ctx` or to a static null, so the result must not outlive `ctx`. Empty
// segments are skipped: "a..b" reads the same as "a.b", and an empty path gives the whole context.
// Arrays cannot be indexed, so "items.0" gives null when items is an array.
const Json& resolve_path(std::string_view path, const Json& ctx) {
    static const Json kNull;
    const Json* cur = &ctx;
    for (std::string_view seg : split_all(path, ".")) {
        seg = util::trim_view(seg);
        if (seg.empty()) continue;
        if (!cur->is_object()) return kNull;
        auto it = cur->find(std::string(seg));
        if (it == cur->end()) return kNull;
        cur = &*it;
    }
    return *cur;
}

// Decimal only: no hex, no inf, no nan; "1.", ".5" and "+3" are numbers.
bool decimal_number_syntax(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t whole = digits();
    size_t frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac = digits();
    }
    // Needs a digit on at least one side of the point, which refuses "." and "+" but accepts "1."
    // and ".5".
    if (whole + frac == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Leftover characters make it no number. For "+.5e-3", whole is 0, frac is 1, the exponent has
    // one digit and i ends at 6, the full length.
    return i == s.size();
}

std::optional<double> parse_number(std::string_view s) {
    if (!decimal_number_syntax(s)) return std::nullopt;
    // strtod in the "C" locale: the process locale may use a decimal comma.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminated string, which a view does not promise.
    std::string text(s);
    char* end = nullptr;
    double d = ::strtod_l(text.c_str(), &end, c_locale);
    // A value too large for a double, such as 1e999, becomes infinity and is refused here.
    // parse_literal then keeps it as text.
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// Quotes are tested first, so 'true' and '5' stay texts while bare true and 5 become a boolean and
// a number. There are no escapes inside quotes. A number is stored as a double, and anything
// unrecognised, including a lone quote, is taken as text.
Json parse_literal(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return Json(std::string(s.substr(1, s.size() - 2)));
    if (s == "true") return Json(true);
    if (s == "false") return Json(false);
    if (s == "null") return Json(nullptr);
    if (auto d = parse_number(s)) return Json(*d);
    return Json(std::string(s));
}

bool compare(std::string_view op, const Json& left, const Json& right) {
    if (op == "==" || op == "!=") {
        // The text forms are a second chance across types: a text "true" in the context equals the
        // literal true. Numbers keep their fraction in this form, so a text "80" matches '80' but
        // not bare 80, whose form is "80.0".
        bool equal = same_value(left, right) || text_form(left) == text_form(right);
        return op == "==" ? equal : !equal;
    }
    // A substring search on the text forms, not a membership test: an array is searched as its
    // JSON text. An empty right side is found in everything.
    if (op == " contains ") return text_form(left).find(text_form(right)) != std::string::npos;
    // Ordering never converts texts: if either side is not a number, the answer is false for all
    // four operators.
    if (!left.is_number() || !right.is_number()) return false;
    double a = left.get<double>(), b = right.get<double>();
    if (op == ">=") return a >= b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a < b;
}

// Calls itself for each piece of an || or && expression, so the checks at the top also run on
// every piece it reaches.
Result<bool> evaluate(std::string_view expr, const Json& ctx) {
    std::string_view text = util::trim_view(expr);
    if (text.empty() || util::char_count(text) > kMaxExprChars)
        return fail(std::string(kEmptyOrTooLong));
    if (text.find_first_of(";()") != std::string_view::npos) return fail(std::string(kForbidden));
    for (std::string_view word : kForbiddenWords)
        if (text.find(word) != std::string_view::npos) return fail(std::string(kForbidden));

    // Splitting on || first makes && bind tighter: a || b && c means a || (b && c). Evaluation
    // stops at the first true piece, so with "a ||" the empty piece is refused only when a is
    // false. Quotes do not protect an || from being split.
    if (text.find("||") != std::string_view::npos) {
        for (std::string_view piece : split_all(text, "||"))
            if (TRY(evaluate(piece, ctx))) return true;
        return false;
    }
    if (text.find("&&") != std::string_view::npos) {
        for (std::string_view piece : split_all(text, "&&"))
            if (!TRY(evaluate(piece, ctx))) return false;
        return true;
    }
    // The order of the list decides, not the position in the text. The two-character operators
    // come before > and <, otherwise "n >= 5" would be cut at ">" and leave "= 5" as the literal.
    for (std::string_view op : kOperators) {
        size_t at = text.find(op);
        if (at == std::string_view::npos) continue;
        const Json& left = resolve_path(util::trim_view(text.substr(0, at)), ctx);
        Json right = parse_literal(util::trim_view(text.substr(at + op.size())));
        return compare(op, left, right);
    }
    // Reached only when no operator is present, so ! negates a single path. A missing path is null
    // and not truthy, which makes !missing true.
    if (text.front() == '!') return !truthy(resolve_path(util::trim_view(text.substr(1)), ctx));
    return truthy(resolve_path(text, ctx));
}

}  // namespace

Result<bool> eval_safe_condition(std::string_view expr, const nlohmann::ordered_json& ctx) {
    try {
        return evaluate(expr, ctx);
    } catch (const std::exception& e) {
        // The JSON library throws only on misuse; keep it from crossing the boundary.
        return fail(e.what());
    }
}

}  // namespace tq::core
