#pragma once
// The native secret entry: a GTK dialog with a masked entry, shown on the GTK
// thread without a nested loop while the asking thread waits.
#include "core/shell_hooks.hpp"

namespace tq::shell {

core::SecretPrompt make_secret_dialog_prompt(bool (*on_gtk_thread)());
// Answers every open dialog as cancelled (the orderly shutdown).
void cancel_secret_dialogs();

}  // namespace tq::shell
