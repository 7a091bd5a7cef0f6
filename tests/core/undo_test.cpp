/*
 * Drives undo through a CommandHarness: a test runs a command or pushes a receipt directly, calls
 * undo_last_action, and compares the reply with memory, files and the receipts left. Receipts sit
 * oldest first, and undo takes the newest unless receiptId names another. An unknown id leaves the
 * list alone, but once a receipt has been picked it is spent even if restoring fails. Helpers act
 * on the front session of the list, so tests that use them depend on the session's position.
 */
#include "core/undo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "chat/session_store.hpp"
#include "core/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/whole_sessions.hpp"
#include "util/regex.hpp"

using namespace tq;
using core::Json;
using test::CommandHarness;

namespace {

// The text is derived from the id, so comparing ids is enough to tell turns apart.
chat::ChatTurn turn(std::string id) {
    chat::ChatTurn t;
    t.id = std::move(id);
    t.role = "user";
    t.text = "text " + t.id;
    return t;
}

// A stored session with turns t0..t{n-1}.
std::string stored_session(CommandHarness& h, size_t n) {
    // A new session goes to the front of the list, which is why front() below is the one just
    // created. Its turns are added in memory and then persisted, so both places agree before the
    // test starts.
    std::string id = h.ok("create_session", {{"title", "topic"}})["id"];
    auto list = h.state().sessions.lock();
    auto& s = list->front();
    for (size_t i = 0; i < n; ++i) s.turns.items().push_back(turn("t" + std::to_string(i)));
    EXPECT_TRUE(chat::persist_session(h.data_dir(), s, *list));
    return id;
}

std::vector<std::string> turn_ids(const chat::ChatSession& s) {
    std::vector<std::string> ids;
    for (const auto& t : s.turns.items()) ids.push_back(t.id);
    return ids;
}

// The session as its file and the turns appended to its log hold it.
chat::ChatSession session_on_disk(const CommandHarness& h, const std::string& id) {
    // Loads the stores afresh instead of looking at the harness's list, so an undo that changed
    // memory alone is caught. An unknown id records a failure and gives an empty session, letting
    // the caller's comparison fail without a crash.
    for (auto& s : chat::load_session_store(h.data_dir()))
        if (s.id == id) return std::move(s);
    ADD_FAILURE() << "no file holds " << id;
    return chat::ChatSession{};
}

// Takes a turn range out of the stored session as a cut would.
std::vector<chat::ChatTurn> cut(CommandHarness& h, size_t from) {
    auto list = h.state().sessions.lock();
    // The listed session may not hold its turns in memory, so they are loaded before being
    // indexed. `from` must not exceed their number.
    EXPECT_TRUE(chat::load_turns(h.data_dir(), list->front()));
    auto& turns = list->front().turns.items();
    // Copied before the erase, which destroys the originals; the copy becomes the receipt's
    // content.
    std::vector<chat::ChatTurn> removed(turns.begin() + static_cast<long>(from), turns.end());
    turns.erase(turns.begin() + static_cast<long>(from), turns.end());
    EXPECT_TRUE(chat::persist_session(h.data_dir(), list->front(), *list));
    return removed;
}

}  // namespace

TEST(Undo, EmptyListAndUnknownId) {
    CommandHarness h;
    EXPECT_EQ(h.err("undo_last_action"), "暂无可撤销的最近操作");
    h.ok("update_settings");
    EXPECT_EQ(h.err("undo_last_action", {{"receiptId", "undo_nothere"}}), "找不到指定的撤销回执");
    // The failed lookup has not used up the receipt of the settings update.
    EXPECT_EQ(h.state().undo.lock()->size(), 1u);
    // A result of 0 from find means that the message starts with this text.
    EXPECT_EQ(h.err("undo_last_action", {{"receiptId", 7}}).find("invalid args `receiptId`"), 0u);
}

TEST(Undo, ReceiptShapeAndTheNewest24) {
    CommandHarness h;
    Json shown = core::push_undo_receipt(h.state(), "settings", "工作站设置",
                                         core::settings_to_value(*h.state().settings.lock()));
    EXPECT_TRUE(util::Regex::must("^undo_[0-9a-f]{8}$", "id").test(shown["id"].get<std::string>()));
    // Exactly four fields, so the reply stays a summary: adding the stored settings to it would
    // fail here.
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_TRUE(shown.contains("createdAt"));

    // Together with the direct push this makes 30 receipts, of which 24 stay: the direct one and
    // those of i = 0 to 4 drop out. The oldest left was taken at i = 5, before port 2005 was set,
    // so unwinding the whole list ends at 2004.
    for (int i = 0; i < 29; ++i) h.ok("update_settings", {{"companionPort", 2000 + i}});
    EXPECT_EQ(h.state().undo.lock()->size(), 24u);
    for (int i = 0; i < 24; ++i) h.ok("undo_last_action");
    // An undo must not push a receipt of its own, or the list would not be empty after 24 of them.
    EXPECT_EQ(h.err("undo_last_action"), "暂无可撤销的最近操作");
    // The oldest kept receipt came from the update that set port 2004.
    EXPECT_EQ(h.state().settings.lock()->companion_port, 2004);
}

TEST(Undo, NamedReceiptLeavesTheOthers) {
    CommandHarness h;
    for (auto theme : {"light", "dark", "light"}) h.ok("update_settings", {{"theme", theme}});
    std::vector<std::string> ids;
    for (const auto& r : *h.state().undo.lock()) ids.push_back(r.id);

    // The padding checks that the id is trimmed before it is looked up.
    Json undone = h.ok("undo_last_action", {{"receiptId", "  " + ids[0] + " "}});
    EXPECT_EQ(undone["ok"], true);
    EXPECT_EQ(undone["undone"]["id"], ids[0]);
    std::vector<std::string> left;
    for (const auto& r : *h.state().undo.lock()) left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{ids[1], ids[2]}));

    // Blank counts as none: the newest goes.
    EXPECT_EQ(h.ok("undo_last_action", {{"receiptId", "  "}})["undone"]["id"], ids[2]);
}

TEST(Undo, DeletedSessionComesBackFirst) {
    CommandHarness h;
    std::string gone = stored_session(h, 2);
    // Created second, so it stands in front of the first session. The restored one must therefore
    // come back to the front, not to its old place.
    std::string other = h.ok("create_session")["id"];
    chat::ChatSession removed;
    {
        auto list = h.state().sessions.lock();
        auto it = std::find_if(list->begin(), list->end(), [&](auto& s) { return s.id == gone; });
        removed = *it;
        list->erase(it);
        // The ids that remain, without the deleted one.
        std::vector<std::string> ids{other};
        ASSERT_TRUE(chat::delete_session_files(h.data_dir(), gone, ids));
        chat::delete_session_row(h.data_dir(), gone);
    }
    Json shown = core::push_delete_session_receipt(h.state(), removed);
    EXPECT_EQ(shown["label"], "删除会话「topic」");

    Json undone = h.ok("undo_last_action");
    EXPECT_EQ(undone["sessionId"], gone);
    ASSERT_EQ(undone["sessions"].size(), 2u);
    EXPECT_EQ(undone["sessions"][0]["id"], gone);
    EXPECT_EQ(undone["sessions"][0]["turnCount"], 2u);
    EXPECT_EQ(h.state().sessions.lock()->front().id, gone);
    EXPECT_EQ(turn_ids(session_on_disk(h, gone)), (std::vector<std::string>{"t0", "t1"}));
    // Reading the stores again finds it too.
    auto reloaded = chat::load_session_list(h.data_dir());
    ASSERT_EQ(reloaded.size(), 2u);
}

// Send to X, delete X, send to X again, undo: the new X keeps its turns in
// memory, file and row, and the deleted X comes back beside it, marked.
TEST(Undo, DeletedSessionWhoseIdWasTakenAgainComesBackUnderANewId) {
    CommandHarness h;
    std::string id = stored_session(h, 2);
    // Goes through the command so that the receipt is the one a real deletion leaves.
    ASSERT_TRUE(h.call("delete_session", {{"sessionId", id}}).ok);
    {
        chat::ChatSession again;
        again.id = id;
        again.title = "again";
        // Three turns with other names, so a mix-up or merge with the deleted session's t0 and t1
        // would be visible.
        again.turns = {turn("n0"), turn("n1"), turn("n2")};
        auto list = h.state().sessions.lock();
        chat::insert_session_first(*list, again);
        ASSERT_TRUE(chat::persist_session(h.data_dir(), again, *list));
    }
    Json undone = h.ok("undo_last_action");
    const std::string restored = undone["sessionId"];
    EXPECT_NE(restored, id);
    EXPECT_TRUE(restored.starts_with("ses_")) << restored;
    EXPECT_EQ(session_on_disk(h, restored).title, "topic（已恢复）");
    EXPECT_EQ(turn_ids(session_on_disk(h, restored)), (std::vector<std::string>{"t0", "t1"}));

    // Restarting makes the check depend on what was stored, not on lists still in memory.
    h.restart();
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& s : tq::test::whole_sessions(h)) by_id[s.id] = turn_ids(s);
    // The map is keyed by id, so two sessions sharing one id would collapse into a single entry
    // and fail here.
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id[id], (std::vector<std::string>{"n0", "n1", "n2"}));
    EXPECT_EQ(by_id[restored], (std::vector<std::string>{"t0", "t1"}));
}

TEST(Undo, TurnOfADeletedSessionIsSpent) {
    CommandHarness h;
    std::string id = stored_session(h, 2);
    h.ok("delete_turn", {{"sessionId", id}, {"turnId", "t0"}});
    // Read before the next push, while the turn's receipt is still the newest.
    std::string turn_receipt = h.state().undo.lock()->back().id;
    chat::ChatSession removed = h.state().sessions.lock()->front();
    h.state().sessions.lock()->clear();
    // This receipt is now the newest, so the older one has to be undone by name.
    core::push_delete_session_receipt(h.state(), removed);

    EXPECT_EQ(h.err("undo_last_action", {{"receiptId", turn_receipt}}),
              "原会话已不存在，无法恢复消息");
    // The turn's receipt is gone although nothing was restored, and the session's receipt is
    // untouched.
    ASSERT_EQ(h.state().undo.lock()->size(), 1u);
    EXPECT_EQ(h.state().undo.lock()->front().kind, "delete_session");
}

TEST(Undo, TruncationRestoresTurnsInOrder) {
    CommandHarness h;
    std::string id = stored_session(h, 5);
    // Leaves t0 and t1 and takes t2 to t4. The receipt notes position 2, where undo puts them
    // back.
    auto removed = cut(h, 2);
    core::push_truncate_receipt(h.state(), id, 2, removed);
    Json undone = h.ok("undo_last_action");
    EXPECT_EQ(undone["undone"]["label"], "编辑或重新生成对话分支");
    EXPECT_EQ(undone["sessionId"], id);
    EXPECT_EQ(undone["session"]["turns"].size(), 5u);
    EXPECT_EQ(turn_ids(session_on_disk(h, id)),
              (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));

    // When the session got shorter meanwhile, the turns go to the end.
    removed = cut(h, 3);
    core::push_truncate_receipt(h.state(), id, 3, removed);
    // The receipt holds t3 and t4 for position 3, but this cut leaves t0 alone. Position 3 lies
    // past the end, so they are appended, giving t0, t3, t4. t1 and t2 stay away because this cut
    // pushed no receipt.
    cut(h, 1);
    h.ok("undo_last_action");
    EXPECT_EQ(turn_ids(h.state().sessions.lock()->front()),
              (std::vector<std::string>{"t0", "t3", "t4"}));

    h.state().sessions.lock()->clear();
    core::push_truncate_receipt(h.state(), id, 0, removed);
    EXPECT_EQ(h.err("undo_last_action"), "原会话已不存在，无法恢复消息分支");
}

TEST(Undo, KindsRestoredElsewhereGoThroughTheirRestorer) {
    CommandHarness h;
    // Restorers are registered by kind and get the receipt's payload. Fields of a successful
    // result join the reply, and a failure's text becomes the command's error.
    core::set_undo_restorer("elsewhere", [](core::AppState&, const Json& payload) -> Result<Json> {
        if (payload["id"] == "cp_bad") return fail("检查点不存在");
        return Json{{"message", "已回滚 " + payload["id"].get<std::string>()}};
    });
    core::push_undo_receipt(h.state(), "elsewhere", "别处的操作", {{"id", "cp_1"}});
    Json undone = h.ok("undo_last_action");
    EXPECT_EQ(undone["message"], "已回滚 cp_1");
    EXPECT_EQ(undone["undone"]["kind"], "elsewhere");

    core::push_undo_receipt(h.state(), "elsewhere", "别处的操作", {{"id", "cp_bad"}});
    EXPECT_EQ(h.err("undo_last_action"), "检查点不存在");
    EXPECT_TRUE(h.state().undo.lock()->empty());
    // The registration is not part of the harness's state and would outlast this test if it were
    // not removed.
    core::set_undo_restorer("elsewhere", nullptr);
}

// The patch command's receipt goes through the restorer the command table
// installs: the files come back and the rollback text is the `message`.
TEST(Undo, PatchReceiptUndoesThroughTheCommandTable) {
    CommandHarness h;
    const auto ws = h.root() / "ws";
    std::filesystem::create_directories(ws);
    // Set directly, not with update_settings, so that no settings receipt joins the list.
    h.state().settings.lock()->workspace_root = ws.string();
    { std::ofstream(ws / "a.txt") << "a\n"; }
    // One changed and one added file cover both directions of a rollback: old content written back
    // and a new file removed.
    h.ok("workspace_apply_patch_cmd", {{"patchText", "*** Update File: a.txt\n-a\n+b\n*** Add File: c.txt\n+c\n"}});

    Json undone = h.ok("undo_last_action");
    std::vector<std::string> keys;
    for (const auto& [key, value] : undone.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The exact key set shows that session fields stay out of a checkpoint undo.
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "ok", "undone"})) << undone.dump();
    EXPECT_EQ(undone["undone"]["kind"], "checkpoint");
    ASSERT_TRUE(undone["message"].is_string()) << undone.dump();
    EXPECT_NE(undone["message"].get<std::string>().find("c.txt"), std::string::npos) << undone.dump();
    std::ifstream in(ws / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\n");
    EXPECT_FALSE(std::filesystem::exists(ws / "c.txt"));
}

TEST(Undo, FailedStoreWriteSpendsTheReceipt) {
    CommandHarness h;
    h.ok("update_settings", {{"theme", "light"}});
    std::filesystem::remove(h.data_dir() / "settings.json");
    // A directory under the store's name cannot be replaced by renaming a file onto it, so saving
    // the restored settings fails.
    std::filesystem::create_directory(h.data_dir() / "settings.json");
    EXPECT_FALSE(h.err("undo_last_action").empty());
    EXPECT_TRUE(h.state().undo.lock()->empty());
    // The in-memory restore stays.
    EXPECT_EQ(h.state().settings.lock()->theme, "dark");
}
