/*
 * Pins down the tq::json library by exact error messages, exact output text and the way records
 * fill structs. The sample structs are tied to JSON by json_record overloads, whose field tables
 * drive reading by key, reading by array position and the order of written members. The tests go
 * from the strict parser and its outline, through the value writers, to typed reads from text and
 * from parsed values. The last one holds the direct writer to the value writer's output. Messages
 * are compared whole, so a changed word or column count fails here.
 */
#include "util/json.hpp"
#include "util/json_lenient.hpp"
#include "util/json_outline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tq::json::Json;

// A small family of records shaped like the program's own: a required core,
// defaulted extras, a nullable nested record and lists of records.
struct Note {
    // Tests fill this by position, as in {"k", "warn", "x"}. The members share one type, so a
    // changed order would still compile and swap the values.
    std::string kind, level, text;
};
struct Usage {
    uint64_t prompt = 0;
    uint64_t completion = 0;
    bool estimated = false;
};
struct Turn {
    std::string id, role, text, thinking;
    std::vector<std::string> attachments;
    std::vector<Note> notices;
    std::string model;
    // Absent and null both read as no value, while {} reads as a Usage holding its defaults.
    std::optional<Usage> usage;
    // Kept as a float to check short output: 0.7f widened to double is about 0.699999988, yet it
    // must be written as 0.7.
    float temperature = 0.7f;
    Json extra;
    std::string at;
};
// Positional initializers such as Prefs{"/x", 1, -2, 0.1} rely on this member order.
struct Prefs {
    std::string root = ".";
    uint16_t port = 9926;
    int32_t x = 0;
    double ratio = 1.0;
};

// The pointer parameter is unnamed and serves to pick the overload by type. The table is a
// function-local static, built on the first call and shared by later ones, so the returned
// reference stays valid.
const tq::json::Record<Note>& json_record(const Note*) {
    static const tq::json::Record<Note> r("Note", {
                                                      tq::json::required("kind", &Note::kind),
                                                      tq::json::required("level", &Note::level),
                                                      tq::json::required("text", &Note::text),
                                                  });
    return r;
}
// With all three members defaulted, both {} and [] are complete inputs for this record.
const tq::json::Record<Usage>& json_record(const Usage*) {
    static const tq::json::Record<Usage> r(
        "Usage", {
                     tq::json::defaulted("promptTokens", &Usage::prompt),
                     tq::json::defaulted("completionTokens", &Usage::completion),
                     tq::json::defaulted("estimated", &Usage::estimated),
                 });
    return r;
}
// The order of this table is a format of its own: members are written in it, and the array form is
// read by it. Here "at" is the eleventh entry and required, so an array must reach that far even
// though the seven entries before it have defaults.
const tq::json::Record<Turn>& json_record(const Turn*) {
    static const tq::json::Record<Turn> r(
        "Turn", {
                    tq::json::required("id", &Turn::id),
                    tq::json::required("role", &Turn::role),
                    tq::json::required("text", &Turn::text),
                    tq::json::defaulted("thinking", &Turn::thinking),
                    tq::json::defaulted("attachments", &Turn::attachments),
                    tq::json::defaulted("notices", &Turn::notices),
                    tq::json::defaulted("model", &Turn::model),
                    tq::json::defaulted("usage", &Turn::usage),
                    tq::json::defaulted("temperature", &Turn::temperature),
                    tq::json::defaulted("extra", &Turn::extra),
                    tq::json::required("at", &Turn::at),
                });
    return r;
}
// The third argument for root sets what a missing member becomes, "" in place of the struct's ".".
// The other fields have no such argument and fall back on the struct's initializers, so a missing
// port reads as 9926.
const tq::json::Record<Prefs>& json_record(const Prefs*) {
    static const tq::json::Record<Prefs> r("Prefs",
                                           {
                                               tq::json::defaulted("root", &Prefs::root, ""),
                                               tq::json::defaulted("port", &Prefs::port),
                                               tq::json::defaulted("x", &Prefs::x),
                                               tq::json::defaulted("ratio", &Prefs::ratio),
                                           });
    return r;
}

// A type with a codec of its own that has only the value form.
struct Celsius {
    int tenths = 0;
};
struct Reading {
    std::string place;
    Celsius temp;
};

}  // namespace

// A specialization has to sit in a namespace that encloses the template, so the unnamed namespace
// is closed around it. It also has to be declared before the first use that would instantiate it,
// hence its place ahead of the Reading table.
template <>
struct tq::json::Codec<Celsius> {
    static Status read(const Source& s, Celsius& out) { return Codec<int>::read(s, out.tenths); }
    // The key t stands before a, so a difference shows if just one of the two writing paths sorts
    // keys. A value of 215 becomes {"t":215,"a":"x"}.
    static Json write(const Celsius& v) { return Json{{"t", v.tenths}, {"a", "x"}}; }
};

namespace {

const tq::json::Record<Reading>& json_record(const Reading*) {
    static const tq::json::Record<Reading> r("Reading", {
                                                            tq::json::required("place", &Reading::place),
                                                            tq::json::required("temp", &Reading::temp),
                                                        });
    return r;
}

// Folds success and failure into one string, so that accepted and refused inputs can share a
// table. The parsed value is dropped.
std::string parse_error(std::string_view text) {
    auto r = tq::json::parse(text);
    return r ? "ok" : r.error();
}

std::string outline_error(std::string_view text) {
    auto r = tq::json::outline(text);
    return r ? "ok" : r.error();
}

// ---------------------------------------------------------------- strict reader

TEST(JsonReader, SyntaxCasesAndTheirMessages) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A leading mark adds nothing to the column, and two in a row are skipped as well. After the
    // value it is ordinary trailing text, which is why "{}" followed by the mark fails at column
    // 3.
    const std::string bom = "\xEF\xBB\xBF";
    // Columns count from one, and an error names the character that settled it. In {"a":1,"a":2}
    // that is column 10, the closing quote of the repeated key. When the input runs out, the
    // column is that of the last character read, so "[1,2" gives 4. Numbers are treated unevenly
    // at the extremes: 1e400 is refused as too large, while the tiny 1e-400 is accepted.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {bom, "EOF while parsing a value at line 1 column 0"},
        {bom + " \n ", "EOF while parsing a value at line 2 column 1"},
        {bom + bom + "{\"a\":1}", "ok"},
        {" [1, 2] \r\n\t", "ok"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}" + bom, "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate field `b` at line 1 column 15"},
        {"[,]", "expected value at line 1 column 2"},
        {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud83d\\ude00\"", "ok"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1e-400", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.expected) << "input: " << c.text;
        // The outline checks as strictly without building the value.
        EXPECT_EQ(outline_error(c.text), c.expected) << "outline of: " << c.text;
    }
}

TEST(JsonReader, OutlineListsTopLevelMembersWithTheirTexts) {
    // The string "]}" inside the first value checks that brackets within strings do not end a
    // member. The last member has an empty key and a space after its value, which must stay out of
    // the reported range.
    const std::string text =
        "\xEF\xBB\xBF{\n  \"b\": [1, {\"x\": \"]}\"}],\n  \"a\": \"s\",\"\": null }";
    auto members = tq::json::outline(text);
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 3u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"b", "[1, {\"x\": \"]}\"}]"}, {"a", "\"s\""}, {"", "null"}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*members)[i].key, want[i].first);
        // The range is half open and counts bytes of the original text, the three bytes of the
        // leading mark included. The value of "b" thus begins at 12, not at 9.
        EXPECT_EQ(text.substr((*members)[i].begin, (*members)[i].end - (*members)[i].begin), want[i].second);
    }
    auto items = tq::json::outline(" [ 1 ,\"two\" ] ");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // Array items carry an empty key, the same as an object member named "", so the key alone does
    // not tell the two apart.
    EXPECT_EQ((*items)[1].key, "");
    EXPECT_EQ((*items)[1].begin, 6u);
    // A scalar at the top level is valid and has no members, so the result is an empty list and
    // not an error.
    EXPECT_TRUE(tq::json::outline("5")->empty());

    // Repeated keys are found in objects of any size, as the parser finds them.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += "\"k7\":0}";
    EXPECT_EQ(outline_error(wide), parse_error(wide));
    // Comparing the two messages would also pass if both readers accepted the repeated k7, so
    // success is ruled out separately.
    EXPECT_NE(outline_error(wide), "ok");
    EXPECT_EQ(outline_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

// The limit is exact: 128 open brackets pass, and the 129th is refused at its own column.
TEST(JsonReader, NestingStopsAfter128Levels) {
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']');
    };
    EXPECT_EQ(parse_error(nested(128)), "ok");
    EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
    // These brackets are not closed, yet the answer is the depth error and not an end-of-input
    // one. The reader has to stop at the limit, however much nesting follows.
    EXPECT_EQ(parse_error(std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, KeepsIntegersFloatsAndKeyOrderApart) {
    // Integer texts stay integers where the type can hold them. An integer has no negative zero,
    // so -0 becomes a float to keep its sign, and 18446744073709551616 is one more than the
    // largest uint64_t, so it becomes a float too.
    auto v = tq::json::parse(R"({"z":80,"a":80.0,"m":-5,"n":-0,"big":18446744073709551616})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE((*v)["z"].is_number_unsigned());
    EXPECT_TRUE((*v)["a"].is_number_float());
    EXPECT_TRUE((*v)["m"].is_number_integer());
    EXPECT_TRUE((*v)["n"].is_number_float());
    EXPECT_TRUE(std::signbit((*v)["n"].get<double>()));
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ(v->begin().key(), "z");  // document order kept
    EXPECT_EQ(tq::json::write_compact(*v),
              R"({"z":80,"a":80.0,"m":-5,"n":-0.0,"big":1.8446744073709552e19})");
}

// ---------------------------------------------------------------- writers

TEST(JsonWriter, PrettyAndCompactForms) {
    // Empty containers stay on one line in the pretty form, and the slash in "x/y" is not escaped.
    auto v = tq::json::parse(R"({"b":[],"a":{},"c":[1,{"d":"x/y"}],"e":true,"f":null})");
    ASSERT_TRUE(v);
    EXPECT_EQ(tq::json::write_pretty(*v),
              "{\n"
              "  \"b\": [],\n"
              "  \"a\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": \"x/y\"\n"
              "    }\n"
              "  ],\n"
              "  \"e\": true,\n"
              "  \"f\": null\n"
              "}");
    EXPECT_EQ(tq::json::write_compact(*v),
              R"({"b":[],"a":{},"c":[1,{"d":"x/y"}],"e":true,"f":null})");
    EXPECT_EQ(tq::json::write_canonical(*v),
              R"({"a":{},"b":[],"c":[1,{"d":"x/y"}],"e":true,"f":null})");
    auto nested = tq::json::parse(R"({"z":{"b":1,"a":[{"y":1,"x":2}]},"\u00e9":0,"Z":0})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(tq::json::write_canonical(*nested),
              "{\"Z\":0,\"z\":{\"a\":[{\"x\":2,\"y\":1}],\"b\":1},\"\xC3\xA9\":0}");
}

TEST(JsonWriter, Strings) {
    const Json v = std::string("中文 \"q\" \\ / \b\t\n\f\r \x01\x1f");
    EXPECT_EQ(tq::json::write_compact(v),
              "\"中文 \\\"q\\\" \\\\ / \\b\\t\\n\\f\\r \\u0001\\u001f\"");
    // The literal is split because a hex escape takes in all the hex digits that follow, and the
    // letter b is one. The final two bytes begin a three-byte sequence that is cut off, and
    // write_reply turns them into a single replacement character.
    const Json bad = std::string(
        "a\xff"
        "b\xe4\xb8");
    EXPECT_EQ(tq::json::write_reply(bad),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    auto checked = tq::json::write_checked(Json::array({bad}), tq::json::Style::pretty);
    ASSERT_FALSE(checked);
    // The byte offset is zero-based and counts within the string itself, not within the document:
    // a is byte 0 and the bad byte is 1, although the string sits inside an array.
    EXPECT_EQ(checked.error(), "invalid UTF-8 in a string at byte 1");
}

TEST(JsonWriter, Numbers) {
    struct Case {
        Json value;
        std::string text;
    };
    // Whole floats keep a ".0", so they read back as floats. Exponent form starts at 1e16, with
    // 1e15 still written out in full. At the small end, 0.0001 is plain and 1.5e-7 is not. Values
    // from float32_value print in their short float form, 0.3 instead of the widened
    // 0.30000001192092896.
    const std::vector<Case> cases = {
        {80, "80"},
        {80.0, "80.0"},
        {-3, "-3"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {0.0001, "0.0001"},
        {123456.789, "123456.789"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {tq::json::float32_value(0.3f), "0.3"},
        {tq::json::float32_value(0.7f), "0.7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tq::json::write_compact(c.value), c.text);
        // NaN and infinity are written as null and come back as null, so they cannot equal the
        // number they started from.
        if (c.text != "null") {
            auto back = tq::json::parse(c.text);
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(*back, c.value) << c.text;
        }
    }
}

// ---------------------------------------------------------------- records

TEST(JsonRecord, MissingMembersTakeDefaultsAndWriteBackInFull) {
    // The input order differs from the table's, and the output below follows the table. Defaulted
    // members are written too, with null for an absent usage and for the empty extra.
    auto t = tq::json::read_text<Turn>(R"({"at":"2024","text":"hi","role":"user","id":"t_1"})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->thinking, "");
    EXPECT_TRUE(t->attachments.empty());
    EXPECT_FALSE(t->usage.has_value());
    EXPECT_FLOAT_EQ(t->temperature, 0.7f);
    EXPECT_EQ(
        tq::json::write_compact(*t),
        R"({"id":"t_1","role":"user","text":"hi","thinking":"","attachments":[],"notices":[],)"
        R"("model":"","usage":null,"temperature":0.7,"extra":null,"at":"2024"})");
}

TEST(JsonRecord, NestedRecordsListsNullAndUnknownKeys) {
    // Unknown keys are passed over whatever they hold, including nested data and null.
    const std::string text = R"({"id":"a","role":"r","text":"t","at":"z",)"
                             R"("skip":{"deep":[1,{"x":null}]},"skip2":null,)"
                             R"("usage":{},"notices":[{"kind":"k","level":"warn","text":"x"}],)"
                             R"("temperature":0.3,"extra":{"b":1,"a":{"d":0,"c":0}}})";
    auto t = tq::json::read_text<Turn>(text);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->usage.has_value());
    EXPECT_EQ(t->usage->prompt, 0u);
    ASSERT_EQ(t->notices.size(), 1u);
    EXPECT_EQ(t->notices[0].level, "warn");
    // Free-form values come back with sorted keys; float32 stays short.
    const std::string out = tq::json::write_compact(*t);
    EXPECT_NE(out.find(R"("extra":{"a":{"c":0,"d":0},"b":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("temperature":0.3,)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("usage":{"promptTokens":0,"completionTokens":0,"estimated":false})"),
              std::string::npos);

    auto null_usage =
        tq::json::read_text<Turn>(R"({"id":"a","role":"r","text":"t","at":"z","usage":null})");
    ASSERT_TRUE(null_usage);
    EXPECT_FALSE(null_usage->usage.has_value());
}

TEST(JsonRecord, TextErrorsCarryPositions) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A missing member is noticed at the brace that closes its object. The expected column is
    // therefore found by searching for the inner closing brace and adding one, since find counts
    // from zero.
    const std::string inner_missing =
        R"({"id":"a","role":"r","text":"t","at":"z","notices":[{"kind":"k","text":"x"}]})";
    // A wrong scalar is reported at its last character, as null ending at column 28. A wrong
    // container is reported just before its opening bracket, so the {} that starts at column 25
    // gives 24. The four-element array fails with length 10 because entries 5 to 10 have defaults
    // and the eleventh, "at", does not. In the twelve-element array the surplus "extra" starts at
    // column 42, where reading stops.
    const std::vector<Case> cases = {
        {R"({"id":"x","title":"t"})", "missing field `role` at line 1 column 22"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"x","attachments":{}})",
         "invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"id":"x","attachments":null})",
         "invalid type: null, expected a sequence at line 1 column 28"},
        {R"("turn")", "invalid type: string \"turn\", expected struct Turn at line 1 column 6"},
        {inner_missing,
         "missing field `level` at line 1 column " + std::to_string(inner_missing.find("}]") + 1)},
        {R"(["a","b","c","d"])",
         "invalid length 10, expected struct Turn with 11 elements at line 1 column 17"},
        {R"(["a","b","c","d",[],[],"",null,1,{},"at","extra"])",
         "trailing characters at line 1 column 42"},
        {R"({"id":"a","role":"r","text":"t","at":"z","usage":{"promptTokens":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 67"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = tq::json::read_text<Turn>(c.text);
        // Ends the test if the input is accepted, since the message compared next exists only
        // after a failure.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.expected) << c.text;
    }
}

TEST(JsonRecord, ArrayFormReadsInTableOrder) {
    // The fifth element lands on attachments by position. Its empty string ends at column 22, the
    // place named in the message.
    auto t = tq::json::read_text<Turn>(
        R"(["a","user","hi","","",[],"gpt",{"promptTokens":3},0.5,{},"now"])");
    // attachments given as a string: refused with the list's message.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "invalid type: string \"\", expected a sequence at line 1 column 22");
    t = tq::json::read_text<Turn>(
        R"(["a","user","hi","",[],[],"gpt",{"promptTokens":3},0.5,{},"now"])");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->model, "gpt");
    EXPECT_EQ(t->usage->prompt, 3u);
    EXPECT_EQ(t->at, "now");
    auto u = tq::json::read_text<Usage>("[]");  // every member has a default
    ASSERT_TRUE(u);
}

TEST(JsonRecord, ValueReaderGivesTheSameMessagesWithoutPosition) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A parsed value holds no text positions, so the messages end without them. A surplus element
    // reads differently as well: the whole array is at hand, so its length of 12 is reported,
    // where the text reader complains of trailing characters.
    const std::vector<Case> cases = {
        {R"({"id":"x"})", "missing field `role`"},
        {R"({"id":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["a","b","c","d"])", "invalid length 10, expected struct Turn with 11 elements"},
        {R"(["a","b","c","d",[],[],"",null,1,{},"at","extra"])",
         "invalid length 12, expected fewer elements in array"},
        {"[1]", "invalid type: integer `1`, expected a string"},
        {R"({"id":"a","role":"r","text":"t","at":"z","usage":{"completionTokens":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"a","role":"r","text":"t","at":"z","usage":{"estimated":"yes"}})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"a","role":"r","text":"t","at":"z","temperature":"hot"})",
         "invalid type: string \"hot\", expected f32"},
    };
    for (const auto& c : cases) {
        auto value = tq::json::parse(c.text);
        // The input must be valid JSON, so that any error checked below comes from fitting the
        // value to Turn and not from parsing.
        ASSERT_TRUE(value) << c.text;
        auto r = tq::json::read_value<Turn>(*value);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.expected) << c.text;
    }
}

TEST(JsonRecord, IntegerRangesAndMissingValueDefaults) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Integer limits are tested at the last good value and one past it, as with 65535 and 65536
    // for the u16 port. A float is refused for an integer member even when whole, like 1.0, but an
    // integer is accepted for the double ratio.
    const std::vector<Case> cases = {
        {R"({"port":65535})", "ok"},
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"x":-2147483648})", "ok"},
        {R"({"x":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"x":1.0})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"ratio":2})", "ok"},
        {R"({"ratio":null})", "ok"},  // a non-finite number written as null reads back
        {R"({"ratio":[]})", "invalid type: sequence, expected f64"},
    };
    for (const auto& c : cases) {
        auto value = tq::json::parse(c.text);
        ASSERT_TRUE(value);
        auto r = tq::json::read_value<Prefs>(*value);
        EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.text;
    }
    auto p = tq::json::read_text<Prefs>("{}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->root, "");  // the missing-member default, not the record default
    EXPECT_EQ(Prefs{}.root, ".");
    EXPECT_EQ(p->port, 9926);
    auto nan = tq::json::read_text<Prefs>(R"({"ratio":null})");
    ASSERT_TRUE(nan);
    // NaN is unequal to itself, so isnan is needed here. The write that follows closes the loop,
    // with the ratio going out as null again.
    EXPECT_TRUE(std::isnan(nan->ratio));
    EXPECT_EQ(tq::json::write_compact(*nan), R"({"root":"","port":9926,"x":0,"ratio":null})");
}

TEST(JsonRecord, ListsAndMapsOfRecords) {
    auto list = tq::json::read_text<std::vector<Note>>(
        R"([{"kind":"a","level":"b","text":"c"},{"kind":"a","text":"c"}])");
    ASSERT_FALSE(list);
    // Column 60 is the closing brace of the second record. One bad item fails the whole list,
    // though the first was complete.
    EXPECT_EQ(list.error(), "missing field `level` at line 1 column 60");
    auto map = tq::json::read_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2"})");
    ASSERT_TRUE(map);
    // A std::map iterates in key order, so the input order of b before a is lost.
    EXPECT_EQ(tq::json::write_compact(*map), R"({"a":"2","b":"1"})");
    auto wrong = tq::json::read_text<std::map<std::string, std::string>>("[]");
    ASSERT_FALSE(wrong);
    // The wrong container is the very first character, so the position just before it is column 0.
    EXPECT_EQ(wrong.error(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonRecord, FailedReadLeavesTargetUntouched) {
    std::vector<Note> notes = {{"k", "l", "t"}};
    auto bad = tq::json::parse(R"([{"kind":"x"}])");
    ASSERT_TRUE(bad);
    tq::json::Source src(*bad);
    // Calls the codec directly because it fills an existing object. The functions that return a
    // new value could not show whether a failed read clears or half fills its target.
    EXPECT_FALSE(tq::json::Codec<std::vector<Note>>::read(src, notes));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, "k");
}

TEST(JsonReader, LenientReaderKeepsTheLastOfARepeatedKey) {
    auto v = tq::json::parse_lenient("\xEF\xBB\xBF{\"code\":1,\"data\":{\"a\":1},\"code\":0.0}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ(v->begin().key(), "code");  // the first position, the last value
    EXPECT_TRUE((*v)["code"].is_number_float());
    EXPECT_EQ(tq::json::write_compact(*v), R"({"code":0.0,"data":{"a":1}})");
    // Leniency covers the repeated key and not the syntax: empty, cut-off or foreign input,
    // trailing text and a trailing comma are still refused.
    for (const char* bad : {"", "{", "<html>", "{\"a\":1} x", "[1,]"})
        EXPECT_FALSE(tq::json::parse_lenient(bad)) << bad;
    // The strict reader still refuses the repeat.
    EXPECT_FALSE(tq::json::parse(R"({"a":1,"a":2})"));
}

}  // namespace

// The direct writer must give byte for byte what the value writer gives, in
// both forms, or stored files would change with the road they took.
TEST(JsonDirectWriter, MatchesTheValueWriterInBothForms) {
    // Gathers what the two writers could treat differently: escapes and multibyte text, empty
    // strings, a short float, unsorted nested keys and the largest uint64_t.
    Turn full;
    full.id = "t1";
    full.role = "assistant";
    full.text = "line\n\t\"quoted\" \\ back \x01 ctrl, 中文 and 😀";
    full.attachments = {"a.txt", ""};
    full.notices = {{"k", "warn", "x"}, {"k2", "", ""}};
    full.usage = Usage{12, 34, true};
    full.temperature = 0.3f;
    full.extra = Json::parse(R"({"z":[1,2.5,{"b":null,"a":[]}],"a":{},"m":-7,"big":18446744073709551615})");
    full.at = "2026-01-01T00:00:00Z";
    // The list holds an all-default record, the full one, and a variant with null extra, no usage
    // and a float that needs an exponent.
    std::vector<Turn> cases = {Turn{}, full, full};
    cases[2].extra = Json();
    cases[2].usage.reset();
    cases[2].temperature = 1e-7f;

    // The first pass is an empty list, the second the three records above.
    for (const auto& value : std::vector<std::vector<Turn>>{{}, cases}) {
        const Json tree = tq::json::write_value(value);
        std::string pretty, compact;
        // One call fills both strings. Each is then compared with the value writer's text and with
        // the call that produces a single style.
        ASSERT_TRUE(tq::json::write_texts_checked(value, pretty, compact));
        EXPECT_EQ(pretty, *tq::json::write_checked(tree, tq::json::Style::pretty));
        EXPECT_EQ(compact, *tq::json::write_checked(tree, tq::json::Style::compact));
        EXPECT_EQ(*tq::json::write_text_checked(value, tq::json::Style::pretty), pretty);
        EXPECT_EQ(*tq::json::write_text_checked(value, tq::json::Style::compact), compact);
    }
    // The map covers string keys whose values are records, including a default-built one.
    const std::map<std::string, Prefs> prefs = {{"b", Prefs{}}, {"a", Prefs{"/x", 1, -2, 0.1}}};
    EXPECT_EQ(*tq::json::write_text_checked(prefs, tq::json::Style::pretty),
              *tq::json::write_checked(tq::json::write_value(prefs), tq::json::Style::pretty));

    // A codec without a direct form is written through its value, keys in
    // their order.
    const std::vector<Reading> readings = {{"in", {215}}, {"out", {-30}}};
    for (auto style : {tq::json::Style::pretty, tq::json::Style::compact})
        EXPECT_EQ(*tq::json::write_text_checked(readings, style),
                  *tq::json::write_checked(tq::json::write_value(readings), style));

    // Invalid UTF-8 is refused with the value writer's message, in a key of
    // free-form data as in a plain field.
    Turn bad = full;
    bad.text = "ok \xff";
    std::string pretty, compact;
    auto refused = tq::json::write_texts_checked(bad, pretty, compact);
    ASSERT_FALSE(refused);
    // The message is taken from the value writer and not spelled out, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(refused.error(), tq::json::write_checked(tq::json::write_value(bad), tq::json::Style::pretty).error());
    // Restores the good text first, so that the broken key is the one remaining reason for
    // refusal. The byte 0xC3 opens a two-byte sequence that has no second byte.
    bad = full;
    bad.extra = Json::object({{"k\xc3", 1}});
    EXPECT_FALSE(tq::json::write_text_checked(bad, tq::json::Style::compact));

    // In replies it is replaced instead, as the lossy value writer does.
    bad.text = "ok \xff";
    std::string reply;
    // Passes null for the first target and keeps the second, whose text is compared with the
    // compact form below.
    tq::json::TextOut out(nullptr, &reply);
    // Set before emit, so that the bad bytes are replaced as they are written and good() still
    // holds afterwards.
    out.replace_invalid_utf8();
    tq::json::emit(out, bad);
    EXPECT_TRUE(out.good());
    EXPECT_EQ(reply, tq::json::write_compact(tq::json::write_value(bad)));
}
