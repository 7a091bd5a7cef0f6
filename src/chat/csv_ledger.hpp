#pragma once
// Exact income and expense totals of a CSV ledger, in whole cents.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::chat {

// Reads a ledger with the columns date, description, amount and category
// (positive amounts are expenses, negative ones income) and answers a
// Markdown report, or the first problem found as a user-facing text.
Result<std::string> csv_ledger_summary(std::string_view text);

}  // namespace tq::chat
