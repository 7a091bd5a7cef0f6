/*
 * Turns the argument text of a tool call into a JSON object. A strict parse comes first, and only
 * when it fails is the text cut and patched, then parsed again. The patches build on each other in
 * a fixed order: code fence, text around the braces, trailing commas, raw control characters, and
 * last the missing closing braces.
 */
#include "gateway/tool_call_repair.hpp"

#include <optional>
#include <string>

#include "util/text.hpp"
#include "util/regex.hpp"

namespace tq::gateway {

namespace {

// Nesting deeper than this is refused, as everywhere JSON is read: deeper
// values would overflow the stack of any recursive walk that follows.
constexpr int kMaxDepth = 128;
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr std::string_view kFence = "```";

const util::Regex& trailing_comma_regex() {
    static const util::Regex re =
        util::Regex::must(R"(,(\s*[}\]]))", "trailing comma pattern", kMatchLimit);
    return re;
}

// The callback only notes the depth and lets parsing go on, so a value nested too deep is read to
// its end and then refused like a syntax error.
std::optional<Json> parse(std::string_view text) {
    bool too_deep = false;
    Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) too_deep = true;
        return true;
    };
    Json v = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    if (v.is_discarded() || too_deep) return std::nullopt;
    return v;
}

Json as_object(Json v) {
    if (v.is_object()) return v;
    Json wrapped = Json::object();
    wrapped["value"] = std::move(v);
    return wrapped;
}

// Expects trimmed text. The whole first line goes, language tag included, then everything from the
// last fence on.
std::string strip_fence(std::string_view text) {
    if (!text.starts_with(kFence)) return std::string(text);
    if (size_t nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    if (size_t last = text.rfind(kFence); last != std::string_view::npos)
        text = text.substr(0, last);
    return util::trim(text);
}

// Without a closing brace after the first opening one the text stays whole, so {"a":1 still
// reaches the step that appends braces.
std::string slice_object(std::string text) {
    size_t first = text.find('{');
    size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) return text;
    return text.substr(first, last - first + 1);
}

// {"a":1,} becomes {"a":1}. If the replacement fails, for example at the match limit, the text
// goes on unchanged.
std::string drop_trailing_commas(const std::string& text) {
    auto out = trailing_comma_regex().replace_all(text, "$1");
    return out ? std::move(*out) : text;
}

// Only characters inside string literals are changed, since line breaks between tokens are legal
// JSON. The character after a backslash is copied as it is, so \" does not end the string.
std::string escape_raw_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (!in_string) {
            if (c == '"') in_string = true;
            out += c;
            continue;
        }
        if (escaped) {
            escaped = false;
            out += c;
            continue;
        }
        switch (c) {
            case '\\':
                escaped = true;
                out += c;
                break;
            case '"':
                in_string = false;
                out += c;
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Json repair_tool_call_json(std::string_view text) {
    std::string trimmed = util::trim(text);
    if (trimmed.empty()) return Json::object();
    if (auto v = parse(trimmed)) return as_object(std::move(*v));

    std::string work = strip_fence(trimmed);
    work = slice_object(std::move(work));
    work = drop_trailing_commas(work);
    work = escape_raw_controls(work);
    if (auto v = parse(work)) return as_object(std::move(*v));

    size_t opens = 0, closes = 0;
    for (char c : work) {
        if (c == '{') ++opens;
        if (c == '}') ++closes;
    }
    // {"a":{"b":1 has two opening braces and no closing one, so two are appended. With more than
    // three missing the result is {}.
    if (opens > closes && opens - closes <= 3) {
        work.append(opens - closes, '}');
        if (auto v = parse(work)) return as_object(std::move(*v));
    }
    return Json::object();
}

}  // namespace tq::gateway
