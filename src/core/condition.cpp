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

#include "util/text.hpp"

namespace tq::core {

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxExprChars = 512;
constexpr std::string_view kEmptyOrTooLong = "条件表达式为空或超过 512 字符上限";
constexpr std::string_view kForbidden = "安全条件求值器禁止函数调用、语句分隔符或原型链访问";
constexpr std::array<std::string_view, 2> kForbiddenWords = {"__proto__", "constructor"};
// Searched in this order; the first one present anywhere wins.
constexpr std::array<std::string_view, 7> kOperators = {
    "==", "!=", ">=", "<=", ">", "<", " contains "};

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

// Shortest digits that read back as the same double, laid out with a
// fraction or an exponent so a float never looks like an integer (80.0, 1e21,
// 1.5e-7, 0.001).
std::string float_text(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view ex = sci.substr(e + 1);
    if (ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp10);

    const int len = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    const int k = kk - len;    // exponent of the last digit
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string number_text(const json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    double d = v.get<double>();
    return std::isfinite(d) ? float_text(d) : "null";
}

// Compact JSON, object keys in ascending byte order.
void append_compact(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            out += number_text(v);
            break;
        case json::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                append_compact(out, item);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            std::vector<std::pair<std::string_view, const json*>> members;
            for (auto it = v.begin(); it != v.end(); ++it)
                members.emplace_back(it.key(), &it.value());
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_compact(out, *value);
            }
            out += '}';
            break;
        }
        default:
            break;  // binary and discarded values have no text form
    }
}

std::string text_form(const json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return number_text(v);
    std::string out;
    append_compact(out, v);
    return out;
}

// ---- Values -----------------------------------------------------------------

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        // The library counts a text as one element, so look at the text itself.
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !v.empty();
        default:
            return false;
    }
}

bool numbers_equal(const json& a, const json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Both whole: compare exactly, minding signed against unsigned.
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<uint64_t>() == b.get<uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const json& u = a.is_number_unsigned() ? a : b;
            const json& s = a.is_number_unsigned() ? b : a;
            return s.get<int64_t>() >= 0 &&
                   static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
        }
        return a.get<int64_t>() == b.get<int64_t>();
    }
    return a.get<double>() == b.get<double>();
}

bool same_value(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array:
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!same_value(a[i], b[i])) return false;
            return true;
        case json::value_t::object:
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

const json& resolve_path(std::string_view path, const json& ctx) {
    static const json kNull;
    const json* cur = &ctx;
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
    if (whole + frac == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

std::optional<double> parse_number(std::string_view s) {
    if (!decimal_number_syntax(s)) return std::nullopt;
    // strtod in the "C" locale: the process locale may use a decimal comma.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string text(s);
    char* end = nullptr;
    double d = ::strtod_l(text.c_str(), &end, c_locale);
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

json parse_literal(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return json(std::string(s.substr(1, s.size() - 2)));
    if (s == "true") return json(true);
    if (s == "false") return json(false);
    if (s == "null") return json(nullptr);
    if (auto d = parse_number(s)) return json(*d);
    return json(std::string(s));
}

bool compare(std::string_view op, const json& left, const json& right) {
    if (op == "==" || op == "!=") {
        bool equal = same_value(left, right) || text_form(left) == text_form(right);
        return op == "==" ? equal : !equal;
    }
    if (op == " contains ") return text_form(left).find(text_form(right)) != std::string::npos;
    if (!left.is_number() || !right.is_number()) return false;
    double a = left.get<double>(), b = right.get<double>();
    if (op == ">=") return a >= b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a < b;
}

Result<bool> evaluate(std::string_view expr, const json& ctx) {
    std::string_view text = util::trim_view(expr);
    if (text.empty() || util::char_count(text) > kMaxExprChars)
        return fail(std::string(kEmptyOrTooLong));
    if (text.find_first_of(";()") != std::string_view::npos) return fail(std::string(kForbidden));
    for (std::string_view word : kForbiddenWords)
        if (text.find(word) != std::string_view::npos) return fail(std::string(kForbidden));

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
    for (std::string_view op : kOperators) {
        size_t at = text.find(op);
        if (at == std::string_view::npos) continue;
        const json& left = resolve_path(util::trim_view(text.substr(0, at)), ctx);
        json right = parse_literal(util::trim_view(text.substr(at + op.size())));
        return compare(op, left, right);
    }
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
