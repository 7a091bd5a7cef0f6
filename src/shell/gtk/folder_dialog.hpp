#pragma once
// The workspace folder dialog: a GTK folder chooser shown on the GTK thread
// without a nested loop while the asking thread waits.
#include <memory>

#include "workspace/folder_picker.hpp"

namespace tq::shell {

std::shared_ptr<workspace::FolderPicker> make_folder_dialog_picker(bool (*on_gtk_thread)());

}  // namespace tq::shell
