/*
 * Runs a folder dialog on its own thread and sorts the outcome into a folder, a cancellation or an
 * error; the scripted picker replays queued answers in order.
 */
#include "workspace/folder_picker.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::workspace {

Result<std::string> ScriptedFolderPicker::show(std::string_view title) {
    last_title_ = std::string(title);
    // An exhausted script answers like a cancelled dialog.
    if (answers_.empty()) return std::string{};
    Result<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

Result<std::optional<std::string>> run_folder_picker(FolderPicker& picker) {
    // A dialog blocks for as long as the user looks at it; keep that off the
    // task pool.
    Result<std::string> answer;
    try {
        // get() waits for the thread, which keeps the captured reference valid, and rethrows here
        // whatever show() threw.
        answer = std::async(std::launch::async, [&picker] {
                     return picker.show(kFolderPickerTitle);
                 }).get();
    } catch (const std::exception& e) {
        return fail(fmt::format("目录选择线程异常: {}", e.what()));
    }
    if (!answer) return fail(fmt::format("拉起系统目录选择器失败: {}", answer.error()));
    std::string chosen = util::trim(util::sanitize_utf8(*answer));
    // Tested after trimming, so an answer of blanks alone also counts as cancelled.
    if (chosen.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(chosen));
}

}  // namespace tq::workspace
