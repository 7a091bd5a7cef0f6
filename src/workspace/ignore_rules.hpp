#pragma once
// Ignore files in gitignore syntax: one parsed file and its matcher. Matching
// is byte-wise and case-sensitive, as git does on Linux.
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq::workspace {

// A compiled wildcard in git's pathname semantics: `*`, `?` and brackets stop
// at "/", `**` spans folders only at segment boundaries. Matching simulates
// the pattern as an automaton, so no pattern can make it backtrack badly.
class Glob {
  public:
    static Glob compile(std::string_view pattern);
    bool match(std::string_view text) const;

  private:
    enum class Kind : uint8_t { Byte, AnyByte, Class, Star, StarStar, Skip };
    struct Token {
        Kind kind;
        uint8_t byte = 0;
        uint32_t arg = 0;  // class index, or how far a Skip may jump
    };
    std::vector<Token> tokens_;
    std::vector<std::bitset<256>> classes_;
    bool never_ = false;  // malformed: git's matcher gives up on it
};

enum class IgnoreMatch { None, Ignore, Allow };

class IgnoreRules {
  public:
    // Parses the text of one ignore file. Parsing never fails: a line that
    // cannot match anything simply never matches.
    static IgnoreRules parse(std::string_view text);

    // `rel` is the path relative to the folder of the ignore file, with "/"
    // separators. The last matching line decides.
    IgnoreMatch match(std::string_view rel, bool is_dir) const;

    bool empty() const { return rules_.empty(); }
    size_t size() const { return rules_.size(); }

  private:
    struct Rule {
        Glob glob;
        bool negated = false;
        bool dir_only = false;
        bool basename_only = false;  // no "/" in the pattern: matches at any depth
    };
    std::vector<Rule> rules_;
};

}  // namespace tq::workspace
