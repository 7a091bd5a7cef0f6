#pragma once
// A look at a large JSON text's top level without building its value.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::json {

// A member of a text's top-level object or array: its key (empty in an
// array) and where its value's text stands in the text.
struct OutlineMember {
    std::string key;
    size_t begin = 0;
    size_t end = 0;
};
// Checks a text as strictly as parse() (same errors) without building its
// value, and lists the members of its top-level container (none for a
// scalar): a large text can then be read one member at a time.
Result<std::vector<OutlineMember>> outline(std::string_view text);

}  // namespace tq::json
