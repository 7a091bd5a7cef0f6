// Condition expressions come from users; the evaluator must answer every
// text without crashing. Input: the expression on the first line, then an
// optional JSON context.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/condition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string_view expr = input.substr(0, newline);

    nlohmann::ordered_json ctx = {{"risk", "high"},
                                  {"score", 80},
                                  {"ratio", 0.5},
                                  {"user", {{"name", "ana"}}},
                                  {"tags", {"urgent", "x"}}};
    if (newline != std::string_view::npos) {
        auto parsed = nlohmann::ordered_json::parse(input.substr(newline + 1), nullptr, false);
        if (!parsed.is_discarded()) ctx = std::move(parsed);
    }
    (void)tq::core::eval_safe_condition(expr, ctx);
    return 0;
}
