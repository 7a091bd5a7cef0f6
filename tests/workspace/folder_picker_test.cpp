/*
 * Drives the pick_workspace_folder command with scripted answers: a path comes back trimmed, a
 * blank one becomes null and a failure gets a prefix. A picker that throws shows that
 * run_folder_picker turns the exception into an error.
 */
#include "workspace/folder_picker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "workspace/commands.hpp"

using namespace tq::workspace;

namespace {

class ThrowingPicker : public FolderPicker {
  public:
    tq::Result<std::string> show(std::string_view) override {
        throw std::runtime_error("dialog crashed");
    }
};

}  // namespace

TEST(FolderPicker, AnswersChoiceCancelAndFailures) {
    ScriptedFolderPicker picker;
    // Answers are used in the order pushed, one for each command call below.
    picker.push(std::string("  /home/u/work \n"));
    picker.push(std::string(" \r\n"));
    picker.push(tq::fail("no display"));
    const tq::core::Args none("pick_workspace_folder", tq::core::Json::object());

    EXPECT_EQ(cmd_pick_workspace_folder(picker, none).value(), "/home/u/work");
    EXPECT_EQ(picker.last_title(), "选择Tavro工作区目录");
    EXPECT_TRUE(cmd_pick_workspace_folder(picker, none).value().is_null());
    EXPECT_EQ(cmd_pick_workspace_folder(picker, none).error(),
              "拉起系统目录选择器失败: no display");

    ThrowingPicker broken;
    EXPECT_EQ(run_folder_picker(broken).error(), "目录选择线程异常: dialog crashed");
}
