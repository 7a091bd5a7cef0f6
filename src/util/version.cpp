/*
 * Supplies the version as a view of a string literal.
 */
#include "util/version.hpp"

namespace tq {
std::string_view app_version() { return "2.0.0"; }
}  // namespace tq
