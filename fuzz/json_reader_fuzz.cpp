// Feeds arbitrary bytes to the strict reader and the typed record reader.
// Whatever parses must write and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace {

// Checks that a JSON value survives being written and parsed again, and that two typed readers
// accept the same inputs. Item is the sample record: its table ties keys to fields, and the entry
// point reads lists of it both from the parsed value and from the raw text. A broken expectation
// traps at once.
struct Item {
    std::string name;
    uint64_t count = 0;
    std::optional<double> weight;
    std::vector<std::string> tags;
    tq::json::Json extra;
};

// The unnamed pointer is never read; only its type matters, selecting the table for Item.
const tq::json::Record<Item>& json_record(const Item*) {
    static const tq::json::Record<Item> r("Item", {
                                                      tq::json::required("name", &Item::name),
                                                      tq::json::defaulted("count", &Item::count),
                                                      tq::json::defaulted("weight", &Item::weight),
                                                      tq::json::defaulted("tags", &Item::tags),
                                                      tq::json::defaulted("extra", &Item::extra),
                                                  });
    return r;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = tq::json::parse(text)) {
        for (const std::string& written :
             {tq::json::write_compact(*value), tq::json::write_pretty(*value)}) {
            auto again = tq::json::parse(written);
            check(again.has_value());
            check(*again == *value);
        }
        // Canonical output only has to parse; unlike the two forms above, it is not compared with
        // the value.
        check(tq::json::parse(tq::json::write_canonical(*value)).has_value());
        // The value reader must agree with the text reader on success.
        const bool by_value = tq::json::read_value<std::vector<Item>>(*value).has_value();
        const bool by_text = tq::json::read_text<std::vector<Item>>(text).has_value();
        // Two refusals also agree, so valid JSON of the wrong shape passes.
        check(by_value == by_text);
    } else {
        check(!value.error().empty());
        // Text the parser refuses must not yield a record through the typed reader either.
        check(!tq::json::read_text<Item>(text).has_value());
    }
    return 0;
}
