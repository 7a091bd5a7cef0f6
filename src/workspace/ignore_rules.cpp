/*
 * Turns the text of an ignore file into ordered rules and asks them about one path at a time.
 * IgnoreRules::parse moves the line syntax (`!` and the slashes) into flags and hands the rest to
 * Glob::compile, which yields tokens and byte sets. IgnoreRules::match walks the rules backwards
 * and runs Glob::match, which follows all open token positions at once. A malformed pattern keeps
 * its rule, but its glob matches nothing.
 */
#include "workspace/ignore_rules.hpp"

#include <algorithm>

namespace tq::workspace {

namespace {

// Character classes as git's own ctype sees them: ASCII only, and "space" is
// blank, tab, line feed and carriage return.
bool in_named_class(std::string_view name, unsigned c, bool& known) {
    // `known` separates "not in this class" from "no such class"; only a name that falls through
    // all the tests clears it.
    known = true;
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    const bool print = c >= 0x20 && c <= 0x7e;
    if (name == "alnum") return digit || upper || lower;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return digit;
    if (name == "graph") return print && !space;
    if (name == "lower") return lower;
    if (name == "print") return print;
    if (name == "punct") return print && !space && !digit && !upper && !lower;
    if (name == "space") return space;
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// Git's trailing-space rule: unescaped blanks at the end go, tabs stay.
std::string_view trim_trailing_spaces(std::string_view line) {
    size_t last_space = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else if (line[i] == '\\') {
            if (++i >= line.size()) return line;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

}  // namespace

Glob Glob::compile(std::string_view p) {
    Glob g;
    const size_t n = p.size();
    // Reading past the end gives 0, so the lookaheads below need no bounds checks and 0 doubles as
    // "pattern ended".
    auto at = [&](size_t i) -> unsigned { return i < n ? static_cast<unsigned char>(p[i]) : 0u; };
    size_t i = 0;
    while (i < n && !g.never_) {
        const unsigned c = at(i);
        if (c == '*') {
            size_t j = i;
            while (j < n && p[j] == '*') ++j;
            const bool run = j - i >= 2;
            const bool seg_start = i == 0 || p[i - 1] == '/';
            const bool followed_by_slash = at(j) == '/';
            // An escaped slash ends a segment too, so "**\/" still gets a StarStar here.
            const bool seg_end = j == n || followed_by_slash || (at(j) == '\\' && at(j + 1) == '/');
            if (run && seg_start && followed_by_slash) {
                // "**/" matches nothing at all, or anything that ends in "/".
                g.tokens_.push_back({Kind::Skip, 0, 3});
                g.tokens_.push_back({Kind::StarStar});
                g.tokens_.push_back({Kind::Byte, '/'});
                i = j + 1;
            } else {
                // A run that does not fill a whole segment is a plain star: "a**b" matches "axb"
                // but not "a/b".
                g.tokens_.push_back({run && seg_start && seg_end ? Kind::StarStar : Kind::Star});
                i = j;
            }
        } else if (c == '?') {
            g.tokens_.push_back({Kind::AnyByte});
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) {
                g.never_ = true;  // a trailing backslash escapes nothing
                break;
            }
            g.tokens_.push_back({Kind::Byte, static_cast<uint8_t>(p[i + 1])});
            i += 2;
        } else if (c == '[') {
            std::bitset<256> set;
            size_t k = i + 1;
            unsigned pc = at(k);
            bool negated = false;
            if (pc == '!' || pc == '^') {
                negated = true;
                pc = at(++k);
            }
            // The last single member, as a possible start of a range; 0 means there is none, and a
            // "-" is then an ordinary member.
            unsigned prev = 0;
            while (true) {
                if (pc == 0) {
                    g.never_ = true;
                    break;
                }
                if (pc == '\\') {
                    pc = at(++k);
                    if (pc == 0) {
                        g.never_ = true;
                        break;
                    }
                    set.set(pc);
                } else if (pc == '-' && prev != 0 && at(k + 1) != 0 && at(k + 1) != ']') {
                    pc = at(++k);
                    if (pc == '\\') {
                        pc = at(++k);
                        if (pc == 0) {
                            g.never_ = true;
                            break;
                        }
                    }
                    // A reversed range such as "z-a" adds nothing here, though "z" itself is
                    // already in the set.
                    for (unsigned x = prev; x <= pc; ++x) set.set(x);
                    // The end of a range cannot start another: in "[a-c-e]" the second "-" is
                    // literal.
                    pc = 0;
                } else if (pc == '[' && at(k + 1) == ':') {
                    const size_t s = k + 2;
                    size_t q = s;
                    while (at(q) != 0 && at(q) != ']') ++q;
                    if (at(q) == 0) {
                        g.never_ = true;
                        break;
                    }
                    if (q < s + 1 || at(q - 1) != ':') {
                        // No ":]": the "[" is an ordinary member.
                        k = s - 2;
                        pc = '[';
                        set.set('[');
                    } else {
                        const std::string_view name = p.substr(s, q - s - 1);
                        bool known = true;
                        // An unknown name clears `known` on the first byte, which stops the loop.
                        for (unsigned x = 0; x < 256 && known; ++x)
                            if (in_named_class(name, x, known)) set.set(x);
                        if (!known) {
                            g.never_ = true;
                            break;
                        }
                        k = q;
                        pc = 0;
                    }
                } else {
                    set.set(pc);
                }
                prev = pc;
                pc = at(++k);
                // Tested only after a member was taken, so a leading "]" is literal: "[]a]"
                // matches "]" or "a".
                if (pc == ']') break;
            }
            if (g.never_) break;
            if (negated) set.flip();
            // Must follow the flip, or a negated set such as "[!a]" would match "/" and cross into
            // another folder.
            set.reset('/');
            set.reset(0);
            g.classes_.push_back(set);
            g.tokens_.push_back({Kind::Class, 0, static_cast<uint32_t>(g.classes_.size() - 1)});
            i = k + 1;
        } else {
            g.tokens_.push_back({Kind::Byte, static_cast<uint8_t>(c)});
            ++i;
        }
    }
    if (g.never_) g.tokens_.clear();
    return g;
}

bool Glob::match(std::string_view text) const {
    if (never_) return false;
    const size_t count = tokens_.size();
    // Plain text needs no automaton.
    if (std::all_of(tokens_.begin(), tokens_.end(),
                    [](const Token& t) { return t.kind == Kind::Byte; })) {
        if (text.size() != count) return false;
        for (size_t i = 0; i < count; ++i)
            if (static_cast<uint8_t>(text[i]) != tokens_[i].byte) return false;
        return true;
    }

    // Entry s is set when the tokens before s have matched the text so far; entry `count` means
    // the whole pattern has. Each text byte moves every open position one step, so the work is
    // bounded by pattern length times text length.
    std::vector<uint8_t> cur(count + 1, 0), next(count + 1, 0);
    std::vector<uint32_t> stack;
    auto add = [&](std::vector<uint8_t>& set, uint32_t s) {
        if (set[s]) return;
        set[s] = 1;
        stack.push_back(s);
        while (!stack.empty()) {
            const uint32_t x = stack.back();
            stack.pop_back();
            if (x >= count) continue;
            const Token& t = tokens_[x];
            auto push = [&](uint32_t y) {
                if (y <= count && !set[y]) {
                    set[y] = 1;
                    stack.push_back(y);
                }
            };
            // Stars may match nothing, so the position behind them opens without reading a byte.
            if (t.kind == Kind::Star || t.kind == Kind::StarStar) push(x + 1);
            if (t.kind == Kind::Skip) {
                push(x + 1);
                push(x + t.arg);
            }
        }
    };
    add(cur, 0);
    for (const char ch : text) {
        const auto b = static_cast<uint8_t>(ch);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (uint32_t s = 0; s < count; ++s) {
            if (!cur[s]) continue;
            const Token& t = tokens_[s];
            switch (t.kind) {
                case Kind::Byte:
                    if (b == t.byte) add(next, s + 1), any = true;
                    break;
                case Kind::AnyByte:
                    if (b != '/') add(next, s + 1), any = true;
                    break;
                case Kind::Class:
                    if (classes_[t.arg].test(b)) add(next, s + 1), any = true;
                    break;
                case Kind::Star:
                    // The star keeps its own position open, and `add` opens the one behind it
                    // again.
                    if (b != '/') add(next, s), any = true;
                    break;
                case Kind::StarStar:
                    add(next, s), any = true;
                    break;
                // Reads no byte; `add` has already followed both of its ways.
                case Kind::Skip:
                    break;
            }
        }
        // With no position left open, the rest of the text cannot match.
        if (!any) return false;
        cur.swap(next);
    }
    return cur[count] != 0;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Patterns are C strings to git: a zero byte ends one.
        if (const size_t z = line.find('\0'); z != std::string_view::npos) line = line.substr(0, z);
        // Checked on the raw line, so "\#x" gets through and Glob::compile makes its "#" literal.
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_spaces(line);
        Rule rule;
        if (line.starts_with('!')) {
            rule.negated = true;
            line.remove_prefix(1);
        }
        // Removed before the search for "/" below, so "build/" still matches folders named build
        // at any depth.
        if (line.ends_with('/')) {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        rule.basename_only = line.find('/') == std::string_view::npos;
        // Dropped only after that search: "/build" counts as having a slash and therefore matches
        // just "build" beside the ignore file, not "a/build".
        if (line.starts_with('/')) line.remove_prefix(1);
        rule.glob = Glob::compile(line);
        rules.rules_.push_back(std::move(rule));
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view rel, bool is_dir) const {
    const size_t slash = rel.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // Going from the last rule back lets the first hit decide: after "*.log" and "!keep.log",
    // "keep.log" gives Allow.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        // The rule "build/" therefore answers for the folder itself, not for "build/x.o"; a caller
        // has to ask about the parent folders as well.
        if (it->dir_only && !is_dir) continue;
        if (it->glob.match(it->basename_only ? base : rel))
            return it->negated ? IgnoreMatch::Allow : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

}  // namespace tq::workspace
