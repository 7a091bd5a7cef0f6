// Pasted OpenAPI documents and cURL commands. Whatever is made of them is a
// record the hand-made road would accept and that reads back from its own
// stored form; an OpenAPI document gives at most the allowed number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/http_tool_import.hpp"
#include "tools/http_tool_spec.hpp"

namespace {

void check_tool(const tq::tools::HttpToolSpec& tool) {
    if (!tq::tools::validate_http_tool_spec(tool)) std::abort();
    auto again = tq::tools::read_http_tool_spec(tq::tools::serialize_http_tool_spec(tool));
    if (!again ||
        tq::tools::serialize_http_tool_spec(*again) != tq::tools::serialize_http_tool_spec(tool))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto tools = tq::tools::tools_from_openapi(text)) {
        if (tools->size() > tq::tools::kMaxOpenApiTools) std::abort();
        for (const auto& t : *tools) check_tool(t);
        tq::tools::HttpToolList list;
        tq::tools::merge_http_tools_by_name(list, *tools);
    }
    (void)tq::tools::split_curl_words(text);
    if (auto tool = tq::tools::tool_from_curl(text)) check_tool(*tool);
    return 0;
}
