#pragma once
// Handing files to the desktop: the user's default application for a file
// or folder, and the file manager showing an item selected in its folder.
#include <filesystem>

#include "util/result.hpp"

namespace tq::platform {

// Starts the default application for the file or folder without waiting for
// it. The error is the desktop's own reason.
Status open_with_default_app(const std::filesystem::path& p);

// Asks the file manager over the session bus to show the item selected;
// when no file manager answers, opens the folder that holds it.
Status reveal_in_file_manager(const std::filesystem::path& p);

// Whether opening the file could run it: an executable bit, a launcher
// (.desktop), a "#!" script, or a content type that is a program.
// Folders never count.
bool could_run_when_opened(const std::filesystem::path& p);

}  // namespace tq::platform
