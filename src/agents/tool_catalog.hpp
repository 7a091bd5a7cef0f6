#pragma once
// Function schemas offered to models, the per-run catalogue (active and
// deferred lists) and tools.search, which unlocks deferred tools by query.
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_server.hpp"
#include "tools/http_tool_spec.hpp"
#include "util/json.hpp"

namespace tq::agents {

using Json = json::Json;

using McpToolSpec = mcp::McpToolSpec;
using McpServerConfig = mcp::McpServerConfig;

// The user's HTTP tools, as the run copied them from their store.
using HttpToolParam = tools::HttpToolParam;
using HttpToolSpec = tools::HttpToolSpec;

// {"type":"function","function":{name, description, parameters}}, keys sorted.
Json function_schema(std::string_view name, std::string_view description, Json parameters);
Json empty_object_schema();

// memory_recall .. teach_run_task, in offering order.
Json bot_tool_schemas();
Json workspace_apply_patch_schema();
Json table_query_sql_schema();
Json ocr_read_image_schema();
Json tools_search_schema();
Json mcp_tool_schema(const McpServerConfig& server, const McpToolSpec& tool);
Json http_tool_schema(const HttpToolSpec& spec);

struct ToolCatalog {
    std::vector<Json> active;
    std::vector<Json> deferred;
};

struct CatalogInput {
    std::string_view domain;
    const std::vector<std::string>* allowed_tools = nullptr;
    std::string_view user_text;
    const std::vector<McpServerConfig>* mcp_servers = nullptr;
    const std::vector<HttpToolSpec>* http_tools = nullptr;
};
ToolCatalog build_tool_catalog(const CatalogInput& in);

std::string function_name_of(const Json& schema);
std::vector<std::string> tokenize_query(std::string_view text);
double tool_similarity_score(const std::vector<std::string>& terms, const Json& schema);
// Moves the best deferred matches to the end of `active` and answers the result.
Json run_tools_search(const Json& args, ToolCatalog& catalog);

}  // namespace tq::agents
