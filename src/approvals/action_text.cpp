/*
 * Builds the Chinese sentence for a tool call awaiting approval and renders its target at two
 * levels of detail. The tool name picks the wording; the ticket's payload fills it through a small
 * reader that tolerates absent or mistyped fields and remembers whether it cut a value. Tools
 * without wording of their own fall back to the ticket's target. For the desk, that target is
 * masked argument by argument, with a state passed along so a flag can mark the value after it.
 * For outside readers it is rebuilt from a few named parts, and the rest is dropped.
 */
#include "approvals/action_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/url.hpp"

namespace tq::approvals {

namespace {

// Reads payload fields without failing: a payload that is not an object, a missing key or a wrong
// type gives an empty or zero value. It holds a reference, so the payload must outlive it.
class Fields {
  public:
    explicit Fields(const json::Json& payload) : p_(payload) {}

    std::string text(const char* key) const {
        if (!p_.is_object()) return {};
        auto it = p_.find(key);
        if (it == p_.end() || !it->is_string()) return {};
        return util::trim(it->get_ref<const std::string&>());
    }
    // Counts characters, not bytes, so Chinese text is not split inside a character. 120
    // characters pass unchanged; 121 become the first 120 plus the cut mark, so the result can be
    // longer than the limit.
    std::string short_text(const char* key) {
        std::string whole = text(key);
        if (util::char_count(whole) <= kActionCutChars) return whole;
        cut = true;
        return util::take_chars(whole, kActionCutChars) + std::string(kCutMark);
    }
    int64_t integer(const char* key) const {
        if (!p_.is_object()) return 0;
        auto it = p_.find(key);
        if (it == p_.end()) return 0;
        // Unsigned is tested first because the JSON library also reports unsigned numbers as
        // integers. A value above INT64_MAX gives 0 here instead of wrapping to a negative number.
        if (it->is_number_unsigned()) {
            const uint64_t u = it->get<uint64_t>();
            return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
        }
        return it->is_number_integer() ? it->get<int64_t>() : 0;
    }
    // The pointer leads into the payload itself and is null when the key is absent; the caller
    // checks the type.
    const json::Json* raw(const char* key) const {
        if (!p_.is_object()) return nullptr;
        auto it = p_.find(key);
        return it == p_.end() ? nullptr : &*it;
    }

    // Set by short_text and never cleared, so one cut value marks the whole sentence. Fields read
    // with text() are shown at full length and leave it alone.
    bool cut = false;

  private:
    const json::Json& p_;
};

}  // namespace

namespace {

constexpr std::string_view kMasked = "***";

// Matches anywhere in the name, ignoring ASCII case: "X-Api-Key" matches through "key", and so
// does "monkey".
bool secret_name(std::string_view name) {
    const std::string lower = util::to_lower_ascii(name);
    for (std::string_view word : {"key", "token", "secret", "passw", "pwd", "auth", "credential",
                                  "cookie", "bearer", "signature"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The prefix must open the value and at least five characters must follow it: "sk-12345" matches,
// "sk-1234" does not.
bool known_key_shape(std::string_view value) {
    for (std::string_view prefix : {"sk-", "sk_", "ghp_", "gho_", "ghs_", "github_pat_", "glpat-",
                                    "xoxb-", "xoxp-", "AKIA", "AIza", "hf_"})
        if (value.starts_with(prefix) && value.size() > prefix.size() + 4) return true;
    return false;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// What an argument tells of the one after it.
enum class NextArg {
    plain,
    secret,             // the value of a secret-named flag or header
    secret_unless_port  // `-p`: a password to some programs, a port to others
};

bool auth_scheme(std::string_view word) {
    const std::string lower = util::to_lower_ascii(word);
    return lower == "bearer" || lower == "basic" || lower == "token" || lower == "digest";
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `"name": "value"` pairs of a JSON text whose name is secret-named or whose
// value looks like a key get "***" for the value.
void mask_json_pairs(std::string& out) {
    for (size_t colon = out.find(':'); colon != std::string::npos; colon = out.find(':', colon + 1)) {
        size_t name_end = colon;
        while (name_end > 0 && out[name_end - 1] == ' ') --name_end;
        if (name_end < 2 || out[name_end - 1] != '"') continue;
        const size_t name_start = out.rfind('"', name_end - 2);
        if (name_start == std::string::npos) continue;
        size_t value_start = colon + 1;
        while (value_start < out.size() && out[value_start] == ' ') ++value_start;
        if (value_start >= out.size() || out[value_start] != '"') continue;
        size_t value_end = value_start + 1;
        // A backslash skips the character after it, so an escaped quote does not end the value.
        // The skip can step past the end of the text, which the check below treats as an unclosed
        // string.
        while (value_end < out.size() && out[value_end] != '"')
            value_end += out[value_end] == '\\' ? 2 : 1;
        if (value_end >= out.size()) continue;
        const std::string_view name(out.data() + name_start + 1, name_end - name_start - 2);
        const std::string_view value(out.data() + value_start + 1, value_end - value_start - 1);
        if (value.empty() || value == kMasked) continue;
        if (secret_name(name) || known_key_shape(value)) {
            out.replace(value_start + 1, value.size(), kMasked);
            // The replacement may change the text's length, so the search resumes from the closing
            // quote's new position.
            colon = value_start + 1 + kMasked.size();
        }
    }
}

// A header written as one argument, `Name: value` (quotes around it kept):
// a secret-named one keeps its auth scheme and masks the rest. A name with
// nothing after it leaves its value to the next argument.
bool mask_header(std::string& out, NextArg& next) {
    const size_t first = out.find_first_not_of("\"'");
    if (first == std::string::npos) return false;
    size_t name_end = first;
    while (name_end < out.size() && name_char(out[name_end])) ++name_end;
    if (name_end == first || name_end >= out.size() || out[name_end] != ':') return false;
    const size_t after = name_end + 1;
    if (after < out.size() && out[after] != ' ') return false;  // an address, not a header
    if (!secret_name(std::string_view(out).substr(first, name_end - first))) return false;
    size_t value = out.find_first_not_of(' ', after);
    size_t value_end = out.find_last_not_of("\"'");
    if (value == std::string::npos || value_end == std::string::npos || value_end < value) {
        next = NextArg::secret;
        return true;
    }
    // A scheme word counts only if something follows it; the start of the value then moves past
    // it, so the scheme stays readable.
    const size_t space = out.find(' ', value);
    if (space != std::string::npos && space < value_end &&
        auth_scheme(std::string_view(out).substr(value, space - value)))
        value = out.find_first_not_of(' ', space);
    if (value <= value_end && std::string_view(out).substr(value, value_end + 1 - value) != kMasked)
        out.replace(value, value_end + 1 - value, kMasked);
    return true;
}

// One argument with its secrets masked; `next` carries what a secret-named
// flag or header name says of the argument that holds its value.
std::string mask_argument(std::string_view arg, NextArg& next) {
    const NextArg told = next;
    // The expectation lasts for one argument unless it is renewed below. An argument starting with
    // "-" is read as a flag in its own right, not as the awaited value.
    next = NextArg::plain;
    if (told != NextArg::plain && !arg.starts_with("-")) {
        // `Authorization: token abc` split in words: the scheme stays.
        if (told == NextArg::secret && auth_scheme(arg)) {
            next = NextArg::secret;
            return std::string(arg);
        }
        // After `-p`, "8080" is all digits and goes on to the ordinary checks, while "hunter2"
        // becomes "***".
        if (told == NextArg::secret || !all_digits(arg)) return std::string(kMasked);
    }
    std::string out(arg);
    // user:pass@ in an address.
    if (auto scheme = out.find("://"); scheme != std::string::npos) {
        const size_t start = scheme + 3;
        const size_t end = out.find_first_of("/?#", start);
        const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (at != std::string::npos && at > start) {
            if (auto colon = out.find(':', start); colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, kMasked);
        }
    }
    if (mask_header(out, next)) return out;
    mask_json_pairs(out);
    // name=value (a flag's own value, an environment entry, a query part).
    for (size_t eq = out.find('='); eq != std::string::npos; eq = out.find('=', eq + 1)) {
        // Walks back over name characters, so "?token=abc&x=1" yields the name "token" and
        // "--api-key=abc" yields "--api-key". The value ends at "&", ";" or "#", which leaves
        // later query parts to their own turn.
        size_t name_start = eq;
        while (name_start > 0 && name_char(out[name_start - 1])) --name_start;
        const size_t value_end = std::min(out.find_first_of("&;#", eq + 1), out.size());
        const std::string_view value(out.data() + eq + 1, value_end - eq - 1);
        if (value.empty() || value == kMasked) continue;
        if (secret_name(std::string_view(out).substr(name_start, eq - name_start)) ||
            known_key_shape(value)) {
            out.replace(eq + 1, value.size(), kMasked);
            eq += kMasked.size();
        }
    }
    // An argument with "=" carries its own value, so it says nothing about the next one. A bare
    // "bearer" or "basic" announces a secret; a bare "token" or "digest" does not, though both
    // pass as schemes after a secret name.
    if (out.find('=') == std::string::npos) {
        if (out == "-p") {
            next = NextArg::secret_unless_port;
        } else if (out.starts_with("-")) {
            next = secret_name(out) ? NextArg::secret : NextArg::plain;
        } else if (known_key_shape(out)) {
            return std::string(kMasked);
        } else if (util::to_lower_ascii(out) == "bearer" || util::to_lower_ascii(out) == "basic") {
            next = NextArg::secret;
        }
    }
    return out;
}

}  // namespace

// Splits at each space and puts the spaces back, carrying next across the words: "run --token abc"
// becomes "run --token ***". When no space is left, pos becomes size + 1 and ends the loop.
std::string desk_target(std::string_view target) {
    std::string out;
    NextArg next = NextArg::plain;
    size_t pos = 0;
    while (pos <= target.size()) {
        size_t space = target.find(' ', pos);
        if (space == std::string_view::npos) space = target.size();
        out += mask_argument(target.substr(pos, space - pos), next);
        if (space < target.size()) out += ' ';
        pos = space + 1;
    }
    return out;
}

std::string desk_arguments(const std::vector<std::string>& args) {
    std::string out;
    NextArg next = NextArg::plain;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += mask_argument(arg, next);
    }
    return out;
}

std::string outside_target(std::string_view target) {
    constexpr std::string_view kServer = "MCP 服务器「";
    if (target.starts_with(kServer)) {
        const size_t close = target.find("」", kServer.size());
        // The closing bracket takes three bytes in UTF-8, so close + 3 keeps it and drops what
        // follows. Without a closing bracket the result is empty.
        return close == std::string_view::npos ? std::string() : std::string(target.substr(0, close + 3));
    }
    const size_t space = target.find(' ');
    if (space == std::string_view::npos) return {};
    auto url = util::parse_url(util::trim_view(target.substr(space + 1)));
    if (!url || url->host.empty()) return {};
    const std::string host = url->ipv6_literal ? "[" + url->host + "]" : url->host;
    const std::string port = url->port ? fmt::format(":{}", *url->port) : std::string();
    return fmt::format("{} {}://{}{}", target.substr(0, space), url->scheme, host, port);
}

// The first matching tool name wins, and the reader makes a difference only in the target fallback
// near the end.
ActionText describe_pending_action_full(const ApprovalTicket& ticket, Reader reader) {
    const std::string& tool = ticket.tool_name;
    Fields f(ticket.payload);
    std::string text;
    if (tool == "gui.click") {
        text = fmt::format("在屏幕 ({}, {}) 点击", f.integer("x"), f.integer("y"));
    } else if (tool == "bot.create") {
        text = fmt::format("新建专岗：{}", f.text("name"));
    } else if (tool == "browser.act") {
        const std::string url = f.short_text("url");
        // Any action other than "input" is worded as a click, and inputValue is then not read, so
        // its length cannot set the cut flag.
        const bool input = f.text("action") == "input";
        const std::string suffix = input ? "：" + f.short_text("inputValue") : std::string();
        text = fmt::format("在 {} 上{}第 {} 个元素{}", url, input ? "填入" : "点击",
                           f.integer("markId"), suffix);
    } else if (tool == "memory.save" || tool == "bot.memory_save") {
        text = "写入长期记忆";
    } else if (tool == "sandbox.exec") {
        text = fmt::format("执行命令：{}", f.short_text("command"));
    } else if (tool == "gui.keypress") {
        text = fmt::format("发送按键：{}", f.short_text("keys"));
    } else if (tool == "media.ffmpeg") {
        text = fmt::format("音视频处理 {}：{}", f.text("action"), f.text("input"));
    } else if (tool == "gui.type_text") {
        text = fmt::format("向当前焦点输入：{}", f.short_text("text"));
    } else if (tool == "teach.run_task") {
        text = fmt::format("回放网页任务：{}", f.short_text("taskName"));
    } else if (tool == "trigger.create") {
        text = fmt::format("挂定时任务：{}", f.text("name"));
    } else if (tool == "browser.observe") {
        text = fmt::format("打开网页：{}", f.short_text("url"));
    } else if (tool == "office.pack_zip") {
        text = fmt::format("打包压缩：{}", f.text("output"));
    } else if (tool == "workspace.write_file") {
        // Tells the length of the content in characters, not the content itself; the note stays
        // empty when content is absent or not a string.
        std::string note;
        if (auto* content = f.raw("content"); content && content->is_string())
            note = fmt::format("（{} 字符）",
                               util::char_count(content->get_ref<const std::string&>()));
        text = fmt::format("写入文件 {}{}", f.text("path"), note);
    } else if (tool == "workspace.apply_patch") {
        text = fmt::format("应用代码补丁：{}", f.short_text("patchText"));
    } else if (tool.starts_with("office.export_")) {
        // The target is consulted only after every named tool has failed to match. If it comes out
        // empty, the sentence names the tool alone.
        text = fmt::format("导出文档：{}", f.text("path"));
    } else if (const std::string where = reader == Reader::desk ? desk_target(ticket.target)
                                                                 : outside_target(ticket.target);
               !where.empty()) {
        text = fmt::format("调用 {}，发往 {}", tool, where);
    } else {
        text = fmt::format("调用 {}", tool);
    }
    return {std::move(text), f.cut};
}

std::string describe_pending_action(const ApprovalTicket& ticket, Reader reader) {
    return describe_pending_action_full(ticket, reader).text;
}

}  // namespace tq::approvals
