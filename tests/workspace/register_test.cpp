#include "workspace/register.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/command_registry.hpp"
#include "core/shell_hooks.hpp"
#include "support/command_harness.hpp"
#include "workspace/pty_term.hpp"

using namespace tq;
using core::Json;
using test::CommandHarness;

namespace {

// Points the workspace at a fresh folder through the settings command.
std::filesystem::path use_workspace(CommandHarness& h, const std::string& name) {
    auto root = h.root() / name;
    h.ok("update_settings", {{"workspaceRoot", root.string()}});
    return root;
}

}  // namespace

TEST(WorkspaceCommands, AllRegisteredWithTheirModes) {
    for (std::string_view name :
         {"workspace_list", "workspace_read", "workspace_write", "workspace_search",
          "workspace_pack_zip", "sandbox_run", "pick_workspace_folder", "pty_start", "pty_write",
          "pty_resize", "pty_read", "pty_kill", "pty_shells", "undo_last_action"}) {
        const core::CommandRow* row = core::command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->mode, core::known_run_mode(name)) << name;
    }
}

TEST(WorkspaceCommands, FileCommandsFollowTheRootSetting) {
    CommandHarness h;
    auto first = use_workspace(h, "ws1");
    EXPECT_EQ(h.ok("workspace_write", {{"relPath", "notes/a.txt"}, {"content", "alpha beta"}}), 10);
    EXPECT_EQ(test::read_file(first / "notes" / "a.txt"), "alpha beta");
    EXPECT_EQ(h.ok("workspace_read", {{"relPath", "notes/a.txt"}})["content"], "alpha beta");
    Json listed = h.ok("workspace_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["relPath"], "notes");
    EXPECT_EQ(h.ok("workspace_search", {{"query", "beta"}}).size(), 1u);
    EXPECT_FALSE(h.ok("workspace_pack_zip")["relPath"].get<std::string>().empty());
    EXPECT_EQ(h.err("workspace_read", {{"relPath", "../outside"}}).rfind("ERR_PATH_ESCAPE", 0), 0u);
    EXPECT_EQ(h.err("workspace_read", Json::object()),
              "invalid args `relPath` for command `workspace_read`: command workspace_read missing "
              "required key relPath");

    // A new root takes effect at the next command.
    use_workspace(h, "ws2");
    EXPECT_EQ(h.ok("workspace_list"), Json::array());
    EXPECT_EQ(h.err("workspace_read", {{"relPath", "notes/a.txt"}}), "文件不存在");
}

TEST(WorkspaceCommands, FolderPickerStandInAndInstalledPicker) {
    CommandHarness h;
    EXPECT_EQ(h.err("pick_workspace_folder"), std::string("拉起系统目录选择器失败: ") +
                                                  std::string(workspace::kNoFolderDialogText));

    auto picker = std::make_shared<workspace::ScriptedFolderPicker>();
    picker->push(std::string());
    picker->push(std::string("  /home/u/proj \n"));
    workspace::install_folder_picker(picker);
    EXPECT_EQ(h.ok("pick_workspace_folder"), Json(nullptr));
    EXPECT_EQ(h.ok("pick_workspace_folder"), "/home/u/proj");
    EXPECT_EQ(picker->last_title(), "选择Tavro工作区目录");
    workspace::install_folder_picker(nullptr);
}

TEST(WorkspaceCommands, SandboxRunsInTheWorkspace) {
    CommandHarness h;
    auto root = use_workspace(h, "ws");
    Json r = h.ok("sandbox_run", {{"command", "pwd && echo made > out.txt"}, {"timeoutMs", 20000}});
    ASSERT_EQ(r["exitCode"], 0) << r.dump();
    EXPECT_EQ(test::read_file(root / "out.txt"), "made\n");
    EXPECT_NE(h.err("sandbox_run").find("missing required key command"), std::string::npos);
}

TEST(WorkspaceCommands, TerminalLifecycleAndEvents) {
    if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    test::ScopedEnv env;
    CommandHarness h;
    env.set("SHELL", "/bin/bash");
    env.set("HOME", h.root().string());  // keep the user's start-up files out
    use_workspace(h, "ws");

    struct Recorder : core::EventSink {
        std::mutex mu;
        std::vector<std::string> names;
        void emit(std::string_view name, const nlohmann::ordered_json&) override {
            std::lock_guard lock(mu);
            names.emplace_back(name);
        }
    };
    auto recorder = std::make_shared<Recorder>();
    core::install_event_sink(recorder);

    Json info = h.ok("pty_start", {{"cols", 80}, {"rows", 20}});
    const std::string id = info["ptyId"];
    EXPECT_EQ(h.ok("pty_write", {{"ptyId", id}, {"data", "echo reg$((6*7))\r"}}), Json(nullptr));
    EXPECT_EQ(h.ok("pty_resize", {{"ptyId", id}, {"cols", 120}, {"rows", 30}}), Json(nullptr));
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = h.ok("pty_read", {{"ptyId", id}})["output"].get<std::string>().find("reg42") !=
               std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(h.ok("pty_kill", {{"ptyId", id}}), true);
    EXPECT_EQ(h.ok("pty_kill", {{"ptyId", id}}), false);
    {
        std::lock_guard lock(recorder->mu);
        EXPECT_NE(std::find(recorder->names.begin(), recorder->names.end(), "pty:output"),
                  recorder->names.end());
    }
    core::install_event_sink(nullptr);
    workspace::kill_all_terminals();
}
