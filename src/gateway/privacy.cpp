#include "gateway/privacy.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/regex.hpp"
#include "util/url.hpp"

namespace tq::gateway {

namespace {

// Outside text reaches these patterns; the limit stops a pathological search.
constexpr uint32_t kMatchLimit = 10'000'000;
// Longest held tail that may still become a placeholder.
constexpr size_t kMaxHeldTail = 16;

// Boundaries are "not an ASCII letter, digit or underscore" rather than \b:
// under Unicode word rules CJK characters are word characters, so a number
// written right after Chinese text would have no \b before it.
constexpr std::string_view kBefore = "(?<![0-9A-Za-z_])";
constexpr std::string_view kAfter = "(?![0-9A-Za-z_])";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ISO 7064 MOD 11-2 over the 18-character resident identity number.
bool id_number_valid(std::string_view v) {
    if (v.size() != 18) return false;
    for (size_t i = 0; i < 17; ++i)
        if (!is_ascii_digit(v[i])) return false;
    auto num = [&](size_t from, size_t len) {
        int n = 0;
        for (size_t i = from; i < from + len; ++i) n = n * 10 + (v[i] - '0');
        return n;
    };
    int year = num(6, 4), month = num(10, 2), day = num(12, 2);
    if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    static constexpr std::array<int, 17> kWeights = {7, 9, 10, 5,  8, 4, 2, 1, 6,
                                                     3, 7, 9,  10, 5, 8, 4, 2};
    int sum = 0;
    for (size_t i = 0; i < 17; ++i) sum += (v[i] - '0') * kWeights[i];
    static constexpr std::string_view kCheck = "10X98765432";
    return ascii_upper(v[17]) == kCheck[static_cast<size_t>(sum % 11)];
}

bool luhn_valid(std::string_view v) {
    std::string digits;
    for (char c : v)
        if (is_ascii_digit(c)) digits += c;
    if (digits.size() < 16 || digits.size() > 19) return false;
    if (digits[0] < '3' || digits[0] > '6') return false;
    int sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0;) {
        int d = digits[i] - '0';
        if (twice) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

// GB 32100 check of the unified social credit code.
bool credit_code_valid(std::string_view v) {
    if (v.size() != 18) return false;
    for (size_t i = 2; i < 8; ++i)
        if (!is_ascii_digit(v[i])) return false;
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKLMNPQRTUWXY";
    static constexpr std::array<int, 17> kWeights = {1,  3,  9,  27, 19, 26, 16, 17, 20,
                                                     29, 25, 13, 8,  24, 10, 30, 28};
    int sum = 0;
    for (size_t i = 0; i < 17; ++i) {
        size_t pos = kAlphabet.find(ascii_upper(v[i]));
        if (pos == std::string_view::npos) return false;
        sum += static_cast<int>(pos) * kWeights[i];
    }
    size_t check = static_cast<size_t>((31 - sum % 31) % 31);
    return ascii_upper(v[17]) == kAlphabet[check];
}

// Addresses in the reserved example domain are documentation, not personal
// data. Byte comparison on purpose: the capitalised domain is masked.
bool email_maskable(std::string_view v) {
    constexpr std::string_view kReserved = "@example.com";
    return !(v.size() >= kReserved.size() && v.substr(v.size() - kReserved.size()) == kReserved);
}

bool always(std::string_view) { return true; }

struct PiiKind {
    std::string_view word;
    util::Regex pattern;
    size_t group;
    bool (*check)(std::string_view);
};

const std::vector<PiiKind>& pii_kinds() {
    static const std::vector<PiiKind> kinds = [] {
        auto re = [](std::string body, std::string_view what) {
            return util::Regex::must(body, what, kMatchLimit);
        };
        std::string b(kBefore), a(kAfter);
        std::vector<PiiKind> v;
        v.push_back(
            {"ID",
             re("(?i)" + b +
                    R"([1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dX])" +
                    a,
                "identity number pattern"),
             0, id_number_valid});
        v.push_back({"BANK", re(b + R"((?:62\d{14,17}|[45]\d{15,18}))" + a, "bank card pattern"), 0,
                     luhn_valid});
        v.push_back({"USCC", re(b + R"(9[1239][0-9A-HJ-NPQRTUWXY]{16})" + a, "credit code pattern"),
                     0, credit_code_valid});
        // Look-arounds rather than consuming the neighbouring characters, so
        // the second of two numbers with one separator between them is found.
        v.push_back({"PHONE", re(R"((?<!\d)(1[3-9]\d{9})(?!\d))", "phone pattern"), 1, always});
        v.push_back(
            {"EMAIL",
             re(b + R"([A-Za-z0-9._%+-]{2,}@[A-Za-z0-9.-]+\.[A-Za-z]{2,})" + a, "e-mail pattern"),
             0, email_maskable});
        return v;
    }();
    return kinds;
}

// Length of the well-formed UTF-8 character at s[i], 0 when it is not one.
size_t utf8_len_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    unsigned char c1 = b(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

// The pattern engine refuses ill-formed UTF-8 outright, which would let a
// single stray byte switch masking off for the whole text. Scan a copy with
// each stray byte turned into '?' (same offsets, never part of a value).
std::string scannable(std::string_view s) {
    std::string out(s);
    for (size_t i = 0; i < out.size();) {
        size_t n = utf8_len_at(out, i);
        if (n == 0) {
            out[i] = '?';
            n = 1;
        }
        i += n;
    }
    return out;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    size_t last = 0;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    if (last == 0) return;
    out.append(text, last, std::string::npos);
    text = std::move(out);
}


bool may_start_placeholder(std::string_view tail) {
    if (tail.size() > kMaxHeldTail) return false;
    for (char c : tail)
        if (!(is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '[')) return false;
    return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string placeholder_for(PiiMaskMap& map, std::string_view kind, std::string_view value) {
    if (auto it = map.by_value.find(value); it != map.by_value.end()) return it->second;
    auto counter = map.counters.find(kind);
    if (counter == map.counters.end()) counter = map.counters.emplace(std::string(kind), 0).first;
    ++counter->second;
    std::string placeholder = fmt::format("[{}_{}]", kind, counter->second);
    map.by_value.emplace(std::string(value), placeholder);
    map.by_placeholder.emplace(placeholder, std::string(value));
    return placeholder;
}

std::string mask_pii(PiiMaskMap& map, std::string_view text) {
    std::string out(text);
    if (out.empty()) return out;
    for (const PiiKind& kind : pii_kinds()) {
        std::string scan = scannable(out);
        std::vector<std::string> values;
        size_t pos = 0;
        while (pos < scan.size()) {
            auto found = kind.pattern.search(scan, pos);
            // A search that hits the match limit ends this kind's scan; what
            // was found up to there is still masked.
            if (!found || !*found) break;
            const util::RegexMatch& m = **found;
            std::string_view value = m.group(kind.group);
            if (kind.check(value)) values.emplace_back(value);
            pos = m.end() > m.start() ? m.end() : m.end() + 1;
        }
        std::set<std::string_view> done;
        for (const std::string& value : values) {
            // A repeated value has nothing left to replace.
            if (!done.insert(value).second) continue;
            std::string placeholder = placeholder_for(map, kind.word, value);
            replace_every(out, value, placeholder);
        }
    }
    return out;
}

std::string restore_masked_text(const PiiMaskMap& map, std::string_view text) {
    if (text.empty() || map.empty()) return std::string(text);
    size_t longest = 0;
    for (const auto& [placeholder, value] : map.by_placeholder)
        longest = std::max(longest, placeholder.size());
    // One pass: no value can contain a '[', so no placeholder is ever formed
    // by a restored value and the visiting order does not matter.
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('[', pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        size_t close = text.substr(0, std::min(text.size(), open + longest)).find(']', open);
        if (close != std::string_view::npos) {
            auto it = map.by_placeholder.find(text.substr(open, close - open + 1));
            if (it != map.by_placeholder.end()) {
                out.append(it->second);
                pos = close + 1;
                continue;
            }
        }
        out.push_back('[');
        pos = open + 1;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

void restore_masked_value(const PiiMaskMap& map, Json& value) {
    if (map.empty()) return;
    // Walked with an explicit stack: tool-call arguments come from a model
    // and may nest deeply.
    std::vector<Json*> todo{&value};
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            *v = restore_masked_text(map, v->get_ref<const std::string&>());
        } else if (v->is_array()) {
            for (auto& e : *v) todo.push_back(&e);
        } else if (v->is_object()) {
            for (auto& [k, e] : v->items()) todo.push_back(&e);
        }
    }
}

std::string restore_pii_stream(PiiStreamRestorer& restorer, std::string_view piece) {
    if (restorer.map.empty()) return std::string(piece);
    restorer.pending.append(piece);
    std::string& pending = restorer.pending;
    size_t open = pending.rfind('[');
    if (open != std::string::npos &&
        may_start_placeholder(std::string_view(pending).substr(open))) {
        std::string ready =
            restore_masked_text(restorer.map, std::string_view(pending).substr(0, open));
        pending.erase(0, open);
        return ready;
    }
    // A character cut in two by the stream waits for its other half.
    size_t keep = util::incomplete_utf8_tail(pending);
    std::string ready = restore_masked_text(
        restorer.map, std::string_view(pending).substr(0, pending.size() - keep));
    pending.erase(0, pending.size() - keep);
    return ready;
}

std::string flush_pii_stream(PiiStreamRestorer& restorer) {
    std::string rest = restore_masked_text(restorer.map, restorer.pending);
    restorer.pending.clear();
    return rest;
}

bool is_local_target(std::string_view kind, std::string_view base_url) {
    if (iequals_ascii(kind, "ollama") || iequals_ascii(kind, "comfyui")) return true;
    // Decided on the parsed host, not on a text prefix: "http://127.0.0.1@host"
    // and "http://localhost.example" go elsewhere. https is never treated as
    // local, matching what the loopback engines speak.
    auto url = util::parse_url(util::trim(base_url));
    return url && url->scheme == "http" && util::is_loopback_host(url->host);
}

OutboundMessages prepare_outbound_privacy(std::string_view kind, std::string_view base_url,
                                          std::vector<Json> messages) {
    if (is_local_target(kind, base_url)) return {std::move(messages), std::nullopt};
    PiiMaskMap map;
    std::vector<Json> masked;
    masked.reserve(messages.size());
    for (const Json& message : messages) {
        Json copy = message;
        if (copy.is_object() && !(copy.contains("role") && copy["role"] == "system")) {
            auto content = copy.find("content");
            if (content != copy.end() && content->is_string()) {
                *content = mask_pii(map, content->get_ref<const std::string&>());
            } else if (content != copy.end() && content->is_array()) {
                for (Json& part : *content) {
                    if (!part.is_object()) continue;
                    auto type = part.find("type");
                    auto text = part.find("text");
                    if (type != part.end() && *type == "text" && text != part.end() &&
                        text->is_string())
                        *text = mask_pii(map, text->get_ref<const std::string&>());
                }
            }
        }
        masked.push_back(std::move(copy));
    }
    if (map.empty()) return {std::move(messages), std::nullopt};
    return {std::move(masked), std::move(map)};
}

std::string pii_notice_text(size_t masked_count) {
    return fmt::format(
        "🛡 云端隐私代理：出站已自动脱敏 {} "
        "项敏感信息（仅本地实时还原）",
        masked_count);
}

}  // namespace tq::gateway
