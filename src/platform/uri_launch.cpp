#include "platform/uri_launch.hpp"

#include <gio/gio.h>

namespace tq::platform {

Status launch_default_for_uri(const std::string& uri) {
    GError* error = nullptr;
    // No launch context: the handler starts on the display this process has.
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok();
    std::string text = error && error->message ? error->message : "no handler for this link";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace tq::platform
