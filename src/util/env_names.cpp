#include "util/env_names.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace tq::util {

bool is_injection_env_name(std::string_view name) {
    std::string upper = trim(name);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    constexpr std::string_view kPrefixes[] = {"LD_", "DYLD_", "PYTHON", "NODE_", "NPM_CONFIG_"};
    constexpr std::string_view kSuffixes[] = {"OPT", "OPTIONS"};
    constexpr std::string_view kNames[] = {"BASH_ENV", "ENV", "PERL5LIB", "PERLLIB", "PERL5DB", "RUBYLIB", "GCONV_PATH"};
    const std::string_view n = upper;
    return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return n.starts_with(p); }) ||
           std::ranges::any_of(kSuffixes, [&](std::string_view s) { return n.ends_with(s); }) ||
           std::ranges::find(kNames, n) != std::end(kNames);
}

}  // namespace tq::util
