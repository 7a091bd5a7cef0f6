#pragma once
// HTTP tools made from a pasted OpenAPI 3 / Swagger 2 JSON document or a
// pasted cURL command. Nothing is fetched or run; every record passes the
// same validation as a hand-made one. A credential never stays in a record:
// it becomes a secret variable of the tool's host, so a token imported for
// one service is never sent to another.
#include <string>
#include <string_view>
#include <vector>

#include "tools/http_tool_spec.hpp"
#include "util/result.hpp"

namespace tq::tools {

inline constexpr size_t kMaxOpenApiTools = 30;
inline constexpr size_t kMaxImportedBodyParams = 12;
inline constexpr std::string_view kOpenApiTokenBase = "OPENAPI_TOKEN";
inline constexpr std::string_view kCurlTokenBase = "CURL_API_TOKEN";

// Up to 30 validated tools in path order, then method order; operations that
// break a rule are left out silently.
Result<HttpToolList> tools_from_openapi(std::string_view text);

// The words of a command line: blanks split, both quote kinds, backslash
// escapes and backslash-newline continuations.
std::vector<std::string> split_curl_words(std::string_view text);
// One validated tool.
Result<HttpToolSpec> tool_from_curl(std::string_view command);

// Replaces the first record of the same name (whole) or appends, in order.
void merge_http_tools_by_name(HttpToolList& list, const HttpToolList& imported);

}  // namespace tq::tools
