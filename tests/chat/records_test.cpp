/*
 * Pins the stored form of chat sessions: what the readers accept, the exact error text, and the
 * byte-for-byte output of the writers. Text goes through read_chat_session, whose errors carry a
 * line and column; parsed values go through read_chat_session_value, whose errors have none. The
 * serializers write members in a fixed order, whereas chat_session_to_value yields sorted keys,
 * and both forms must read back to the same session. The remaining tests derive smaller views from
 * sessions and turns: list previews, tool traces and history messages.
 */
#include "chat/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tq::chat::build_session_list;
using tq::chat::chat_session_to_value;
using tq::chat::ChatSession;
using tq::chat::ChatTurn;
using tq::chat::read_chat_session;
using tq::chat::read_chat_session_value;
using tq::chat::serialize_chat_session;
using tq::chat::serialize_chat_session_pretty;
using tq::chat::ToolTraceItem;
using tq::json::Json;

// Just the members id, role, text and at, so whatever else a parsed turn holds came from defaults.
constexpr std::string_view kMinimalTurn =
    R"({"id":"t_1","role":"user","text":"hi","at":"2025-01-01T00:00:00+00:00"})";

std::string session_with_turn(std::string_view turn) {
    return std::string(R"({"id":"ses_1","title":"T","createdAt":"2025-01-01T00:00:00+00:00",)") +
           R"("updatedAt":"2025-01-02T00:00:00+00:00","turns":[)" + std::string(turn) + "]}";
}

TEST(ChatRecords, MissingMembersTakeDefaultsAndAreWrittenBack) {
    auto s = read_chat_session(session_with_turn(kMinimalTurn));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->bot_id, "");
    EXPECT_FALSE(s->pinned || s->unread || s->archived);
    ASSERT_EQ(s->turns.items().size(), 1u);
    const ChatTurn& t = s->turns.items()[0];
    EXPECT_EQ(t.thinking, "");
    EXPECT_EQ(t.model, "");
    EXPECT_TRUE(t.attachments.empty() && t.notices.empty() && t.tool_trace.empty() &&
                t.choice_cards.empty());
    EXPECT_FALSE(t.usage.has_value());

    // Writing fills in what the input left out: absent lists become [], and absent usage becomes
    // an explicit null.
    EXPECT_EQ(serialize_chat_session(*s),
              R"({"id":"ses_1","title":"T","botId":"","createdAt":"2025-01-01T00:00:00+00:00",)"
              R"("updatedAt":"2025-01-02T00:00:00+00:00","pinned":false,"unread":false,)"
              R"("archived":false,"turns":[{"id":"t_1","role":"user","text":"hi","thinking":"",)"
              R"("attachments":[],"notices":[],"toolTrace":[],"model":"","usage":null,)"
              R"("choiceCards":[],"at":"2025-01-01T00:00:00+00:00"}]})");
}

TEST(ChatRecords, UsageAndSelectedIdNullRules) {
    // The value "a" for at is accepted, so times are kept as plain strings and not parsed here.
    const std::string base = R"({"id":"t_1","role":"assistant","text":"x","at":"a",)";
    // An empty object means usage is present with zero counts, while null means there is none.
    // Code that reads usage has to keep the two apart.
    auto empty_usage = read_chat_session(session_with_turn(base + R"("usage":{}})"));
    ASSERT_TRUE(empty_usage) << empty_usage.error();
    ASSERT_TRUE(empty_usage->turns.items()[0].usage);
    EXPECT_EQ(empty_usage->turns.items()[0].usage->total_tokens, 0u);

    auto null_usage = read_chat_session(session_with_turn(base + R"("usage":null})"));
    ASSERT_TRUE(null_usage) << null_usage.error();
    EXPECT_FALSE(null_usage->turns.items()[0].usage);

    auto card = read_chat_session(session_with_turn(
        base + R"("choiceCards":[{"id":"c","title":"t","control":"comparison","selectedId":null,)"
               R"("options":[{"id":"o","label":"L","sources":[{"title":"s","url":"u"}]}]}]})"));
    ASSERT_TRUE(card) << card.error();
    const auto& c = card->turns.items()[0].choice_cards.at(0);
    EXPECT_FALSE(c.selected_id);
    EXPECT_EQ(c.options.at(0).sources.at(0).url, "u");
    // The null choice is written back as null instead of being dropped, and the absent grounded
    // flag appears as false.
    EXPECT_NE(serialize_chat_session(*card).find(R"("selectedId":null,"grounded":false)"),
              std::string::npos);
}

TEST(ChatRecords, ReadErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // This prefix is 42 characters long including its final comma, which the expected columns
    // below build on.
    const std::string head = R"({"id":"ses_1","title":"T","createdAt":"c",)";
    // Columns count from 1 and mark the last character read. For the null botId, 42 characters of
    // head plus 28 more end at column 70, the final l of null. The duplicate title is reported at
    // 65, the closing quote of the key, before its value is read. In array form the reported
    // length is the zero-based place of the first required element that is absent: a session with
    // two elements can default botId at 2 but not createdAt at 3, and a turn with four lacks at,
    // place 10.
    const Case cases[] = {
        {head + R"("updatedAt":"u","botId":null})",
         "invalid type: null, expected a string at line 1 column 70"},
        {head.substr(0, head.size() - 1) + "}", "missing field `updatedAt` at line 1 column 42"},
        {session_with_turn(R"({"id":"t","role":"user","text":"x"})"),
         "missing field `at` at line 1 column 150"},
        {session_with_turn(R"({"id":"t","role":"user","text":"x","at":"a",)"
                           R"("notices":[{"kind":"k","text":"x"}]})"),
         "missing field `level` at line 1 column 193"},
        {head + R"("updatedAt":"u","title":"again"})",
         "duplicate field `title` at line 1 column 65"},
        {session_with_turn(R"(["t","user","text","thinking"])"),
         "invalid length 10, expected struct ChatTurn with 11 elements at line 1 column 145"},
        {R"(["ses_1","T"])",
         "invalid length 3, expected struct ChatSession with 9 elements at line 1 column 13"},
        {"5", "invalid type: integer `5`, expected struct ChatSession at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto s = read_chat_session(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error(), c.error) << c.text;
    }
}

TEST(ChatRecords, UnknownKeysSkippedAndArrayFormRead) {
    auto s = read_chat_session(
        R"({"extra":{"deep":[1,null]},"id":"s","title":"T","more":null,"createdAt":"c",)"
        R"("updatedAt":"u","turns":[["t","user","hi","","","",[],[],[],"m",null,[],"at"]]})");
    // The inner array has 13 values: more than a turn has.
    ASSERT_FALSE(s);

    // The same session with 11 values in the turn, in member order: id, role, text, thinking,
    // attachments, notices, toolTrace, model, usage, choiceCards, at. Array form has no keys, so
    // reordering the members would change its meaning.
    s = read_chat_session(
        R"({"extra":{"deep":[1,null]},"id":"s","title":"T","more":null,"createdAt":"c",)"
        R"("updatedAt":"u","turns":[["t","user","hi","th",[],[],[],"m",null,[],"at"]]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->turns.items().at(0).thinking, "th");
    EXPECT_EQ(s->turns.items().at(0).model, "m");
    EXPECT_EQ(s->turns.items().at(0).at, "at");
}

TEST(ChatRecords, ValueReaderHasNoPositionAndRefusesLongArrays) {
    // Nine values fill a session and the trailing 1 is the tenth. It is refused rather than
    // ignored, unlike unknown keys in an object.
    Json v = Json::array({"s", "T", "", "c", "u", false, false, false, Json::array(), 1});
    auto s = read_chat_session_value(v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "invalid length 10, expected fewer elements in array");

    v = Json::parse(R"({"id":"s","title":"T","createdAt":"c"})");
    EXPECT_EQ(read_chat_session_value(v).error(), "missing field `updatedAt`");
}

TEST(ChatRecords, WritingForms) {
    ChatSession s;
    s.id = "ses_1";
    s.title = "标题\x01/";
    s.created_at = "c";
    s.updated_at = "u";
    ChatTurn t;
    t.id = "t_1";
    t.role = "assistant";
    t.text = "a\"b\\c\n";
    t.at = "at";
    t.tool_trace.push_back(ToolTraceItem{"fs.read", true, "EXECUTED", "ok"});
    s.turns.items().push_back(t);

    const std::string compact = serialize_chat_session(s);
    EXPECT_NE(compact.find(R"("title":"标题\u0001/")"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"("text":"a\"b\\c\n")"), std::string::npos) << compact;

    const std::string pretty = serialize_chat_session_pretty(s);
    EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"ses_1\",\n  \"title\""));
    EXPECT_NE(pretty.find("\"attachments\": [],"), std::string::npos);
    EXPECT_FALSE(pretty.ends_with("\n"));
    // Outside strings the two differ only in white space.
    std::string squeezed;
    // Spaces and line feeds may be dropped only outside strings, so the loop tracks whether it is
    // inside one.
    bool in_string = false;
    for (size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (in_string) {
            // A backslash is copied together with the character after it. Otherwise the escaped
            // quote in a\"b would seem to end the string, and the rest would be squeezed wrongly.
            squeezed += c;
            if (c == '\\')
                squeezed += pretty[++i];
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            squeezed += c;
        } else if (c != ' ' && c != '\n') {
            squeezed += c;
        }
    }
    EXPECT_EQ(squeezed, compact);

    const Json value = chat_session_to_value(s);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"archived", "botId", "createdAt", "id", "pinned",
                                              "title", "turns", "unread", "updatedAt"}));
    // Sorting applies to nested objects too: at comes before attachments, although the serializer
    // writes it last.
    EXPECT_EQ(value["turns"][0].begin().key(), "at");
    auto back = read_chat_session_value(value);
    ASSERT_TRUE(back) << back.error();
    // Sorted keys must not affect reading, so the round trip has to give the same bytes as the
    // direct write.
    EXPECT_EQ(serialize_chat_session(*back), compact);
}

TEST(SessionList, CountsAndPreview) {
    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "汉";
    std::string chinese80;
    for (int i = 0; i < 80; ++i) chinese80 += "汉";
    const std::string long_ascii(200, 'a');
    // Exactly 80 characters with a newline at the end: the preview keeps it whole, neither trimmed
    // nor cut.
    const std::string exact = std::string(79, 'b') + "\n";

    std::vector<ChatSession> sessions(4);
    sessions[0].id = "empty";
    const std::string texts[] = {chinese, long_ascii, exact};
    for (size_t i = 0; i < 3; ++i) {
        sessions[i + 1].id = "s" + std::to_string(i);
        ChatTurn first, last;
        first.text = "first";
        last.role = "tool";  // the last turn counts whatever its role
        last.text = texts[i];
        sessions[i + 1].turns = {first, last};
    }
    const auto list = build_session_list(sessions);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].turn_count, 0u);
    EXPECT_EQ(list[0].preview, "");
    EXPECT_EQ(list[1].turn_count, 2u);
    // The limit of 80 counts characters, not bytes. Each 汉 takes three bytes in UTF-8, so this
    // preview is 240 bytes long, and a cut at byte 80 would split a character.
    EXPECT_EQ(list[1].preview, chinese80);
    EXPECT_EQ(list[2].preview, std::string(80, 'a'));
    EXPECT_EQ(list[3].preview, exact);

    // The braces build a one-element list, and the output is accordingly an array.
    EXPECT_EQ(tq::chat::write_session_list_entry({list[0]}),
              R"([{"id":"empty","title":"","botId":"","createdAt":"","updatedAt":"",)"
              R"("pinned":false,"unread":false,"archived":false,"turnCount":0,"preview":""}])");
}

TEST(ToolTrace, StepValueAndHistory) {
    const ToolTraceItem item{"web.search", false, "ERROR", "boom"};
    // The same item has two written forms: the single-step value sorts its keys, while the stored
    // trace keeps member order with tool first.
    EXPECT_EQ(tq::json::write_compact(tq::chat::write_tool_trace_item(item)),
              R"({"ok":false,"preview":"boom","status":"ERROR","tool":"web.search"})");
    EXPECT_EQ(tq::chat::serialize_tool_trace({item}),
              R"([{"tool":"web.search","ok":false,"status":"ERROR","preview":"boom"}])");

    std::vector<ChatTurn> turns(3);
    turns[0].role = "user";
    turns[0].text = "q";
    turns[1].role = "system";
    turns[2].role = "assistant";
    turns[2].text = "a";
    const auto msgs = tq::chat::collect_history_messages(turns);
    // The system turn between the two yields no message, so message positions do not match turn
    // positions: the assistant is turn 2 but message 1.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(tq::json::write_compact(msgs[1]), R"({"role":"assistant","content":"a"})");
}

}  // namespace
