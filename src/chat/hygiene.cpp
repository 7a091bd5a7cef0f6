/*
 * Strips tool-call markup from answer text, builds the JSON definition of the present_choices tool
 * and hashes a tool action into a fingerprint. clean_answer_markup runs four patterns over one
 * string, each working on what the one before it left. The three jobs share no data; the patterns
 * are function-local statics, built on first use and kept.
 */
#include "chat/hygiene.hpp"

#include "util/crypto.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tq::chat {

// Matches a whole block: opening tag, body and closing tag. The body match is lazy and ends at the
// first closing tag with one of the keywords, even if that differs from the opening one. It has to
// run before dangling_tool_regex, which would take the tags and leave the body in the answer.
const util::Regex& xml_tool_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?si)<[^<>]{0,40}(?:tool_calls?|function_calls?|invoke)[^<>]{0,40}>[\s\S]*?</[^<>]{0,40}(?:tool_calls?|function_calls?|invoke)[^<>]{0,40}>)",
        "xml tool re");
    return re;
}

const util::Regex& dangling_tool_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?i)</?[^<>]{0,40}(?:tool_calls?|function_calls?|invoke)[^<>]{0,40}>)", "dangling tool re");
    return re;
}

const util::Regex& dsml_regex() {
    static const util::Regex re = util::Regex::must(
        "(?i)</?｜+[^<>｜\\n]{0,40}｜+>|[｜]{2,}[a-z_]{2,40}[｜]{2,}", "dsml re");
    return re;
}

// The argument word must follow the tool name directly: web_searchquery goes with up to 220
// further characters of its line, while web_search query, with a space, stays.
const util::Regex& pseudo_tool_regex() {
    static const util::Regex re = util::Regex::must(
        R"((?i)(?:web_search|web_read_url|memory_recall|sandbox_exec|browser_observe|browser_act)(?:query|url|command)[^\n]{0,220})",
        "pseudo tool re");
    return re;
}

std::string clean_answer_markup(std::string_view text) {
    std::string out(text);
    for (const util::Regex* re :
         {&xml_tool_regex(), &dangling_tool_regex(), &dsml_regex(), &pseudo_tool_regex()}) {
        // A pattern that fails on pathological input leaves the text as it was.
        if (auto r = re->replace_all(out, ""); r) out = std::move(*r);
    }
    return util::trim(out);
}

json::Json present_choices_schema() {
    using J = json::Json;
    // Only label is required, so an option may come without id, details or sources, but a source
    // needs both title and url.
    J option = {{"type", "object"},
                {"required", J::array({"label"})},
                {"properties",
                 {{"id", {{"type", "string"}}},
                  {"label", {{"type", "string"}}},
                  {"details", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                  {"sources",
                   {{"type", "array"},
                    {"items",
                     {{"type", "object"},
                      {"required", J::array({"title", "url"})},
                      {"properties", {{"title", {{"type", "string"}}}, {"url", {{"type", "string"}}}}}}}}}}}};
    J params = {{"type", "object"},
                {"required", J::array({"title", "control", "options"})},
                {"properties",
                 {{"title", {{"type", "string"}, {"description", "选择卡标题"}}},
                  {"control",
                   {{"type", "string"},
                    {"enum", J::array({"clarification", "comparison"})},
                    {"description", "clarification 澄清分支；comparison 事实对比"}}},
                  {"promptContext", {{"type", "string"}, {"description", "给用户的简要背景说明"}}},
                  {"options", {{"type", "array"}, {"items", option}}}}}};
    return J{{"type", "function"},
             {"function",
              {{"name", "present_choices"},
               {"description",
                "向用户展示可点击的澄清选项或基于真实依据的方案对比卡（present.choices）。当 "
                "control=\"comparison\" 时，label、source.title 与 details "
                "必须严格摘自本轮已读取工具返回中的真实正文，禁止编造。"},
               {"parameters", params}}}};
}

std::string action_fingerprint(std::string_view bot_id, std::string_view session_id,
                               std::string_view tool_name, const json::Json& payload) {
    // The session id is part of the hashed object, so the same tool and payload in another session
    // give another fingerprint.
    json::Json obj = {{"botId", bot_id}, {"sessionId", session_id}, {"toolName", tool_name},
                      {"payload", payload}};
    return util::sha256_hex(json::write_canonical(obj));
}

}  // namespace tq::chat
