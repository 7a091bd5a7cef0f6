#pragma once
// The six office tools agents call: their function schemas and the executor
// that reads one call's arguments and answers one tool result.
#include <filesystem>
#include <string_view>

#include "util/json.hpp"

namespace tq::office {

// office_read_document .. office_pack_zip, in offering order.
json::Json office_tool_schemas();

// `name` is the canonical dotted name. Answers {"ok": true, "result"} or
// {"error", "ok": false}; never fails otherwise.
json::Json execute_office_tool(std::string_view name, const json::Json& args, const std::filesystem::path& root);

// A tool's failure answer: {error, ok: false}.
json::Json tool_failure(std::string_view error);

}  // namespace tq::office
