// Tool-call arguments come straight from a model: the repair must always
// yield an object that can be written out again, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/tool_call_repair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tq::gateway::Json v = tq::gateway::repair_tool_call_json(text);
    if (!v.is_object()) std::abort();
    (void)v.dump();  // parsed strings are valid UTF-8, so this must not throw
    return 0;
}
