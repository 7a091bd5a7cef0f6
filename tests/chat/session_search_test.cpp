/*
 * Checks the session search by calling it directly on small hand-made lists, and then through the
 * search_sessions command. The direct tests fix which turns match, how a hit is scored and
 * ordered, when a title counts as a hit of its own, and how the snippet is cut. The last test puts
 * sessions into the shared state and checks what the command adds: argument handling, the limit
 * and the JSON written for each hit.
 */
#include "chat/session_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "support/command_harness.hpp"

namespace {

using namespace tq::chat;
using tq::core::Json;

ChatTurn turn(std::string id, std::string text, std::string thinking = "",
              std::string role = "user") {
    ChatTurn t;
    t.id = std::move(id);
    t.role = std::move(role);
    t.text = std::move(text);
    t.thinking = std::move(thinking);
    return t;
}

// The default stamp is the same for all sessions, so equal scores between them fall back to list
// order unless a test passes its own.
ChatSession session(std::string id, std::string title, std::vector<ChatTurn> turns,
                    std::string updated = "2025-01-01T00:00:00+00:00") {
    ChatSession s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.updated_at = std::move(updated);
    s.turns = std::move(turns);
    return s;
}

// Joins session and turn into one string, such as "b/t2", so a single comparison checks both the
// hits and their order. A hit without a turn ends in "/null".
std::vector<std::string> hit_turns(const std::vector<SessionSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.session_id + "/" + h.turn_id.value_or("null"));
    return out;
}

std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(SessionSearch, BlankQueryFindsNothing) {
    // Title and text are blank as well, so a query that was searched for untrimmed could find
    // something here.
    const std::vector<ChatSession> list = {session("s", "  ", {turn("t", "  ")})};
    EXPECT_TRUE(search_sessions(list, " \t\u3000 ", 24).empty());
    EXPECT_TRUE(search_sessions(list, "", 24).empty());
}

TEST(SessionSearch, IgnoresCaseFindsWordsInAnyOrderAndRanksThePhraseFirst) {
    // Session a holds both words apart and in reverse order, b holds the phrase itself, and c
    // lacks one word and must not appear. Session d needs case folding beyond ASCII.
    const std::vector<ChatSession> list = {
        session("a", "x", {turn("t1", "the Report was late, QUARTERLY though")}),
        session("b", "y", {turn("t2", "Quarterly report is here")}),
        session("c", "z", {turn("t3", "only the report")}),
        session("d", "w", {turn("t4", "ÄPFEL und Birnen")}),
    };
    for (const char* q : {"quarterly report", "  QUARTERLY Report "}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(hit_turns(search_sessions(list, q, 24)),
                  (std::vector<std::string>{"b/t2", "a/t1"}));
    }
    EXPECT_EQ(hit_turns(search_sessions(list, "äpfel", 24)), (std::vector<std::string>{"d/t4"}));
}

TEST(SessionSearch, ScoreFollowsTheWeighting) {
    // One word, once, in a 5-character text: K = 1.2 × (0.25 + 0.75 × 0.5).
    const double k = 1.2 * (0.25 + 0.75 * 0.5);
    const double weight = 2.2 / (1 + k);
    const std::vector<ChatSession> list = {
        session("text", "t", {turn("t1", "apple")}),
        session("thinking", "t", {turn("t2", "pear", "apple")}),
        session("title", "apple", {turn("t3", "pear")}),
    };
    auto hits = search_sessions(list, "apple", 24);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].session_id, "title");
    // In numbers: the title scores about 11.57, the text 7.89 and the thinking 5.26. A phrase
    // match thus adds a fixed part (8.8, 6.0 or 4.0) to a weighted part (times 2.2, 1.5 or 1).
    EXPECT_DOUBLE_EQ(hits[0].score, 8.8 + 2.2 * weight);
    EXPECT_EQ(hits[1].session_id, "text");
    EXPECT_DOUBLE_EQ(hits[1].score, 6.0 + 1.5 * weight);
    EXPECT_EQ(hits[2].session_id, "thinking");
    EXPECT_DOUBLE_EQ(hits[2].score, 4.0 + weight);
    EXPECT_EQ(hits[2].snippet, "apple") << "a thinking hit shows the thinking";
    EXPECT_EQ(hits[2].role, "user");

    // Non-overlapping occurrences: "aaaa" holds "aa" twice.
    auto tf2 = search_sessions({session("s", "t", {turn("t", "aaaa")})}, "aa", 24);
    ASSERT_EQ(tf2.size(), 1u);
    // Two occurrences give 2 × 2.2 / 2.75 = 1.6, so the score is 6.0 + 2.4 = 8.4. Counting
    // overlaps would find three and score higher.
    EXPECT_DOUBLE_EQ(tf2[0].score, 6.0 + 1.5 * (2 * 2.2 / (2 + k)));
}

TEST(SessionSearch, MatchingTitleGivesBonusToTheTwoNewestTurnsAndNoTitleHit) {
    const std::vector<ChatTurn> turns = {turn("t1", "deploy one"), turn("t2", "deploy two"),
                                         turn("t3", "nothing"), turn("t4", "deploy four")};
    const std::vector<ChatSession> titled = {session("s", "Deploy plan", turns)};
    // Same turns under a title without the word, so the difference between the two results is the
    // title's bonus alone. Three turns match, yet both searches return two hits, t4 and t2.
    const std::vector<ChatSession> plain = {session("s", "plan", turns)};
    auto with_title = search_sessions(titled, "deploy", 24);
    auto without = search_sessions(plain, "deploy", 24);
    EXPECT_EQ(hit_turns(with_title), (std::vector<std::string>{"s/t4", "s/t2"}));
    ASSERT_EQ(without.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(with_title[i].role, "title");
        EXPECT_DOUBLE_EQ(with_title[i].score - without[i].score, 1.5);
    }
}

TEST(SessionSearch, TitleOnlyHits) {
    // No turn contains the word, so each session yields one hit with the role "title". It points
    // to the last turn if there is one, here t2, and to none for the empty session.
    const std::vector<ChatSession> list = {
        session("with", "Budget review", {turn("t1", "a"), turn("t2", "b", "", "assistant")}),
        session("empty", "budget", {}),
    };
    auto hits = search_sessions(list, "budget", 24);
    ASSERT_EQ(hits.size(), 2u);
    for (const auto& h : hits) EXPECT_EQ(h.role, "title");
    const auto& with = hits[0].session_id == "with" ? hits[0] : hits[1];
    const auto& empty = hits[0].session_id == "empty" ? hits[0] : hits[1];
    EXPECT_EQ(with.turn_id, "t2");
    EXPECT_EQ(with.snippet, "Budget review");
    EXPECT_EQ(empty.turn_id, std::nullopt);
}

TEST(SessionSearch, EqualScoresOrderByUpdatedAtThenScanOrder) {
    const std::vector<ChatSession> list = {
        session("old", "x", {turn("t", "same")}, "2025-01-01T00:00:00+00:00"),
        session("new", "x", {turn("t", "same")}, "2025-06-01T00:00:00+00:00"),
        session("old2", "x", {turn("t", "same")}, "2025-01-01T00:00:00+00:00"),
    };
    // The session "new" is second in the list but comes first by date, so the search with limit 2
    // also shows that sorting happens before the cut.
    auto hits = search_sessions(list, "same", 24);
    EXPECT_EQ(hit_turns(hits), (std::vector<std::string>{"new/t", "old/t", "old2/t"}));
    EXPECT_EQ(hit_turns(search_sessions(list, "same", 2)),
              (std::vector<std::string>{"new/t", "old/t"}));
}

TEST(SessionSearch, EffectiveLimit) {
    // No limit means 24; any other value is brought into the range 1 to 60.
    EXPECT_EQ(effective_search_limit(std::nullopt), 24u);
    EXPECT_EQ(effective_search_limit(0), 1u);
    EXPECT_EQ(effective_search_limit(7), 7u);
    EXPECT_EQ(effective_search_limit(60), 60u);
    EXPECT_EQ(effective_search_limit(500), 60u);
}

TEST(SessionSearch, Snippets) {
    const std::string hundred = repeat("一", 100);
    const std::string exact = repeat("字", 105) + "match";  // 110 characters
    struct Case {
        const char* name;
        std::string text;
        std::string word;
        std::string snippet;
    };
    // The window is 110 characters, not counting the ellipses, and the match begins 55 characters
    // into it: 54 + 1 before, then 5 + 1 + 49. Near either end the window slides to stay full. The
    // text of 117 characters loses its first 7, "start " and one more, leaving 99 + 11. If the
    // word isn't found, the window starts at the beginning.
    const Case cases[] = {
        {"empty", " \n ", "x", ""},
        {"folds white space", "  a \n\n b\t\tc  ", "b", "a b c"},
        {"exactly 110 characters", exact, "match", exact},
        {"match near the end", "start " + hundred + " tail match",
         "match", "…" + repeat("一", 99) + " tail match"},
        {"match at the start", "match " + hundred + hundred, "match",
         "match " + repeat("一", 104) + "…"},
        {"match in the middle", hundred + " match " + hundred, "match",
         "…" + repeat("一", 54) + " match " + repeat("一", 49) + "…"},
        {"word not found", hundred + hundred, "zzz", repeat("一", 110) + "…"},
        {"case of the text kept", hundred + " MATCH " + hundred, "match",
         "…" + repeat("一", 54) + " MATCH " + repeat("一", 49) + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_session_text(c.text, c.word), c.snippet);
    }
}

// Through the real command path: the limit rules and the reply's shape.
TEST(SessionSearch, CommandAppliesLimitsAndWritesHits) {
    tq::test::CommandHarness h;
    {
        // The sessions are only put in memory, never saved, so the command must be searching the
        // list in the shared state. The block releases the lock before the first call.
        auto sessions = h.state().sessions.lock();
        for (int i = 0; i < 70; ++i)
            sessions->push_back(session("s" + std::to_string(i), "topic", {turn("t", "needle")}));
        sessions->push_back(session("bare", "needle title", {}));
    }
    struct Case {
        std::optional<Json> limit;  // nullopt: absent
        size_t count;
    };
    // There are 71 sessions that match, more than the highest limit, so each count comes from the
    // limit and not from a lack of hits.
    for (const Case& c : {Case{std::nullopt, 24}, Case{Json(nullptr), 24}, Case{Json(0), 1},
                          Case{Json(5), 5}, Case{Json(500), 60}}) {
        SCOPED_TRACE(c.limit ? c.limit->dump() : "absent");
        Json args = {{"query", "NEEDLE"}};
        if (c.limit) args["limit"] = *c.limit;
        auto a = h.call("search_sessions", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value.size(), c.count);
    }
    // Only "bare" holds both words; the other sessions have "needle" in a turn but "topic" as
    // title.
    auto a = h.call("search_sessions", {{"query", "needle title"}});
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.value.size(), 1u);
    // Comparing the written text fixes the order of the keys too, shows that a missing turn is
    // written as null, and that the score isn't part of the reply.
    EXPECT_EQ(a.value[0].dump(),
              R"({"sessionId":"bare","title":"needle title","turnId":null,"role":"title",)"
              R"("snippet":"needle title","updatedAt":"2025-01-01T00:00:00+00:00"})");
    auto blank = h.call("search_sessions", {{"query", "   "}});
    ASSERT_TRUE(blank.ok);
    EXPECT_EQ(blank.value, Json::array());
}

}  // namespace
