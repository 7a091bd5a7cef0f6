#pragma once
// A modal error message for the moments before any window exists: a GTK
// message dialog when a display is there, else the text on standard error.
#include <string_view>

namespace tq::platform {

// Blocks until the user closes the dialog. GTK is loaded at run time, so
// the program starts on machines without it and falls back to stderr.
void show_error_box(std::string_view caption, std::string_view text);

}  // namespace tq::platform
