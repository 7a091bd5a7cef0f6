/*
 * Checks that a session cache gives the same pretty and compact JSON as serialising the whole
 * session, and that it reuses earlier turns' text only while those turns are unchanged. Small
 * builders make sessions with predictable turns, and a shared check compares both texts and hands
 * back the reuse count. The table test saves, changes the session and saves again through one
 * cache. The last test does the same with invalid text, where the cache must report the same error
 * as the whole write.
 */
#include "chat/session_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/json.hpp"

namespace {

using tq::chat::ChatSession;
using tq::chat::ChatTurn;
using tq::chat::SessionTextCache;

ChatTurn turn(int n) {
    ChatTurn t;
    t.id = "t_" + std::to_string(n);
    t.role = n % 2 ? "assistant" : "user";
    // Multi-byte characters, quotes and a newline make the comparison cover escaping as well as
    // plain text.
    t.text = "第 " + std::to_string(n) + " 轮 \"quoted\"\nline";
    // The remainder keeps the seconds to one digit after the literal 0, so turn 12 gets 02.
    t.at = "2025-01-01T00:00:0" + std::to_string(n % 10) + "+00:00";
    return t;
}

ChatSession session(const std::string& id, int turns) {
    ChatSession s;
    s.id = id;
    s.title = "T";
    s.created_at = "2025-01-01T00:00:00+00:00";
    s.updated_at = s.created_at;
    for (int i = 0; i < turns; ++i) s.turns.items().push_back(turn(i));
    return s;
}

// Both texts equal the whole serialisation, whatever the cache held; the
// pretty-only write after it reuses every turn. Answers how many turns the
// first write reused.
size_t expect_whole(SessionTextCache& cache, const ChatSession& s) {
    std::string pretty, compact, want_pretty, want_compact;
    // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void and
    // this one returns a count.
    EXPECT_TRUE(tq::json::write_texts_checked(s, want_pretty, want_compact));
    EXPECT_TRUE(cache.write(s, &pretty, &compact));
    // Must be read before the pretty-only write below, which sets the count anew to the full
    // number of turns.
    const size_t reused = cache.reused_turns();
    EXPECT_EQ(pretty, want_pretty);
    EXPECT_EQ(compact, want_compact);
    std::string pretty_only;
    EXPECT_TRUE(cache.write(s, &pretty_only, nullptr));
    EXPECT_EQ(pretty_only, want_pretty);
    EXPECT_EQ(cache.reused_turns(), s.turns.items().size());
    return reused;
}

TEST(SessionText, AppendedTurnsReuseTheTextAndAnyOtherChangeIsSeen) {
    struct Case {
        const char* name;
        std::function<void(ChatSession&)> change;
        size_t reused;  // turns taken from the cache on the save after the change
    };
    const std::vector<Case> cases = {
        {"answer appended", [](ChatSession& s) { s.turns.items().push_back(turn(3)); }, 3},
        {"answer appended as a chat turn adds it", [](ChatSession& s) { s.turns.append(turn(3)); }, 3},
        // The fingerprints kept for appends must not outlive a change.
        {"earlier text edited, then an answer appended",
         [](ChatSession& s) {
             // Swaps one ASCII byte, "line" to "linX", so the length stays the same and a check on
             // sizes alone would miss it.
             s.turns.items()[0].text.back() = 'X';
             s.turns.append(turn(3));
         },
         0},
        {"replaced by an edited copy, then an answer appended",
         [](ChatSession& s) {
             ChatSession copy = s;
             // Turns 0 and 1 still match here, yet the expected count is 0: one changed turn gives
             // up the reuse of all of them.
             copy.turns.items()[2].text = "changed in the copy";
             s = copy;
             s.turns.append(turn(3));
         },
         0},
        {"head changed only", [](ChatSession& s) { s.updated_at = "2026-01-01T00:00:00+00:00"; }, 3},
        {"earlier text edited, same length",
         [](ChatSession& s) { s.turns.items()[0].text.back() = 'X'; }, 0},
        {"choice selected on an old turn",
         [](ChatSession& s) {
             tq::chat::ChoiceCardData card;
             card.id = "c";
             s.turns.items()[1].choice_cards.push_back(card);
         },
         0},
        {"usage added to an old turn",
         [](ChatSession& s) { s.turns.items()[1].usage = tq::chat::TokenUsage{1, 2, 0, 0, 3}; }, 0},
        {"last turn removed", [](ChatSession& s) { s.turns.items().pop_back(); }, 0},
        {"all turns removed", [](ChatSession& s) { s.turns.items().clear(); }, 0},
        {"another session", [](ChatSession& s) { s = session("other", 3); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache for each case, so the first save reuses 0 turns; after an append the
        // second reuses 3 of 4.
        SessionTextCache cache;
        ChatSession s = session("ses", 3);
        EXPECT_EQ(expect_whole(cache, s), 0u);
        c.change(s);
        EXPECT_EQ(expect_whole(cache, s), c.reused);
    }
}

TEST(SessionText, ReportsTheFirstInvalidTextAsTheWholeWriteDoes) {
    SessionTextCache cache;
    ChatSession s = session("ses", 2);
    // Fills the cache first, so the failing write below comes after two turns already saved.
    expect_whole(cache, s);
    ChatTurn bad = turn(2);
    // The byte 0xff never occurs in UTF-8, so turn 2 cannot be written, while turn 3 after it is
    // valid.
    bad.text = "ok \xff";
    s.turns.items().push_back(bad);
    s.turns.items().push_back(turn(3));
    std::string pretty, compact, want_pretty, want_compact;
    auto want = tq::json::write_texts_checked(s, want_pretty, want_compact);
    ASSERT_FALSE(want);
    auto got = cache.write(s, &pretty, &compact);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want.error());
    // An invalid title comes first in the text, before any turn.
    ChatSession bad_head = s;
    // The copy still holds the bad turn 2, so two errors compete and the title's must win.
    bad_head.title = "\xfe";
    ASSERT_FALSE(tq::json::write_texts_checked(bad_head, want_pretty, want_compact));
    EXPECT_EQ(cache.write(bad_head, &pretty, &compact).error(),
              tq::json::write_texts_checked(bad_head, want_pretty, want_compact).error());
    // Mended, the session is written whole again.
    s.turns.items()[2].text = "mended";
    // The returned count is dropped: after failed writes only the texts are checked, not how much
    // was reused.
    expect_whole(cache, s);
}

}  // namespace
