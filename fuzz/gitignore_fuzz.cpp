// Feeds arbitrary ignore-file text to the rule parser and matches it against
// paths taken from the input. The text before the first zero byte is the
// ignore file; the rest is one path per line, a trailing "/" marking a folder.
// Checks, besides not crashing, that a fully escaped pattern matches exactly
// the text it escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/ignore_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view rules_text = input.substr(0, split);
    std::string_view paths =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const auto rules = tq::workspace::IgnoreRules::parse(rules_text);
    while (!paths.empty()) {
        const size_t nl = paths.find('\n');
        std::string_view path = paths.substr(0, nl);
        paths = nl == std::string_view::npos ? std::string_view{} : paths.substr(nl + 1);
        const bool is_dir = path.ends_with('/');
        if (is_dir) path.remove_suffix(1);
        (void)rules.match(path, is_dir);

        std::string escaped;
        for (const char c : path) {
            escaped += '\\';
            escaped += c;
        }
        if (!tq::workspace::Glob::compile(escaped).match(path)) std::abort();
        (void)tq::workspace::Glob::compile(path).match(path);
    }
    return 0;
}
