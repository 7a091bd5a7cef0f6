// The OAuth redirect lands on a loopback port any local page can reach. Its
// query is read into code, state and error, which must come out as valid
// UTF-8, and the failure page must show the error escaped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/oauth_callback.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto params = tq::mcp::parse_callback_query(target);
    for (const std::string* field : {&params.code, &params.state, &params.error})
        if (!tq::util::is_valid_utf8(*field)) std::abort();
    // No tag or quote of the error reaches the page: it has the markup's own only.
    static const std::string bare = tq::mcp::callback_failure_page("");
    const std::string page = tq::mcp::callback_failure_page(params.error);
    for (char c : {'<', '>', '"', '\''})
        if (std::count(page.begin(), page.end(), c) != std::count(bare.begin(), bare.end(), c))
            std::abort();
    return 0;
}
