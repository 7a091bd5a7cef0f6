/*
 * Runs repair_tool_call_json over malformed argument text and compares the compact result. The
 * table shows the order of preference: valid objects pass unchanged, other valid JSON is wrapped
 * under "value", damaged objects are mended, and what cannot be mended becomes an empty object.
 */
#include "gateway/tool_call_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tq::gateway::Json;
using tq::gateway::repair_tool_call_json;

TEST(ToolCallRepair, Table) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;  // compact JSON
    };
    // Mending has limits: up to three missing closing braces are added, while a fourth gives {}.
    // Comma removal ignores string boundaries, so "x,}" loses its comma too.
    const std::vector<Case> cases = {
        {"blank", " \n\t　", "{}"},
        {"valid object untouched", R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
        {"array wrapped", "[1,2]", R"({"value":[1,2]})"},
        {"null wrapped", "null", R"({"value":null})"},
        {"string wrapped", R"("hi")", R"({"value":"hi"})"},
        {"fenced with trailing comma", "```json\n{\"a\": 1,\n}\n```", R"({"a":1})"},
        {"prose around the object", "Sure, here it is: {\"q\": \"x\"} Hope that helps!",
         R"({"q":"x"})"},
        {"raw line break, tab and CR in a string", "{\"text\": \"a\nb\tc\rd\"} ",
         R"({"text":"a\nb\tc\rd"})"},
        {"escaped quote keeps the string open", "{\"t\": \"say \\\"hi\\\"\nthen\",}",
         R"({"t":"say \"hi\"\nthen"})"},
        {"one closing brace missing", R"({"a":{"b":1})", R"({"a":{"b":1}})"},
        {"three closing braces missing", R"({"a":{"b":{"c":1)", R"({"a":{"b":{"c":1}}})"},
        {"four closing braces missing", R"({"a":{"b":{"c":{"d":1)", "{}"},
        {"trailing comma in a nested array", R"({"a":[1,2,]})", R"({"a":[1,2]})"},
        {"comma before a bracket inside a string goes too", R"({"s":"x,}", "n":1,})",
         R"({"s":"x}","n":1})"},
        {"prose without braces", "I cannot do that", "{}"},
        {"fence on one line", "```{\"a\":1}```", R"({"a":1})"},
        {"fence without closing", "```json\n{\"a\":2}", R"({"a":2})"},
        {"closing brace before the opening one", "} oops {", "{}"},
        {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json v = repair_tool_call_json(c.input);
        EXPECT_TRUE(v.is_object());
        // Comparing the dumped text checks key order as well: the row with b before a would fail
        // if keys were sorted.
        EXPECT_EQ(v.dump(), c.expected);
    }
}

TEST(ToolCallRepair, RefusesExcessiveNesting) {
    // 200 nested arrays are refused and 100 are accepted, so the depth limit lies between them.
    // The refusal yields the same empty object as hopeless input.
    std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(repair_tool_call_json(deep), Json::object());
    std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(repair_tool_call_json(fine).contains("a"));
}

}  // namespace
