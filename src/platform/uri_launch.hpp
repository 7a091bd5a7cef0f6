#pragma once
// Opening a link with the user's default handler for its scheme (a browser for
// http and https), through the desktop's application associations.
#include <string>

#include "util/result.hpp"

namespace tq::platform {

// Starts the default handler for `uri` and returns once it was launched; the
// error carries the desktop library's own text.
Status launch_default_for_uri(const std::string& uri);

}  // namespace tq::platform
