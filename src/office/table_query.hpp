#pragma once
// The read-only SQL tool over the analysis store: one SELECT, WITH or
// PRAGMA table_info/table_list statement, checked by words and run on a
// read-only connection under a time limit, a value-size limit and the run's
// stop; at most 200 rows come back as JSON values and as a Markdown table.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "util/cancel.hpp"
#include "util/json.hpp"

namespace tq::office {

struct TableQueryOptions {
    std::optional<util::CancelHandle> cancel = std::nullopt;  // the agent run's stop
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

inline constexpr size_t kQueryMaxRows = 200;
inline constexpr size_t kQueryMaxTextBytes = 8 * 1024 * 1024;  // text of the rows taken
inline constexpr int kQueryMaxValueBytes = 1024 * 1024;        // any one string or blob

// {"columns", "markdown", "ok": true, "rowCount", "rows", "truncated"} or
// {"error", "ok": false}; never fails otherwise. `root` is the data folder.
json::Json run_table_query_sql(const std::filesystem::path& root, const json::Json& args,
                               const TableQueryOptions& options = {});

}  // namespace tq::office
