#pragma once
// The system folder dialog that binds a new workspace root. The dialog itself
// belongs to the window shell; this is the seam the command talks to.
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::workspace {

inline constexpr std::string_view kFolderPickerTitle = "选择Tavro工作区目录";

class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // Shows the dialog and blocks until it closes. Answers the chosen folder
    // as text, empty when cancelled, or why the dialog could not be shown.
    virtual Result<std::string> show(std::string_view title) = 0;
};

// A picker that answers from a script, for tests and the headless host.
class ScriptedFolderPicker : public FolderPicker {
  public:
    void push(Result<std::string> answer) { answers_.push_back(std::move(answer)); }
    Result<std::string> show(std::string_view title) override;
    const std::string& last_title() const { return last_title_; }

  private:
    std::deque<Result<std::string>> answers_;
    std::string last_title_;
};

// Runs the dialog on a worker of its own and waits for it: the chosen folder,
// nothing when cancelled, or "拉起系统目录选择器失败: {}" /
// "目录选择线程异常: {}".
Result<std::optional<std::string>> run_folder_picker(FolderPicker& picker);

}  // namespace tq::workspace
