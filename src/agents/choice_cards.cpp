/*
 * Turns a tool call's JSON arguments into a choice card, or into an error object that says what to
 * correct. Arguments are checked in order: title, control, options, then the options one by one.
 * The card is built in a local and moved into the caller's list as the last step, so a refusal at
 * any point leaves that list untouched. A comparison card must also be grounded: its wording is
 * looked up in the texts already read, with both sides reduced to the same match key first.
 */
#include "agents/choice_cards.hpp"

#include <fmt/format.h>

#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/white_space.hpp"

namespace tq::agents {

namespace {

using json::Json;

Json refuse(std::string message) {
    Json r = Json::object();
    r["error"] = std::move(message);
    r["ok"] = false;
    return r;
}

// Missing key, wrong type and blank text all give nullopt, so callers handle one failure case. A
// value that is not an object is accepted too, which lets array elements be passed in unchecked.
std::optional<std::string> nonblank_text(const Json& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
    auto t = util::trim(v[key].get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// Pages quote with ideographic and no-break spaces as often as with ASCII
// ones: every run of Unicode white space counts as one space.
std::string choice_match_key(std::string_view text) {
    // Both the read texts and the quoted words pass through here, so a quote still matches when
    // case or spacing differs: "Plan   A" and "plan a" share one key.
    return util::to_lower_unicode(util::collapse_white_space(text));
}

Json present_choices(const Json& args, const std::vector<std::string>& read_texts,
                     std::vector<chat::ChoiceCardData>& cards) {
    // This also proves that args is an object, since anything else yields no title; the contains
    // calls below rely on it.
    auto title = nonblank_text(args, "title");
    if (!title)
        return refuse(
            R"(present_choices 缺少 title，请提供简短标题（如 {"title":"选择目标方案","control":"clarification","options":[{"label":"方案 A"}]}）。)");
    std::string control = "clarification";
    // A missing or non-string control keeps the clarification default, while an unknown string is
    // refused. Trimming and lower-casing let " Comparison " pass.
    if (args.contains("control") && args["control"].is_string()) {
        control = util::to_lower_ascii(util::trim(args["control"].get<std::string>()));
        if (control != "clarification" && control != "comparison")
            return refuse(R"(control 仅支持 "clarification" 或 "comparison"，示例："control": "clarification")");
    }
    if (!args.contains("options") || !args["options"].is_array())
        return refuse(R"(options 必须为数组，至少包含 1 个选项对象（{"label":"..."}）。)");
    const auto& options = args["options"];
    if (options.empty() || options.size() > 12) return refuse("options 数量须在 1 到 12 之间。");
    bool comparison = control == "comparison";

    std::vector<std::string> corpus;
    // Texts that reduce to an empty key are dropped, so having read nothing but white space counts
    // as having read nothing.
    for (const auto& t : read_texts)
        if (auto k = choice_match_key(t); !k.empty()) corpus.push_back(std::move(k));
    if (comparison && corpus.empty())
        return refuse(
            R"(依据校验拦截：展示对比卡（control="comparison"）前必须先调用 web.read_url / workspace.read_file / memory.recall 获取真实依据文本。)");
    auto in_corpus = [&](std::string_view text) {
        // The key must lie whole inside a single text; words spread over two texts do not match.
        auto key = choice_match_key(text);
        for (const auto& c : corpus)
            if (c.find(key) != std::string::npos) return true;
        return false;
    };

    chat::ChoiceCardData card;
    card.id = util::make_id("chc_", 8);
    card.title = util::take_chars(*title, 160);
    card.control = control;
    if (args.contains("promptContext") && args["promptContext"].is_string())
        card.prompt_context = util::take_chars(util::trim(args["promptContext"].get<std::string>()), 600);
    card.grounded = comparison;

    for (size_t i = 0; i < options.size(); ++i) {
        const auto& o = options[i];
        auto label = nonblank_text(o, "label");
        // A label also proves that o is an object, which the lookups below need. The message
        // counts from 0, whereas the default id counts from 1: the first option is options[0] here
        // and opt_1 on the card.
        if (!label) return refuse(fmt::format("options[{}] 缺少非空 label 字段", i));
        chat::ChoiceOption opt;
        opt.id = nonblank_text(o, "id").value_or(fmt::format("opt_{}", i + 1));
        opt.label = *label;
        // Details that are blank or not strings are skipped without an error, so a comparison
        // option holding just such entries is refused below for having none.
        if (o.contains("details") && o["details"].is_array())
            for (const auto& d : o["details"])
                if (d.is_string())
                    if (auto t = util::trim(d.get<std::string>()); !t.empty()) opt.details.push_back(t);
        if (o.contains("sources") && o["sources"].is_array())
            for (const auto& s : o["sources"]) {
                auto st = nonblank_text(s, "title");
                auto su = nonblank_text(s, "url");
                // A source lacking either a title or a url is left out rather than refused.
                if (st && su) opt.sources.push_back({*st, *su});
            }
        if (comparison) {
            if (opt.details.empty())
                return refuse(fmt::format("依据校验拦截：对比选项「{}」至少需要 1 条摘自原文的 details 细节。", opt.label));
            if (!in_corpus(opt.label))
                return refuse(fmt::format("依据校验拦截：对比项 label「{}」未在本轮已读取原文中出现，请逐字引用已读内容。",
                                          opt.label));
            for (const auto& d : opt.details)
                if (!in_corpus(d))
                    return refuse(fmt::format("依据校验拦截：对比细节「{}」未在本轮已读取原文中出现，严禁编造细节。", d));
            for (const auto& s : opt.sources)
                if (!in_corpus(s.title))
                    return refuse(fmt::format("依据校验拦截：来源标题「{}」未在已读原文中出现。", s.title));
        }
        card.options.push_back(std::move(opt));
    }
    Json result = Json::object();
    result["card"] = card.id;
    result["grounded"] = card.grounded;
    result["ok"] = true;
    // The count is read before the card is moved into the list.
    result["optionCount"] = card.options.size();
    cards.push_back(std::move(card));
    return result;
}

}  // namespace tq::agents
