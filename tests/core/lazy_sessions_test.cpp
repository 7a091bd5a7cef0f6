// A start on a folder of stored sessions reads each session's head only; the
// turns come in when a command needs them. Every command that changes an
// old session keeps every earlier turn, in memory, in its file, in its row
// and after a restart, and the answers read the same as with turns in memory.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "chat/session_store.hpp"
#include "chat/usage_report.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

namespace tq::core {
namespace {

namespace fs = std::filesystem;
using chat::ChatSession;
using chat::ChatTurn;

constexpr int kStored = 3;

ChatSession stored_session(int n) {
    ChatSession s;
    s.id = fmt::format("ses_old{}", n);
    s.title = fmt::format("旧会话 {}", n);
    s.created_at = "2025-01-01T00:00:00+00:00";
    s.updated_at = fmt::format("2025-01-0{}T00:00:00+00:00", n + 1);
    for (int t = 0; t < 3; ++t) {
        ChatTurn turn;
        turn.id = fmt::format("t{}_{}", n, t);
        turn.role = t % 2 == 0 ? "user" : "assistant";
        // The last turn is longer than a preview, in characters of 3 and 4 bytes.
        turn.text = t == 2 ? fmt::format("第{}句：", n) + std::string(60, 'x') + "汉字😀汉字😀汉字😀汉字😀汉字😀汉字😀"
                           : fmt::format("keyword{} turn {}", n, t);
        if (t == 1) {
            turn.model = "model-a";
            turn.usage = chat::TokenUsage{10, 5, 2, 0, 15};
        }
        turn.at = s.created_at;
        s.turns.items().push_back(std::move(turn));
    }
    return s;
}

// Newest first, as the list holds them.
std::vector<ChatSession> stored_sessions() {
    std::vector<ChatSession> out;
    for (int n = kStored - 1; n >= 0; --n) out.push_back(stored_session(n));
    return out;
}

void seed(const fs::path& data) {
    const auto list = stored_sessions();
    for (const auto& s : list) ASSERT_TRUE(chat::persist_session(data, s, list));
}

const ChatSession& in_list(AppState& state, std::string_view id) {
    auto list = state.sessions.lock();
    for (const auto& s : *list)
        if (s.id == id) return s;
    ADD_FAILURE() << "no session " << id;
    return list->front();
}

bool turns_loaded(AppState& state, std::string_view id) { return in_list(state, id).turns.loaded(); }

std::string row_body(const fs::path& data, const std::string& id) {
    auto db = chat::open_session_db(data);
    EXPECT_TRUE(db);
    auto st = db->prepare("SELECT body FROM sessions WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_all(id));
    auto row = st->step();
    return row && *row ? st->column_text(0) : std::string();
}

std::vector<std::string> turn_ids(const std::vector<ChatTurn>& turns) {
    std::vector<std::string> ids;
    for (const auto& t : turns) ids.push_back(t.id);
    return ids;
}

// Every stored turn of `old` is still first in the session, wherever it is read.
void expect_turns_kept(test::CommandHarness& h, const ChatSession& old) {
    const auto want = turn_ids(old.turns.items());
    auto starts_with_old = [&](const std::vector<ChatTurn>& turns, const char* where) {
        auto ids = turn_ids(turns);
        ASSERT_GE(ids.size(), want.size()) << where;
        ids.resize(want.size());
        EXPECT_EQ(ids, want) << where;
    };
    auto file = chat::read_chat_session(test::read_file(chat::session_file_path(h.data_dir(), old.id)));
    ASSERT_TRUE(file) << file.error();
    starts_with_old(file->turns.items(), "file");
    auto row = chat::read_chat_session(row_body(h.data_dir(), old.id));
    ASSERT_TRUE(row) << row.error();
    starts_with_old(row->turns.items(), "row");
    h.restart();
    Json detail = h.ok("get_session_detail", {{"sessionId", old.id}});
    auto reread = chat::read_chat_session_value(detail);
    ASSERT_TRUE(reread) << reread.error();
    starts_with_old(reread->turns.items(), "after restart");
}

TEST(LazySessions, StartReadsHeadsAndAnswersAsBefore) {
    test::CommandHarness h(seed);
    const auto stored = stored_sessions();
    for (const auto& s : stored) EXPECT_FALSE(turns_loaded(h.state(), s.id)) << s.id;

    // The bootstrap: the first session whole, the others without turns, and
    // the list with every count and preview.
    Json boot = h.ok("get_bootstrap");
    Json want_sessions = Json::array();
    for (size_t i = 0; i < stored.size(); ++i) {
        ChatSession s = stored[i];
        if (i > 0) s.turns = std::vector<ChatTurn>{};
        want_sessions.push_back(json::write_value(s));
    }
    EXPECT_EQ(boot["sessions"], want_sessions);
    EXPECT_EQ(boot["sessionSummaries"], json::write_value(chat::build_session_list(stored)));
    EXPECT_EQ(h.ok("get_session_detail", {{"sessionId", "ses_old1"}}), json::write_value(stored[1]));

    // Sweeps see every turn without keeping them.
    Json hits = h.ok("search_sessions", {{"query", "keyword0"}});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["sessionId"], "ses_old0");
    EXPECT_EQ(h.ok("usage_cost_report_cmd"), chat::usage_cost_report(stored, {}));
    EXPECT_FALSE(turns_loaded(h.state(), "ses_old0"));

    // Answers that carry every session carry every turn.
    Json list = h.ok("rename_session", {{"sessionId", "ses_old2"}, {"title", "新标题"}});
    ASSERT_EQ(list.size(), stored.size());
    EXPECT_EQ(list[2], json::write_value(stored[2]));
    EXPECT_EQ(h.ok("session_manage_action", {{"sessionId", "ses_old1"}, {"action", "read"}}).size(), stored.size());
}

TEST(LazySessions, ChangesToAnOldSessionKeepEveryEarlierTurn) {
    const ChatSession old = stored_session(0);  // the oldest: never loaded by the start
    struct Case {
        const char* name;
        std::function<void(test::CommandHarness&)> run;
    } cases[] = {
        {"rename", [&](auto& h) { h.ok("rename_session", {{"sessionId", old.id}, {"title", "改名"}}); }},
        {"pin", [&](auto& h) { h.ok("session_manage_action", {{"sessionId", old.id}, {"action", "pin"}}); }},
        {"chat turn",
         [&](auto& h) {
             h.state().models.lock()->clear();
             {
                 auto settings = h.state().settings.lock();
                 settings->ollama_url = "http://127.0.0.1:1";  // no embedding engine
                 settings->workspace_root = (h.root() / "ws").string();
             }
             Json saved = h.ok("send_chat", {{"sessionId", old.id}, {"text", "one more"}, {"enableTools", false}});
             EXPECT_EQ(saved["turns"].size(), old.turns.items().size() + 2);
         }},
        {"delete then undo",
         [&](auto& h) {
             h.ok("delete_session", {{"sessionId", old.id}});
             EXPECT_FALSE(fs::exists(chat::session_file_path(h.data_dir(), old.id)));
             h.ok("undo_last_action");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CommandHarness h(seed);
        ASSERT_FALSE(turns_loaded(h.state(), old.id));
        c.run(h);
        expect_turns_kept(h, old);
    }
}

TEST(LazySessions, BackupCarriesTurnsNeverLoaded) {
    test::CommandHarness h(seed);
    fs::create_directories(h.root() / "ws");
    h.state().settings.lock()->workspace_root = (h.root() / "ws").string();
    Json made = h.ok("backup_data_bundle");
    auto snapshot = json::parse(test::read_file(made["fullPath"].get<std::string>()));
    ASSERT_TRUE(snapshot);
    const auto stored = stored_sessions();
    ASSERT_EQ((*snapshot)["sessions"].size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ((*snapshot)["sessions"][i], chat::chat_session_to_value(stored[i])) << i;
    EXPECT_FALSE(turns_loaded(h.state(), "ses_old0"));
}

}  // namespace
}  // namespace tq::core
