// Wraps PCRE2 compilation, matching and substitution behind Result values. A Regex owns one
// compiled pattern through Impl, while each search allocates its own match data. search and
// find_all both go through search_impl, which turns PCRE2's offset vector into a RegexMatch;
// replace_all builds on find_all. Matches hold a view of the subject, not a copy, so the subject's
// text must outlive them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include <fmt/core.h>

namespace tq::util {

std::string_view RegexMatch::group(size_t i) const {
    // An index past the last group and a group that took no part both give an empty view, so
    // callers who need to tell unset from empty must ask matched().
    if (i >= groups.size() || !groups[i].matched()) return {};
    return subject.substr(groups[i].start, groups[i].end - groups[i].start);
}

struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t match_limit = 0;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

std::string pcre_error_text(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<char*>(buf);
}

struct MatchData {
    pcre2_match_data* md;
    pcre2_match_context* ctx = nullptr;
    // Sized from the pattern, so the offset vector has room for every group.
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() {
        pcre2_match_data_free(md);
        if (ctx) pcre2_match_context_free(ctx);
    }
};

}  // namespace

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs its destructor. A moved-from
// Regex has no Impl and may only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, uint32_t match_limit) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    // The position in the message is a byte offset into the pattern.
    if (!code) return fail(fmt::format("regex error at {}: {}", off, pcre_error_text(err)));
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort; interpreter otherwise
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    impl->match_limit = match_limit;
    return Regex(std::move(impl));
}

Regex Regex::must(std::string_view pattern, std::string_view what, uint32_t match_limit) {
    auto r = compile(pattern, match_limit);
    if (!r) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
        std::abort();
    }
    return std::move(*r);
}

size_t Regex::group_count() const {
    uint32_t n = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &n);
    return n;
}

Result<std::optional<RegexMatch>> Regex::search(std::string_view subject, size_t from) const {
    return search_impl(subject, from, false);
}

Result<std::optional<RegexMatch>> Regex::search_impl(std::string_view subject, size_t from,
                                                     bool utf_checked) const {
    // PCRE2 reports an offset past the end as an error; here it counts as no match.
    if (from > subject.size()) return std::optional<RegexMatch>{};
    MatchData m(impl_->code);
    // Without a limit the context stays null, which selects PCRE2's defaults.
    if (impl_->match_limit) {
        m.ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(m.ctx, impl_->match_limit);
    }
    // Repeated searches over one subject validate its UTF-8 only once.
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         utf_checked ? PCRE2_NO_UTF_CHECK : 0, m.md, m.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
    if (rc < 0) return fail(fmt::format("regex match failed: {}", pcre_error_text(rc)));
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    RegexMatch out;
    out.subject = subject;
    size_t n = group_count() + 1;
    out.groups.resize(n);
    // rc is one more than the highest group that matched, so later groups keep their npos default.
    // For (a)|(b) on "a", rc is 2 and n is 3, leaving group 2 unset.
    for (size_t i = 0; i < n && i < static_cast<size_t>(rc); ++i) {
        // A group below the highest one can be unset too, as group 1 is when (a)|(b) matches "b".
        if (ov[2 * i] == PCRE2_UNSET) continue;
        out.groups[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return std::optional<RegexMatch>(std::move(out));
}

// An error, such as a reached match limit, looks the same as no match here; use search where the
// difference matters.
std::optional<RegexMatch> Regex::find(std::string_view subject, size_t from) const {
    auto r = search(subject, from);
    if (!r) return std::nullopt;
    return std::move(*r);
}

namespace {

// Advances past one UTF-8 character so an empty match never loops.
size_t next_char(std::string_view s, size_t i) {
    // At the end of the subject this steps one past it, which ends the loop in find_all.
    if (i >= s.size()) return i + 1;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t pos = 0;
    // The end itself is searched too, since an empty match can sit there: x* on "ab" matches at 0,
    // 1 and 2, then pos becomes 3.
    while (pos <= subject.size()) {
        // The first search starts at 0 and so checks the whole subject. Later ones skip the check,
        // which relies on pos staying on a character boundary.
        auto m = search_impl(subject, pos, !out.empty());
        if (!m) return fail(m.error());
        if (!*m) break;
        size_t s = (*m)->start(), e = (*m)->end();
        out.push_back(std::move(**m));
        pos = e > s ? e : next_char(subject, e);
    }
    return out;
}

// Copies the text between matches and puts the callback's result in place of each match, calling
// it once per match from left to right. Any search error is returned before the callback runs.
Result<std::string> Regex::replace_all(std::string_view subject,
                                       const std::function<std::string(const RegexMatch&)>& fn) const {
    auto all = find_all(subject);
    if (!all) return fail(all.error());
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    for (const auto& m : *all) {
        out.append(subject.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

Result<std::string> Regex::replace_all(std::string_view subject, std::string_view repl) const {
    // Named groups are looked up through the pattern's name table.
    auto named = [this](std::string_view name) -> int {
        // The PCRE2 call needs a NUL-terminated name, which a view doesn't promise.
        std::string n(name);
        return pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    };
    return replace_all(subject, [&](const RegexMatch& m) {
        std::string out;
        for (size_t i = 0; i < repl.size(); ++i) {
            char c = repl[i];
            // A "$" that ends the replacement is literal.
            if (c != '$' || i + 1 >= repl.size()) {
                out += c;
                continue;
            }
            char d = repl[i + 1];
            if (d == '$') {
                out += '$';
                ++i;
            } else if (d >= '0' && d <= '9') {
                size_t j = i + 1, num = 0;
                // Takes digits only while the number still names a group. With two groups, "$12"
                // is group 1 followed by a literal "2".
                while (j < repl.size() && repl[j] >= '0' && repl[j] <= '9' && num * 10 + (repl[j] - '0') < m.groups.size()) {
                    num = num * 10 + (repl[j] - '0');
                    ++j;
                }
                if (j == i + 1) {  // group number beyond the pattern: literal
                    // Only the "$" is copied here; the digit follows as ordinary text on the next
                    // pass.
                    out += c;
                    continue;
                }
                out.append(m.group(num));
                // The loop's own increment then moves on to the first unused character.
                i = j - 1;
            } else if (d == '{') {
                size_t close = repl.find('}', i + 2);
                // Without a closing brace the "$" is literal and the rest is copied as it stands.
                if (close == std::string_view::npos) {
                    out += c;
                    continue;
                }
                std::string_view name = repl.substr(i + 2, close - i - 2);
                int idx = -1;
                // all_of is true for an empty range, so the empty name is ruled out first; stoi
                // would throw on it.
                if (!name.empty() && std::all_of(name.begin(), name.end(), [](char x) { return x >= '0' && x <= '9'; }))
                    idx = std::stoi(std::string(name));
                else
                    idx = named(name);
                // An unknown name gives a negative number and adds nothing. A braced number past
                // the last group also adds nothing, whereas an unbraced "$7" would stay as text.
                if (idx >= 0) out.append(m.group(static_cast<size_t>(idx)));
                i = close;
            } else {
                out += c;
            }
        }
        return out;
    });
}

}  // namespace tq::util
