/*
 * Sends commands through dispatch_command using small tables that the tests fill with lambdas, and
 * checks the answer that reaches the reply callback. An AppState on a temporary folder goes with
 * the table, and call_sync turns the callback into a blocking return value, so inline and task
 * commands are tested in the same way. The registered names matter: known_run_mode reports
 * send_chat as Task and stop_chat as Inline. Two tests need no table, one for the list of known
 * commands and one for the text form of a reply.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/app_state.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

using namespace tq::core;

namespace {

// Blocks until the callback delivers its answer, on whichever thread that happens. The promise
// lives in this stack frame and the callback holds a reference to it, so a found command must be
// waited for before returning.
CommandAnswer call_sync(const CommandTable& t, AppState& s, const std::string& name, Json args,
                        bool* found = nullptr) {
    std::promise<CommandAnswer> p;
    auto f = p.get_future();
    bool ok = dispatch_command(t, s, CommandCall{name, std::move(args), [&p](CommandAnswer a) {
                                                     p.set_value(std::move(a));
                                                 }});
    if (found) *found = ok;
    // The future is left unread when the name was not found; waiting on it without a reply would
    // block for good. The text then comes from command_not_found_text, not from the callback.
    if (!ok) return CommandAnswer{false, Json(command_not_found_text(name)), {}};
    return f.get();
}

}  // namespace

TEST(Dispatcher, KnownCommandSetHasFixedRunModes) {
    const auto& all = known_commands();
    std::set<std::string_view> names;
    size_t inline_count = 0;
    for (const auto& k : all) {
        // insert reports false for a name already in the set, so a duplicate entry fails with its
        // name.
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        if (k.mode == RunMode::Inline) ++inline_count;
    }
    // Both totals are pinned, so adding, removing or re-moding a command has to be matched here.
    // At present 171 - 118 leaves 53 commands that are not Inline.
    EXPECT_EQ(all.size(), 171u);
    EXPECT_EQ(inline_count, 118u);
    EXPECT_EQ(known_run_mode("send_chat"), RunMode::Task);
    EXPECT_EQ(known_run_mode("memory_fts5_search"), RunMode::Task);
    EXPECT_EQ(known_run_mode("stop_chat"), RunMode::Inline);
}

TEST(Dispatcher, NamesMatchExactly) {
    CommandTable t;
    t.add("stop_chat", [](AppState&, const Args&) -> tq::Result<Json> { return true; });
    tq::test::TempDir dir;
    AppState s(dir.path());
    // The first three differ from the registered name by case, a trailing blank and a missing
    // letter; the last is simply not in this table.
    for (std::string bad : {"Stop_chat", "stop_chat ", "stop_cha", "get_bootstrap"}) {
        // Starts as true so that a call which leaves the flag untouched fails the check below.
        bool found = true;
        auto a = call_sync(t, s, bad, Json::object(), &found);
        EXPECT_FALSE(found) << bad;
        EXPECT_EQ(a.value, Json("Command " + bad + " not found"));
    }
    EXPECT_TRUE(call_sync(t, s, "stop_chat", Json::object()).ok);
}

TEST(Dispatcher, ArgumentErrorsAndAbsentOptionals) {
    CommandTable t;
    // TRY leaves the handler at the first error, so sessionId is reported before turnId is looked
    // at.
    t.add("delete_turn", [](AppState&, const Args& a) -> tq::Result<Json> {
        auto session = TRY(a.text("sessionId"));
        auto turn = TRY(a.text("turnId"));
        return Json(session + "/" + turn);
    });
    t.add("stop_chat", [](AppState&, const Args& a) -> tq::Result<Json> {
        auto id = TRY(a.opt_text("sessionId"));
        return Json(id.has_value());
    });
    t.add("update_settings", [](AppState&, const Args& a) -> tq::Result<Json> {
        auto port = TRY(a.opt_port("companionPort"));
        return Json(port.value_or(0));
    });
    tq::test::TempDir dir;
    AppState s(dir.path());
    struct Case {
        std::string name;
        Json args;
        bool ok;
        Json value;
    };
    // Keys are matched exactly: `extra` is ignored, while `session_id` leaves sessionId missing.
    // Null fails a required text but counts as absent for an optional one. 70000 is an integer
    // above the u16 limit of 65535, hence "invalid value", whereas 1.5 is not an integer at all,
    // hence "invalid type".
    const std::vector<Case> cases = {
        {"delete_turn", {{"sessionId", "s"}, {"turnId", "t"}, {"extra", 1}}, true, "s/t"},
        {"delete_turn", {{"sessionId", "s"}}, false,
         "invalid args `turnId` for command `delete_turn`: command delete_turn missing required key turnId"},
        {"delete_turn", {{"session_id", "s"}, {"turnId", "t"}}, false,
         "invalid args `sessionId` for command `delete_turn`: command delete_turn missing required key sessionId"},
        {"delete_turn", {{"sessionId", nullptr}, {"turnId", "t"}}, false,
         "invalid args `sessionId` for command `delete_turn`: invalid type: null, expected a string"},
        {"delete_turn", {{"sessionId", 5}, {"turnId", "t"}}, false,
         "invalid args `sessionId` for command `delete_turn`: invalid type: integer `5`, expected a string"},
        {"stop_chat", {{"sessionId", nullptr}}, true, false},
        {"stop_chat", Json::object(), true, false},
        {"update_settings", {{"companionPort", 70000}}, false,
         "invalid args `companionPort` for command `update_settings`: invalid value: integer `70000`, expected u16"},
        {"update_settings", {{"companionPort", 1.5}}, false,
         "invalid args `companionPort` for command `update_settings`: invalid type: floating point `1.5`, expected u16"},
        {"update_settings", {{"companionPort", 8080}}, true, 8080},
    };
    for (const auto& c : cases) {
        auto a = call_sync(t, s, c.name, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.args.dump();
        EXPECT_EQ(a.value, c.value) << c.args.dump();
    }
}

TEST(Dispatcher, TaskCommandsAnswerLater) {
    CommandTable t;
    t.add("send_chat", [](AppState&, const Args& a) -> tq::Result<Json> {
        auto text = TRY(a.text("text"));
        return Json(text + "!");
    });
    tq::test::TempDir dir;
    AppState s(dir.path());
    auto a = call_sync(t, s, "send_chat", {{"text", "hi"}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "hi!");
    auto b = call_sync(t, s, "send_chat", Json::object());
    EXPECT_FALSE(b.ok);
}

// A handler that throws, inline or as a task, is answered as failed and
// logged; the process carries on.
TEST(Dispatcher, AThrowingHandlerIsAnsweredAsAnError) {
    CommandTable t;
    t.add("stop_chat", [](AppState&, const Args&) -> tq::Result<Json> { throw std::bad_alloc(); });
    // 0xFF cannot occur in UTF-8, so the answer must carry U+FFFD (EF BF BD) in its place.
    t.add("send_chat",
          [](AppState&, const Args&) -> tq::Result<Json> { throw std::runtime_error("bad\xff"); });
    // An int is not a std::exception and has no message, so it must end in the generic text.
    t.add("legacy_import_data", [](AppState&, const Args&) -> tq::Result<Json> { throw 7; });
    tq::test::TempDir dir;
    AppState s(dir.path());
    const std::pair<const char*, const char*> cases[] = {
        {"stop_chat", "命令 stop_chat 内部错误：内存不足"},
        {"send_chat", "命令 send_chat 内部错误：bad\xEF\xBF\xBD"},
        {"legacy_import_data", "命令 legacy_import_data 内部错误：未知异常"},
    };
    for (const auto& [name, text] : cases) {
        auto a = call_sync(t, s, name, Json::object());
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, Json(text));
    }
    // Up to ten lines are requested though three are expected, so a failure logged twice would
    // show. The first line belongs to the first case, and ends_with leaves room for what the log
    // puts before the message.
    const auto lines = read_recent_log_lines(dir.path(), 10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(cases[0].second)) << lines[0];
}

TEST(Dispatcher, ReplyReplacesInvalidUtf8) {
    Json v = {{"t", std::string("ok\xff")}};
    EXPECT_EQ(reply_text(v), "{\"t\":\"ok\xEF\xBF\xBD\"}");
}
