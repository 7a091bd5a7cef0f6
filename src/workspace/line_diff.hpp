#pragma once
// Line diffs in the unified format, for previews of file edits.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::workspace {

// The unified diff from `old_text` to `new_text` (lines cut at LF), with
// `context` lines of context around each change: the "--- {old_name}" and
// "+++ {new_name}" header, hunks with "@@ -a,b +c,d @@" headers, and the
// "\ No newline at end of file" marker after a last line without a break.
// No lines at all when the texts are equal.
std::vector<std::string> unified_diff_lines(std::string_view old_text, std::string_view new_text,
                                            std::string_view old_name, std::string_view new_name,
                                            size_t context = 3);

}  // namespace tq::workspace
