#pragma once
// Launch at login through an XDG autostart entry.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::platform {

// $XDG_CONFIG_HOME/autostart/tavro-qenta.desktop (else ~/.config/...).
// Empty when no config folder can be found.
std::filesystem::path default_autostart_entry_path();

// The entry's text: a desktop entry whose Exec line runs `program`, quoted
// so that blanks, quotes, '$', '%' and backslashes in the path survive.
std::string autostart_entry_text(const std::filesystem::path& program);

// Enabling writes the entry for the running program (creating the autostart
// folder when missing); disabling removes it, and a missing entry counts as
// removed. Failures read "获取当前程序路径失败: {}", "打开开机自启项失败
// (code={})", "写入开机自启项失败 (code={})" or "移除开机自启项失败
// (code={})", the code being the errno.
Status set_launch_at_login(bool enabled);
// The same against a given entry file and program path (for tests).
Status set_launch_at_login(bool enabled, const std::filesystem::path& entry_file,
                           const std::filesystem::path& program);

}  // namespace tq::platform
