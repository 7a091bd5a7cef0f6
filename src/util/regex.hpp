#pragma once
// PCRE2 patterns: UTF + UCP (Unicode \b \w \d \s), compiled once, JIT where
// available. Patterns that see outside text carry a match limit; a search that
// hits it reports an error instead of running on.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::util {

struct RegexMatch {
    // Byte offsets into the subject; group 0 is the whole match. An unset
    // group has start == npos.
    struct Group {
        size_t start = std::string_view::npos;
        size_t end = std::string_view::npos;
        bool matched() const { return start != std::string_view::npos; }
    };
    std::vector<Group> groups;
    std::string_view subject;

    std::string_view group(size_t i) const;
    size_t start() const { return groups[0].start; }
    size_t end() const { return groups[0].end; }
};

class Regex {
public:
    // Compiles `pattern`; flags are inline ((?i), (?s), (?m)). match_limit 0
    // means the library default.
    static Result<Regex> compile(std::string_view pattern, uint32_t match_limit = 0);
    // For constant patterns of the program itself: a failure is a programming fault.
    static Regex must(std::string_view pattern, std::string_view what, uint32_t match_limit = 0);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // First match at or after byte offset `from`. Err when the match limit was hit.
    Result<std::optional<RegexMatch>> search(std::string_view subject, size_t from = 0) const;
    // Convenience for trusted patterns: no match on error.
    std::optional<RegexMatch> find(std::string_view subject, size_t from = 0) const;
    bool test(std::string_view subject) const { return find(subject).has_value(); }
    // Every non-overlapping match, left to right.
    Result<std::vector<RegexMatch>> find_all(std::string_view subject) const;

    // Global substitution; `$1`, `${name}` and `$$` in the replacement.
    Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
    // Global substitution through a callback.
    Result<std::string> replace_all(std::string_view subject,
                                    const std::function<std::string(const RegexMatch&)>& fn) const;

    size_t group_count() const;

private:
    struct Impl;
    Result<std::optional<RegexMatch>> search_impl(std::string_view subject, size_t from,
                                                  bool utf_checked) const;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::util
