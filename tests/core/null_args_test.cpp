// An optional argument given as JSON null is the argument left out, for every
// registered command: the page writes `field: null` for "none" in many forms.
// The table test learns what each command asks for by watching its argument
// reads, then calls it once with the optional arguments left out and once
// with them null (the optional fields of record arguments too), each against
// a fresh data folder, and wants the same answer. It runs inside a private
// user, network and pid namespace: commands that reach out find no network,
// and whatever they start ends with the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "support/command_harness.hpp"
#include "support/command_shapes.hpp"
#include "support/private_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/pty_term.hpp"

using namespace tq;
using core::Json;

namespace {

constexpr const char* kNullArgsInnerFlag = "TQ_NULL_ARGS_INNER";

struct Outcome {
    bool ok = false;
    std::string error;
};

// One call against a fresh data folder.
Outcome call_fresh(const std::string& name, const Json& args) {
    test::CommandHarness h;
    core::CommandAnswer a = test::call_command(h.state(), name, args);
    std::string error = a.ok ? std::string() : a.value.get<std::string>();
    // Each call has a folder of its own; its name is no part of the answer.
    const std::string root = h.root().string();
    for (size_t at = error.find(root); at != std::string::npos; at = error.find(root, at))
        error.replace(at, root.size(), "<root>");
    return {a.ok, error};
}

class NullArgs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::inside_private_namespace(kNullArgsInnerFlag)) GTEST_SKIP() << "runs inside the namespace only";
    }
};

[[maybe_unused]] const bool kNullArgsStepsRun = test::run_each_in_namespace(kNullArgsInnerFlag, "-Urnpf", "NullArgs");

// The form's own arguments for a new rule: "no notice channel" is null.
TEST_F(NullArgs, ANewTriggerSavesWithNoNoticeChannel) {
    test::CommandHarness h;
    const Json input = {{"id", nullptr},          {"name", "每日检查"},  {"kind", "interval"},
                        {"enabled", true},        {"intervalMinutes", 30}, {"cronExpr", nullptr},
                        {"target", nullptr},      {"conditionExpr", nullptr}, {"botId", nullptr},
                        {"notifyChannelId", nullptr}, {"prompt", "看看有什么新消息"}};
    h.ok("trigger_save", Json{{"input", input}});
    const Json list = h.ok("triggers_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "每日检查");
    EXPECT_EQ(list[0]["notifyChannelId"], "");
    EXPECT_EQ(list[0]["intervalMinutes"], 30);
    // A required field stays required: null is not a name.
    EXPECT_NE(h.err("trigger_save", Json{{"input", {{"name", nullptr}, {"kind", "cron"}}}}).find("`input`"),
              std::string::npos);
}

TEST_F(NullArgs, EveryRegisteredCommandTakesNullAsLeftOut) {
    test::TempDir home;
    test::ScopedEnv env;
    // Nothing reaches a desktop or the user's own folders.
    env.set("HOME", home.path().string());
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("DBUS_SESSION_BUS_ADDRESS");

    size_t commands = 0, with_optional = 0;
    for (const auto& known : core::known_commands()) {
        const std::string name(known.name);
        if (!core::command_table().find(name)) continue;
        ++commands;
        const test::CommandShape shape = test::learn_shape(name);
        Json left_out = shape.base, nulled = shape.base;
        for (const auto& key : shape.optional) nulled[key] = nullptr;
        for (const auto& [key, fields] : shape.record_fields) {
            if (!shape.base.contains(key) || !shape.base[key].is_object()) continue;
            for (const auto& f : fields) {
                left_out[key].erase(f);
                nulled[key][f] = nullptr;
            }
        }
        if (left_out == nulled) continue;
        ++with_optional;
        const Outcome a = call_fresh(name, left_out);
        const Outcome b = call_fresh(name, nulled);
        EXPECT_EQ(a.ok, b.ok) << name << " with " << nulled.dump() << ": " << b.error;
        if (!a.ok && !b.ok) {
            EXPECT_EQ(a.error, b.error) << name << " with " << nulled.dump();
        }
    }
    workspace::kill_all_terminals();  // pty_start really started one
    EXPECT_EQ(commands, core::command_table().size());
    EXPECT_GT(with_optional, 50u);
    std::printf("%zu commands, %zu with optional arguments or fields\n", commands, with_optional);
}

}  // namespace
