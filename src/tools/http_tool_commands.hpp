#pragma once
// http_tools_list, http_tool_save, http_tool_delete, http_tool_set_secret,
// http_tool_test, http_tool_import_openapi and http_tool_import_curl.
#include "core/dispatcher.hpp"

namespace tq::tools {

void register_http_tool_commands(core::CommandTable& table);

}  // namespace tq::tools
