#pragma once
// The global hotkey on X11: XGrabKey on a connection of its own.
#include <memory>

#include "core/shell_hooks.hpp"

namespace tq::shell {

// Grabs on $DISPLAY; without X11 every grab fails with the facility text.
std::shared_ptr<core::HotkeyRegistrar> make_x11_hotkey_registrar();

}  // namespace tq::shell
