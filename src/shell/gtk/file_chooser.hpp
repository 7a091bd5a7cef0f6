#pragma once
// The page's file inputs open a GTK file chooser whose filters come from the
// input's whole accept list: the view's own chooser keeps its MIME types and
// drops its extensions, which hides every non-image file a hint promises.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_shell.hpp"

namespace tq::shell {

// Notes which file input the page opens (a script run in its own world) and
// answers the view's file-chooser requests with the GTK chooser.
void install_file_chooser(WebKitUserContentManager* ucm, WebKitWebView* view);

// The extensions (".txt", lower case) and MIME types ("image/*") of an accept
// attribute, in their order.
struct AcceptList {
    std::vector<std::string> extensions;
    std::vector<std::string> mime_types;
};
AcceptList parse_accept(std::string_view accept);

// For tests, on the GTK thread: each filter of the open chooser with the
// names of `folder` it lists, the chosen filter first; nullopt when no
// chooser is open.
std::optional<std::vector<ChooserFilterView>> open_file_chooser_filters(
    const std::filesystem::path& folder);
// On the GTK thread: chooses `file` in the open chooser as the user's click
// would; false when none is open.
bool choose_in_file_chooser(const std::filesystem::path& file);

}  // namespace tq::shell
