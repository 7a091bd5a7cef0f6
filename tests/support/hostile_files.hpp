#pragma once
// Workbooks written by tests/office/make_hostile_files.py: a few KB each, with
// shapes that ask a reader for far more memory or work than their size. The
// script runs once per version of it; its output is cached in the build
// folder beside the test executable.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::test {

// The bytes of one file the script writes ("tall-sheets.ods" ...).
Result<std::string> hostile_file(std::string_view name);

}  // namespace tq::test
