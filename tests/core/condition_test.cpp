/*
 * Pins down the small condition language of eval_safe_condition with tables of expressions and
 * expected outcomes, evaluated against a JSON context. The helper outcome() folds a result or a
 * refusal into one string, and run() compares a whole table that way. An expression is trimmed,
 * measured and scanned for forbidden text first; then it is split at || and &&, and each piece
 * that is reached is read as a comparison or a truth test.
 */
#include "core/condition.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

using json = nlohmann::ordered_json;
using tq::core::eval_safe_condition;

namespace {

// One text serves both an empty and an overlong expression, so a case expecting it does not tell
// which of the two was met.
constexpr const char* kEmpty = "条件表达式为空或超过 512 字符上限";
constexpr const char* kForbidden = "安全条件求值器禁止函数调用、语句分隔符或原型链访问";

struct Case {
    const char* expr;
    const char* expected;  // "true", "false" or the refusal text
};

std::string outcome(std::string_view expr, const json& ctx) {
    auto r = eval_safe_condition(expr, ctx);
    if (!r) return r.error();
    return *r ? "true" : "false";
}

void run(const json& ctx, std::initializer_list<Case> cases) {
    // outcome() returns a std::string, so this compares characters and not pointers; the
    // expression is printed because a failure would otherwise not show which row it came from.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.expr, ctx), c.expected) << c.expr;
}

}  // namespace

TEST(Condition, ComparisonsAndLiterals) {
    json ctx = json::parse(R"({"risk":"high","score":80,"text80":"80","ratio":0.5,"big":1e21,
        "flag":true,"nothing":null,"neg":-3})");
    // Equality holds when either the numbers or the text forms match, while ordering needs a
    // number on both sides. So score == 80 matches as numbers, score == '80' matches as text, and
    // text80 == 80 matches neither way, since "80" is a text and the literal reads 80.0.
    run(ctx, {
                 {"risk == 'high' && score >= 80", "true"},
                 {"score == 80", "true"},
                 {"score == '80'", "true"},  // equal text forms
                 {"score > 80", "false"},
                 {"score >= '80'", "false"},  // a quoted literal is a text
                 {"score < 80.5", "true"},
                 {"score <= 8e1", "true"},
                 {"risk == high", "true"},  // a bare word is a text
                 {"risk == \"high\"", "true"},
                 {"risk == 'high\"", "false"},  // mismatched quotes stay part of the text
                 {"score != 80", "false"},
                 {"missing == ''", "true"},
                 {"missing != 'x'", "true"},
                 {"missing == null", "true"},
                 {"nothing == null", "true"},
                 {"text80 == 80", "false"},  // the literal's text form is 80.0
                 {"text80 == '80'", "true"},
                 {"text80 > 1", "false"},  // a text that looks like a number is not one
                 {"ratio == .5", "true"},
                 {"ratio == 0.5", "true"},
                 {"ratio contains '0.5'", "true"},
                 {"big contains '1e21'", "true"},
                 {"flag == true", "true"},
                 {"flag == 'true'", "true"},
                 {"neg < -2.5", "true"},
                 {"neg == +-3", "false"},
                 {"score == inf", "false"},
                 {"score < 1e999", "false"},  // too large for a double: a text
                 {"a = 1", "false"},
                 {"title contains 'x==y'", "false"},
                 {"Constructor == x", "false"},
             });
}

TEST(Condition, NumberTextForms) {
    // A float renders with a fraction or an exponent, integers as written.
    json ctx =
        json::parse(R"({"f":80.0,"i":80,"small":0.0001,"tiny":1.5e-7,"huge":1e16,"mid":1234.5,
        "neg":-0.0,"u":18446744073709551615})");
    // The last two rows show both ways to match: u keeps all its digits as text, but as a double
    // it rounds to 18446744073709551616, the same value the literal 1.8446744073709552e19 gives.
    run(ctx, {
                 {"f contains '80.0'", "true"},
                 {"i == '80'", "true"},
                 {"i contains '.'", "false"},
                 {"small == '0.0001'", "true"},
                 {"tiny == '1.5e-7'", "true"},
                 {"huge == '1e16'", "true"},
                 {"mid == '1234.5'", "true"},
                 {"neg == '-0.0'", "true"},
                 {"u == '18446744073709551615'", "true"},
                 {"u == 1.8446744073709552e19", "true"},
             });
}

TEST(Condition, PathsAndContainment) {
    json ctx = json::parse(R"({"user":{"name":"ana","roles":["admin"]},"tags":["urgent","x"],
        "meta":{"b":2,"a":{"z":null,"y":"s"}},"title":"weekly (old) report"})");
    // A path that leads nowhere, such as a step into the string user.name, gives a missing value,
    // which equals ''. Arrays are searched through their compact JSON text, which is why '"x"' is
    // found with its quotes.
    run(ctx,
        {
            {"user.name == 'ana'", "true"},
            {" user . name == ana", "true"},
            {"user..name == 'ana'", "true"},  // empty segments are skipped
            {"user.name.first == ''", "true"},
            {"tags contains 'urgent'", "true"},
            {"tags contains '\"x\"'", "true"},
            {"tags == [\"urgent\",\"x\"]", "true"},  // compact text of the array
            {"meta == {\"a\":{\"y\":\"s\",\"z\":null},\"b\":2}", "true"},  // keys in byte order
            {"tags.0 == 'urgent'", "false"},                               // no indexing
            {"'user'.name == 'ana'", "false"},  // the left side is a path even in quotes
            {"user.roles contains ''", "true"},
            {"title contains 'old'", "true"},
        });
}

TEST(Condition, TruthinessAndNegation) {
    json ctx = json::parse(R"({"f":false,"z":0,"zf":0.0,"s":"","a":[],"o":{},"n":null,
        "t":true,"one":1,"str":"x","arr":[0],"obj":{"k":1}})");
    for (const char* falsy : {"missing", "f", "z", "zf", "s", "a", "o", "n"}) {
        EXPECT_EQ(outcome(falsy, ctx), "false") << falsy;
        EXPECT_EQ(outcome(std::string("!") + falsy, ctx), "true") << falsy;
        EXPECT_EQ(outcome(std::string("! ") + falsy, ctx), "true") << falsy;
    }
    for (const char* truthy : {"t", "one", "str", "arr", "obj"}) {
        EXPECT_EQ(outcome(truthy, ctx), "true") << truthy;
        EXPECT_EQ(outcome(std::string("!") + truthy, ctx), "false") << truthy;
    }
    EXPECT_EQ(outcome("!", ctx), "false");  // the whole context, not empty
    // A context that is not an object has no names to look up, so x counts as missing.
    EXPECT_EQ(outcome("x", json::array()), "false");
}

TEST(Condition, AndOrShortCircuit) {
    json ctx = json::parse(R"({"a":true,"b":false})");
    // A piece is judged only when evaluation reaches it: "b && " stops at the false b, but "a && "
    // goes on to the empty piece and is refused. In a|||b the split leaves "a" and "|b", and the
    // true a settles the answer.
    run(ctx, {
                 {"a ||", "true"},  // the empty piece is never looked at
                 {"b ||", kEmpty},
                 {"b || a", "true"},
                 {"b || b", "false"},
                 {"a && b || a", "true"},  // || binds loosest
                 {"b && a || b", "false"},
                 {"b && ", "false"},
                 {"a && ", kEmpty},
                 {"a && a && a", "true"},
                 {"a|||b", "true"},
             });
}

TEST(Condition, Refusals) {
    json ctx = json::parse(R"({"title":"x"})");
    // Quotes give no shelter from the scan, so a text literal with a bracket or the word
    // constructor is refused as well. Brackets in the context's own values do no harm, as only the
    // expression is scanned.
    run(ctx, {
                 {"", kEmpty},
                 {"   \t", kEmpty},
                 {"title contains '(old)'", kForbidden},
                 {"a; b", kForbidden},
                 {"x)", kForbidden},
                 {"__proto__.x", kForbidden},
                 {"a.constructor == 1", kForbidden},
                 {"title == 'constructor'", kForbidden},
                 {"title || constructor", kForbidden},  // checked before splitting
             });

    // The prefix has 10 characters, so 10 + 500 + 1 gives 511 and the padding adds one more. That
    // last blank is then overwritten with a letter, because trimming would otherwise bring the
    // length back to 511.
    std::string exact = "title == '" + std::string(500, 'a') + "'";
    exact.append(512 - exact.size(), ' ');
    exact.back() = 'a';
    ASSERT_EQ(exact.size(), 512u);
    // Blanks are trimmed before counting, so these 516 characters still fit the limit of 512.
    EXPECT_EQ(outcome("  " + exact + "  ", ctx), "false");
    EXPECT_EQ(outcome(exact + "a", ctx), kEmpty);
    // Characters are counted, not bytes.
    std::string han;
    // Each of these characters takes three bytes in UTF-8, so 512 of them make 1536 bytes and
    // still pass.
    for (int i = 0; i < 512; ++i) han += "中";
    EXPECT_EQ(outcome(han, ctx), "false");
    EXPECT_EQ(outcome(han + "中", ctx), kEmpty);
}
